// A quit ends the shell's threads whatever wait of the platform layer they are in: each row has the
// host's machine hold one wait (the service manager's, the scheduled task's, the sweep's, a busy
// pipe) for minutes, and the quit must end the thread that waits long before that.
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/data_dirs.h"
#include "platform/host/host_process.h"
#include "platform/service/autostart.h"
#include "platform/service/service_control.h"
#include "platform/service/service_host.h"
#include "platform/service/service_mode.h"
#include "shell/service/convergence.h"
#include "shell/service/lifecycle.h"
#include "shell/service/monitor.h"
#include "shell/service/service_marks.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::StandinFixture;

// Every wait of the platform layer lasts this long here; the quit is given far less, and far more
// than it takes (a fraction of a second).
constexpr auto kPlatformWait = std::chrono::minutes(5);
constexpr auto kQuitBound = std::chrono::seconds(30);

class QuitFixture {
 public:
  QuitFixture() : long_waits_(long_platform_waits()) {
    ::setenv("USERDOMAIN", "HOST", 1);
    ::setenv("USERNAME", "me", 1);
    f.use_own_program_copy();
    f.ctx->host.query_autostart_registered = [] { return platform::query_autostart_registered(); };
    f.ctx->host.resident_pid = default_service_host().resident_pid;
    f.ctx->stop = &shell_stopping();
  }
  ~QuitFixture() {
    // The quit of a failed row may have left its wait running: the release ended it, and the
    // threads are joined before anything they use goes.
    end_shell_threads();
    open_shell_threads();
    if (service_mode_) end_service();
  }

  [[nodiscard]] Lifecycle lc() { return Lifecycle{*f.ctx, diag}; }

  // The stand-in runs as the machine-wide service "Tolvane" of the host root.
  void service_mode() {
    service_mode_ = true;
    ASSERT_TRUE(platform::host::install_service(platform::kServiceName, "\"" + f.program().string() + "\""));
    f.ctx->host.query_autostart_registered = [] { return platform::query_autostart_registered(); };
    f.ctx->host.wanted_state_path = [] { return platform::wanted_state_path(); };
    f.ctx->host.service_stopped_cleanly = [] { return platform::service_stopped_cleanly(); };
    testing::write_file(platform::service_data_dir() / "config.toml",
                        "data_dir = '" + (f.root.path() / "library").string() + "'\n");
  }
  void start_service() {
    ASSERT_TRUE(platform::start_service_and_wait(platform::kServiceName));
    ASSERT_TRUE(StandinFixture::eventually([&] { return find_live_daemon(*f.ctx).has_value(); }));
  }
  [[nodiscard]] fs::path service_file(std::string_view name) const {
    return f.root.path() / "services" / std::string(platform::kServiceName) / std::string(name);
  }
  [[nodiscard]] std::string service_state() const { return testing::read_file(service_file("state")); }
  // Ends the service's program, if one runs, and leaves the service stopped, without the long waits.
  void end_service() {
    fs::remove(service_file("hang-start"));
    fs::remove(service_file("ignore-stop"));
    const auto pid = testing::read_file(service_file("pid"));
    if (!pid.empty()) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
      EXPECT_TRUE(StandinFixture::eventually([&] { return service_state() == "1"; }));
    } else {
      testing::write_file(service_file("state"), "1");
    }
  }
  // The service's start was held pending: now it starts for real.
  void let_the_start_go() {
    fs::remove(service_file("hang-start"));
    testing::write_file(service_file("state"), "1");
    (void)platform::start_service(platform::kServiceName);
  }
  // The service's program, held in its stop, ends now as a stopped service does: exit code 0.
  void let_the_stop_go() {
    fs::remove(service_file("ignore-stop"));
    testing::write_file(service_file("stop-requested"), "");
    const auto pid = testing::read_file(service_file("pid"));
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
  }
  [[nodiscard]] fs::path task_instance() const { return f.root.path() / "tasks" / "Tolvane.instance"; }

  StandinFixture f;
  std::ostringstream diag;

 private:
  static platform::Timings long_platform_waits() {
    platform::Timings t;
    t.service_wait = kPlatformWait;
    t.task_wait = kPlatformWait;
    t.process_exit_wait = kPlatformWait;
    return t;
  }
  platform::ScopedDefaultTimings long_waits_;
  bool service_mode_ = false;
};

