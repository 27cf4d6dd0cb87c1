// The service program's command line, run for real: the stand-in service as tvx-daemon.exe.
#include "shell/service/daemon_cli.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "shell/testing/standin_fixture.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {
namespace {

using testing::StandinFixture;

// Three stages share one fixture: the program present, then deleted, then a shell path with no
// directory part. The order matters, because the first check needs the file that the second stage
// removes.
TEST(ServiceProgram, IsLocatedBesideTheShell) {
  StandinFixture f;
  EXPECT_EQ(locate_service_program(*f.ctx), f.program());
  std::filesystem::remove(f.program());
  // The error carries the full path that was looked for, so deleting the file must not change how
  // that path is worked out.
  EXPECT_EQ(locate_service_program(*f.ctx),
            std::unexpected(ui_error("ui.err_sidecar_missing", {{"path", f.program().string()}})));
  // A bare "x" has an empty parent path, so there is no directory to look in. The failure comes
  // from service_program_path itself, as a plain string and not a ui_error.
  f.ctx->host.current_exe = []() -> platform::Result<std::filesystem::path> { return std::filesystem::path("x"); };
  EXPECT_EQ(service_program_path(*f.ctx), std::unexpected(std::string("no parent dir")));
}

TEST(ServiceProgram, VersionProbe) {
  struct Case {
    std::string_view name;
    nlohmann::json fault;
    std::expected<std::string, std::string> want;
    Timings timings;
  } cases[] = {
      {"the stand-in's own answer", nullptr, std::string(TOLVANE_VERSION_TEXT), testing::fast_timings()},
      {"another product", {{"stdout", R"({"product":"Other daemon","version":"1.0"})"}},
       std::unexpected(ui_error("ui.err_sidecar_not_daemon", {{"output", R"({"product":"Other daemon","version":"1.0"})"}})),
       testing::fast_timings()},
      // 5 s become 1.25 s (more on a slow build or a loaded machine), never enough for the sleep,
      // which the probe ends.
      {"too slow", {{"sleep_ms", 60000}}, std::unexpected(ui_error("ui.err_sidecar_version_timeout")),
       testing::scaled(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f(c.timings);
    if (!c.fault.is_null()) f.faults({{"cli.version", c.fault}});
    // Comparing whole expected values checks success or failure together with the text, so a probe
    // that fails where a version is wanted is caught too.
    EXPECT_EQ(probe_service_version(*f.ctx, f.program()), c.want);
  }
}

TEST(ServiceProgram, DiagnosticsExportWritesARealZip) {
  StandinFixture f;
  f.start_daemon();
  f.ctx->manager->record_call_failed("status", "x");
  const auto out = f.root.path() / "out" / "tvx-logs.zip";
  // The output directory is made here, so the test says nothing about an export into a directory
  // that does not exist.
  std::filesystem::create_directories(out.parent_path());
  platform::testing::set_env("TVX_STANDIN_DATA_DIR", f.service_dir().string());
  const auto got = diag_export(*f.ctx, f.program(), out.string(), "0.11.1");
  // An assertion, not an expectation: the lines below dereference the result, which is undefined
  // when it holds an error.
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["zip"], out.string());
  EXPECT_EQ((*got)["daemon_reachable"], true);
#ifndef _WIN32
  // The archive's own check by the host's unzip (none under Wine: the answer above stands alone).
  const auto cmd = "unzip -tq '" + out.string() + "' >/dev/null && unzip -l '" + out.string() + "' | grep -q manifest.json";
  // The shell returns 0 only if both halves succeed: unzip finds the archive intact, and grep
  // finds manifest.json in its listing. The single quotes keep a path with spaces in one piece.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
#endif
}

TEST(ServiceProgram, DiagnosticsExportFailuresFromTheProgram) {
  // The cases differ in what decides the result. With exit 1, the program's stderr becomes the
  // error without its trailing newline. The chatty case is the one that succeeds: 200000 of filler
  // on stdout must neither stall the run nor spoil the parsed answer. The last sleeps 60000 ms, so
  // only the deadline can end it.
  struct Case {
    std::string_view name;
    nlohmann::json fault;
    std::expected<nlohmann::json, std::string> want;
    Timings timings;
  } cases[] = {
      {"reason on exit 1", {{"stderr", "library locked\n"}, {"exit", 1}}, std::unexpected(std::string("library locked")),
       testing::fast_timings()},
      {"a chatty answer is drained", {{"stdout_fill", 200000}, {"stdout", R"({"zip":"z","daemon_reachable":false})"}},
       nlohmann::json{{"zip", "z"}, {"daemon_reachable", false}}, testing::fast_timings()},
      {"past the deadline", {{"sleep_ms", 60000}}, std::unexpected(ui_error("ui.err_sidecar_wait", {{"err", "timeout"}})),
       testing::scaled(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f(c.timings);
    f.faults({{"cli.diag", c.fault}});
    EXPECT_EQ(diag_export(*f.ctx, f.program(), "out.zip", "0.11.1"), c.want);
  }
}

TEST(Sidecar, StoresTheLibraryAndStepsDown) {
  StandinFixture f;
  // With the old config gone, the library read back further down can only have been stored by this
  // run.
  std::filesystem::remove(f.service_dir() / "config.toml");
  // The space in the name checks that the path survives being passed on, stored and read back in
  // one piece.
  const auto library = (f.root.path() / "Family Photos").string();
  ASSERT_EQ(set_library_via_sidecar(*f.ctx, f.program(), library), (std::expected<void, std::string>{}));
  EXPECT_EQ(read_config_data_dir(f.service_dir()), library);
  const auto journal = f.journal();
  // Guards the index below: size() is unsigned, so size() - 2 would wrap round on a journal with
  // fewer than two entries. Asking for three also requires some request before the two checked
  // here.
  ASSERT_GE(journal.size(), 3u);
  // Compares the raw journal line, so key order and spacing count. The path goes through dump() to
  // get the same JSON escaping as in the request.
  EXPECT_EQ(journal[journal.size() - 2],
            R"({"id":"config.set_library","method":"config.set_library","params":{"library":)" + nlohmann::json(library).dump() + "}}");
  EXPECT_EQ(journal.back(), R"({"id":"daemon.step_down","method":"daemon.step_down","params":{}})");
  EXPECT_FALSE(std::filesystem::exists(f.root.path() / "pipes" / f.pipe_name())) << "the sidecar has ended";
}

TEST(Sidecar, ReportsAProgramThatEndsOrNeverAnswers) {
  // Here want is a plain string because every case must fail; it is wrapped in std::unexpected at
  // the comparison.
  struct Case {
    std::string_view name;
    nlohmann::json fault;
    std::string want;
    Timings timings;  // the wait for the answer shortened only where the deadline is what is tried
  } cases[] = {
      {"exits at once", {{"exit", 3}},
       ui_error("ui.err_sidecar_exited_early", {{"err", "daemon exited early (exit code: 3)"}}), testing::fast_timings()},
      {"never listens", {{"sleep_ms", 60000}},
       ui_error("ui.err_sidecar_no_answer", {{"err", "daemon did not answer on IPC in time"}}), testing::scaled(20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f(c.timings);
    f.faults({{"cli.run", c.fault}});
    EXPECT_EQ(set_library_via_sidecar(*f.ctx, f.program(), "D:\\Photos"), std::unexpected(c.want));
  }
}

TEST(Sidecar, ASetLibraryRefusalIsReturnedAndTheSidecarStillEnds) {
  StandinFixture f;
  std::filesystem::remove(f.service_dir() / "config.toml");
  // The scripted refusal has a reason and a code, but only the reason appears in the expected
  // error.
  f.faults({{"config.set_library", {{"do", "error"}, {"reason", "storage_failed"}, {"code", 5}}}});
  EXPECT_EQ(set_library_via_sidecar(*f.ctx, f.program(), "D:\\Photos"),
            std::unexpected(ui_error("ui.err_generic", {{"reason", "storage_failed"}})));
  const auto journal = f.journal();
  ASSERT_FALSE(journal.empty());
  // The step-down must be the last request even though the one before it was refused; otherwise
  // the temporary service would be left running.
  EXPECT_EQ(journal.back(), R"({"id":"daemon.step_down","method":"daemon.step_down","params":{}})");
}

// A quit while the shell waits on a run of the service program it started: the wait ends with the
// quit and says so, not at its deadline (here far beyond the test's patience, so that only the
// quit can end it in time), and the program is ended with it.
TEST(ServiceProgram, AQuitEndsEveryWaitOnARunAndTheRunWithIt) {
  using Run = std::function<std::string(const ServiceContext&, const std::filesystem::path&)>;
  // Generic because the runs return different value types. A success becomes "(ok)", which matches
  // no case's want, so a run that wrongly succeeds fails the final comparison.
  const auto error_of = [](const auto& result) { return result ? std::string("(ok)") : result.error(); };
  const nlohmann::json never_ends = {{"sleep_ms", 600'000}};
  struct Case {
    std::string_view name;
    nlohmann::json faults;
    bool running_is_enough;  // else the quit comes once the service got the library
    Run run;
    std::string want;
  } const cases[] = {
      {"version probe", {{"cli.version", never_ends}}, true,
       [&](const ServiceContext& ctx, const std::filesystem::path& p) { return error_of(probe_service_version(ctx, p)); },
       "tvx-daemon.exe --version cancelled: the shell is quitting"},
      {"diagnostics export", {{"cli.diag", never_ends}}, true,
       [&](const ServiceContext& ctx, const std::filesystem::path& p) {
         return error_of(diag_export(ctx, p, "out.zip", "0.11.1"));
       },
       "tvx-daemon.exe diag cancelled: the shell is quitting"},
      {"temporary service that never answers", {{"cli.run", never_ends}}, true,
       [&](const ServiceContext& ctx, const std::filesystem::path& p) {
         return error_of(set_library_via_sidecar(ctx, p, "D:\\Photos"));
       },
       "tvx-daemon.exe as a temporary service cancelled: the shell is quitting"},
      {"temporary service that keeps the library waiting",
       {{"config.set_library", {{"do", "delay"}, {"ms", 600'000}}}}, false,
       [&](const ServiceContext& ctx, const std::filesystem::path& p) {
         return error_of(set_library_via_sidecar(ctx, p, "D:\\Photos"));
       },
       "ipc config.set_library cancelled: the shell is quitting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The five waits a run can hit are raised to ten minutes, as long as the scripted 600000 ms
    // faults. Neither a deadline nor the program's own end can then pass for the quit.
    Timings unhurried;
    for (auto* wait : {&unhurried.version_probe_timeout, &unhurried.diag_export_timeout,
                       &unhurried.sidecar_answer_timeout, &unhurried.sidecar_step_down_wait,
                       &unhurried.sidecar_kill_wait}) {
      *wait = std::chrono::minutes(10);
    }
    StandinFixture f(unhurried);
    f.faults(c.faults);
    std::atomic<bool> quit{false};
    // Set before the thread starts, so the call sees the flag from its first wait on.
    f.ctx->stop = &quit;
    std::string got;
    // Polled by the test thread while the call runs. The plain string got has no such protection
    // and is read only after the join.
    std::atomic<bool> done{false};
    std::thread call([&] {
      got = c.run(*f.ctx, f.program());
      done = true;
    });
    // An expectation, not an assertion: returning early would destroy a joinable std::thread,
    // which terminates the whole test program.
    EXPECT_TRUE(StandinFixture::eventually([&] {
      // For the first three cases a live process is enough. The last must be waiting for its
      // answer, so it looks for config.set_library in the journal; a quit before that would be
      // reported under another name than "ipc config.set_library".
      if (c.running_is_enough) return !f.program_pids().empty();
      for (const auto& l : f.journal()) {
        if (l.find("config.set_library") != std::string::npos) return true;
      }
      return false;
    })) << "the run did not reach its wait";
    quit = true;
    EXPECT_TRUE(StandinFixture::eventually([&] { return done.load(); })) << "the quit did not end the wait";
    // Must come before the join, which would otherwise block for up to ten minutes when the wait
    // missed the quit.
    f.end_strays();  // a wait that missed the quit ends with its program
    call.join();
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(f.program_pids().empty()) << "the run was left running";
  }
}

}  // namespace
}  // namespace tolvane::shell
