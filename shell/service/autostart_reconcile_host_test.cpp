/*
 * Tests the autostart reconcile first against scripted operations, then with the default
 * operations over files in the fixture's root. In the first part a table row goes into a
 * FakeAutostart, through reconcile_autostart, and comes back as `calls` and `err`, which are
 * compared with the row. The second part runs its steps on one fixture, so that a step starts from
 * the registration the one before it left.
 */
#include "shell/service/autostart_reconcile.h"

#include <sstream>

#include <gtest/gtest.h>

#include "shell/service/service_marks.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using testing::StandinFixture;

// The registration as the table scripts it, with a record of what the reconcile changed.
struct FakeAutostart {
  bool in_place = true;
  platform::Result<AutostartCheck> target = AutostartCheck::Consistent;
  // One result serves rewriting, registering and removing alike, which is why the failed removal
  // in the table prints "register scheduled task".
  platform::Result<void> write = {};
  bool registered = true;
  // The writes asked for, in order, recorded even when `write` is a failure; the reads leave no
  // entry.
  std::vector<std::string> calls;

  // The operations hold `this`, so the fake must outlive them and stay where it is.
  AutostartOps ops() {
    return AutostartOps{
        [this](const std::filesystem::path&) { return in_place; },
        [this](const std::filesystem::path&) { return target; },
        [this](const std::filesystem::path& p) { calls.push_back("reregister " + p.filename().string()); return write; },
        [this](const std::filesystem::path& p) { calls.push_back("register " + p.filename().string()); return write; },
        [this]() { calls.push_back("remove"); return write; },
        [this]() -> platform::Result<bool> { return registered; },
    };
  }
};

// The row "a failed rewrite" shows the path of an error: Differs makes the check call reregister,
// its failure becomes the check's own error, and the failure line is printed instead of the
// rewritten one. The user-stopped row with Differs expects only "remove", since the target is not
// compared then.
TEST(AutostartReconcile, PrintsEachOutcomeAndRepairsWhatDiffers) {
  const auto failed = std::unexpected(platform::PlatformError::failed("register scheduled task", "拒绝"));
  struct Case {
    std::string_view name;
    bool in_place;
    platform::Result<AutostartCheck> target;
    platform::Result<void> write;
    // `registered` answers query_registered, which is asked only when the user stopped the
    // service; `wanted` decides, through the fixture, whether a missing registration is made.
    bool user_stopped, registered, wanted;
    std::vector<std::string> calls;
    std::string printed;  // "{}" stands for the service program's path
  } cases[] = {
      {"consistent", true, AutostartCheck::Consistent, {}, false, true, true, {}, ""},
      {"outside the install location", false, AutostartCheck::Differs, {}, false, true, true, {}, ""},
      {"differs is rewritten", true, AutostartCheck::Differs, {}, false, true, true, {"reregister tvx-daemon.exe"},
       "#604: 开机自启登记与当前安装不一致——已重写为 {}\n"},
      {"unreadable is rewritten", true, AutostartCheck::Unreadable, {}, false, true, true,
       {"reregister tvx-daemon.exe"}, "#726: 开机自启登记文件读不出（已损坏）——已重写为 {}\n"},
      {"a failed rewrite", true, AutostartCheck::Differs, failed, false, true, true, {"reregister tvx-daemon.exe"},
       "#604: 开机自启登记对账失败: register scheduled task: 拒绝\n"},
      {"the target cannot be read", true, std::unexpected(platform::PlatformError::failed("read task", "坏")), {},
       false, true, true, {}, "#604: 开机自启登记对账失败: read task: 坏\n"},
      {"missing and wanted", true, AutostartCheck::Missing, {}, false, false, true, {"register tvx-daemon.exe"},
       "#877: 开机自启登记缺失——已补登记为 {}\n"},
      {"missing, wanted, registration fails", true, AutostartCheck::Missing, failed, false, false, true,
       {"register tvx-daemon.exe"}, "#877: 开机自启登记缺失，补登记失败: register scheduled task: 拒绝\n"},
      {"missing and not wanted", true, AutostartCheck::Missing, {}, false, false, false, {}, ""},
      {"user stopped: a leftover registration is removed", true, AutostartCheck::Differs, {}, true, true, true,
       {"remove"}, ""},
      {"user stopped: removal fails", true, AutostartCheck::Consistent, failed, true, true, true, {"remove"},
       "#957: 用户停过服务，但撤销残留的开机自启登记失败: register scheduled task: 拒绝\n"},
      {"user stopped, nothing registered", true, AutostartCheck::Missing, {}, true, false, true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row, so that the user-stopped mark of one cannot reach the next.
    StandinFixture f;
    // resident_wanted: the service is silent here, so it follows the task registration.
    f.machine.autostart_registered = c.wanted;
    if (c.user_stopped) testing::write_file(f.shell_dir() / kUserStoppedMark, "x");
    FakeAutostart fake{c.in_place, c.target, c.write, c.registered, {}};
    std::ostringstream err;
    reconcile_autostart(*f.ctx, fake.ops(), err);
    EXPECT_EQ(fake.calls, c.calls);
    std::string want = c.printed;
    if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, f.program().string());
    EXPECT_EQ(err.str(), want);
  }
}