// Task Scheduler work runs on a "tvx-task" thread while it lasts.
bool task_thread_runs() {
  for (const auto& thread : fs::directory_iterator("/proc/self/task")) {
    if (testing::read_file(thread.path() / "comm") == "tvx-task\n") return true;
  }
  return false;
}

struct QuitRow {
  std::string_view name;
  // Scripts the machine so that `body` will wait for minutes.
  std::function<void(QuitFixture&)> setup;
  // What one of the shell's threads runs.
  std::function<void(QuitFixture&)> body;
  // The thread is in the wait.
  std::function<bool(QuitFixture&)> waiting;
  // Ends the wait from the machine's side, for a quit that did not end it.
  std::function<void(QuitFixture&)> release;
};

TEST(Quit, EndsTheShellsThreadsLongBeforeAPlatformWaitWould) {
  const QuitRow rows[] = {
      {"service start: the service stays start pending",
       [](QuitFixture& t) {
         t.service_mode();
         t.f.machine.autostart_registered = true;
         testing::write_file(t.service_file("hang-start"), "");
       },
       [](QuitFixture& t) { (void)respawn_with_reason(t.lc(), "self heal"); },
       [](QuitFixture& t) { return t.service_state() == "2"; },
       [](QuitFixture& t) { t.let_the_start_go(); }},
      {"task run: no instance of the task appears",
       [](QuitFixture& t) {
         // The task's program cannot start: a run counts, and no instance ever appears.
         ASSERT_TRUE(platform::register_autostart(t.f.root.path() / "missing" / "tvx-daemon.exe"));
       },
       [](QuitFixture& t) { (void)respawn_with_reason(t.lc(), "self heal"); },
       [](QuitFixture&) { return task_thread_runs(); },
       [](QuitFixture& t) {
         t.f.start_daemon();
         const auto pid = static_cast<pid_t>(t.f.daemon->pid());
         testing::write_file(t.task_instance(), std::to_string(pid) + " " +
                                                    std::to_string(platform::host::process_start_time(pid).value_or(0)));
       }},
      {"registration: the service registered by a start stays start pending",
       [](QuitFixture& t) {
         t.service_mode();
         testing::write_file(t.service_file("hang-start"), "");
       },
       [](QuitFixture& t) { (void)start_daemon_blocking(t.lc()); },
       [](QuitFixture& t) { return t.service_state() == "2"; },
       [](QuitFixture& t) { t.let_the_start_go(); }},
      {"removal: the service stays stop pending",
       [](QuitFixture& t) {
         t.service_mode();
         t.start_service();
         testing::write_file(t.service_file("ignore-stop"), "");
       },
       [](QuitFixture& t) { tray_stop_worker(*t.f.ctx, [&t] { return stop_daemon_blocking(t.lc()); }); },
       [](QuitFixture& t) { return t.service_state() == "3"; },
       [](QuitFixture& t) {
         fs::remove(t.service_file("ignore-stop"));
         ::kill(static_cast<pid_t>(std::stol(testing::read_file(t.service_file("pid")))), SIGKILL);
       }},
      {"sweep: the service's process does not end when terminated",
       [](QuitFixture& t) {
         t.f.start_daemon();
         testing::write_file(t.f.root.path() / "faults" / "terminate-ignored", "");
       },
       [](QuitFixture& t) { tray_stop_worker(*t.f.ctx, [&t] { return stop_daemon_blocking(t.lc()); }); },
       [](QuitFixture& t) { return fs::exists(t.f.root.path() / "faults" / "terminate-ignored.seen"); },
       [](QuitFixture& t) {
         fs::remove(t.f.root.path() / "faults" / "terminate-ignored");
         ::kill(static_cast<pid_t>(t.f.daemon->pid()), SIGKILL);
       }},
      {"monitor connect: the service's pipe stays busy",
       [](QuitFixture& t) {
         t.f.start_daemon();
         t.f.ctx->timings.request_timeout = kPlatformWait;
         testing::write_file(t.f.root.path() / "pipes" / (t.f.pipe_name() + ".busy"), "");
       },
       [](QuitFixture& t) { (void)subscribe_events(*t.f.ctx, PipeEndpoint{t.f.pipe_name()}); },
       // Nothing tells from outside that the connect waits on the busy pipe; the quit ends the
       // subscription wherever it is.
       [](QuitFixture&) { return true; },
       [](QuitFixture& t) { fs::remove(t.f.root.path() / "pipes" / (t.f.pipe_name() + ".busy")); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QuitFixture t;
    open_shell_threads();
    ASSERT_NO_FATAL_FAILURE(row.setup(t));
    spawn_shell_thread([&] { row.body(t); });
    ASSERT_TRUE(StandinFixture::eventually([&] { return row.waiting(t); })) << t.diag.str();

    // The quit, as run() ends the shell: the flag, then every thread of the shell joined.
    const auto asked = std::chrono::steady_clock::now();
    std::atomic<bool> ended{false};
    std::chrono::steady_clock::time_point last_thread;
    std::thread quit([&] {
      end_shell_threads();
      last_thread = std::chrono::steady_clock::now();
      ended = true;
    });
    const bool prompt = StandinFixture::eventually([&] { return ended.load(); }, kQuitBound);
    if (!prompt) row.release(t);
    quit.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last_thread - asked);
    std::cout << "quit with " << row.name << ": the last thread ended " << took.count() << " ms after the quit\n";
    EXPECT_TRUE(prompt) << "the quit waited for the platform's wait";
    EXPECT_EQ(live_shell_threads(), 0);
  }
}

// The service's restart (the page's, or the convergence's after an update) sent its stop, and the
// quit came before the old instance was gone: the quit does not wait for it, and the service is not
// left stopped for good. The next shell's start-up starts it, although a service that stopped
// cleanly reads to that shell as stopped outside, which it otherwise leaves alone.
TEST(Quit, ARestartCutShortAfterItsStopIsFinishedByTheNextStart) {
  struct Case {
    std::string_view name;
    // The old instance goes only once the quit ended the restart's thread, or as soon as the quit
    // is asked (while the restart may still see it go).
    bool gone_after_the_quit;
  } const cases[] = {
      {"a service slow to stop: it goes after the quit", true},
      {"a service that goes as the quit comes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuitFixture t;
    ASSERT_NO_FATAL_FAILURE(t.service_mode());
    ASSERT_NO_FATAL_FAILURE(t.start_service());
    testing::write_file(t.service_file("ignore-stop"), "");
    open_shell_threads();
    spawn_shell_thread([&] { (void)restart_daemon_process_blocking(t.lc()); });
    ASSERT_TRUE(StandinFixture::eventually([&] { return t.service_state() == "3"; })) << t.diag.str();

    std::atomic<bool> ended{false};
    std::thread quit([&] {
      end_shell_threads();
      ended = true;
    });
    if (!c.gone_after_the_quit) t.let_the_stop_go();
    const bool prompt = StandinFixture::eventually([&] { return ended.load(); }, kQuitBound);
    if (!prompt) t.let_the_stop_go();
    quit.join();
    EXPECT_TRUE(prompt) << "the quit waited for the old instance to go";
    if (c.gone_after_the_quit) t.let_the_stop_go();
    ASSERT_TRUE(StandinFixture::eventually([&] { return t.service_state() != "3"; }));
    // The settle step's probe was cut short too: it found nothing out, and logged nothing.
    EXPECT_EQ(testing::read_file(t.f.log()).find("reason=restart failed"), std::string::npos)
        << testing::read_file(t.f.log());

    // The next shell, as it starts: its monitor classifies what it finds, its reconcile runs.
    open_shell_threads();
    t.f.ctx->manager = ServiceStateManager::create(initial_service_state(*t.f.ctx), t.f.log(), t.f.ctx->timings);
    spawn_shell_thread([&] { service_monitor_loop(*t.f.ctx); });
    // A start the restart made before it ended is as good; else the monitor reads the clean stop.
    ASSERT_TRUE(StandinFixture::eventually([&] {
      const auto state = t.f.ctx->manager->state();
      return state == ServiceState::Stopped || state == ServiceState::Running;
    }));
    startup_reconcile(t.lc(), [] {});
    EXPECT_TRUE(StandinFixture::eventually([&] { return find_live_daemon(*t.f.ctx).has_value(); }))
        << "the service was left stopped\n" << t.diag.str();
    EXPECT_FALSE(is_restart_owed(load_service_marks(*t.f.ctx))) << "the mark outlived the start it asked for";
    end_shell_threads();
  }
}

}  // namespace
}  // namespace tolvane::shell
