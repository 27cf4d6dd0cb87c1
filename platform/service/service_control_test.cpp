#include "platform/service/service_control.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(ServiceControl, StatusMapping) {
  using S = ServiceRunState;
  struct Case {
    std::uint32_t raw;
    S state;
  } cases[] = {{1, S::Stopped}, {2, S::StartPending}, {3, S::StopPending}, {4, S::Running},
               {5, S::Other},   {6, S::Other},        {7, S::Paused},      {0, S::Other}, {99, S::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto status = service_status_from(c.raw, 4242, 1067);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.raw_state, c.raw);
    EXPECT_EQ(status.win32_exit_code, 1067u);
    // The process id whenever the service has a process: starting and stopping too.
    EXPECT_EQ(status.pid, c.state == S::Stopped ? std::nullopt : std::optional<std::uint32_t>(4242));
  }
  // No process, no id, whatever the state says.
  EXPECT_EQ(service_status_from(3, 0, 0).pid, std::nullopt);
}

TEST(ServiceControl, StartTypes) {
  using T = ServiceStartType;
  struct Case {
    std::uint32_t raw;
    T type;
  } cases[] = {{2, T::Auto}, {3, T::Demand}, {4, T::Disabled}, {0, T::Other}, {1, T::Other}, {5, T::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(service_start_type(c.raw), c.type);
  }
}

TEST(ServiceControl, BinaryPathGivesTheProgram) {
  struct Case {
    std::string_view name, text;
    std::optional<std::string> program;
  } cases[] = {
      {"quoted with arguments", "\"C:\\Program Files\\Tolvane\\tvx-daemon.exe\" --service --x",
       "C:\\Program Files\\Tolvane\\tvx-daemon.exe"},
      {"unquoted with arguments", "C:\\Tolvane\\tvx-daemon.exe --service", "C:\\Tolvane\\tvx-daemon.exe"},
      {"unquoted path with a blank is cut", "C:\\Program Files\\Tolvane\\tvx-daemon.exe", "C:\\Program"},
      {"surrounding blanks", "  C:\\t.exe\t", "C:\\t.exe"},
      {"only blanks", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"no closing quote", "\"C:\\t.exe --service", std::nullopt},
      {"nothing between the quotes", "\"\" --service", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service_binary_program(c.text), c.program);
  }
}

TEST(ServiceControl, ErrorsCarryTheHresultForm) {
  EXPECT_EQ(hresult_from_win32(5), -2147024891);
  EXPECT_EQ(hresult_from_win32(0), 0);
  const auto e = PlatformError::io_code("OpenServiceW", hresult_from_win32(5));
  EXPECT_TRUE(e.to_string().ends_with("(os error -2147024891)")) << e.to_string();
  // The message is the system's text for plain code 5.
  EXPECT_EQ(e.to_string(), "OpenServiceW: " + os_error_from_code(5).message + " (os error -2147024891)");
}

TEST(ServiceControl, ResidentHostingTexts) {
  struct Case {
    ResidentHosting hosting;
    std::string_view text;
  } cases[] = {{ResidentHosting::UserAutostart, "user_autostart"},
               {ResidentHosting::LaunchAgent, "launch_agent"},
               {ResidentHosting::ScheduledTask, "scheduled_task"},
               {ResidentHosting::WindowsService, "windows_service"}};
  for (const auto& c : cases) EXPECT_EQ(resident_hosting_text(c.hosting), c.text);
}

}  // namespace
}  // namespace tolvane::platform
