/*
 * Stops the background program by one of two routes. If the service is installed, the service
 * manager does the work and no process is looked for; otherwise stop_daemon narrows a process
 * snapshot by file name and session, checks image paths except for the reported pid, and hands
 * what remains to kill_process. The outcomes are gathered first and judged together, so one
 * failure does not keep the other candidates from being tried.
 */
#include "platform/service/process_sweep.h"

#include <algorithm>

#include "platform/files/path_text.h"

namespace tolvane::platform {

namespace {

constexpr std::int32_t kNoSuchProcess = 87;  // ERROR_INVALID_PARAMETER from OpenProcess

bool same_name_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Waits up to `limit` for the process to end, in poll_interval slices so that a stop ends the wait.
bool wait_for_exit(ProcessSystem& sys, OpenedProcess& process, std::chrono::milliseconds limit, StopFlag stop) {
  // At least 1 ms, so that a zero poll interval still uses up the limit and the loop ends.
  const auto slice = std::max(sys.timings().poll_interval, std::chrono::milliseconds(1));
  for (auto left = limit;;) {
    // With a limit of 250 ms and slices of 100 ms the waits are 100, 100 and 50. The stop flag is
    // looked at only after a wait, so a process that has already ended counts as ended even when a
    // stop is set.
    const auto part = std::min(slice, left);
    if (process.wait(part)) return true;
    left -= part;
    if (left <= std::chrono::milliseconds(0) || stop_requested(stop)) return false;
  }
}

}  // namespace

std::string normalize_image_path(const std::filesystem::path& p) {
  std::string s = path_display(p);
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  // Slashes are turned first, so a prefix written //?/ is cut as well: //?/C:/App/A.exe becomes
  // c:\app\a.exe.
  if (s.starts_with("\\\\?\\")) s.erase(0, 4);
  return unicode_lower(s);
}

// An unreadable image path counts as no match, so the sweep spares that process. Only the
// process's side is resolved here; the program must already be in canonical form.
bool image_matches(ProcessSystem& sys, std::uint32_t pid, const std::filesystem::path& canonical_program) {
  const auto image = sys.image_path(pid);
  if (!image) return false;
  const auto resolved = sys.canonical(*image).value_or(*image);
  return normalize_image_path(resolved) == normalize_image_path(canonical_program);
}

KillOutcome kill_process(ProcessSystem& sys, std::uint32_t pid, StopFlag stop) {
  const std::string who = "pid " + std::to_string(pid) + "：";
  auto opened = sys.open_for_kill(pid);
  if (!opened) {
    if (opened.error() == kNoSuchProcess) return KillOutcome::gone();
    return {KillOutcome::Kind::Error, who + "打不开进程（Win32 错误 " + std::to_string(opened.error()) + "）"};
  }
  auto& process = **opened;
  if (const auto refused = process.terminate()) {
    // Termination is refused for a process that has already exited.
    if (process.wait(std::chrono::milliseconds(0))) return KillOutcome::gone();
    return {KillOutcome::Kind::Error, who + "TerminateProcess 失败（Win32 错误 " + std::to_string(*refused) + "）"};
  }
  // TerminateProcess returns before the process is gone, so Killed is reported only once the exit
  // has been seen.
  if (wait_for_exit(sys, process, sys.timings().process_exit_wait, stop)) return KillOutcome::killed();
  if (stop_requested(stop)) return {KillOutcome::Kind::Error, who + stopped_waiting("").to_string()};
  return {KillOutcome::Kind::Error,
          who + std::to_string(sys.timings().process_exit_wait.count()) + "ms 内没有退出"};
}

Result<bool> stop_daemon(ProcessSystem& sys, ResidentService& service, const std::filesystem::path& program,
                         std::optional<std::uint32_t> pid, StopFlag stop) {
  if (auto installed = service.installed(); installed && *installed) {
    // Read before the stop, because afterwards the state no longer tells whether the service had
    // been running.
    const auto status = service.status();
    // Running is what the answer tells: the service manager names the process also while it
    // starts or stops it, and one it is already stopping was not stopped by this call.
    const bool was_running = status && *status && (*status)->pid && (*status)->state == ServiceRunState::Running;
    if (auto stopped = service.stop_and_wait(stop); !stopped) return std::unexpected(stopped.error());
    return !was_running;
  }

  const auto canonical_program = sys.canonical(program).value_or(program);
  const auto file_name = path_utf8(program.filename());
  if (!file_name || file_name->empty()) return true;

  const std::uint32_t own = sys.own_pid();
  const auto own_session = sys.session_of(own);
  if (!own_session) {
    return fail("stop_daemon", "读不到本进程的会话号（Win32 错误 " + std::to_string(own_session.error()) + "）");
  }
  const auto processes = sys.snapshot();
  if (!processes) return fail("stop_daemon", "进程快照失败（Win32 错误 " + std::to_string(processes.error()) + "）");

  std::vector<std::uint32_t> candidates;
  for (const auto& p : *processes) {
    if (p.pid == own || !same_name_ascii_case(p.exe_name, *file_name)) continue;
    const auto session = sys.session_of(p.pid);
    // A process whose session cannot be read is left alone.
    if (session && *session == *own_session) candidates.push_back(p.pid);
  }

  std::vector<KillOutcome> outcomes;
  // The reported pid goes first and skips the image check, but only if it passed the name and
  // session filter above; otherwise it is ignored.
  const bool reported_is_candidate = pid && std::find(candidates.begin(), candidates.end(), *pid) != candidates.end();
  if (reported_is_candidate) outcomes.push_back(kill_process(sys, *pid, stop));
  for (const auto candidate : candidates) {
    if (reported_is_candidate && candidate == *pid) continue;
    // Compared just before it would be ended, so a process that changed meanwhile is judged as it is now.
    if (!image_matches(sys, candidate, canonical_program)) continue;
    outcomes.push_back(kill_process(sys, candidate, stop));
  }

  std::string errors;
  bool any_killed = false;
  for (const auto& o : outcomes) {
    if (o.kind == KillOutcome::Kind::Killed) any_killed = true;
    if (o.kind != KillOutcome::Kind::Error) continue;
    if (!errors.empty()) errors += "; ";
    errors += o.error;
  }
  // An error outweighs any kill: Killed with Gone gives false, Gone alone gives true, Killed with
  // Error gives the error.
  if (!errors.empty()) return fail("stop_daemon", errors);
  return !any_killed;
}

Result<bool> stop_daemon(const std::filesystem::path& program, std::optional<std::uint32_t> pid, StopFlag stop) {
  return stop_daemon(default_process_system(), windows_resident_service(), program, pid, stop);
}

KillOutcome kill_process(std::uint32_t pid, StopFlag stop) { return kill_process(default_process_system(), pid, stop); }

bool process_ended(ProcessSystem& sys, std::uint32_t pid) {
  auto opened = sys.open_for_kill(pid);
  if (!opened) return opened.error() == kNoSuchProcess;
  // A process object outlives its process while handles to it are open, so a successful open does
  // not prove that it still runs; the zero wait does tell.
  return (*opened)->wait(std::chrono::milliseconds(0));
}

bool process_ended(std::uint32_t pid) { return process_ended(default_process_system(), pid); }

}  // namespace tolvane::platform
