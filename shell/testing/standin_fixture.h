// Integration fixture: a fresh machine per test (a host root on Linux; on Windows a data folder of
// the test's own and a pipe name of its own) and the real stand-in service as a child process.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/process/child_process.h"
#include "shell/link/ipc.h"
#include "shell/service/monitor.h"
#include "shell/link/service_host.h"
#include "platform/files/data_dirs.h"
#include "platform/files/path_text.h"
#include "platform/own_process.h"
#include "platform/service/process_sweep.h"
#include "platform/service/service_mode.h"
#include "platform/test_support.h"
#include "shell/testing/test_util.h"

namespace tolvane::shell::testing {

// The machine as the tests script it: flags instead of the service manager and the task scheduler.
struct ScriptedMachine {
  std::atomic<bool> autostart_registered{false};
  std::atomic<bool> stopped_cleanly{false};
  std::optional<std::filesystem::path> wanted_state_path;
  // The registered start's running process (0: nothing runs it). Running by default: a registered
  // but silent service is then still starting, as at sign-in.
  std::atomic<std::uint32_t> resident_pid{1};
};

// The names of the machine's folders as UTF-8 text: the user's profile, the library, the install folder.
struct MachineNames {
  std::string user = "me";
  std::string library = "library";
  std::string app = "app";
};

// Shortened timings: 10 s become 500 ms. The runs of the service program keep their full waits (the
// version probe, the diagnostics export, the temporary service's first answer): each starts a
// program, which a loaded machine (and a sanitizer build, and Wine) slows by more than any slack, and
// each ends as soon as the program answered; the tests about their deadlines choose their own timings.
inline Timings fast_timings() {
  auto t = scaled(20);
  for (auto* run : {&t.version_probe_timeout, &t.diag_export_timeout, &t.sidecar_answer_timeout}) {
    *run *= t.scale_den;
  }
  return t;
}

class StandinFixture {
 public:
  explicit StandinFixture(Timings timings = fast_timings(), MachineNames names = {}) : names_(std::move(names)) {
    using platform::testing::set_env;
#ifdef _WIN32
    // Wine's pipes carry no owner: there the peer check cannot tell the stand-in from a squatter
    // and refuses it for that reason alone (every other refusal stands).
    static const bool filtered = [] {
      if (platform::testing::running_under_wine()) {
        set_peer_refusal_filter_for_tests([](std::string refusal) {
          return refusal.ends_with("管道没有属主") ? std::string() : refusal;
        });
      }
      return true;
    }();
    (void)filtered;
    // The machine is the real one: the test's own pipe name (which the stand-in takes from its
    // environment) keeps it apart from a service of the user and from tests running beside it.
    static std::atomic<int> count{0};
    pipe_ = "tvx-test-" + std::to_string(platform::current_process_id()) + "-" + std::to_string(count++);
    set_env("TVX_STANDIN_PIPE", pipe_);
#else
    set_env("TOLVANE_HOST_ROOT", root.path().string());
#endif
    const auto profile = root.path() / "Users" / platform::path_from_utf8(names_.user);
    set_env("LOCALAPPDATA", platform::path_display(profile / "AppData" / "Local"));
    set_env("APPDATA", platform::path_display(profile / "AppData" / "Roaming"));
    set_env("ProgramData", std::nullopt);
    // Every stand-in this test starts, directly or through the host's task, ends with the test
    // process even when the test is killed.
    set_env("TOLVANE_STANDIN_OWNER_PID", std::to_string(platform::current_process_id()));
    std::filesystem::create_directories(app_dir());
#ifdef _WIN32
    // Always a copy of its own: links need rights that a test does not have.
    std::filesystem::copy_file(TVX_STANDIN_PATH, program());
    own_copy = true;
#else
    std::filesystem::create_symlink(TVX_STANDIN_PATH, program());
    pipe_ = *platform::daemon_pipe_name();
#endif
    write_file(service_dir() / "config.toml", "data_dir = '" + platform::path_display(library_dir()) + "'\n");
    ctx = std::make_shared<ServiceContext>();
    ctx->timings = timings;
    // The platform layer's answers in this host root, but for the executable's own path, the
    // installation shape and the two service-manager questions, which the tests script.
    ctx->host = default_service_host();
    auto& h = ctx->host;
#ifdef _WIN32
    h.daemon_endpoint = [this] { return std::optional<DaemonEndpoint>(PipeEndpoint{pipe_}); };
#endif
    h.current_exe = [this]() -> platform::Result<std::filesystem::path> { return app_dir() / "tolvane_desktop"; };
    h.wanted_state_path = [this] { return machine.wanted_state_path; };
    h.query_autostart_registered = [this]() -> platform::Result<bool> { return machine.autostart_registered.load(); };
    h.service_stopped_cleanly = [this] { return machine.stopped_cleanly.load(); };
    h.resident_pid = [this]() -> std::optional<std::uint32_t> {
      const std::uint32_t pid = machine.resident_pid.load();
      return pid == 0 ? std::nullopt : std::optional(pid);
    };
    ctx->sink = &sink;
    ctx->manager = ServiceStateManager::create(ServiceState::Starting, shell_dir() / "logs" / "desktop.log",
                                               ctx->timings);
  }
  ~StandinFixture() {
    stop_daemon();
    end_own_copies();
    end_strays();
#ifdef _WIN32
    platform::testing::set_env("TVX_STANDIN_PIPE", std::nullopt);
#endif
  }

