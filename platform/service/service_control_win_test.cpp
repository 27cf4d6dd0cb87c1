#include "platform/service/service_control.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/test_support.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

std::string windows_path(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Installs the test service under a name of its own for the test, and deletes it afterwards.
class TestService {
 public:
  explicit TestService(const std::string& arguments) {
    name_ = "TolvaneTest" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter_++);
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager_.valid()) return;
    const std::string command = "\"" + windows_path(TOLVANE_TEST_SERVICE) + "\" " + arguments;
    service_.reset(CreateServiceW(manager_.get(), win::to_wide(name_).c_str(), win::to_wide(name_).c_str(),
                                  SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                  SERVICE_ERROR_NORMAL, win::to_wide(command).c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr));
  }
  ~TestService() {
    if (!service_.valid()) return;
    SERVICE_STATUS status{};
    ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    DeleteService(service_.get());
  }
  [[nodiscard]] bool installed() const { return service_.valid(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
  win::UniqueServiceHandle manager_;
  win::UniqueServiceHandle service_;
};

TEST(ServiceControlWin, StartQueryStopATestService) {
  TestService service("--run");
  ASSERT_TRUE(service.installed()) << "CreateServiceW failed: " << GetLastError();
  const auto t = testing::short_timings();
  ASSERT_TRUE(start_service_and_wait(service.name(), t).has_value());
  const auto status = query_service_status(service.name());
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->state, ServiceRunState::Running);
  EXPECT_TRUE((*status)->pid.has_value());
  const auto config = query_service_config(service.name());
  ASSERT_TRUE(config.has_value() && config->has_value());
  EXPECT_EQ((*config)->binary_path, windows_path(TOLVANE_TEST_SERVICE));
  EXPECT_EQ((*config)->start_type, ServiceStartType::Demand);
  EXPECT_TRUE(start_service(service.name()).has_value()) << "already running is success";
  ASSERT_TRUE(stop_service_and_wait(service.name(), t).has_value());
  const auto stopped = query_service_status(service.name());
  EXPECT_EQ((*stopped)->state, ServiceRunState::Stopped);
  EXPECT_EQ((*stopped)->win32_exit_code, 0u);
}

TEST(ServiceControlWin, AServiceThatStopsRightAfterItStarts) {
  TestService service("--stop-at-once");
  ASSERT_TRUE(service.installed());
  auto t = testing::short_timings();
  t.service_wait = 500ms;
  // It never reported Running: the system's start fails, and the service is found stopped.
  const auto r = start_service_and_wait(service.name(), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().action(), "StartServiceW");
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->code, hresult_from_win32(ERROR_SERVICE_REQUEST_TIMEOUT));
  EXPECT_EQ((*query_service_status(service.name()))->state, ServiceRunState::Stopped);
}

TEST(ServiceControlWin, AMissingService) {
  const std::string name = "TolvaneMissing" + std::to_string(GetCurrentProcessId());
  const auto status = query_service_status(name);
  ASSERT_TRUE(status.has_value()) << status.error().to_string();
  EXPECT_FALSE(status->has_value());
  const auto start = start_service(name);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().to_string(), "start_service: 服务未安装：" + name);
  EXPECT_TRUE(stop_service_and_wait(name).has_value());
  EXPECT_EQ(detect_resident_hosting(), ResidentHosting::ScheduledTask);
  EXPECT_FALSE(service_stopped_cleanly());
}

}  // namespace
}  // namespace tolvane::platform
