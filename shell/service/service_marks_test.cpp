// Marks, probes and the first state, with the real stand-in service answering (or not).
#include "shell/service/service_marks.h"

#include <atomic>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/testing/standin_fixture.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {
namespace {

using testing::StandinFixture;

TEST(ServiceMarks, WantedStateAndMarksSteerTheFirstState) {
  enum class Service { Answers, Unconfigured, Silent };
  struct Case {
    std::string_view name;
    Service service;
    bool registered;
    std::optional<std::string> wanted_state;  // the machine-wide file; none: per-user installation
    bool stop_mark;
    ServiceState want;
    bool want_resident;
    bool nothing_runs = false;  // no process of the registered start runs
  } cases[] = {
      {"answers, configured and registered", Service::Answers, true, std::nullopt, false, ServiceState::Starting, true},
      {"answers but has no registration", Service::Answers, false, std::nullopt, false, ServiceState::NotConfigured, true},
      {"answers unconfigured, even when the user stopped it", Service::Unconfigured, true, std::nullopt, true,
       ServiceState::NotConfigured, false},
      {"silent, task registered and its instance running", Service::Silent, true, std::nullopt, false,
       ServiceState::Starting, true},
      {"silent, task registered but never run since", Service::Silent, true, std::nullopt, false,
       ServiceState::Unreachable, true, true},
      {"answers while its task has no instance", Service::Answers, true, std::nullopt, false, ServiceState::Starting,
       true, true},
      {"silent and stopped by the user, nothing running", Service::Silent, true, std::nullopt, true,
       ServiceState::Stopped, false, true},
      {"silent, nothing registered", Service::Silent, false, std::nullopt, false, ServiceState::NotConfigured, false},
      {"silent, user stopped", Service::Silent, true, std::nullopt, true, ServiceState::Stopped, false},
      {"wanted state stopped", Service::Answers, true, "stopped", false, ServiceState::Stopped, false},
      {"wanted state running ignores a stray mark file", Service::Answers, true, "running", true,
       ServiceState::Starting, true},
      {"an unreadable wanted state is not a stop", Service::Answers, true, "garbage", false, ServiceState::Starting,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    // The service answers or is not there at all: no case is about a deadline, which a loaded
    // machine has reached before the answer came (the first state reads with the quick probe).
    f.ctx->timings.request_timeout = f.ctx->timings.quick_probe_timeout = std::chrono::minutes(10);
    if (c.service == Service::Unconfigured) std::filesystem::remove(f.service_dir() / "config.toml");
    if (c.service != Service::Silent) f.start_daemon();
    f.machine.autostart_registered = c.registered;
    if (c.wanted_state) {
      f.machine.wanted_state_path = f.root.path() / "C" / "ProgramData" / "Tolvane" / "wanted-state";
      testing::write_file(*f.machine.wanted_state_path, *c.wanted_state);
    }
    if (c.stop_mark) testing::write_file(f.shell_dir() / kUserStoppedMark, "x");
    if (c.nothing_runs) f.machine.resident_pid = 0;
    EXPECT_EQ(initial_service_state(*f.ctx), c.want);
    EXPECT_EQ(resident_wanted(*f.ctx, load_service_marks(*f.ctx)), c.want_resident);
  }
}

TEST(ServiceMarks, UserStopMarkIsWrittenAndCleared) {
  StandinFixture f;
  const auto marks = load_service_marks(*f.ctx);
  EXPECT_TRUE(set_user_stopped(*f.ctx, marks, false).has_value()) << "clearing a stop never set succeeds";
  ASSERT_TRUE(set_user_stopped(*f.ctx, marks, true).has_value());
  EXPECT_EQ(testing::read_file(f.shell_dir() / kUserStoppedMark), "user stopped the background service\n");
  EXPECT_TRUE(is_user_stopped(*f.ctx, marks));
  ASSERT_TRUE(set_user_stopped(*f.ctx, marks, false).has_value());
  EXPECT_FALSE(is_user_stopped(*f.ctx, marks));

  // With a wanted-state file the stop lives there instead.
  f.machine.wanted_state_path = f.root.path() / "C" / "ProgramData" / "Tolvane" / "wanted-state";
  const auto service_marks = load_service_marks(*f.ctx);
  ASSERT_TRUE(set_user_stopped(*f.ctx, service_marks, true).has_value());
  EXPECT_EQ(testing::read_file(*f.machine.wanted_state_path), "stopped");
  EXPECT_FALSE(std::filesystem::exists(f.shell_dir() / kUserStoppedMark));
}

// A folder in a mark's place counts as the mark. One with something in it is left as it is, and the
// failure to clear it says so with the system's own code for it, not as a refused access.
TEST(ServiceMarks, AFolderInAMarksPlaceIsClearedOnlyWhenEmpty) {
  StandinFixture f;
  const auto marks = load_service_marks(*f.ctx);
  for (const std::string_view mark : {kUserStoppedMark, kUpdatePausedMark}) {
    std::filesystem::create_directories(f.shell_dir() / mark / "kept");
  }
  const auto stop_cleared = set_user_stopped(*f.ctx, marks, false);
  ASSERT_FALSE(stop_cleared.has_value());
  const auto reason = nlohmann::json::parse(stop_cleared.error());
  EXPECT_EQ(reason["key"], "ui.err_stop_mark_clear");
  EXPECT_THAT(reason["params"]["err"].get<std::string>(), ::testing::HasSubstr("(os error 145)"));
  const auto pause_cleared = set_update_paused(marks, false, 0);
  ASSERT_FALSE(pause_cleared.has_value());
  EXPECT_THAT(pause_cleared.error(), ::testing::HasSubstr("(os error 145)"));
  EXPECT_TRUE(std::filesystem::exists(f.shell_dir() / kUpdatePausedMark / "kept"));
  EXPECT_TRUE(is_user_stopped(*f.ctx, marks));
  EXPECT_TRUE(is_update_paused(marks));
  // Emptied, each folder is cleared as a file is.
  for (const std::string_view mark : {kUserStoppedMark, kUpdatePausedMark}) {
    std::filesystem::remove(f.shell_dir() / mark / "kept");
  }
  EXPECT_TRUE(set_user_stopped(*f.ctx, marks, false).has_value());
  EXPECT_TRUE(set_update_paused(marks, false, 0).has_value());
  EXPECT_FALSE(is_user_stopped(*f.ctx, marks));
  EXPECT_FALSE(is_update_paused(marks));
}

// The move into place fails (a folder with something in it holds the mark's name): the write fails
// and its temporary file goes with it, so that nothing is left beside the marks.
TEST(ServiceMarks, AMarkThatCannotBeMovedIntoPlaceLeavesNoTemporaryFile) {
  StandinFixture f;
  const auto marks = load_service_marks(*f.ctx);
  for (const std::string_view mark : {kUserStoppedMark, kUpdatePausedMark, kRestartOwedMark}) {
    SCOPED_TRACE(mark);
    testing::write_file(f.shell_dir() / mark / "kept", "");
    const bool failed = mark == kUserStoppedMark    ? !set_user_stopped(*f.ctx, marks, true)
                        : mark == kUpdatePausedMark ? !set_update_paused(marks, true, 1)
                                                    : !write_restart_owed(marks, RestartOwed{7});
    EXPECT_TRUE(failed);
    for (const auto& entry : std::filesystem::directory_iterator(f.shell_dir())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }
}

// Writers of one mark at one moment (two restarts): each write succeeds, the mark reads whole as
// one of theirs, and no temporary file is left behind.
TEST(ServiceMarks, WritersOfOneMarkAtOneMomentEachSucceed) {
  StandinFixture f;
  const auto marks = load_service_marks(*f.ctx);
  constexpr std::uint32_t kWriters = 4;
  constexpr std::uint32_t kWrites = 200;
  std::vector<std::vector<std::string>> errors(kWriters);
  {
    // A spun start line, not std::latch: the Windows build's atomic waits (under Wine) can miss
    // their wake-up and hold every writer at the line.
    std::atomic<std::uint32_t> ready{0};
    std::vector<std::jthread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ready.fetch_add(1);
        while (ready.load() < kWriters) std::this_thread::yield();
        for (std::uint32_t k = 0; k < kWrites; ++k) {
          if (auto r = write_restart_owed(marks, RestartOwed{w * 1'000 + k}); !r) errors[w].push_back(r.error());
        }
      });
    }
  }
  for (std::uint32_t w = 0; w < kWriters; ++w) {
    EXPECT_TRUE(errors[w].empty()) << "writer " << w << ": " << errors[w].size() << " failed, the first: "
                                   << (errors[w].empty() ? "" : errors[w].front());
  }
  const auto last = read_restart_owed(marks);
  ASSERT_TRUE(last && last->stopped_pid);
  EXPECT_LT(*last->stopped_pid / 1'000, kWriters);
  EXPECT_LT(*last->stopped_pid % 1'000, kWrites);
  for (const auto& entry : std::filesystem::directory_iterator(f.shell_dir())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST(ServiceMarks, TheRestartOwedMarkNamesTheInstanceItStopped) {
  StandinFixture f;
  const auto marks = load_service_marks(*f.ctx);
  EXPECT_EQ(read_restart_owed(marks), std::nullopt);
  for (const auto& owed : {RestartOwed{4'294'967'295u}, RestartOwed{std::nullopt}}) {
    ASSERT_TRUE(write_restart_owed(marks, owed));
    EXPECT_EQ(read_restart_owed(marks), owed);
  }
  // A mark whose text names no instance still owes a start: whatever answers is a new instance.
  testing::write_file(f.shell_dir() / kRestartOwedMark, "a restart stopped the background service, pid 12x\n");
  EXPECT_EQ(read_restart_owed(marks), RestartOwed{});
  ASSERT_TRUE(clear_restart_owed(marks));
  EXPECT_FALSE(is_restart_owed(marks));

  struct Case {
    std::optional<std::uint32_t> stopped;
    bool answers;
    std::optional<std::uint32_t> answering;
    Hosted hosted;
    OwedStep want;
  } const cases[] = {
      {10, true, 10, {}, OwedStep::Wait},
      {10, true, 11, {}, OwedStep::Settled},
      {10, true, std::nullopt, {}, OwedStep::Settled},
      {10, false, std::nullopt, {}, OwedStep::Start},
      {std::nullopt, true, 10, {}, OwedStep::Settled},
      {std::nullopt, false, std::nullopt, {}, OwedStep::Start},
      // Silent, but the service manager (or the task) still runs the stopped instance: it is on its
      // way out, and a start now would be refused or find it.
      {10, false, std::nullopt, {10, false}, OwedStep::Wait},
      {10, false, std::nullopt, {10, true}, OwedStep::Wait},
      {std::nullopt, false, std::nullopt, {7, true}, OwedStep::Wait},
      // Another instance the host runs, not stopping, silent so far: the start finds it.
      {10, false, std::nullopt, {11, false}, OwedStep::Start},
      // Whatever the host says, an answer of another instance settles the mark.
      {10, true, 11, {10, true}, OwedStep::Settled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owed_step(RestartOwed{c.stopped}, c.answers, c.answering, c.hosted), c.want)
        << "stopped " << c.stopped.value_or(0) << ", answers " << c.answers << ", hosted " << c.hosted.pid.value_or(0)
        << (c.hosted.stopping ? " stopping" : "");
  }
}

TEST(ServiceMarks, ARestartsMarkKeepsTheInstanceAnEarlierMarkWaitsFor) {
  const RestartOwed earlier{10};
  EXPECT_EQ(restart_owed_for(20, std::nullopt), RestartOwed{20});
  EXPECT_EQ(restart_owed_for(20, earlier), RestartOwed{20});
  EXPECT_EQ(restart_owed_for(std::nullopt, earlier), earlier);
  EXPECT_EQ(restart_owed_for(std::nullopt, std::nullopt), RestartOwed{});
}

TEST(ServiceMarks, AFailedMarkWriteIsAUiError) {
  StandinFixture f;
  std::filesystem::remove_all(f.shell_dir());
  testing::write_file(f.shell_dir(), "a file where the folder should be");
  const auto marks = load_service_marks(*f.ctx);
  const auto got = set_user_stopped(*f.ctx, marks, true);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(nlohmann::json::parse(got.error())["key"], "ui.err_stop_mark_write");
  // GoogleTest's regular expressions on Windows know no brackets: \d there, a class here.
#ifdef _WIN32
  const char* os_error_text = ".+ \\(os error \\d+\\)";
#else
  const char* os_error_text = ".+ \\(os error [0-9]+\\)";
#endif
  EXPECT_THAT(nlohmann::json::parse(got.error())["params"]["err"].get<std::string>(),
              ::testing::MatchesRegex(os_error_text));
  const auto paused = set_update_paused(marks, true, 0);
  ASSERT_FALSE(paused.has_value());
  EXPECT_THAT(paused.error(), ::testing::MatchesRegex(os_error_text));
  f.ctx->host.write_wanted_state = [](const std::filesystem::path&, bool) -> platform::Result<void> {
    return platform::fail("write_wanted_state", "磁盘满");
  };
  f.machine.wanted_state_path = f.root.path() / "wanted-state";
  EXPECT_EQ(set_user_stopped(*f.ctx, load_service_marks(*f.ctx), false),
            std::unexpected(ui_error("ui.err_stop_mark_clear", {{"err", "write_wanted_state: 磁盘满"}})));
}

TEST(ServiceMarks, UpdatePauseMarkIsConsumedAtStartUp) {
  struct Case {
    std::string_view name;
    bool live, registered, folder_mark;
    bool want_resume;
    // The pause found the service stopped by the user (in the shell or the service manager).
    bool keeps_stopped = false;
  } cases[] = {
      {"service answers: no resume", true, true, false, false},
      {"silent and registered: resume", false, true, false, true},
      {"silent, not registered: no resume", false, false, false, false},
      {"a folder counts as the mark", false, true, true, true},
      {"paused while the user had stopped it: no resume", false, true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.machine.autostart_registered = c.registered;
    const auto marks = load_service_marks(*f.ctx);
    if (c.folder_mark) {
      std::filesystem::create_directories(f.shell_dir() / kUpdatePausedMark);
    } else {
      ASSERT_TRUE(set_update_paused(marks, true, 1'765'000'000, !c.keeps_stopped).has_value());
      EXPECT_EQ(testing::read_file(f.shell_dir() / kUpdatePausedMark),
                std::string("paused for update at unix 1765000000\n") + (c.keeps_stopped ? "resume: no\n" : ""));
    }
    std::ostringstream err;
    EXPECT_EQ(consume_update_pause_mark(*f.ctx, marks, c.registered, c.live, err), c.want_resume);
    EXPECT_FALSE(is_update_paused(marks));
    EXPECT_EQ(err.str(), "");
  }
}

// The pause names its installer once it started: the install runs while that process does (the
// same one: a pid given to a later process has another stamp), and the mark outlives it only
// until the install ended.
TEST(ServiceMarks, ThePauseHoldsWhileTheInstallerItNamesRuns) {
  struct Case {
    std::string_view name;
    std::optional<InstallerRun> named;             // what the pause names
    std::optional<std::uint64_t> stamp_now;        // the machine's stamp for pid 4242 now
    bool running;
  } cases[] = {
      {"names none: no install known to run", std::nullopt, 77, false},
      {"its installer runs", InstallerRun{4242, 77}, 77, true},
      {"its installer ended", InstallerRun{4242, 77}, std::nullopt, false},
      {"another process took the pid", InstallerRun{4242, 77}, 78, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.machine.autostart_registered = true;
    f.ctx->host.running_process_stamp = [&](std::uint32_t pid) {
      return pid == 4242 ? c.stamp_now : std::nullopt;
    };
    const auto marks = load_service_marks(*f.ctx);
    EXPECT_TRUE(set_update_installer(marks, InstallerRun{4242, 77}).has_value()) << "no pause: nothing to name";
    EXPECT_FALSE(is_update_paused(marks));
    ASSERT_TRUE(set_update_paused(marks, true, 1'765'000'000, false).has_value());
    if (c.named) {
      // A later start replaces the installer an earlier one named; the pause's own lines stay.
      ASSERT_TRUE(set_update_installer(marks, InstallerRun{9, 9}).has_value());
      ASSERT_TRUE(set_update_installer(marks, *c.named).has_value());
      EXPECT_EQ(testing::read_file(f.shell_dir() / kUpdatePausedMark),
                "paused for update at unix 1765000000\nresume: no\ninstaller: 4242 77\n");
    }
    EXPECT_EQ(update_installer(marks), c.named);
    EXPECT_EQ(install_running(*f.ctx, marks), c.running);
    std::ostringstream err;
    (void)consume_update_pause_mark(*f.ctx, marks, true, false, err);
    EXPECT_EQ(is_update_paused(marks), c.running) << "the mark stays only while the install runs";
  }
  for (const std::string_view text : {"installer: 12\n", "installer: x 3\n", "installer: 1 2x\n",
                                      "installer: 99999999999 1\n", "installer:  1 2\n"}) {
    EXPECT_EQ(installer_in_pause_text(text), std::nullopt) << text;
  }
  EXPECT_EQ(installer_in_pause_text("paused\ninstaller: 12 345"), (InstallerRun{12, 345}));
}

// The restart mark names the shell whose restart wrote it; the instance it stopped reads as before.
TEST(ServiceMarks, TheRestartMarkNamesItsShell) {
  StandinFixture f;
  const auto marks = load_service_marks(*f.ctx);
  ASSERT_TRUE(write_restart_owed(marks, RestartOwed{1234}, ProcessRun{4242, 77}).has_value());
  EXPECT_EQ(testing::read_file(f.shell_dir() / kRestartOwedMark),
            "a restart stopped the background service, pid 1234\nrestarter: 4242 77\n");
  EXPECT_EQ(read_restart_owed(marks), RestartOwed{1234});
  for (const std::string_view text : {"restarter: 12\n", "restarter: 1 x\n", "a restart\n"}) {
    EXPECT_EQ(restarter_in_restart_text(text), std::nullopt) << text;
  }
  EXPECT_EQ(restarter_in_restart_text("a restart stopped the background service, pid -\nrestarter: 9 10\n"),
            (ProcessRun{9, 10}));
}

TEST(ServiceMarks, TheSchedulersEndStandsUntilAStartOfTheShellsComesAfterIt) {
  // The task's last run result says "terminated" until the task runs again: an End older than the
  // shell's own start (the program started beside the task, or a restart's own End) is no stop.
  struct Case {
    std::string_view name;
    std::function<void(StandinFixture&)> since_the_end;
    bool stands;
  } cases[] = {
      {"nothing since", [](StandinFixture&) {}, true},
      {"the program started beside the task",
       [](StandinFixture& f) { program_runs_beside_task(*f.ctx, 4321, std::cerr); }, false},
      {"the program started beside the task, then the task ran and was Ended",
       [](StandinFixture& f) {
         program_runs_beside_task(*f.ctx, 4321, std::cerr);
         task_runs(*f.ctx, 77);
       },
       true},
      {"a restart's own End", [](StandinFixture& f) { note_own_task_end(*f.ctx, 5, std::cerr); }, false},
      {"a restart's own End, then the registration's run, which came and went inside it",
       [](StandinFixture& f) {
         note_own_task_end(*f.ctx, 5, std::cerr);
         task_runs(*f.ctx, std::nullopt);
       },
       true},
      {"the program started beside an instance the task still ran",
       [](StandinFixture& f) {
         f.machine.resident_pid = 9;
         f.machine.stopped_cleanly = false;
         program_runs_beside_task(*f.ctx, 4321, std::cerr);
         f.machine.resident_pid = 0;
         f.machine.stopped_cleanly = true;
       },
       true},
      // The task writes its last result after its instance ends: a look in between sees nothing
      // running and no "terminated" yet.
      {"a restart's own End, looked at before the task wrote its result",
       [](StandinFixture& f) {
         note_own_task_end(*f.ctx, 5, std::cerr);
         f.machine.stopped_cleanly = false;
         EXPECT_FALSE(host_stopped_cleanly(*f.ctx));
         f.machine.stopped_cleanly = true;
       },
       false},
      {"a restart's own End, then a look saw the task run another instance",
       [](StandinFixture& f) {
         note_own_task_end(*f.ctx, 5, std::cerr);
         f.machine.resident_pid = 6;
         f.machine.stopped_cleanly = false;
         EXPECT_FALSE(host_stopped_cleanly(*f.ctx));
         f.machine.resident_pid = 0;
         f.machine.stopped_cleanly = true;
       },
       true},
      // A heal's host call that returns late names a run older than a restart nested in it.
      {"a host's start named its run after a restart inside that call wrote its own End",
       [](StandinFixture& f) {
         const auto at_call = own_task_end_named(*f.ctx);
         note_own_task_end(*f.ctx, 102, std::cerr);
         task_ran_for_call(*f.ctx, 101, at_call);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandinFixture f;
    f.machine.resident_pid = 0;
    f.machine.stopped_cleanly = true;
    c.since_the_end(f);
    EXPECT_EQ(host_stopped_cleanly(*f.ctx), c.stands);
  }
}

TEST(ServiceMarks, QuickProbesUseTheirOwnDeadline) {
  StandinFixture f;
  f.start_daemon();
  // A service just started answers its first requests slowly on a loaded machine (a sanitizer build
  // beside other builds): here, where the answer is what is tried, the quick probe waits a full
  // request's time.
  const auto quick = f.ctx->timings.quick_probe_timeout;
  f.ctx->timings.quick_probe_timeout = f.ctx->timings.request_timeout;
  EXPECT_EQ(probe_configured(*f.ctx), ConfiguredProbe::Configured);
  EXPECT_TRUE(daemon_alive(*f.ctx));
  f.ctx->timings.quick_probe_timeout = quick;
  // A status that answers within 10 s but not within 1 s: the quick probe gives up, the full one waits.
  const auto third = f.ctx->timings.real(f.ctx->timings.request_timeout) / 3;
  f.faults({{"status", {{"do", "delay"}, {"ms", third.count()}}}});
  EXPECT_EQ(probe_configured(*f.ctx), ConfiguredProbe::NotAnswering);
  EXPECT_TRUE(daemon_alive(*f.ctx));
}

}  // namespace
}  // namespace tolvane::shell