  // Replaces the program beside the shell with a copy of its own, so that the processes started
  // from it (by the shell, the host's task or the sweep's rules) are this test's alone and can be
  // ended by file.
  void use_own_program_copy() {
    if (own_copy) return;
    std::filesystem::remove(program());
    std::filesystem::copy_file(TVX_STANDIN_PATH, program());
    own_copy = true;
  }
  // Ends every process running this test's own copy.
  void end_own_copies() {
    if (own_copy) (void)platform::stop_daemon(program(), std::nullopt);
  }

  [[nodiscard]] std::filesystem::path app_dir() const { return root.path() / platform::path_from_utf8(names_.app); }
  [[nodiscard]] std::filesystem::path library_dir() const {
    return root.path() / platform::path_from_utf8(names_.library);
  }
  [[nodiscard]] std::filesystem::path program() const { return app_dir() / "tvx-daemon.exe"; }
  [[nodiscard]] std::filesystem::path shell_dir() const { return platform::shell_data_dir(); }
  [[nodiscard]] std::filesystem::path service_dir() const { return platform::service_data_dir(); }
  // Where the stand-in keeps its journal and reads its scripted faults.
#ifdef _WIN32
  [[nodiscard]] std::filesystem::path control_dir() const { return service_dir() / "standin"; }
#else
  [[nodiscard]] std::filesystem::path control_dir() const { return root.path() / "standin"; }
#endif
  // The pipe the platform layer names in this host root ("tvx-" and the user's SID), or on
  // Windows the test's own.
  [[nodiscard]] const std::string& pipe_name() const { return pipe_; }
  [[nodiscard]] std::filesystem::path log() const { return shell_dir() / "logs" / "desktop.log"; }

  void faults(const nlohmann::json& script) { write_file(control_dir() / "faults.json", script.dump()); }
  [[nodiscard]] std::vector<std::string> journal() const { return read_lines(control_dir() / "journal"); }
  void clear_journal() { std::filesystem::remove(control_dir() / "journal"); }
  // The methods of the requests the faults hold unanswered, in the order they came.
  [[nodiscard]] std::vector<std::string> silenced() const { return read_lines(control_dir() / "silenced"); }

