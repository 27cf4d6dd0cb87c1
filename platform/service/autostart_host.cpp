// The host's Task Scheduler and Run key. The task "\Tolvane" is <root>/tasks/Tolvane.xml, its
// definition exactly as registered; running it spawns the program of its first Exec action, whose
// pid and start time go to <root>/tasks/Tolvane.instance; its last run result to
// <root>/tasks/Tolvane.result (decimal): kTaskRunning once it starts, the launch's failure when the
// program cannot start, kTaskTerminated once an End is accepted. The program runs detached, its exit
// status unknown here: an instance gone with kTaskRunning recorded ended by itself, and reads as
// exit code 1 (an end of its own, as a crash's). Faults a test can script:
//   <root>/tasks/access-denied     every session fails with E_ACCESSDENIED (0x80070005)
//   <root>/faults/run-key-denied   the Run key cannot be opened (ERROR_ACCESS_DENIED)
//   <root>/tasks/run-error         running the task fails (E_FAIL); no instance appears
//   <root>/tasks/ignore-stop       ending the instance is accepted but it runs on (a program slow
//                                  to stop), until the test ends it; its pid goes to
//                                  <root>/tasks/stop-held
// The legacy Run value is <root>/registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Run/Tolvane;
// content that is not UTF-8 stands for data of another type.
#include "platform/service/autostart.h"

#include <signal.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "platform/host/host_process.h"
#include "platform/host/host_root.h"
#include "platform/text.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr std::int32_t kAccessDeniedHr = static_cast<std::int32_t>(0x80070005u);
constexpr std::int32_t kFileNotFoundHr = static_cast<std::int32_t>(0x80070002u);
constexpr std::int32_t kEndedByItself = 1;

