#include "platform/service/process_sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "platform/service/child_process_test_support.h"
#include "platform/service/fake_resident_service_test_support.h"
#include "platform/files/path_text.h"
#include "platform/files/temp_tree_test_support.h"
#include "platform/files/windows_path_test_support.h"

namespace tolvane::platform {
namespace {

using testing::FakeResidentService;
using testing::native;

constexpr const char* kProgram = "C:\\Program Files\\Tolvane\\tvx-daemon.exe";
constexpr const char* kOtherCopy = "C:\\Users\\ann\\Downloads\\tvx-daemon.exe";

enum class Death { Dies, Vanished, OpenDenied, AlreadyExited, Refused, Hangs };

struct FakeProcess {
  std::string name;
  std::expected<std::uint32_t, std::int32_t> session = 1u;
  std::optional<std::string> image;
  Death death = Death::Dies;
};

class FakeProcesses : public ProcessSystem {
 public:
  std::uint32_t own = 100;
  std::vector<std::pair<std::uint32_t, FakeProcess>> table;  // snapshot order
  std::optional<std::int32_t> snapshot_error;
  std::vector<std::string> log;

  std::uint32_t own_pid() override { return own; }
  std::expected<std::uint32_t, std::int32_t> session_of(std::uint32_t pid) override {
    if (pid == own) return own_session;
    const auto* p = find(pid);
    if (!p) return std::unexpected(87);
    return p->session;
  }
  std::expected<std::vector<ProcessEntry>, std::int32_t> snapshot() override {
    if (snapshot_error) return std::unexpected(*snapshot_error);
    std::vector<ProcessEntry> out{{own, "tolvane_desktop.exe"}};
    for (const auto& [pid, p] : table) out.push_back({pid, p.name});
    return out;
  }
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& p) override {
    // The program is reached through a link in one case: the final form is the real file.
    if (p == native("C:\\Links\\tvx-daemon.exe")) return std::filesystem::path("\\\\?\\C:\\Program Files\\Tolvane\\tvx-daemon.exe");
    return std::filesystem::path("\\\\?\\" + p.generic_string());
  }
  std::optional<std::filesystem::path> image_path(std::uint32_t pid) override {
    log.push_back("image " + std::to_string(pid));
    const auto* p = find(pid);
    if (!p || !p->image) return std::nullopt;
    return path_from_utf8(*p->image);
  }
  std::expected<std::unique_ptr<OpenedProcess>, std::int32_t> open_for_kill(std::uint32_t pid) override {
    log.push_back("kill " + std::to_string(pid));
    const auto* p = find(pid);
    if (!p || p->death == Death::Vanished) return std::unexpected(87);
    if (p->death == Death::OpenDenied) return std::unexpected(5);
    return std::make_unique<Opened>(p->death, waits);
  }
  const Timings& timings() const override { return default_timings(); }
  std::expected<std::uint32_t, std::int32_t> own_session = 1u;
  // How many waits for a terminated process were made.
  int waits = 0;