TEST(AutostartReconcile, DoesNothingWithoutTheServiceProgramBesideTheShell) {
  StandinFixture f;
  std::filesystem::remove(f.program());
  // Scripted as in place and differing, which would cause a rewrite, so that empty `calls` shows
  // the reconcile returned before the check.
  FakeAutostart fake{true, AutostartCheck::Differs, {}, true, {}};
  std::ostringstream err;
  reconcile_autostart(*f.ctx, fake.ops(), err);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tolvane::shell

namespace tolvane::shell {
namespace {

// The same decisions over the host's real scheduled task and uninstall key.
TEST(AutostartReconcile, KeepsTheHostsScheduledTaskInLineWithThisInstallation) {
  // The service answers throughout: its probes get the whole patience, or a loaded machine, slower
  // than the shortened ones, would make it a silent service whose registration is not wanted.
  Timings timings = testing::fast_timings();
  timings.request_timeout = timings.quick_probe_timeout = Timings{}.request_timeout;
  StandinFixture f{timings};
  ::setenv("USERDOMAIN", "HOST", 1);
  ::setenv("USERNAME", "me", 1);
  // The recorded install location must be the service program's folder, or the check answers
  // NotApplicable and no step repairs anything.
  testing::write_file(
      f.root.path() / "registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Uninstall/Tolvane/InstallLocation",
      f.app_dir().string());
  // The default host's query replaces the fixture's, so that the probe ending each step looks for
  // the task itself and not for a scripted answer.
  f.ctx->host.query_autostart_registered = default_service_host().query_autostart_registered;
  f.start_daemon();  // configured and not stopped: the resident service is wanted
  const auto program = f.program().string();
  struct Step {
    std::string_view name;
    std::function<void()> before;
    std::string printed;
  } steps[] = {
      {"missing is registered", [] {}, "#877: 开机自启登记缺失——已补登记为 " + program + "\n"},
      {"then consistent", [] {}, ""},
      {"a damaged task is rewritten", [&] { testing::write_file(f.root.path() / "tasks" / "Tolvane.xml", "<Task"); },
       "#726: 开机自启登记文件读不出（已损坏）——已重写为 " + program + "\n"},
      {"and consistent again", [] {}, ""},
  };
  // The order matters: a step that prints nothing shows that the repair before it reads back as
  // consistent.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.before();
    std::ostringstream err;
    reconcile_autostart(*f.ctx, default_autostart_ops(nullptr), err);
    EXPECT_EQ(err.str(), s.printed);
    EXPECT_TRUE(probe_task_registered(*f.ctx));
  }
}

}  // namespace
}  // namespace tolvane::shell
