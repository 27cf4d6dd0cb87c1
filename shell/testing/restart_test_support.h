// The machine a restart runs on, in either hosting: the host backend's Windows service "Tolvane"
// or its per-user scheduled task, running the test's own copy of the stand-in; the shell's quit
// flag, its monitor, and faults the tests script (stops held, starts refused, starts and stops
// from outside, crashes). Shared by the restart's table of cases and its model test.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/data_dirs.h"
#include "platform/host/host_process.h"
#include "platform/host/host_root.h"
#include "platform/service/autostart.h"
#include "platform/service/service_control.h"
#include "platform/service/service_host.h"
#include "platform/service/service_mode.h"
#include "platform/service/service_pipe.h"
#include "shell/service/convergence.h"
#include "shell/service/lifecycle.h"
#include "shell/service/monitor.h"
#include "shell/service/service_marks.h"
#include "shell/testing/lifecycle_machine.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell::testing {

enum class Hosting { Service, Task };

inline const char* hosting_name(Hosting h) { return h == Hosting::Service ? "service mode" : "scheduled task"; }

// The platform layer's waits for the service manager and the task: long enough for a stop or a
// start that nothing holds, short enough that a held stop outlasts them at once.
inline platform::Timings restart_platform_timings() {
  platform::Timings t;
  t.poll_interval = std::chrono::milliseconds(10);
  t.service_wait = std::chrono::milliseconds(300) * kSlack;
  t.task_wait = std::chrono::milliseconds(300) * kSlack;
  t.process_exit_wait = std::chrono::seconds(5);
  return t;
}

class RestartMachine : public LifecycleMachine {
 public:
  explicit RestartMachine(Hosting hosting, Timings timings = fast_timings())
      : LifecycleMachine(timings), hosting(hosting), platform_waits_(restart_platform_timings()) {
    auto& h = f.ctx->host;
    // The shell's own wiring of the host's readings, not a copy of it.
    const ServiceHost shipped = default_service_host();
    h.resident_pid = shipped.resident_pid;
    // The service manager's clean stop, or the task's last run ended by the scheduler's End.
    h.service_stopped_cleanly = shipped.service_stopped_cleanly;
    if (hosting == Hosting::Service) {
      EXPECT_TRUE(platform::host::install_service(platform::kServiceName, "\"" + f.program().string() + "\""));
      h.wanted_state_path = shipped.wanted_state_path;
      h.service_stop_pending = shipped.service_stop_pending;
      h.service_start_pending = shipped.service_start_pending;
      write_file(platform::service_data_dir() / "config.toml",
                 "data_dir = '" + (f.root.path() / "library").string() + "'\n");
    }
  }
  ~RestartMachine() {
    quit_shell();
    if (std::filesystem::exists(service_file("hang-start"))) fail_the_managers_start();
    let_the_stop_go();
    fail_starts(false);
    f.end_strays();
    if (hosting == Hosting::Service) {
      (void)StandinFixture::eventually([&] { return service_state() == "1"; }, std::chrono::seconds(10));
    }
  }

  [[nodiscard]] Lifecycle lc() {
    Lifecycle l = LifecycleMachine::lc();
    l.at_step = at_step;
    return l;
  }

  // The service as installed and started: the Windows service started, or the task registered
  // and run; waits until it answers.
  void bring_up() {
    if (hosting == Hosting::Service) {
      ASSERT_TRUE(platform::start_service_and_wait(platform::kServiceName));
    } else {
      ASSERT_TRUE(platform::register_autostart(f.program()));
      ASSERT_TRUE(platform::start_resident(false));
    }
    ASSERT_TRUE(StandinFixture::eventually([&] { return answering_pid().has_value(); }));
  }

  // ---- The shell ----

  // A shell starts: its state classified from the machine, its monitor running, its start-up
  // reconcile run to its end (the monitor has looked at the machine first, as it does within its
  // first round, long before the reconcile's wait ends).
  void start_shell(bool reconcile = true) {
    quit_shell();
    quitting = false;
    // A new shell: its own window state and its own supervision.
    f.ctx->supervision = std::make_shared<SharedSupervision>();
    f.ctx->manager = ServiceStateManager::create(initial_service_state(*f.ctx), f.log(), f.ctx->timings);
    log_seen_ = read_file(f.log()).size();
    monitor_ = std::thread([this] {
      monitor_thread_ = std::this_thread::get_id();
      service_monitor_loop(*f.ctx);
    });
    shell_running = true;
    ASSERT_TRUE(StandinFixture::eventually([&] { return monitor_has_looked(); })) << diag.str();
    if (reconcile) startup_reconcile(lc(), [] {});
  }
  // The quit: the flag every wait of the shell watches, then its threads end.
  void quit_shell() {
    quitting = true;
    if (monitor_.joinable()) monitor_.join();
    shell_running = false;
  }
  [[nodiscard]] ServiceState state() const { return f.ctx->manager->state(); }

  // ---- The machine, as seen from outside the shell (never cut by its quit) ----

