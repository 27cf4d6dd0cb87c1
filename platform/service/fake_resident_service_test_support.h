// Test support: a scripted Windows service "Tolvane" that logs every call it answers.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/service/resident_service.h"

namespace tolvane::platform::testing {

class FakeResidentService : public ResidentService {
 public:
  explicit FakeResidentService(std::vector<std::string>& log) : log_(log) {}

  Result<bool> installed_result = false;
  // Answered in order; the last one repeats.
  std::deque<Result<std::optional<ResidentServiceStatus>>> statuses{std::optional<ResidentServiceStatus>{}};
  Result<std::optional<ResidentServiceConfig>> config_result = std::optional<ResidentServiceConfig>{};
  Result<void> start_result{};
  Result<void> start_and_wait_result{};
  Result<void> stop_and_wait_result{};

  Result<bool> installed() override {
    log_.push_back("service.installed");
    return installed_result;
  }
  Result<std::optional<ResidentServiceStatus>> status() override {
    log_.push_back("service.status");
    auto s = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return s;
  }
  Result<std::optional<ResidentServiceConfig>> config() override {
    log_.push_back("service.config");
    return config_result;
  }
  Result<void> start() override {
    log_.push_back("service.start");
    return start_result;
  }
  Result<void> start_and_wait(StopFlag) override {
    log_.push_back("service.start_and_wait");
    return start_and_wait_result;
  }
  Result<void> stop_and_wait(StopFlag) override {
    log_.push_back("service.stop_and_wait");
    return stop_and_wait_result;
  }

  static std::optional<ResidentServiceStatus> running(std::uint32_t pid) {
    return ResidentServiceStatus{pid, ServiceRunState::Running};
  }
  static std::optional<ResidentServiceStatus> stopping(std::uint32_t pid) {
    return ResidentServiceStatus{pid, ServiceRunState::StopPending};
  }
  static std::optional<ResidentServiceStatus> stopped() { return ResidentServiceStatus{}; }

 private:
  std::vector<std::string>& log_;
};

}  // namespace tolvane::platform::testing
