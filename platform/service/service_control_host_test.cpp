#include "platform/service/service_control.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/host/host_root.h"
#include "platform/service/service_host.h"
#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using testing::HostRoot;

struct ServiceRoot : HostRoot {
  void install(const std::string& binary_path) const {
    ASSERT_TRUE(host::install_service("Tolvane", binary_path).has_value());
  }
};

// A fake clock that runs a hook whenever the code under test sleeps.
class HookClock final : public Clock {
 public:
  explicit HookClock(std::function<void(int)> on_sleep) : on_sleep_(std::move(on_sleep)) {}
  Deadline now() override { return inner_.now(); }
  void sleep_for(std::chrono::milliseconds d) override {
    inner_.sleep_for(d);
    on_sleep_(++sleeps_);
  }
  int sleeps() const { return sleeps_; }

 private:
  testing::FakeClock inner_;
  std::function<void(int)> on_sleep_;
  int sleeps_ = 0;
};

TEST(ServiceControlHost, StartQueryStopARealProgram) {
  ServiceRoot root;
  root.install("\"/bin/sh\" -c \"echo $TOLVANE_HOST_USER_SID $TOLVANE_HOST_SESSION > " + root.path().string() +
               "/seen; exec sleep 30\"");
  const auto t = testing::short_timings();
  ASSERT_TRUE(start_service_and_wait("Tolvane", t).has_value());
  const auto status = query_service_status("Tolvane");
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->state, ServiceRunState::Running);
  ASSERT_TRUE((*status)->pid.has_value());
  EXPECT_EQ(::kill(static_cast<pid_t>(*(*status)->pid), 0), 0) << "the tracked pid is the live program";
  EXPECT_EQ(detect_resident_hosting(), ResidentHosting::WindowsService);
  const auto config = query_service_config("Tolvane");
  ASSERT_TRUE(config.has_value() && config->has_value());
  EXPECT_EQ((*config)->binary_path, "/bin/sh");
  EXPECT_EQ((*config)->start_type, ServiceStartType::Demand);

  // A second start finds it running: success.
  EXPECT_TRUE(start_service("Tolvane").has_value());
  // The program ran as the service's virtual account, in session 0.
  EXPECT_EQ(root.read_whole_line("seen"), host::virtual_service_sid("Tolvane") + " 0\n");

  ASSERT_TRUE(stop_service_and_wait("Tolvane", t).has_value());
  const auto stopped = query_service_status("Tolvane");
  EXPECT_EQ((*stopped)->state, ServiceRunState::Stopped);
  EXPECT_EQ((*stopped)->win32_exit_code, 0u);
  EXPECT_TRUE(service_stopped_cleanly());
}

