// The machine-wide installation: the stand-in runs as the Windows service "Tolvane" of the host
// root (the service account, session 0, pipe "tvx-svc"), and the wanted-state file holds the stop.
#include <gtest/gtest.h>

#include "platform/files/data_dirs.h"
#include "platform/service/service_control.h"
#include "platform/service/service_host.h"
#include "platform/service/service_mode.h"
#include "shell/service/monitor.h"
#include "shell/service/daemon_call.h"
#include "shell/service/service_marks.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using testing::StandinFixture;

struct ServiceModeFixture : StandinFixture {
  ServiceModeFixture() {
    // The quotes keep a program path with blanks in it one argument of the service's command line.
    // EXPECT is used because a fatal assertion returns from its function, which a constructor does
    // not allow.
    EXPECT_TRUE(platform::host::install_service(platform::kServiceName, "\"" + program().string() + "\"").has_value());
    // From here on the platform layer answers for the machine-wide installation.
    ctx->host.wanted_state_path = [] { return platform::wanted_state_path(); };
    ctx->host.service_stopped_cleanly = [] { return platform::service_stopped_cleanly(); };
    // Single quotes make a TOML literal string, in which the backslashes of a Windows path are not
    // escapes.
    testing::write_file(platform::service_data_dir() / "config.toml",
                        "data_dir = '" + (root.path() / "library").string() + "'\n");
  }
  // A service program is never left running after its test, whatever the test did.
  ~ServiceModeFixture() { (void)platform::stop_service_and_wait(platform::kServiceName); }
  // A started service need not answer yet, so the daemon is polled for up to 20 s. The journal is
  // cleared last, so entries from the start-up are gone when the test goes on.
  void start_service() {
    ASSERT_TRUE(platform::start_service_and_wait(platform::kServiceName).has_value());
    ASSERT_TRUE(eventually([&] { return find_live_daemon(*ctx).has_value(); }, std::chrono::seconds(20)));
    clear_journal();
  }
};

TEST(ServiceMode, TheServiceAnswersOnItsPipeAndPassesThePeerCheck) {
  ServiceModeFixture f;
  f.start_service();
  auto ep = find_live_daemon(*f.ctx);
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(endpoint_text(*ep), "tvx-svc");
  const auto status = daemon_call_blocking(*f.ctx, "status", nlohmann::json::object());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["unconfigured"], false);
}

TEST(ServiceMode, TheWantedStateFileSteersTheFirstState) {
  struct Case {
    std::string_view name;
    std::optional<std::string> wanted;
    bool stray_mark;
    ServiceState want;
  } cases[] = {
      {"stopped", "stopped", false, ServiceState::Stopped},
      {"running, a stray per-user mark is ignored", "running", true, ServiceState::Starting},
      {"no file", std::nullopt, false, ServiceState::Starting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceModeFixture f;
    f.machine.autostart_registered = true;
    f.start_service();
    const auto path = platform::wanted_state_path();
    ASSERT_TRUE(path.has_value());
    if (c.wanted) testing::write_file(*path, *c.wanted);
    if (c.stray_mark) testing::write_file(platform::shell_data_dir() / kUserStoppedMark, "x");
    EXPECT_EQ(initial_service_state(*f.ctx), c.want);
  }
}

TEST(ServiceMode, AServiceStoppedOutsideIsStoppedNotUnreachable) {
  ServiceModeFixture f;
  f.machine.autostart_registered = true;
  f.start_service();
  // The context holds only this flag's address, so the flag has to live until the monitor is
  // joined.
  std::atomic<bool> stop{false};
  f.ctx->stop = &stop;
  std::thread monitor([&] { service_monitor_loop(*f.ctx); });
  // Seeing Running first means that Stopped below is a change the monitor made, not a leftover of
  // the beginning.
  ASSERT_TRUE(StandinFixture::eventually([&] { return f.ctx->manager->state() == ServiceState::Running; }));
  ASSERT_TRUE(platform::stop_service_and_wait(platform::kServiceName).has_value());
  ASSERT_TRUE(StandinFixture::eventually([&] { return f.ctx->manager->state() == ServiceState::Stopped; }));
  stop = true;
  monitor.join();
  // Read after the join, when the monitor no longer changes the record. classify_disconnect gives
  // this text when the host reports a clean stop and no user stop.
  EXPECT_EQ(f.ctx->manager->snapshot()["reason"], "stopped outside");
}

}  // namespace
}  // namespace tolvane::shell