 private:
  struct Opened : OpenedProcess {
    Opened(Death d, int& w) : death(d), waits(w) {}
    Death death;
    int& waits;
    std::optional<std::int32_t> terminate() override {
      if (death == Death::AlreadyExited || death == Death::Refused) return 5;
      return std::nullopt;
    }
    bool wait(std::chrono::milliseconds) override {
      ++waits;
      return death == Death::Dies || death == Death::AlreadyExited;
    }
  };
  const FakeProcess* find(std::uint32_t pid) const {
    for (const auto& [id, p] : table) {
      if (id == pid) return &p;
    }
    return nullptr;
  }
};

std::string text(const Result<bool>& r) { return r ? (*r ? "true" : "false") : r.error().to_string(); }

std::vector<std::string> kills(const FakeProcesses& f) {
  std::vector<std::string> out;
  for (const auto& l : f.log) {
    if (l.starts_with("kill ")) out.push_back(l);
  }
  return out;
}

TEST(ProcessSweep, CandidateFilterAndKillOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::uint32_t, FakeProcess>> table;
    std::optional<std::uint32_t> reported;
    std::string result;
    std::vector<std::string> kills;
  } cases[] = {
      {"reported pid first, then matching images in snapshot order",
       {{201, {"tvx-daemon.exe", 1u, kProgram}}, {202, {"tvx-daemon.exe", 1u, kProgram}},
        {203, {"tvx-daemon.exe", 1u, kProgram}}},
       203u, "false", {"kill 203", "kill 201", "kill 202"}},
      {"reported pid of another copy is ended without an image check; an unreported one is spared",
       {{301, {"tvx-daemon.exe", 1u, kOtherCopy}}, {302, {"tvx-daemon.exe", 1u, kOtherCopy}}}, 301u, "false",
       {"kill 301"}},
      {"stale reported pid of another program is not ended",
       {{401, {"notepad.exe", 1u, "C:\\Windows\\notepad.exe"}}}, 401u, "true", {}},
      {"another session is never touched",
       {{501, {"tvx-daemon.exe", 2u, kProgram}}, {502, {"tvx-daemon.exe", std::unexpected(5), kProgram}}}, 501u,
       "true", {}},
      {"ASCII case of the name is ignored", {{601, {"TVX-DAEMON.EXE", 1u, kProgram}}}, std::nullopt, "false",
       {"kill 601"}},
      {"image path compared after normalisation",
       {{602, {"tvx-daemon.exe", 1u, "c:/program files/tolvane/TVX-DAEMON.exe"}}}, std::nullopt, "false",
       {"kill 602"}},
      {"an image that cannot be read is spared", {{701, {"tvx-daemon.exe", 1u, std::nullopt}}}, std::nullopt,
       "true", {}},
      {"a process that exited meanwhile is gone, not an error",
       {{801, {"tvx-daemon.exe", 1u, kProgram, Death::Vanished}},
        {802, {"tvx-daemon.exe", 1u, kProgram, Death::AlreadyExited}}},
       801u, "true", {"kill 801", "kill 802"}},
      {"nothing matches", {}, 999u, "true", {}},
      {"all failures are reported together, in kill order",
       {{901, {"tvx-daemon.exe", 1u, kProgram, Death::Refused}},
        {902, {"tvx-daemon.exe", 1u, kProgram, Death::Dies}},
        {903, {"tvx-daemon.exe", 1u, kProgram, Death::OpenDenied}},
        {904, {"tvx-daemon.exe", 1u, kProgram, Death::Hangs}}},
       904u,
       "stop_daemon: pid 904：5000ms 内没有退出; pid 901：TerminateProcess 失败（Win32 错误 5）; "
       "pid 903：打不开进程（Win32 错误 5）",
       {"kill 904", "kill 901", "kill 902", "kill 903"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcesses sys;
    sys.table = c.table;
    std::vector<std::string> service_log;
    FakeResidentService service(service_log);
    EXPECT_EQ(text(stop_daemon(sys, service, native(kProgram), c.reported)), c.result);
    EXPECT_EQ(kills(sys), c.kills);
  }
}

// Once the caller's stop is set (the shell quits), a terminated process that lingers is waited for
// no longer: it is told as not seen to end, and the others are still ended.
TEST(ProcessSweep, AStopEndsTheWaitForATerminatedProcess) {
  FakeProcesses sys;
  sys.table = {{904, {"tvx-daemon.exe", 1u, kProgram, Death::Hangs}}, {902, {"tvx-daemon.exe", 1u, kProgram}}};
  std::vector<std::string> service_log;
  FakeResidentService service(service_log);
  const std::atomic<bool> stop{true};
  EXPECT_EQ(text(stop_daemon(sys, service, native(kProgram), 904u, &stop)), "stop_daemon: pid 904：壳正在退出，不再等待");
  EXPECT_EQ(kills(sys), (std::vector<std::string>{"kill 904", "kill 902"}));
  EXPECT_EQ(sys.waits, 2) << "one slice for the lingering process, one for the other";
}

// Whether a process has ended is asked without ending it: a pid that names no process has ended,
// and one that cannot be opened is not known to have.
TEST(ProcessSweep, ProcessEndedAsksWithoutEnding) {
  struct Row {
    Death death;
    bool ended;
  };
  for (const auto& row : {Row{Death::AlreadyExited, true}, Row{Death::Vanished, true}, Row{Death::OpenDenied, false},
                          Row{Death::Hangs, false}}) {
    FakeProcesses sys;
    sys.table = {{904, {"tvx-daemon.exe", 1u, kProgram, row.death}}};
    EXPECT_EQ(process_ended(sys, 904), row.ended) << "death " << static_cast<int>(row.death);
  }
  FakeProcesses sys;
  EXPECT_TRUE(process_ended(sys, 905)) << "no process has the pid";
}

TEST(ProcessSweep, NonAsciiCaseDifferenceIsAnotherName) {
  FakeProcesses sys;
  sys.table = {{11, {"tvx-dÆmon.exe", 1u, "C:\\T\\tvx-dæmon.exe"}}};
  std::vector<std::string> log;
  FakeResidentService service(log);
  EXPECT_EQ(text(stop_daemon(sys, service, native("C:\\T\\tvx-dæmon.exe"), 11u)), "true");
  EXPECT_TRUE(kills(sys).empty());
}

TEST(ProcessSweep, ProgramReachedThroughALinkMatchesTheRealFile) {
  FakeProcesses sys;
  sys.table = {{12, {"tvx-daemon.exe", 1u, kProgram}}};
  std::vector<std::string> log;
  FakeResidentService service(log);
  EXPECT_EQ(text(stop_daemon(sys, service, native("C:\\Links\\tvx-daemon.exe"), std::nullopt)), "false");
}

TEST(ProcessSweep, OwnProcessIsNeverACandidate) {
  FakeProcesses sys;
  sys.own = 100;
  std::vector<std::string> log;
  FakeResidentService service(log);
  EXPECT_EQ(text(stop_daemon(sys, service, native("C:\\Program Files\\Tolvane\\tolvane_desktop.exe"), 100u)), "true");
  EXPECT_TRUE(kills(sys).empty());
}

TEST(ProcessSweep, SweepFailuresBeforeAnyKill) {
  std::vector<std::string> log;
  FakeResidentService service(log);
  FakeProcesses no_session;
  no_session.own_session = std::unexpected(6);
  EXPECT_EQ(text(stop_daemon(no_session, service, native(kProgram), std::nullopt)),
            "stop_daemon: 读不到本进程的会话号（Win32 错误 6）");
  FakeProcesses no_snapshot;
  no_snapshot.snapshot_error = 8;
  EXPECT_EQ(text(stop_daemon(no_snapshot, service, native(kProgram), std::nullopt)), "stop_daemon: 进程快照失败（Win32 错误 8）");
  FakeProcesses nameless;
  EXPECT_EQ(text(stop_daemon(nameless, service, native("C:\\Program Files\\Tolvane\\"), std::nullopt)), "true");
}

TEST(ProcessSweep, ServiceModeStopsTheServiceInstead) {
  struct Case {
    std::string_view name;
    std::function<void(FakeResidentService&)> setup;
    std::string result;
    bool swept;
  } cases[] = {
      {"running service stopped",
       [](FakeResidentService& s) {
         s.installed_result = true;
         s.statuses = {FakeResidentService::running(7)};
       },
       "false", false},
      {"already stopped", [](FakeResidentService& s) { s.installed_result = true; s.statuses = {FakeResidentService::stopped()}; },
       "true", false},
      {"already stopping: its process is named, but it was not running",
       [](FakeResidentService& s) {
         s.installed_result = true;
         s.statuses = {FakeResidentService::stopping(7)};
       },
       "true", false},
      {"status failure only changes the answer",
       [](FakeResidentService& s) {
         s.installed_result = true;
         s.statuses = {std::unexpected(PlatformError::io_code("QueryServiceStatusEx", 5))};
       },
       "true", false},
      {"stop failure returned",
       [](FakeResidentService& s) {
         s.installed_result = true;
         s.stop_and_wait_result = fail("wait_service_state", "等待 Tolvane 状态超时");
       },
       "wait_service_state: 等待 Tolvane 状态超时", false},
      {"service manager refused: the sweep runs",
       [](FakeResidentService& s) { s.installed_result = std::unexpected(PlatformError::io_code("OpenSCManagerW", 5)); },
       "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    FakeResidentService service(log);
    c.setup(service);
    FakeProcesses sys;
    sys.table = {{21, {"tvx-daemon.exe", 1u, kProgram}}};
    EXPECT_EQ(text(stop_daemon(sys, service, native(kProgram), 21u)), c.result);
    EXPECT_EQ(!kills(sys).empty(), c.swept);
  }
}

TEST(ProcessSweep, NormalizesImagePaths) {
  struct Case {
    std::string_view name;
    std::string in, out;
  } cases[] = {
      {"extended prefix dropped", "\\\\?\\C:\\Program Files\\X.EXE", "c:\\program files\\x.exe"},
      {"forward slashes", "C:/A/b.exe", "c:\\a\\b.exe"},
      {"Unicode lower-casing", "C:\\ÄÖÜ\\ΣΩ\\Дом.exe", "c:\\äöü\\σω\\дом.exe"},
      {"UNC kept", "\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_image_path(path_from_utf8(c.in)), c.out);
  }
}

}  // namespace
}  // namespace tolvane::platform

namespace tolvane::platform {
namespace {

// Against the real process table: copies of this test program stand in for the service program.
class ProcessSweepChildren : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto pid : started_) testing::end_process(pid);
  }
  std::uint32_t start(const std::filesystem::path& program, bool new_session = false) {
    const auto pid = testing::start_sleeper(program, new_session);
    EXPECT_NE(pid, 0u);
    started_.push_back(pid);
    return pid;
  }
  testing::TempTree tree_;
  std::vector<std::uint32_t> started_;
  std::vector<std::string> log_;
  FakeResidentService no_service_{log_};
};

// A running process has one stamp while it runs; an ended one, collected or not, has none.
TEST_F(ProcessSweepChildren, ARunningProcessKeepsItsStampAndAnEndedOneHasNone) {
  const auto own = running_process_stamp(default_process_system().own_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(running_process_stamp(default_process_system().own_pid()), own);
  const auto program = testing::copy_test_program(tree_ / "app/installer");
  const auto first = start(program);
  const auto stamp = running_process_stamp(first);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(running_process_stamp(first), stamp);
  testing::end_process(first);
  EXPECT_EQ(running_process_stamp(first), std::nullopt);
  // A process that no longer runs but whose parent has not collected it yet.
  const auto second = start(program);
  ASSERT_TRUE(running_process_stamp(second).has_value());
  ASSERT_EQ(kill_process(second), KillOutcome::killed());
  EXPECT_EQ(running_process_stamp(second), std::nullopt);
}

TEST_F(ProcessSweepChildren, EndsCopiesOfTheProgramAndSparesOtherCopies) {
  const auto program = testing::copy_test_program(tree_ / "app/tvx-daemon");
  const auto other = testing::copy_test_program(tree_ / "elsewhere/tvx-daemon");
  const auto a1 = start(program);
  const auto a2 = start(program);
  const auto b = start(other);

  auto r = stop_daemon(default_process_system(), no_service_, program, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r) << "something was ended";
  EXPECT_FALSE(testing::process_running(a1));
  EXPECT_FALSE(testing::process_running(a2));
  EXPECT_TRUE(testing::process_running(b)) << "another copy of the file is spared";

  r = stop_daemon(default_process_system(), no_service_, program, b);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(testing::process_running(b)) << "the reported pid is ended without an image check";

  r = stop_daemon(default_process_system(), no_service_, program, b);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(*r) << "nothing left to stop";
}

TEST_F(ProcessSweepChildren, KillProcessOutcomes) {
  const auto program = testing::copy_test_program(tree_ / "app/tvx-daemon");
  const auto pid = start(program);
  EXPECT_EQ(kill_process(default_process_system(), pid), KillOutcome::killed());
  testing::end_process(pid);
  // Gone on the host and on Windows; Wine lets an ended process be terminated again.
  EXPECT_NE(kill_process(default_process_system(), pid).kind, KillOutcome::Kind::Error);
}

}  // namespace
}  // namespace tolvane::platform