  [[nodiscard]] std::optional<std::uint32_t> answering_pid() const {
    ServiceContext probe = *f.ctx;
    probe.stop = nullptr;
    auto ep = find_live_daemon(probe);
    if (!ep) return std::nullopt;
    auto status = ipc_request(probe, *ep, "status", nlohmann::json::object(), probe.timings.request_timeout);
    if (!status) return std::nullopt;
    return status_pid(*status);
  }
  [[nodiscard]] bool owed() const { return is_restart_owed(load_service_marks(*f.ctx)); }
  [[nodiscard]] std::filesystem::path service_file(std::string_view name) const {
    return f.root.path() / "services" / std::string(platform::kServiceName) / std::string(name);
  }
  [[nodiscard]] std::filesystem::path task_file(std::string_view name) const {
    return f.root.path() / "tasks" / std::string(name);
  }
  [[nodiscard]] std::string service_state() const { return read_file(service_file("state")); }
  // A stop went out and the instance it was sent to still runs, held.
  [[nodiscard]] bool stop_held() const {
    if (hosting == Hosting::Service) return service_state() == "3";
    const auto pid = read_file(task_file("stop-held"));
    return !pid.empty() && platform::host::process_alive(static_cast<pid_t>(std::stol(pid)));
  }

  // Stops from now on are accepted, but the instance runs on until let_the_stop_go.
  void hold_stops() {
    write_file(hosting == Hosting::Service ? service_file("ignore-stop") : task_file("ignore-stop"), "");
  }
  // From now on the service's program carries out the service manager's stop as `script` says
  // (standin/stop_request.h: close its pipe as the stop begins, hold the stop, crash at its end).
  void script_stop(const nlohmann::json& script) { f.faults({{"service.stop", script}}); }
  // The scripted stop has begun (its pipe closed, when the script says so).
  [[nodiscard]] bool stop_begun() const { return std::filesystem::exists(f.control_dir() / "stopping"); }
  // A held scripted stop ends now, as the script says (cleanly, or crashing); once the stopping
  // instance is gone and the service manager has recorded its end (a start may follow at once).
  void end_the_scripted_stop() {
    const auto pid = read_file(service_file("pid"));
    write_file(f.control_dir() / "stop-release", "");
    if (pid.empty()) return;
    const auto held = static_cast<pid_t>(std::stol(pid));
    EXPECT_TRUE(StandinFixture::eventually(
        [&] { return !platform::host::process_alive(held) && service_state() != "3"; }));
  }

  // Stops take effect again, and a held one ends now as a stopped service ends (exit code 0); once
  // the held instance is gone and the service manager has recorded its end (the state it then
  // passes through, stopped, may last only milliseconds before a start: what is waited on is that
  // the stopping is over).
  void let_the_stop_go() {
    std::error_code ec;
    if (hosting == Hosting::Service) {
      std::filesystem::remove(service_file("ignore-stop"), ec);
      if (service_state() != "3") return;
      // A stop the program itself holds (a scripted one) ends too.
      write_file(f.control_dir() / "stop-release", "");
      write_file(service_file("stop-requested"), "");
      const auto pid = read_file(service_file("pid"));
      if (pid.empty()) {
        EXPECT_TRUE(StandinFixture::eventually([&] { return service_state() != "3"; }));
        return;
      }
      const auto held = static_cast<pid_t>(std::stol(pid));
      ::kill(held, SIGTERM);
      EXPECT_TRUE(StandinFixture::eventually(
          [&] { return !platform::host::process_alive(held) && service_state() != "3"; }));
    } else {
      std::filesystem::remove(task_file("ignore-stop"), ec);
      const auto pid = read_file(task_file("stop-held"));
      std::filesystem::remove(task_file("stop-held"), ec);
      if (pid.empty()) return;
      const auto held = static_cast<pid_t>(std::stol(pid));
      ::kill(held, SIGKILL);
      EXPECT_TRUE(StandinFixture::eventually([&] { return !platform::host::process_alive(held); }));
    }
  }
  // The service manager (or the task) refuses every start from now on, or no more.
  void fail_starts(bool fail) {
    const auto file = hosting == Hosting::Service ? service_file("start-error") : task_file("run-error");
    std::error_code ec;
    if (fail) {
      write_file(file, "1053");
    } else {
      std::filesystem::remove(file, ec);
    }
  }
  // The user starts the service with the service manager (or runs the task); whether it started.
  // Returns once what the start brought answers, or the host runs nothing any more (a program that
  // met an instance still holding the pipe and went): the caller's next step finds the machine
  // where the start left it, not half way.
  bool start_outside() {
    bool started = false;
    if (hosting == Hosting::Service) {
      started = platform::start_service(platform::kServiceName).has_value();
    } else {
      const auto outcome = platform::start_resident(false);
      started = outcome && (outcome->tag == platform::StartOutcome::Tag::Started ||
                            outcome->tag == platform::StartOutcome::Tag::AlreadyRunning);
    }
    if (started) {
      EXPECT_TRUE(StandinFixture::eventually([&] { return answering_pid() || !platform::resident_pid(); }));
    }
    return started;
  }
  // Status answers are held back (the service seems stuck), or answered again.
  void silence_status(bool silent) {
    f.faults(silent ? nlohmann::json{{"status", {{"do", "silence"}}}} : nlohmann::json::object());
  }
  // How many status requests the service has held back so far.
  [[nodiscard]] std::size_t silenced_statuses() const {
    std::size_t n = 0;
    for (const auto& m : f.silenced()) n += m == "status";
    return n;
  }
  // The user stops the Windows service with the service manager, or ends the task's running
  // instance in the scheduler (which ends its process at once, and records the run as terminated).
  void stop_outside() {
    if (hosting == Hosting::Service) {
      (void)platform::stop_service_and_wait(platform::kServiceName);
    } else {
      (void)platform::with_system_task_session([](platform::TaskSession& s) { return s.stop(); });
    }
  }
  // The running instance ends by itself, with a failure; once it is gone: its process ended and
  // its host no longer runs it. (A heal may start the next one at once: the manager's "stopped"
  // in between is a state a fast heal passes, so it is not what is waited for.)
  void crash() {
    const auto pid = answering_pid();
    if (!pid) return;
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    EXPECT_TRUE(StandinFixture::eventually([&] {
      return !platform::host::process_alive(static_cast<pid_t>(*pid)) && platform::resident_pid() != *pid;
    }));
  }
  // The service manager begins a start of its own (its recovery after a failure, say) right after
  // the shell's next look at whether it is starting the service, before the shell acts on that
  // look; the start stays under way (start pending, its program not yet running) until
  // fail_the_managers_start. The monitor's looks (on its own thread) do not count.
  void manager_starts_after_the_next_look() {
    auto armed = std::make_shared<std::atomic<bool>>(true);
    host().service_start_pending = [this, armed, look = host().service_start_pending] {
      const bool starting = look();
      if (std::this_thread::get_id() != monitor_thread_.load() && armed->exchange(false)) manager_starts_and_holds();
      return starting;
    };
  }
  // The service manager begins a start of its own now, which stays under way as above.
  void manager_starts_and_holds() {
    write_file(service_file("hang-start"), "");
    EXPECT_TRUE(platform::start_service(platform::kServiceName).has_value());
    EXPECT_EQ(service_state(), "2");
  }
  // The start begun by the service manager ends as one whose program ended with a failure: stopped,
  // exit code 1067, as the manager records it.
  void fail_the_managers_start() {
    std::error_code ec;
    std::filesystem::remove(service_file("hang-start"), ec);
    write_file(service_file("exit_code"), "1067");
    write_file(service_file("state"), "1");
  }