// The stop is the program's to carry out: a service that handles it and reports its stop ended
// cleanly, one that crashes on its way out ended unexpectedly, as the service manager records it.
TEST(ServiceControlHost, AStoppedServiceEndsAsItsProgramEndedIt) {
  struct Case {
    std::string_view name;
    std::string on_stop;  // the program's handler; none: the request's signal ends it
    std::uint32_t exit_code;
  } cases[] = {
      {"ends with status 0 as it is asked to stop", "trap 'kill $!; exit 0' TERM;", 0},
      {"crashes as it is asked to stop", "trap 'kill $!; exit 1' TERM;", 1067},
      {"has no stop of its own: ended by the request", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRoot root;
    // It says when it is ready for the stop.
    const std::string ready = ": > " + root.path().string() + "/ready;";
    root.install("/bin/sh -c \"" + c.on_stop + ready + (c.on_stop.empty() ? " exec sleep 30" : " sleep 30 & wait") + "\"");
    ASSERT_TRUE(start_service_and_wait("Tolvane").has_value());
    while (!root.read("ready")) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(stop_service_and_wait("Tolvane").has_value());
    const auto status = query_service_status("Tolvane");
    ASSERT_TRUE(status.has_value() && status->has_value());
    EXPECT_EQ((*status)->state, ServiceRunState::Stopped);
    EXPECT_EQ((*status)->win32_exit_code, c.exit_code);
    EXPECT_EQ(service_stopped_cleanly(), c.exit_code == 0);
  }
}

// A start the service takes time to finish: start pending with its process named, a stop refused
// meanwhile (the process runs on), running once it has started.
TEST(ServiceControlHost, AServiceStartPendingForAWhile) {
  ServiceRoot root;
  root.install("/bin/sleep 30");
  root.write("services/Tolvane/hold-start-pending", "");
  ASSERT_TRUE(start_service("Tolvane").has_value());
  const auto starting = query_service_status("Tolvane");
  ASSERT_TRUE(starting.has_value() && starting->has_value());
  EXPECT_EQ((*starting)->state, ServiceRunState::StartPending);
  ASSERT_TRUE((*starting)->pid.has_value());
  const auto pid = static_cast<pid_t>(*(*starting)->pid);

  testing::FakeClock clock;
  EXPECT_FALSE(stop_service_and_wait("Tolvane", default_timings(), clock).has_value());
  EXPECT_TRUE(start_service("Tolvane").has_value()) << "a second start of a starting service";
  EXPECT_EQ((*query_service_status("Tolvane"))->state, ServiceRunState::StartPending) << "a starting service stopped";
  EXPECT_EQ(::kill(pid, 0), 0);

  root.remove("services/Tolvane/hold-start-pending");
  ASSERT_TRUE(start_service_and_wait("Tolvane").has_value());
  EXPECT_EQ((*query_service_status("Tolvane"))->pid, static_cast<std::uint32_t>(pid));
  ASSERT_TRUE(stop_service_and_wait("Tolvane").has_value());
  EXPECT_TRUE(service_stopped_cleanly());
}

// A stop sent while the service still starts is refused; the wait sends it again once the service
// runs, so the stop is not lost.
TEST(ServiceControlHost, AStopRefusedWhileStartingIsSentAgainOnceItRuns) {
  ServiceRoot root;
  root.install("/bin/sleep 30");
  root.write("services/Tolvane/hold-start-pending", "");
  ASSERT_TRUE(start_service("Tolvane").has_value());
  const auto state = [] { return (*query_service_status("Tolvane"))->state; };
  ASSERT_EQ(state(), ServiceRunState::StartPending);
  // Each of the wait's first sleeps lasts until the service's state moves on; the first lets the
  // start finish.
  HookClock clock([&](int sleeps) {
    const auto before = state();
    if (sleeps == 1) root.remove("services/Tolvane/hold-start-pending");
    for (int k = 0; k < 5'000 && sleeps <= 3 && state() == before; ++k) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(stop_service_and_wait("Tolvane", default_timings(), clock).has_value());
  EXPECT_EQ(state(), ServiceRunState::Stopped);
  EXPECT_TRUE(service_stopped_cleanly());
}

TEST(ServiceControlHost, AProgramThatEndsRightAfterItStarts) {
  struct Case {
    std::string_view name;
    std::string binary_path;
    std::uint32_t exit_code;
    bool clean;
  } cases[] = {
      {"ends with status 0", "/bin/true", 0, true},
      {"ends with a failure", "/bin/sh -c \"exit 3\"", 1067, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRoot root;
    root.install(c.binary_path);
    ASSERT_TRUE(start_service("Tolvane").has_value());
    // The supervisor records the end on its own; wait for it (bounded).
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::optional<WindowsServiceStatus> status;
    while (std::chrono::steady_clock::now() < until) {
      status = *query_service_status("Tolvane");
      if (status && status->state == ServiceRunState::Stopped) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->state, ServiceRunState::Stopped);
    EXPECT_EQ(status->pid, std::nullopt);
    EXPECT_EQ(status->win32_exit_code, c.exit_code);
    EXPECT_EQ(service_stopped_cleanly(), c.clean);
  }
}

// A start right after an unclean end rewrites the record (exit code, then state): a status read
// meanwhile sees the one record or the other, never the end's state with the start's exit code,
// which would read as a clean stop.
TEST(ServiceControlHost, AStartRightAfterACrashNeverReadsAsACleanStop) {
  ServiceRoot root;
  root.install("/bin/sh -c \"exit 3\"");
  std::atomic<bool> done{false};
  std::atomic<int> clean_reads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      clean_reads += service_stopped_cleanly();
      ++reads;
    }
  });
  const auto stopped = [] { return (*query_service_status("Tolvane"))->state == ServiceRunState::Stopped; };
  for (int run = 0; run < 150 && clean_reads == 0; ++run) {
    ASSERT_TRUE(start_service("Tolvane").has_value());
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!stopped() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(stopped());
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(clean_reads.load(), 0) << "a crashed service read as stopped cleanly";
}

// Installed and never run since the system started, as an install leaves it: the service manager
// says it never started, which is no stop (a first start heals it into the wizard, as the
// scheduled task's does), unlike one that ran and stopped.
TEST(ServiceControlHost, AServiceThatNeverRanWasNotStoppedCleanly) {
  ServiceRoot root;
  root.install("/bin/true");
  const auto status = query_service_status("Tolvane");
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->state, ServiceRunState::Stopped);
  EXPECT_EQ((*status)->win32_exit_code, 1077u);
  EXPECT_FALSE(service_stopped_cleanly());
}

TEST(ServiceControlHost, StoppedWhileTheStartIsAwaitedRunsToTheDeadline) {
  ServiceRoot root;
  root.install("/bin/true");
  root.write("services/Tolvane/state", "2");  // starting: the start itself succeeds
  HookClock clock([&](int n) {
    if (n == 1) root.write("services/Tolvane/state", "1");
  });
  const auto r = start_service_and_wait("Tolvane", default_timings(), clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wait_service_state: 等待 Tolvane 进入 Running 超时");
  EXPECT_EQ(clock.sleeps(), 100);
}

TEST(ServiceControlHost, MissingDeniedAndBrokenServices) {
  {
    ServiceRoot root;
    EXPECT_EQ(query_service_status("Tolvane"), Result<std::optional<WindowsServiceStatus>>{});
    EXPECT_EQ(query_service_config("Tolvane"), Result<std::optional<ServiceConfig>>{});
    const auto start = start_service("Tolvane");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().to_string(), "start_service: 服务未安装：Tolvane");
    EXPECT_TRUE(stop_service_and_wait("Tolvane").has_value()) << "a missing service counts as stopped";
    EXPECT_EQ(detect_resident_hosting(), ResidentHosting::ScheduledTask);
    EXPECT_FALSE(service_stopped_cleanly());
  }
  {
    ServiceRoot root;
    root.install("/bin/true");
    root.write("scm-access-denied", "");
    EXPECT_EQ(detect_resident_hosting(), ResidentHosting::ScheduledTask);
    const auto status = query_service_status("Tolvane");
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().action(), "OpenSCManagerW");
    EXPECT_EQ(testing::os_code(status.error()), -2147024891);
  }
  {
    ServiceRoot root;
    root.install("/no/such/program --service");
    const auto start = start_service("Tolvane");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().action(), "StartServiceW");
    EXPECT_EQ(testing::os_code(start.error()), hresult_from_win32(2));
  }
  {
    ServiceRoot root;
    root.install("/bin/true");
    root.write("services/Tolvane/start-error", "1058");
    const auto start = start_service("Tolvane");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(testing::os_code(start.error()), hresult_from_win32(1058));
  }
}