  // Starts the stand-in and waits until it answers (its demo library is made on the first request).
  void start_daemon() {
    // Under Wine on a loaded machine this start has failed once in many runs of the Windows tier;
    // starting the stand-in is not what these tests check, and a start that keeps failing still fails.
    auto child = ChildProcess::spawn(Command{program(), {}}, ChildOutput::Null);
    for (int retry = 0; retry < 2 && !child; ++retry) {
      std::cerr << "the stand-in did not start (" << child.error().to_string() << "); starting it again\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      child = ChildProcess::spawn(Command{program(), {}}, ChildOutput::Null);
    }
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    daemon.emplace(std::move(*child));
    Timings patient;
    // Waited for far longer than the usual patience: a loaded machine (a sanitizer build above
    // all) has taken over a minute to start it. A stand-in that ends fails at once; one that never
    // answers fails at the bound, with the case named, instead of holding the test program until
    // its time-out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < until) {
      if (ipc_request(*ctx, PipeEndpoint{pipe_name()}, "status", nlohmann::json::object(), patient.request_timeout)) {
        clear_journal();
        return;
      }
      const auto ended = daemon->try_wait();
      if (!ended || ended->has_value()) {
        FAIL() << "the stand-in service ended without answering";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the stand-in service did not answer within 5 minutes";
  }
  void stop_daemon() {
    if (!daemon) return;
    daemon->kill();
    (void)daemon->wait();
    daemon.reset();
    std::error_code ec;
    std::filesystem::remove(root.path() / "pipes" / pipe_name(), ec);
  }

  // The processes running this test's program: on Windows its own copy, by image; on Linux by the
  // path they were started from (every test's link leads to the same file).
  [[nodiscard]] std::vector<std::uint32_t> program_pids() const {
    std::vector<std::uint32_t> pids;
#ifdef _WIN32
    auto& sys = platform::default_process_system();
    const auto canonical = sys.canonical(program()).value_or(program());
    const auto processes = sys.snapshot();
    if (!processes) return pids;
    for (const auto& p : *processes) {
      if (p.pid != sys.own_pid() && platform::image_matches(sys, p.pid, canonical)) pids.push_back(p.pid);
    }
#else
    const std::string mine = program().string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      std::string argv0;
      std::getline(in, argv0, '\0');
      if (argv0 == mine) pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
#endif
    return pids;
  }

  // Ends every other copy of the service this host root's program runs as: the code under test
  // starts it through the service manager or the task (a start, a heal), and nothing else would.
  void end_strays() const {
#ifdef _WIN32
    // The program is the test's own copy: whatever runs it is the test's.
    (void)platform::stop_daemon(program(), std::nullopt);
#else
    for (int round = 0; round < 100; ++round) {
      const auto pids = program_pids();
      if (pids.empty()) return;
      for (const auto pid : pids) ::kill(static_cast<pid_t>(pid), SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
#endif
  }

  // Polls `done` until it holds or `limit` passes; the test then checks what it needs. The limit is
  // the test's patience, not a deadline under test: it is only ever reached when the test fails, so
  // it is generous enough for a sanitizer build on a loaded 2-core machine.
  template <class F>
  static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  TempDir root;
  ScriptedMachine machine;
  RecordingSink sink;
  std::shared_ptr<ServiceContext> ctx;
  std::optional<ChildProcess> daemon;
  bool own_copy = false;

 private:
  MachineNames names_;
  std::string pipe_;
};

// Runs the monitor thread against a copy of the fixture's context whose stop is its own, so that the
// monitor ends without the rest of the test seeing a quit. Ends it also when an assertion failed
// while it waited on the stream: the service goes, which ends every read.
class MonitorRun {
 public:
  explicit MonitorRun(StandinFixture& f) : f_(f), thread_([this, ctx = own_stop(*f.ctx)] { monitor_thread_body(ctx); }) {}
  ~MonitorRun() {
    stop_ = true;
    f_.stop_daemon();
    thread_.join();
  }

 private:
  [[nodiscard]] ServiceContext own_stop(ServiceContext ctx) {
    ctx.stop = &stop_;
    return ctx;
  }

  StandinFixture& f_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tolvane::shell::testing
