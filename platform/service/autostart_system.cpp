/*
 * Connects the autostart logic to the real machine. DefaultAutostartSystem answers the
 * AutostartSystem interface by forwarding to the platform functions and holds no state of its own.
 * The overloads without a system argument pass the one shared instance to the overloads that take
 * one, so the logic itself can also run against a substitute system.
 */
#include "platform/service/autostart.h"

#include "platform/env_text.h"

namespace tolvane::platform {

namespace {

class DefaultAutostartSystem : public AutostartSystem {
 public:
  ResidentService& service() override { return windows_resident_service(); }
  TaskResult<void> with_task_session(const std::function<TaskResult<void>(TaskSession&)>& work) override {
    return with_system_task_session(work);
  }
  Result<std::optional<std::string>> read_legacy_run_value() override {
    // The namespace qualification is required: unqualified, the name would find this member first
    // and the call would recurse without end. The same holds for remove_legacy_run_value below.
    return tolvane::platform::read_legacy_run_value();
  }
  Result<void> remove_legacy_run_value() override { return tolvane::platform::remove_legacy_run_value(); }
  std::optional<std::string> env(const char* name) override { return env_text(name); }
  Clock& clock() override { return real_clock(); }
  const Timings& timings() const override { return default_timings(); }
};

}  // namespace

AutostartSystem& default_autostart_system() {
  // Built on the first call, with initialisation that concurrent first callers wait for, so no
  // start-up order between source files matters.
  static DefaultAutostartSystem system;
  return system;
}

Result<void> register_autostart(const std::filesystem::path& program, StopFlag stop) {
  return register_autostart(default_autostart_system(), program, stop);
}
Result<void> reregister_autostart(const std::filesystem::path& program, StopFlag stop) {
  return reregister_autostart(default_autostart_system(), program, stop);
}
Result<bool> query_autostart_registered() { return query_autostart_registered(default_autostart_system()); }
Result<AutostartTarget> read_autostart_target() { return read_autostart_target(default_autostart_system()); }
Result<StartOutcome> start_resident(bool restart, StopFlag stop) {
  return start_resident(default_autostart_system(), restart, stop);
}
std::optional<std::uint32_t> resident_pid() { return resident_pid(default_autostart_system()); }
bool resident_stopping() { return resident_stopping(default_autostart_system()); }
bool resident_stopped_cleanly() { return resident_stopped_cleanly(default_autostart_system()); }
Result<void> remove_autostart(StopFlag stop) { return remove_autostart(default_autostart_system(), stop); }

}  // namespace tolvane::platform