TEST(ServiceControlHost, WaitsPollEvery100msUntilTheir10sDeadline) {
  struct Case {
    std::string_view name;
    std::string state;
    bool stop;  // else start
    std::string error;
  } cases[] = {
      {"stuck in stop pending", "3", true, "wait_service_state: 等待 Tolvane 状态超时"},
      {"stuck in start pending", "2", false, "wait_service_state: 等待 Tolvane 进入 Running 超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRoot root;
    root.install("/bin/true");
    root.write("services/Tolvane/state", c.state);
    HookClock clock([](int) {});
    const auto r = c.stop ? stop_service_and_wait("Tolvane", default_timings(), clock)
                          : start_service_and_wait("Tolvane", default_timings(), clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(clock.sleeps(), 100) << "10 s in slices of 100 ms";
  }
}

TEST(ServiceControlHost, ServiceDeletedOrStoppedWhileWaiting) {
  {
    ServiceRoot root;
    root.install("/bin/true");
    root.write("services/Tolvane/state", "2");
    HookClock clock([&](int n) {
      if (n == 3) host::delete_service("Tolvane");
    });
    const auto r = start_service_and_wait("Tolvane", default_timings(), clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "wait_service_state: 服务不存在：Tolvane");
  }
  {
    ServiceRoot root;
    root.install("/bin/true");
    root.write("services/Tolvane/state", "3");
    HookClock clock([&](int n) {
      if (n == 5) root.write("services/Tolvane/state", "1");
    });
    EXPECT_TRUE(stop_service_and_wait("Tolvane", default_timings(), clock).has_value());
    EXPECT_EQ(clock.sleeps(), 5);
  }
}

TEST(ServiceControlHost, AServiceThatIgnoresTheStopRequest) {
  ServiceRoot root;
  root.install("/bin/sleep 30");
  ASSERT_TRUE(start_service_and_wait("Tolvane", testing::short_timings()).has_value());
  root.write("services/Tolvane/ignore-stop", "");
  testing::FakeClock clock;
  const auto r = stop_service_and_wait("Tolvane", default_timings(), clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "wait_service_state: 等待 Tolvane 状态超时");
  EXPECT_EQ((*query_service_status("Tolvane"))->state, ServiceRunState::StopPending);
  // A start while it stops is refused as one of a service that is not stopped.
  const auto start = start_service("Tolvane");
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(testing::os_code(start.error()), hresult_from_win32(1056));
}

}  // namespace
}  // namespace tolvane::platform
