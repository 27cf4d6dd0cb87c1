#include "platform/service/resident_service.h"

#include "platform/files/data_dirs.h"
#include "platform/service/service_control.h"

namespace tolvane::platform {

namespace {

class WindowsResidentService : public ResidentService {
 public:
  Result<bool> installed() override {
    auto handle = open_service(kServiceName, kServiceQueryStatus);
    if (!handle) return std::unexpected(handle.error());
    return handle->has_value();
  }
  Result<std::optional<ResidentServiceStatus>> status() override {
    auto s = query_service_status(kServiceName);
    if (!s) return std::unexpected(s.error());
    if (!*s) return std::optional<ResidentServiceStatus>{};
    return std::optional<ResidentServiceStatus>(ResidentServiceStatus{(*s)->pid, (*s)->state});
  }
  Result<std::optional<ResidentServiceConfig>> config() override {
    auto c = query_service_config(kServiceName);
    if (!c) return std::unexpected(c.error());
    if (!*c) return std::optional<ResidentServiceConfig>{};
    return std::optional<ResidentServiceConfig>(ResidentServiceConfig{(*c)->binary_path});
  }
  Result<void> start() override { return start_service(kServiceName); }
  Result<void> start_and_wait(StopFlag stop) override {
    return start_service_and_wait(kServiceName, default_timings(), real_clock(), stop);
  }
  Result<void> stop_and_wait(StopFlag stop) override {
    return stop_service_and_wait(kServiceName, default_timings(), real_clock(), stop);
  }
};

}  // namespace

ResidentService& windows_resident_service() {
  static WindowsResidentService service;
  return service;
}

}  // namespace tolvane::platform