std::string xml_unescape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    if (s.front() == '&') {
      struct Entity {
        std::string_view name;
        char c;
      } const entities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}};
      bool matched = false;
      for (const auto& e : entities) {
        if (s.starts_with(e.name)) {
          out += e.c;
          s.remove_prefix(e.name.size());
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

// The program of the definition's first action when it is an Exec action.
std::optional<std::string> first_exec_command(std::string_view xml) {
  auto at = xml.find("<Actions");
  if (at == std::string_view::npos) return std::nullopt;
  at = xml.find('>', at);
  if (at == std::string_view::npos) return std::nullopt;
  at = xml.find('<', at);
  if (at == std::string_view::npos || !xml.substr(at).starts_with("<Exec>")) return std::nullopt;
  const auto end_exec = xml.find("</Exec>", at);
  const auto open = xml.find("<Command>", at);
  if (open == std::string_view::npos || open > end_exec) return std::nullopt;
  const auto start = open + 9;
  const auto close = xml.find("</Command>", start);
  if (close == std::string_view::npos) return std::nullopt;
  return xml_unescape(xml.substr(start, close - start));
}

class HostTaskSession : public TaskSession {
 public:
  explicit HostTaskSession(fs::path dir) : dir_(std::move(dir)) {
    std::error_code ec;
    task_ = fs::exists(definition(), ec);
  }

  bool has_task() const override { return task_; }

  TaskResult<void> register_definition(const std::string& xml) override {
    if (auto w = host::write_text(definition(), xml); !w) return std::unexpected(ComFailure{kEFail, w.error().to_string()});
    task_ = true;
    return {};
  }

  TaskResult<void> run() override {
    if (host::has_file("tasks/run-error")) return std::unexpected(ComFailure{kEFail, "计划任务运行失败"});
    // New instances are ignored while one runs.
    if (running_pid()) return {};
    const auto xml = host::read_text(definition());
    if (!xml) return std::unexpected(ComFailure{kEFail, "读不到计划任务定义"});
    // Like the real scheduler, a program that cannot start still counts as a run; no instance appears.
    const auto command = first_exec_command(*xml);
    if (!command) return {};
    int error = 0;
    const auto pid = host::spawn_detached(host::map_windows_path(*command), &error);
    if (!pid) {
      record_result(error == ENOENT ? kFileNotFoundHr : kEFail);
      return {};
    }
    record_result(kTaskRunning);
    const auto started = host::process_start_time(*pid).value_or(0);
    (void)host::write_text(instance_file(), std::to_string(*pid) + " " + std::to_string(started));
    return {};
  }

  TaskResult<void> enable() override { return {}; }

  TaskResult<void> stop() override {
    const auto pid = running_pid();
    if (!pid) return std::unexpected(ComFailure{kTaskNotRunning, {}});
    // The End is what ends the instance, also one slow to go (it reads running until it has).
    record_result(kTaskTerminated);
    if (host::has_file("tasks/ignore-stop")) {
      (void)host::write_text(dir_ / "stop-held", std::to_string(*pid));
      return {};
    }
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    return {};
  }

  TaskResult<std::optional<std::uint32_t>> instance_pid() override { return running_pid(); }

  TaskResult<std::int32_t> last_run_result() override {
    if (running_pid()) return kTaskRunning;
    const auto text = host::read_text(result_file());
    if (!text) return kTaskHasNotRun;
    std::int64_t recorded = 0;
    std::istringstream in(*text);
    if (!(in >> recorded)) return kTaskHasNotRun;
    return recorded == kTaskRunning ? kEndedByItself : static_cast<std::int32_t>(recorded);
  }

  TaskResult<TaskCommand> first_exec_path() override {
    const auto xml = host::read_text(definition());
    if (!xml) return std::unexpected(ComFailure{kEFail, "读不到计划任务定义"});
    if (auto command = first_exec_command(*xml)) return TaskCommand{*command};
    return TaskCommand{TaskCommandUnreadable{}};
  }

  TaskResult<void> delete_task() override {
    std::error_code ec;
    fs::remove(definition(), ec);
    fs::remove(instance_file(), ec);
    fs::remove(result_file(), ec);
    task_ = false;
    return {};
  }

  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }

 private:
  fs::path definition() const { return dir_ / "Tolvane.xml"; }
  fs::path instance_file() const { return dir_ / "Tolvane.instance"; }
  fs::path result_file() const { return dir_ / "Tolvane.result"; }
  void record_result(std::int32_t result) { (void)host::write_text(result_file(), std::to_string(result)); }

  std::optional<std::uint32_t> running_pid() {
    const auto text = host::read_text(instance_file());
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    long long pid = 0;
    unsigned long long started = 0;
    if (!(in >> pid >> started) || pid <= 0) return std::nullopt;
    if (!host::process_alive(static_cast<pid_t>(pid))) return std::nullopt;
    if (host::process_start_time(static_cast<pid_t>(pid)) != started) return std::nullopt;
    return static_cast<std::uint32_t>(pid);
  }

  fs::path dir_;
  bool task_ = false;
};

Result<fs::path> legacy_value_file() { return host::registry_value_file("HKCU", kRunKey, "Tolvane"); }

}  // namespace

TaskResult<void> with_system_task_session(const std::function<TaskResult<void>(TaskSession&)>& work) {
  auto dir = host::file("tasks");
  if (!dir) return std::unexpected(ComFailure{kEFail, dir.error().to_string()});
  if (host::has_file("tasks/access-denied")) return std::unexpected(ComFailure{kAccessDeniedHr, "Access is denied."});
  host::hang_while_service_calls_hang();
  HostTaskSession session(*dir);
  return work(session);
}

Result<std::optional<std::string>> read_legacy_run_value() {
  if (host::has_file("faults/run-key-denied")) return fail_os("open HKCU Run key", kErrorAccessDenied);
  auto file = legacy_value_file();
  if (!file) return std::optional<std::string>{};
  auto text = host::read_text(*file);
  if (!text) return std::optional<std::string>{};
  if (!is_valid_utf8(*text)) return std::optional<std::string>(std::string());
  return std::optional<std::string>(*text);
}

Result<void> remove_legacy_run_value() {
  if (host::has_file("faults/run-key-denied")) return fail_os("open HKCU Run key", kErrorAccessDenied);
  auto file = legacy_value_file();
  if (!file) return {};
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec) return fail_os("delete Run value", kErrorAccessDenied);
  return {};
}

}  // namespace tolvane::platform
