// Child processes of the shell against a real child (child_probe_main.cpp): what it receives on its
// command line, its exit code, its outputs piped or null, and a kill.
#include "shell/process/child_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/service/process_sweep.h"

namespace tolvane::shell {
namespace {

using namespace std::chrono_literals;

struct Run {
  ChildExit exit;
  std::string out;
  std::string err;
};

// Runs the probe to its end, reading both outputs while it runs.
Run run_probe(const std::vector<std::string>& args, ChildOutput output) {
  auto child = ChildProcess::spawn(Command{TOLVANE_CHILD_PROBE, args}, output);
  EXPECT_TRUE(child.has_value()) << child.error().to_string();
  if (!child) return {};
  while (child->drain(20ms)) {
  }
  auto exit = child->wait();
  EXPECT_TRUE(exit.has_value());
  EXPECT_EQ(child->read_error(), "");
  return {exit.value_or(ChildExit{}), child->out(), child->err()};
}

TEST(ChildProcess, TheChildReceivesEveryArgumentExactlyAsGiven) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain", {"--version", "--json"}},
      {"a path with blanks", {R"(C:\Users\Jo Ann\Pictures\x.zip)"}},
      {"empty arguments", {"", "a", ""}},
      {"a folder with a trailing backslash", {R"(C:\My Photos\)", "next"}},
      {"backslashes before a quote", {R"(a\"b)", R"(a\\"b)", R"(\\")"}},
      {"quotes that would close and reopen", {R"(" --evil ")", R"(x" "y)", "\""}},
      {"tabs and line breaks", {"a\tb", "c\nd"}},
      {"backslashes without quotes", {R"(\\server\share\)", R"(a\\\b)"}},
      {"non-ASCII", {"\xE7\x85\xA7\xE7\x89\x87 \xC3\xA9t\xC3\xA9", "\xF0\x9F\x93\xB7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"args"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_probe(args, ChildOutput::Piped);
    ASSERT_EQ(run.exit.code, 0) << run.err;
    const auto shown = nlohmann::json::parse(run.out);
    EXPECT_EQ(shown["argv"].get<std::vector<std::string>>(), c.args) << "as the child's runtime reads it";
    if (shown.contains("system")) {
      EXPECT_EQ(shown["system"].get<std::vector<std::string>>(), c.args) << "as CommandLineToArgvW reads it";
    }
  }
}

TEST(ChildProcess, ExitCodesAndOutputsComeBackPipedOrGoNowhere) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    ChildOutput output;
    std::int32_t code;
    std::size_t out_bytes;  // kept, the last of what the child wrote
    std::string err;
  } cases[] = {
      {"success", {"exit", "0"}, ChildOutput::Piped, 0, 0, ""},
      {"a failure code", {"exit", "3"}, ChildOutput::Piped, 3, 0, ""},
      {"the highest portable code", {"exit", "255"}, ChildOutput::Null, 255, 0, ""},
      {"an output just within what is kept", {"write", std::to_string(kChildOutputKept)}, ChildOutput::Piped, 0,
       kChildOutputKept, "done"},
      // More than a pipe holds: the child finishes only because its output is read while it runs,
      // and only its tail is kept.
      {"a chatty child", {"write", "1048577"}, ChildOutput::Piped, 0, kChildOutputKept, "done"},
      {"null outputs swallow everything", {"write", "1048576"}, ChildOutput::Null, 0, 0, ""},
      {"standard input is empty", {"stdin"}, ChildOutput::Piped, 0, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_probe(c.args, c.output);
    EXPECT_EQ(run.exit.code, c.code);
    ASSERT_EQ(run.out.size(), c.out_bytes);
    EXPECT_EQ(run.err, c.err);
    if (c.args[0] == "write" && c.out_bytes > 0) {
      const auto written = static_cast<std::size_t>(std::stoull(c.args[1]));
      for (std::size_t i = 0; i < run.out.size(); ++i) {
        ASSERT_EQ(run.out[i], static_cast<char>('a' + (written - run.out.size() + i) % 26)) << "byte " << i;
      }
    }
  }
  EXPECT_EQ(run_probe({"stdin"}, ChildOutput::Piped).out, "0");
}

TEST(ChildProcess, AKilledChildEndsWithoutAnExitCodeOfItsOwn) {
  auto child = ChildProcess::spawn(Command{TOLVANE_CHILD_PROBE, {"sleep"}}, ChildOutput::Piped);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  EXPECT_GT(child->pid(), 0);
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  EXPECT_TRUE(child->drain(10ms)) << "its outputs stay open while it runs";
  child->kill();
  const auto ended = child->wait();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, std::nullopt);
  // Once reaped, the same answer again, and the outputs reach their end.
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->code, std::nullopt);
  while (child->drain(10ms)) {
  }
}

// A process the child handed its outputs to (here a sleeping copy of it; under Wine also the
// console host started beside a console program) holds them open past the child's end: the reader
// stops a grace after the child's end, with what the child wrote, while that process still runs.
TEST(ChildProcess, AProcessHoldingTheOutputsPastTheChildsEndDoesNotHoldTheReader) {
  auto child = ChildProcess::spawn(Command{TOLVANE_CHILD_PROBE, {"helper"}}, ChildOutput::Piped);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  while (child->drain(10ms)) {
  }
  const auto ended = child->wait();
  EXPECT_TRUE(ended && ended->code == 0);
  const std::uint32_t helper = child->out().empty() ? 0 : static_cast<std::uint32_t>(std::stoul(child->out()));
  ASSERT_NE(helper, 0u) << "the helper did not start: " << child->out();
  EXPECT_FALSE(platform::process_ended(helper)) << "the reader waited for the helper's end";
  EXPECT_NE(platform::kill_process(helper).kind, platform::KillOutcome::Kind::Error);
}

TEST(ChildProcess, AProgramThatCannotStartFailsTheSpawn) {
  const auto child =
      ChildProcess::spawn(Command{std::filesystem::path(TOLVANE_CHILD_PROBE).parent_path() / "no-such-program.exe", {}},
                          ChildOutput::Piped);
  ASSERT_FALSE(child.has_value());
  EXPECT_NE(child.error().to_string().find("CreateProcessW"), std::string::npos) << child.error().to_string();
}

}  // namespace
}  // namespace tolvane::shell