  // A per-user copy of the service's program, run as the user beside the installed service (a copy
  // installed for the user before the service was, run at sign-in): it takes the service's pipe,
  // which is then the user's. Returns once the pipe is held.
  void run_a_per_user_copy() {
    auto child = ChildProcess::spawn(Command{f.program(), {}}, ChildOutput::Null);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    f.daemon.emplace(std::move(*child));
    const auto pipe = f.root.path() / "pipes" / std::string(platform::kServicePipeName);
    ASSERT_TRUE(StandinFixture::eventually([&] {
      return std::filesystem::exists(pipe) &&
             read_file(std::filesystem::path(pipe) += ".owner") == platform::host::kDefaultUserSid;
    }));
  }
  // How many runs of the service's program ended because the pipe was taken.
  [[nodiscard]] std::size_t runs_refused_the_pipe() const {
    std::size_t n = 0;
    for (const auto& line : read_lines(service_file("stderr.log"))) n += line.starts_with("cannot create the pipe");
    return n;
  }

  // What the window was told, change by change ({"state", "reason", ...}), from the `from`th on.
  [[nodiscard]] std::vector<nlohmann::json> window_told(std::size_t from = 0) const {
    std::vector<nlohmann::json> told;
    const auto payloads = f.sink.payloads("service-state");
    for (std::size_t i = from; i < payloads.size(); ++i) told.push_back(nlohmann::json::parse(payloads[i]));
    return told;
  }

  // No stop or start under way on the machine.
  [[nodiscard]] bool quiet() const {
    if (hosting == Hosting::Task) return !stop_held();
    const auto s = service_state();
    return s == "1" || s == "4";
  }

  const Hosting hosting;
  std::function<void(std::string_view)> at_step;
  bool shell_running = false;

 private:
  // The monitor's first round is over: it found the service (the state says so), or it recorded
  // the loss and classified it (a loss of a service stopped cleanly reads as stopped).
  [[nodiscard]] bool monitor_has_looked() const {
    const auto s = state();
    if (s == ServiceState::Running || s == ServiceState::Stopped) return true;
    if (read_file(f.log()).find("event=connect_failed", log_seen_) == std::string::npos) return false;
    return !host_stopped_cleanly(*f.ctx);
  }

  platform::ScopedDefaultTimings platform_waits_;
  std::atomic<std::thread::id> monitor_thread_{};
  std::thread monitor_;
  std::size_t log_seen_ = 0;
};

}  // namespace tolvane::shell::testing
