/*
 * Exercises the runs of the service program with real child processes: each test writes a small
 * shell script into a temporary folder and passes its path as the program. What the script prints,
 * its exit code or its signal then travels through run_with_timeout into the version probe or the
 * diagnostics export. Expected errors are mostly built with ui_error, so key and parameters are
 * compared as one text. The last tests cover the waiting, the choice of the output line and the
 * config.toml rule.
 */
#include "shell/service/daemon_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/link/service_host.h"
#include "shell/testing/test_util.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {
namespace {

using testing::TempDir;
using testing::write_file;

// A shell script standing in for the service program's command line.
std::filesystem::path script(const TempDir& dir, std::string_view name, std::string_view body) {
  const auto p = dir.path() / name;
  // The first line names the interpreter and the mode set below makes the file executable; the
  // spawn needs both to start it directly.
  write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

using testing::scaled;

// What a run needs of the shell core: its timings (and no stop flag).
ServiceContext with_timings(const Timings& timings) {
  ServiceContext ctx;
  // Only the timings are filled in. The host's program_version stays unset, so the probe really
  // runs the script instead of asking the host.
  ctx.timings = timings;
  return ctx;
}

// Every accepted answer needs the exact product name and a version that is not blank; the other
// cases pin which error each kind of failure gives.
TEST(ProbeServiceVersion, AcceptsOnlyTheServiceProgram) {
  const std::string long_out(200, 'v');
  // The chatty case writes 262144 blanks (256 KiB), more than a Linux pipe holds by default,
  // before its JSON. It passes only if the pipe is read while the child runs and the blanks are
  // trimmed before parsing.
  struct Case {
    std::string_view name;
    std::string body;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"version trimmed", R"(echo '{"product":"Tolvane daemon","version":"  1.2.3  "}')", "1.2.3"},
      {"product in other case", R"(echo '{"product":"tolvane daemon","version":"1.2.3"}')",
       std::unexpected(ui_error("ui.err_sidecar_not_daemon",
                                {{"output", R"({"product":"tolvane daemon","version":"1.2.3"})"}}))},
      {"blank version", R"(echo '{"product":"Tolvane daemon","version":"   "}')",
       std::unexpected(ui_error("ui.err_sidecar_not_daemon",
                                {{"output", R"({"product":"Tolvane daemon","version":"   "})"}}))},
      {"output cut to 120 characters", "echo '" + long_out + "'",
       std::unexpected(ui_error("ui.err_sidecar_not_daemon", {{"output", long_out.substr(0, 120)}}))},
      {"cut counts characters, not bytes", "printf '中%.0s' $(seq 130)",
       std::unexpected(ui_error("ui.err_sidecar_not_daemon", {{"output", [] {
                                                                  // The script prints 130 characters of three bytes,
                                                                  // 390 bytes in all. The expected text keeps 120 of
                                                                  // them, 360 bytes, where a cut by bytes would keep
                                                                  // only 40.
                                                                  std::string s;
                                                                  for (int i = 0; i < 120; ++i) s += "中";
                                                                  return s;
                                                                }()}}))},
      {"exit code", "exit 4", std::unexpected(ui_error("ui.err_sidecar_exit_code", {{"code", 4}}))},
      {"killed by a signal is treated as the time-out", "kill -9 $$",
       std::unexpected(ui_error("ui.err_sidecar_version_timeout"))},
      {"a child still running at the deadline", "sleep 60",
       std::unexpected(ui_error("ui.err_sidecar_version_timeout"))},
      {"a chatty child is drained, not timed out",
       R"(head -c 262144 /dev/zero | tr '\0' ' '; echo '{"product":"Tolvane daemon","version":"2.0.0"}')", "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, as all the scripts share one file name.
    TempDir dir;
    EXPECT_EQ(probe_service_version(with_timings(scaled(3)), script(dir, "tvx-daemon.exe", c.body)), c.want);
  }
}

TEST(ProbeServiceVersion, ASpawnFailureNamesTheProgram) {
  TempDir dir;
  // Never created, so the spawn itself fails and no child exists.
  const auto missing = dir.path() / "tvx-daemon.exe";
  const auto got = probe_service_version(with_timings(Timings{}), missing);
  ASSERT_FALSE(got.has_value());
  const auto e = nlohmann::json::parse(got.error());
  EXPECT_EQ(e["key"], "ui.err_sidecar_spawn");
  EXPECT_EQ(e["params"]["path"], missing.string());
  // The wording comes from the system, so the test asks only that there is some.
  EXPECT_FALSE(e["params"]["err"].get<std::string>().empty());
}

// Runs through the exit codes 0 to 3, a kill and the deadline. For exit 3 the script writes
// "first", "last line" and an empty line; the search from the end skips the blanks, giving "exit
// 3: last line". Exit 1 differs in that its reason comes back bare.
TEST(DiagExport, TurnsEveryOutcomeIntoItsText) {
  struct Case {
    std::string_view name;
    std::string body;
    std::expected<nlohmann::json, std::string> want;
  } cases[] = {
      {"answer passed on", R"(printf '%s\n' '{"zip":"C:\\x.zip","daemon_reachable":false,"extra":1}')",
       nlohmann::json{{"zip", "C:\\x.zip"}, {"daemon_reachable", false}, {"extra", 1}}},
      {"exit 3 names the last non-empty line", "printf 'first\\nlast line\\n\\n' >&2; exit 3",
       std::unexpected(ui_error("ui.err_sidecar_exit_code", {{"err", "exit 3: last line"}}))},
      {"exit 1 with a reason is the plain reason", "printf '  disk full \\n' >&2; exit 1",
       std::unexpected(std::string("disk full"))},
      {"exit 1 without a reason", "exit 1",
       std::unexpected(ui_error("ui.err_sidecar_args", {{"err", "exit 1 without a reason"}}))},
      {"exit 2 with stderr", "echo 'usage: diag export' >&2; exit 2",
       std::unexpected(ui_error("ui.err_sidecar_args", {{"err", "exit 2: usage: diag export"}}))},
      {"members missing", R"(echo '{"zip":5,"daemon_reachable":true}')",
       std::unexpected(ui_error("ui.err_sidecar_args",
                                {{"err", R"(diag reply is missing zip/daemon_reachable: {"zip":5,"daemon_reachable":true})"}}))},
      {"killed", "echo going >&2; kill -9 $$",
       std::unexpected(ui_error("ui.err_sidecar_killed", {{"err", "killed by signal: going"}}))},
      {"deadline", "sleep 61", std::unexpected(ui_error("ui.err_sidecar_wait", {{"err", "timeout"}}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // These scripts ignore the path and the version passed here; only their own output and exit
    // decide the result.
    EXPECT_EQ(diag_export(with_timings(scaled(30)), script(dir, "tvx-daemon.exe", c.body), "C:\\x.zip", "0.11.1"), c.want);
  }
}

TEST(DiagExport, ReportsTheJsonReadersMessageForAnAnswerThatIsNotJson) {
  TempDir dir;
  const auto got = diag_export(with_timings(Timings{}), script(dir, "tvx-daemon.exe", "echo 'zip written'"), "x", "1");
  ASSERT_FALSE(got.has_value());
  const auto e = nlohmann::json::parse(got.error());
  EXPECT_EQ(e["key"], "ui.err_sidecar_args");
  const auto err = e["params"]["err"].get<std::string>();
  // The parser's message in the middle belongs to the JSON library, so only the text around it is
  // compared: the fixed opening and, at the end, the last line the script printed.
  EXPECT_TRUE(err.starts_with("bad diag reply (")) << err;
  EXPECT_TRUE(err.ends_with("): zip written")) << err;
}

TEST(DiagExport, PassesItsSixArgumentsInOrder) {
  TempDir dir;
  const auto args = dir.path() / "args";
  // Writes each argument followed by a bar, so the blank in "out dir" shows whether the path
  // arrived as one argument. The valid reply after it lets the export succeed, which the assertion
  // below needs before the file is read.
  const auto body = "printf '%s|' \"$@\" > '" + args.string() + "'; echo '{\"zip\":\"z\",\"daemon_reachable\":true}'";
  ASSERT_TRUE(diag_export(with_timings(Timings{}), script(dir, "tvx-daemon.exe", body), "D:\\out dir\\tvx-logs.zip", "0.11.1"));
  EXPECT_EQ(testing::read_file(args), "diag|export|--out|D:\\out dir\\tvx-logs.zip|--app-version|0.11.1|");
}

TEST(WaitExit, AnEndedChildNeedsNoSleep) {
  TempDir dir;
  auto child = ChildProcess::spawn(Command{script(dir, "x", "exit 0"), {}}, ChildOutput::Null);
  ASSERT_TRUE(child.has_value());
  // Waiting here makes the child's end certain, so the first look of wait_exit can settle the
  // answer.
  ASSERT_TRUE(child->wait().has_value());
  // Told without a look's pause: one pause here is an hour, which the test's own deadline ends.
  Timings slow_looks;
  slow_looks.child_poll = std::chrono::hours(1);
  EXPECT_TRUE(wait_exit(with_timings(slow_looks), *child, std::chrono::hours(1)));
  auto running = ChildProcess::spawn(Command{script(dir, "y", "sleep 30"), {}}, ChildOutput::Null);
  ASSERT_TRUE(running.has_value());
  // The child sleeps past the deadline, so the answer is false.
  EXPECT_FALSE(wait_exit(with_timings(scaled(100)), *running, std::chrono::milliseconds(2000)));
  // wait_exit only looks and leaves a running child alone, so the test has to end and reap this
  // one itself.
  running->kill();
  (void)running->wait();
}

// Covers the choice of the line added to the detail. "  \r\n\n" splits into three lines that are
// all blank after trimming, so the detail stays "d"; "a\r\n  b  \r\n" ends in an empty line, which
// is skipped, and "b" is added without its blanks or carriage return.
TEST(SidecarError, AppendsTheLastNonEmptyLine) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> output;
    std::string want_err;
  } cases[] = {
      {"no output", std::nullopt, "d"},
      {"blank output", "  \r\n\n", "d"},
      {"CRLF lines", "a\r\n  b  \r\n", "d: b"},
      {"no trailing line feed", "a\nlast", "d: last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sidecar_error(SidecarErrorKind::NoAnswer, "d", c.output),
              ui_error("ui.err_sidecar_no_answer", {{"err", c.want_err}}));
  }
}

// Each unusable file gives none rather than an error. The path case uses a TOML literal string in
// single quotes, where backslashes stand for themselves, so only the outer blanks go.
TEST(ReadConfigDataDir, TakesOnlyANonBlankTopLevelString) {
  struct Case {
    std::string_view name;
    std::optional<std::string> file;
    std::optional<std::string> want;
  } cases[] = {
      {"path between blanks", "data_dir = '  D:\\Photos\\Family  '\n", "D:\\Photos\\Family"},
      {"blanks only", "data_dir = '   '\n", std::nullopt},
      {"a number", "data_dir = 5\n", std::nullopt},
      {"nested only", "[x]\ndata_dir = 'a'\n", std::nullopt},
      {"syntax error", "data_dir = \n", std::nullopt},
      {"not UTF-8", "data_dir = '\xff'\n", std::nullopt},
      {"missing file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The case without a file leaves the folder empty, which tests the failed read rather than the
    // parser.
    if (c.file) write_file(dir.path() / "config.toml", *c.file);
    EXPECT_EQ(read_config_data_dir(dir.path()), c.want);
  }
}

}  // namespace
}  // namespace tolvane::shell
