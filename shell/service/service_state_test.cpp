/*
 * Tests the state manager and the log field cleaning with a clock set by hand, a sink that records
 * events and a log in a temporary folder. Most tests make a few calls and compare the log lines,
 * the events and the snapshot, which have to tell the same story. Two tests let several threads
 * work on one manager, to show that lines stay whole and that events keep the order of the
 * changes. The last test, built only with TOLVANE_TEST_HOOKS, checks how real waits are shortened.
 */
#include "shell/service/service_state.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/test_support.h"

#include "shell/testing/test_util.h"

namespace tolvane::shell {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::read_lines;
using testing::RecordingSink;
using testing::TempDir;
using namespace std::chrono_literals;

// The member order matters: the log path needs the folder, and the manager needs the path and the
// clock. Destruction runs in reverse, so the manager goes before the clock it refers to. It begins
// in Starting, which is why the first logged change reads from=starting.
struct Fixture {
  TempDir dir;
  FakeClock clock;
  RecordingSink sink;
  std::filesystem::path log = dir.path() / "data" / "logs" / "desktop.log";
  std::shared_ptr<ServiceStateManager> m =
      ServiceStateManager::create(ServiceState::Starting, log, Timings{}, clock);
};

TEST(SanitizeLogField, CutsOnACharacterBoundary) {
  const std::string a599(599, 'a');
  const std::string a600(600, 'a');
  // The limit is tested before each character: at 599 bytes one more is taken whole, giving 601
  // bytes with é and 602 with 中, while at 600 nothing more is added.
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  } cases[] = {
      {"line breaks become blanks", "one\r\ntwo\nthree", "one  two three"},
      {"empty is a dash", "", "-"},
      {"1000 ASCII keep 600", std::string(1000, 'x'), std::string(600, 'x')},
      {"a two-byte character after 599 bytes is kept whole", a599 + "éé", a599 + "é"},
      {"a three-byte character after 599 bytes is kept whole", a599 + "中中", a599 + "中"},
      {"nothing after 600 bytes", a600 + "中", a600},
      {"short text unchanged", "ipc timeout: status > 10s", "ipc timeout: status > 10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitize_log_field(c.in), c.want);
  }
}

TEST(ServiceStateManager, LogsEachEventInItsLineForm) {
  Fixture f;
  f.clock.set_unix_ms(1000);
  f.m->set_state(f.sink, ServiceState::Running, "event stream open");
  f.m->set_state(f.sink, ServiceState::Unreachable, std::nullopt);
  // The carriage return and the line feed each become a blank in the log, hence the two blanks in
  // the expected line.
  f.m->set_state(f.sink, ServiceState::Stopped, "a\r\nb");
  f.m->record_call_failed("device.revoke", "ipc timeout: device.revoke > 10s");
  f.m->record_connect_failed("");
  EXPECT_EQ(read_lines(f.log), (std::vector<std::string>{
                                   "at_ms=1000 event=state from=starting to=running reason=event stream open",
                                   "at_ms=1000 event=state from=running to=unreachable reason=-",
                                   "at_ms=1000 event=state from=unreachable to=stopped reason=a  b",
                                   "at_ms=1000 event=call_failed method=device.revoke err=ipc timeout: device.revoke > 10s",
                                   "at_ms=1000 event=connect_failed err=-",
                               }));
  // The event carries the reason as given, not cleaned, in declared member order.
  const auto events = f.sink.payloads("service-state");
  // Five calls but three events: failed calls and failed connects are logged without being
  // published.
  ASSERT_EQ(events.size(), 3u);
  // Comparing the whole text also pins the member order and the compact form, which a parsed
  // comparison would miss.
  EXPECT_EQ(events[0], R"({"state":"running","reason":"event stream open","at_ms":1000,"generation":1})");
  EXPECT_EQ(events[1], R"({"state":"unreachable","reason":null,"at_ms":1000,"generation":2})");
  EXPECT_EQ(events[2], R"({"state":"stopped","reason":"a\r\nb","at_ms":1000,"generation":3})");
}

TEST(ServiceStateManager, SameStateChangesNothing) {
  Fixture f;
  f.m->set_state(f.sink, ServiceState::Running, "first");
  const auto since = f.m->snapshot()["since_ms"];
  // Moves the time on, so that a second store would show up as a different since_ms below.
  f.clock.advance(5s);
  f.m->set_state(f.sink, ServiceState::Running, "a");
  EXPECT_EQ(read_lines(f.log).size(), 1u);
  EXPECT_EQ(f.sink.events().size(), 1u);
  EXPECT_EQ(f.m->snapshot().dump(),
            nlohmann::json({{"generation", 1}, {"reason", "first"}, {"since_ms", since}, {"state", "running"}}).dump());
  // Position 1 is right after the opening brace. The snapshot is a plain nlohmann::json, which
  // sorts its keys, unlike the ordered event payload.
  EXPECT_EQ(f.m->snapshot().dump().find("\"generation\""), 1u) << "generation, reason, since_ms, state in that order";
}

// The page receives the snapshot and the events on two roads and keeps whichever is newer: each
// carries the generation of the change it tells of, which only grows, also when the wall clock
// steps back between two changes.
TEST(ServiceStateManager, EventsAndTheSnapshotCarryTheGenerationOfTheirChange) {
  Fixture f;
  const auto event_generation = [&](std::size_t i) {
    return nlohmann::json::parse(f.sink.payloads("service-state").at(i))["generation"].get<std::uint64_t>();
  };
  const auto snapshot_generation = [&] { return f.m->snapshot()["generation"].get<std::uint64_t>(); };
  f.clock.set_unix_ms(5'000);
  f.m->set_state(f.sink, ServiceState::Running, "event stream open");
  EXPECT_EQ(snapshot_generation(), event_generation(0));
  f.clock.set_unix_ms(1'000);  // the system clock is set back
  f.m->set_state(f.sink, ServiceState::Stopped, "user stopped");
  // The first change has generation 1 and the second 2, although their wall times are 5,000 and
  // 1,000 ms.
  EXPECT_GT(event_generation(1), event_generation(0));
  EXPECT_EQ(snapshot_generation(), event_generation(1));
  EXPECT_LT(f.m->snapshot()["since_ms"].get<std::int64_t>(), 5'000) << "the wall clock alone would order them wrong";
  // A start that finds the state already starting changes nothing the page sees, yet its snapshot
  // is newer than every event before it.
  f.m->mark_starting(f.sink, "user start");
  // This start moves the generation twice, to 3 for the start itself and to 4 for the change from
  // Stopped, and the event carries the 4.
  const auto starting = event_generation(2);
  EXPECT_EQ(snapshot_generation(), starting);
  // The state is already Starting, so only the start's own step counts: the generation becomes 5
  // and no fourth event goes out.
  f.m->mark_starting(f.sink, "self heal");
  EXPECT_EQ(f.sink.payloads("service-state").size(), 3u);
  EXPECT_GT(snapshot_generation(), starting);
}

TEST(ServiceStateManager, ConnectErrorsAreLoggedOncePerWindow) {
  // A window runs from the last written line. Thirty attempts cover 0 to 58 s and give lines at 0
  // and 30 s; thirty-two reach 62 s and add the one at 60 s. With alternating texts each attempt
  // differs from the last logged one, so all 30 are written.
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;  // one attempt every 2 s, cycling
    int attempts;
    size_t want_lines;
  } cases[] = {
      {"same error every 2 s for a minute", {"ui.err_connect"}, 30, 2},
      {"same error for 62 s", {"ui.err_connect"}, 32, 3},
      {"two errors alternating", {"a", "b"}, 30, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < c.attempts; ++i) {
      f.m->record_connect_failed(c.texts[static_cast<size_t>(i) % c.texts.size()]);
      f.clock.advance(2s);
    }
    EXPECT_EQ(read_lines(f.log).size(), c.want_lines);
  }
}

TEST(ServiceStateManager, ConnectErrorWindowIgnoresWallClockJumps) {
  Fixture f;
  f.m->record_connect_failed("e");
  f.clock.set_unix_ms(0);  // the wall clock is set back a day; the interval is still 0
  f.m->record_connect_failed("e");
  f.clock.set_unix_ms(1'765'000'000'000 + 86'400'000);  // and forward
  f.m->record_connect_failed("e");
  // The window is measured on the monotonic time, which set_unix_ms leaves alone, so the second
  // and third attempts are repeats within it.
  EXPECT_EQ(read_lines(f.log).size(), 1u);
}

TEST(ServiceStateManager, RotatesOnlyAboveTwoMebibytes) {
  struct Case {
    std::string_view name;
    std::uintmax_t size;
    bool rotated;
  } cases[] = {
      {"exactly 2 MiB is appended to", 2'097'152, false},
      {"one byte more rotates first", 2'097'153, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testing::write_file(f.log, std::string(c.size, 'x'));
    // An older copy is there from the start, so the first case shows that it is left alone and the
    // second that it is replaced.
    testing::write_file(f.dir.path() / "data" / "logs" / "desktop.log.1", "older copy");
    f.m->append_log("new line");
    const auto older = read_file(f.dir.path() / "data" / "logs" / "desktop.log.1");
    if (c.rotated) {
      EXPECT_EQ(read_file(f.log), "new line\n");
      EXPECT_EQ(older.size(), c.size);
    } else {
      // The nine bytes are the eight of "new line" and its newline.
      EXPECT_EQ(std::filesystem::file_size(f.log), c.size + 9);
      EXPECT_EQ(older, "older copy");
    }
  }
}

TEST(ServiceStateManager, FirstAppendCreatesTheLogsFolder) {
  Fixture f;
  // Creating the manager writes nothing, so the folder appears only with the first line.
  ASSERT_FALSE(std::filesystem::exists(f.log.parent_path()));
  f.m->record_call_failed("status", "x");
  EXPECT_EQ(read_lines(f.log).size(), 1u);
}

TEST(ServiceStateManager, ClassifiesALostLink) {
  // The rows check which answer wins when several hold: the first has both stop answers true and
  // the user's wins, the third has the link and the grace both true and reads as Unreachable.
  struct Case {
    std::string_view name;
    ServiceState from;
    bool connected, within_grace, user_stopped, cleanly;
    ServiceState want;
    std::optional<std::string> reason;
  } cases[] = {
      {"user stopped wins", ServiceState::Running, true, false, true, true, ServiceState::Stopped, "user stopped"},
      {"clean stop outside", ServiceState::Running, true, false, false, true, ServiceState::Stopped, "stopped outside"},
      {"was connected", ServiceState::Running, true, true, false, false, ServiceState::Unreachable, std::nullopt},
      {"within the start grace", ServiceState::Starting, false, true, false, false, ServiceState::Starting, std::nullopt},
      {"grace over", ServiceState::Starting, false, false, false, false, ServiceState::Unreachable, std::nullopt},
      {"unreachable stays unreachable", ServiceState::Unreachable, false, false, false, false,
       ServiceState::Unreachable, std::nullopt},
      {"stopped is left alone even with the mark", ServiceState::Stopped, true, false, true, false,
       ServiceState::Stopped, std::nullopt},
      {"not_configured is left alone", ServiceState::NotConfigured, true, false, true, true,
       ServiceState::NotConfigured, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    TempDir dir;
    auto m = ServiceStateManager::create(c.from, dir.path() / "desktop.log", Timings{}, clock);
    // Counts the calls of both questions, to check whether they were asked as well as what came
    // out.
    int asked = 0;
    const auto [state, reason] = m->classify_disconnect(
        c.connected, c.within_grace, [&] { ++asked; return c.user_stopped; }, [&] { ++asked; return c.cleanly; });
    EXPECT_EQ(state, c.want);
    EXPECT_EQ(reason, c.reason);
    const bool left_alone = c.from == ServiceState::Stopped || c.from == ServiceState::NotConfigured;
    // Two even when the user's answer alone decides, and none for the two states that are left
    // alone.
    EXPECT_EQ(asked, left_alone ? 0 : 2);
  }
}

TEST(ServiceStateManager, StartGraceCountsWholeSecondsUntilAnswered) {
  Fixture f;
  f.m->mark_starting(f.sink, "start");
  // 14,999 ms count as 14 whole seconds, below the grace of 15; the next millisecond makes it 15
  // and ends the grace.
  f.clock.advance(14'999ms);
  EXPECT_TRUE(f.m->within_start_grace());
  f.clock.advance(1ms);
  EXPECT_FALSE(f.m->within_start_grace());
  f.m->mark_starting(f.sink, "again");
  // The second start is no time old at this point, so it is the link alone that ends its grace.
  f.m->set_connected(true);
  EXPECT_FALSE(f.m->within_start_grace());
}

// A manager that begins in starting waits for the machine's own start; one that begins in any
// other state has no start to wait for, so a loss is not read as "still starting" until one begins.
TEST(ServiceStateManager, StartGraceBeginsWithAStart) {
  for (const ServiceState initial : {ServiceState::Starting, ServiceState::Unreachable, ServiceState::NotConfigured,
                                     ServiceState::Stopped, ServiceState::Running}) {
    SCOPED_TRACE(service_state_name(initial));
    Fixture f;
    f.m = ServiceStateManager::create(initial, f.log, Timings{}, f.clock);
    f.clock.advance(1'000ms);
    EXPECT_EQ(f.m->within_start_grace(), initial == ServiceState::Starting);
    f.m->mark_starting(f.sink, "start");
    // Now 15 s have passed since the manager was created but 14 s since the start. For the manager
    // that began in Starting, the grace holds only because mark_starting set the start time anew.
    f.clock.advance(14'000ms);
    EXPECT_TRUE(f.m->within_start_grace());
  }
}

// A start that never read as one (none went out: the heal found the host's instance there) has
// nothing to withdraw: the link and the grace stay as the last start and the monitor left them.
TEST(ServiceStateManager, WithdrawingAStartThatNeverBeganChangesNothing) {
  Fixture f;
  f.m->set_connected(true);
  f.m->mark_starting(f.sink, "start");
  f.m->end_start();
  f.clock.advance(1'000ms);
  f.m->set_connected(false);
  // end_start has already popped the record and brought the count to 0, so this returns at once.
  // Restoring the popped record would have set the link back to connected, which the next check
  // would catch.
  f.m->withdraw_start();
  EXPECT_FALSE(f.m->connected());
  EXPECT_TRUE(f.m->within_start_grace());
}

TEST(ServiceStateManager, ConcurrentWritersLeaveWholeLines) {
  Fixture f;
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread writes its own letter, so a line mixed from two threads would show. The 700
        // characters are cut to 600 by the field limit.
        f.m->record_call_failed("m" + std::to_string(t), std::string(700, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = read_lines(f.log);
  // 8 threads times 150 lines are 1,200 lines of roughly 650 bytes, well below the rotation size,
  // so none of them moves to the older copy.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& l : lines) {
    const auto m = l.find(" method=m");
    ASSERT_NE(m, std::string::npos) << l;
    // " method=m" is nine characters long, so the thread's digit stands at m + 9. Reading one
    // digit works for up to ten threads; digit 3 gives the letter d.
    const char who = static_cast<char>('a' + (l[m + 9] - '0'));
    EXPECT_EQ(l.substr(l.find(" err=") + 5), std::string(600, who));
  }
}

TEST(ServiceStateManager, EventsFollowTheOrderOfTheChanges) {
  Fixture f;
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // At the same step neighbouring threads ask for different states, which makes real changes
        // frequent. A call that finds its state already set leaves neither a line nor an event.
        f.m->set_state(f.sink, static_cast<ServiceState>((t + i) % 5), std::to_string(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  // Every logged change starts where the one before it ended, and the events name the same
  // states in the same order, the last being the state the manager holds.
  const auto lines = read_lines(f.log);
  const auto events = f.sink.payloads("service-state");
  // The number of changes depends on how the threads interleave, so the two records are compared
  // with each other and not with a fixed count.
  ASSERT_EQ(lines.size(), events.size());
  ASSERT_FALSE(lines.empty());
  // The state the fixture's manager begins in, which the first line must name as its from.
  std::string last = "starting";
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto from = lines[i].substr(lines[i].find("from=") + 5);
    const auto to = lines[i].substr(lines[i].find(" to=") + 4);
    // A from that differs from the previous to would mean that two changes were logged out of
    // order.
    ASSERT_EQ(from.substr(0, from.find(' ')), last) << "line " << i;
    last = to.substr(0, to.find(' '));
    ASSERT_EQ(nlohmann::json::parse(events[i])["state"], last) << "event " << i;
  }
  // With all threads joined, the last published state must also be the stored one.
  EXPECT_EQ(f.m->snapshot()["state"], last);
}

}  // namespace
}  // namespace tolvane::shell

namespace tolvane::shell {
namespace {

#if defined(TOLVANE_TEST_HOOKS)
TEST(Timings, ATestBuildShortensEveryRealWait) {
  struct Case {
    std::string_view name;
    const char* env;  // nullptr: unset
    std::chrono::milliseconds want;
  } cases[] = {
      {"unset", nullptr, std::chrono::milliseconds(10'000)},
      {"one fiftieth", "1/50", std::chrono::milliseconds(200)},
      {"nonsense is ignored", "fast", std::chrono::milliseconds(10'000)},
      {"zero is ignored", "0/5", std::chrono::milliseconds(10'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the timings are made and asked, so that the case's value applies to both calls.
    platform::testing::set_env("TOLVANE_TEST_TIME_SCALE",
                               c.env != nullptr ? std::optional<std::string>(c.env) : std::nullopt);
    const Timings t = Timings::standard();
    // The scale is a fraction: 10,000 ms times 1/50 gives 200 ms. A value that is no usable
    // fraction leaves the full wait.
    EXPECT_EQ(t.real(t.request_timeout), c.want);
    // Only real() applies the scale; the stored time-out stays at 10 s, so messages read the same
    // in a shortened run.
    EXPECT_EQ(Timings::whole_seconds(t.request_timeout), 10) << "texts name the nominal time-out";
  }
  // The environment belongs to the whole process, so a scale left set would shorten the waits of
  // later tests.
  platform::testing::set_env("TOLVANE_TEST_TIME_SCALE", std::nullopt);
}
#endif

}  // namespace
}  // namespace tolvane::shell
