// The lifecycle commands as the page invokes them: the state the page is shown around each body.
#include <gtest/gtest.h>

#include "shell/testing/command_test_support.h"

namespace tolvane::shell {
namespace {

using testing::CommandHarness;
using testing::key_of;

// A restart asked for by the page shows starting from its first step until its settle step has
// spoken, also when it fails at once (here the program beside the shell cannot be found).
TEST(LifecycleCommands, ARestartShowsStartingUntilItSettles) {
  CommandHarness h;
  h.ctx->manager->set_state(h.sink, ServiceState::Running, "event stream open");
  h.ctx->host.current_exe = []() -> platform::Result<std::filesystem::path> {
    return std::unexpected(platform::PlatformError::failed("GetModuleFileNameW", "gone"));
  };
  const auto before = h.sink.payloads("service-state").size();
  const auto a = h.invoke("restart_daemon_process");
  EXPECT_EQ(key_of(a), "ui.err_kill_old") << a.body;
  std::vector<std::pair<std::string, std::string>> shown;
  const auto states = h.sink.payloads("service-state");
  for (auto i = before; i < states.size(); ++i) {
    const auto s = nlohmann::json::parse(states[i]);
    shown.emplace_back(s["state"].get<std::string>(), s["reason"].get<std::string>());
  }
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{{"starting", "restart requested"},
                                                                     {"unreachable", "restart failed"}}));
}

}  // namespace
}  // namespace tolvane::shell
