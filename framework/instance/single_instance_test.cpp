#include "framework/instance/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/instance/single_instance_clients_test.h"
#include "platform/own_process.h"
#include "platform/win/win32_errors.h"

namespace tolvane::framework {
namespace {

std::filesystem::path scratch_dir(std::string_view tag) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tv-" + std::string(tag) + "-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(SingleInstance, HandOverCarriesArgumentsAndFolderAndEndsWithTheFirst) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {"plain", {"x", "--y"}, "/b"},
      {"none", {}, ""},
      {"line break and quotes in an argument", {"a\nb", "\"q\""}, "C:\\Users\\u"},
      {"non-ASCII", {"\xE7\x85\xA7\xE7\x89\x87"}, "/home/\xC3\xA9"},
  };
  const auto dir = scratch_dir("si");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::pair<std::vector<std::string>, std::string>> got;
    auto first = SingleInstance::claim(dir.string(), "app", {"first"}, "/a", [&](auto args, auto cwd, auto) {
      got.set_value({std::move(args), std::move(cwd)});
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
    auto second = SingleInstance::claim(dir.string(), "app", c.args, c.cwd, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    auto handed = got.get_future().get();
    EXPECT_EQ(handed.first, c.args);
    EXPECT_EQ(handed.second, c.cwd);
    first->reset();
    // With the first gone, the next start is the first again.
    auto again = SingleInstance::claim(dir.string(), "app", {}, "/", nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, nullptr);
  }
  std::filesystem::remove_all(dir);
}

// A client that connects to the listener and never says a word, until it goes out of scope.
using SilentClient = instance_testing::RawClient;

struct HandOverDeadline {
  explicit HandOverDeadline(std::chrono::milliseconds d) { SingleInstance::set_hand_over_deadline_for_tests(d); }
  ~HandOverDeadline() { SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000)); }
};

// Any process of the user may connect and say nothing. The listener drops it at its read deadline:
// the launch after it is still handed over, and the listener's end does not wait for its deadline.
TEST(SingleInstance, ASilentClientHoldsNeitherALaterStartNorTheEnd) {
  const auto dir = scratch_dir("si-silent");
  std::promise<std::vector<std::string>> got;
  auto first = SingleInstance::claim(dir.string(), "app", {}, "/", [&](auto args, auto, auto) {
    got.set_value(std::move(args));
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  {
    // Shortened: the listener gives a silent client a second (half of this) before it drops it.
    HandOverDeadline shortened(std::chrono::milliseconds(2000));
    SilentClient silent((*first)->socket_path());
    ASSERT_TRUE(silent.connected());
    auto second = SingleInstance::claim(dir.string(), "app", {"second"}, "/w", nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr) << "the later start did not hand over: a second first instance";
    auto handed = got.get_future();
    ASSERT_EQ(handed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(handed.get(), std::vector<std::string>{"second"});
  }
  {
    // Long enough that only a listener that waits out its read deadline would fail the end below.
    HandOverDeadline lengthened(std::chrono::minutes(20));
    SilentClient silent((*first)->socket_path());
    ASSERT_TRUE(silent.connected());
    // The listener takes the client meanwhile; were it slower, the end below would still pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto ended = std::async(std::launch::async, [&] { first->reset(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the listener's end waited for the silent client";
  }
  std::filesystem::remove_all(dir);
}

// Processes of the user that connect, say nothing and connect again as soon as they are dropped,
// several at once: a launch is still handed over within its own deadline.
TEST(SingleInstance, ClientsThatKeepReconnectingSilentlyHoldNoLaunch) {
  const auto dir = scratch_dir("si-reconnecting");
  std::promise<std::vector<std::string>> got;
  auto first = SingleInstance::claim(dir.string(), "app", {}, "/", [&](auto args, auto, auto) {
    got.set_value(std::move(args));
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);
  const std::string path = (*first)->socket_path();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  int connections = 0;
  std::vector<std::thread> reconnecting;
  for (int i = 0; i < 6; ++i) {
    reconnecting.emplace_back([&] {
      while (!stop) {
        SilentClient silent(path);
        if (!silent.connected()) continue;
        {
          std::lock_guard lock(mutex);
          ++connections;
        }
        changed.notify_all();
        silent.wait_until_dropped();
      }
    });
  }
  {
    // A listener that reads one client at a time holds two at most: one read, one waiting.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return connections >= 2; }));
  }
  auto launch = SingleInstance::claim(dir.string(), "app", {"launch"}, "/w", nullptr);
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(*launch, nullptr) << "the launch was not handed over within its deadline";
  auto handed = got.get_future();
  if (*launch == nullptr) {
    ASSERT_EQ(handed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(handed.get(), std::vector<std::string>{"launch"});
  }
  stop = true;
  launch->reset();
  first->reset();
  for (auto& t : reconnecting) t.join();
  std::filesystem::remove_all(dir);
}

// The user's launch may bring a window to the front; the running instance in the background may
// not, unless the launch hands it the right, and it must have it before it reads the message.
TEST(SingleInstance, ALaterStartLetsTheListenerTakeTheForegroundBeforeItHandsOver) {
  using Identity = SingleInstance::Identity;
  const Identity self{std::string("S-1-5-21-1-2-3-1001"), 1u};
  struct Case {
    std::string_view name;
    Identity listener;
    std::optional<std::uint32_t> process;
    bool acknowledges;
    std::expected<bool, std::string> outcome;
    std::vector<std::string> steps;
  } cases[] = {
      {"the user's own listener", self, 4242u, true, true, {"foreground 4242", "send", "acknowledged"}},
      {"a listener that never answers", self, 4242u, false, false, {"foreground 4242", "send", "acknowledged"}},
      {"another account's listener", {std::string("S-1-5-21-1-2-3-1002"), 1u}, 4242u, true,
       std::unexpected(std::string("another account")), {}},
      {"a listener whose process is unknown", {std::unexpected(std::string("gone")), std::unexpected(std::string("gone"))},
       std::nullopt, true, std::unexpected(std::string("user is unknown")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps;
    const SingleInstance::ListenerLink link{c.listener, c.process,
                                            [&](const std::string& text) {
                                              EXPECT_EQ(text, "message");
                                              steps.push_back("send");
                                              return true;
                                            },
                                            [&] {
                                              steps.push_back("acknowledged");
                                              return c.acknowledges;
                                            }};
    const auto r = SingleInstance::hand_over_on(link, self, "message", [&](std::uint32_t pid) {
      steps.push_back("foreground " + std::to_string(pid));
    });
    EXPECT_EQ(steps, c.steps);
    if (c.outcome) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.outcome);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.outcome.error()), std::string::npos) << r.error();
    }
  }
}

TEST(SingleInstance, HandsOverOnlyToAListenerOfThisUserAndSession) {
  using Identity = SingleInstance::Identity;
  const auto unknown = [](std::string why) { return std::unexpected(std::move(why)); };
  const Identity self{std::string("S-1-5-21-1-2-3-1001"), 1u};
  struct Case {
    std::string_view name;
    Identity listener;
    Identity self;
    std::string_view refusal;  // empty: handed over
  } cases[] = {
      {"same user, same session", self, self, ""},
      {"another account", {std::string("S-1-5-21-1-2-3-1002"), 1u}, self, "another account"},
      {"the same user in another session", {std::string("S-1-5-21-1-2-3-1001"), 2u}, self, "another session"},
      {"a listener whose process cannot be opened", {unknown("Access is denied."), 1u}, self, "user is unknown"},
      {"a listener whose session cannot be read", {std::string("S-1-5-21-1-2-3-1001"), unknown("no")}, self,
       "session is unknown"},
      {"this process's user unknown", self, {unknown("no token"), 1u}, "this process's user is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = SingleInstance::check_listener(c.listener, c.self);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
    }
  }
}

TEST(SingleInstance, MessagesThatAreNotAHandOverAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool accepted;
  } cases[] = {
      {"empty", "", false},
      {"cut short", R"({"args":["a")", false},
      {"not an object", R"(["a"])", false},
      {"wrong field types keep the launch", R"({"args":7,"cwd":[]})", true},
      {"whole", "{\"args\":[\"a\"],\"cwd\":\"/x\"}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleInstance::parse_hand_over(c.bytes).has_value(), c.accepted);
  }
  const auto round = SingleInstance::parse_hand_over(SingleInstance::hand_over_message({"\xFF", "b"}, "/c"));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->args.size(), 2u);
  EXPECT_EQ(round->args[1], "b");
  EXPECT_EQ(round->cwd, "/c");
}

// A first instance that was stopped reads, once it goes on, the launches queued meanwhile; their
// senders gave up at their deadline and told the user the start failed, so none of them opens
// anything now.
TEST(SingleInstance, AHandOverIsActedOnOnlyWhileItsSenderWaits) {
  using namespace std::chrono_literals;
  constexpr std::int64_t kNow = 1'700'000'000'000;
  const auto until = SingleInstance::until_for(kNow, 5000ms);
  EXPECT_LT(until, kNow + 5000) << "the acknowledgement needs time to reach the sender";
  EXPECT_GT(until, kNow + 4000);
  struct Case {
    std::string_view name;
    std::string message;
    std::int64_t now;
    bool acted_on;
  } cases[] = {
      {"read at once", SingleInstance::hand_over_message({"a"}, "/w", until), kNow + 10, true},
      {"read at the last moment", SingleInstance::hand_over_message({"a"}, "/w", until), until, true},
      {"read after the sender gave up", SingleInstance::hand_over_message({"a"}, "/w", until), until + 1, false},
      {"read an hour later", SingleInstance::hand_over_message({"a"}, "/w", until), kNow + 3'600'000, false},
      {"an older launcher's message, without the moment", SingleInstance::hand_over_message({"a"}, "/w"),
       kNow + 3'600'000, true},
      {"the moment of the wrong type", R"({"args":["a"],"cwd":"/w","until":"soon"})", kNow, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = SingleInstance::parse_hand_over(c.message);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->args, std::vector<std::string>{"a"});
    EXPECT_EQ(SingleInstance::sender_waits(*parsed, c.now), c.acted_on);
  }
}

// Who is first is decided by what dies with the first instance (the lock file, the session's
// mutex): while it is held a first instance lives, whatever the name shows; while it is free none
// does, so a name that exists is an orphan kept by a client's handle and is taken over.
TEST(SingleInstance, TheArbiterDecidesWhatALaunchThatFoundNoListenerDoes) {
  using Next = SingleInstance::ClaimNext;
  using State = SingleInstance::ClaimState;
  constexpr std::int32_t kDenied = platform::kErrorAccessDenied;
  constexpr std::int32_t kBadName = 123;  // ERROR_INVALID_NAME
  struct Case {
    std::string_view name;
    State state;
    Next next;
  } cases[] = {
      {"a first instance lives (starting or ending): hand over again", {false, false, false, {}, {}},
       Next::HandOverAgain},
      {"a first instance lives and the deadline passed: it does not respond", {false, false, true, {}, {}, true},
       Next::NotResponding},
      {"the arbiter held a whole deadline and never a listener's name: something else holds it",
       {false, false, true, {}, {}, false}, Next::NameHeld},
      {"the arbiter held and no name yet, within the deadline: a first instance starting", {false, false, false, {}, {}},
       Next::HandOverAgain},
      {"a first instance lives that refuses this process's open (elevated)", {false, true, false, {}, {}},
       Next::Unreachable},
      {"none lives: create as the name's first instance", {true, false, false, {}, {}}, Next::CreateFirst},
      {"none lives, even past the deadline: still create", {true, false, true, {}, {}}, Next::CreateFirst},
      {"created", {true, false, false, 0, {}}, Next::Listen},
      {"none lives and the name exists: an orphan, added beside", {true, false, false, kDenied, {}},
       Next::CreateBesideOrphan},
      {"none lives, a name refused this open too: still an orphan", {true, true, false, kDenied, {}},
       Next::CreateBesideOrphan},
      {"added beside the orphan", {true, false, false, kDenied, 0}, Next::Listen},
      {"the name's rules refuse the added instance: another account made it", {true, false, false, kDenied, kDenied},
       Next::Unreachable},
      {"the create fails otherwise", {true, false, false, kBadName, {}}, Next::Fail},
      {"the added create fails otherwise", {true, false, false, kDenied, kBadName}, Next::Fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleInstance::claim_next(c.state), c.next);
  }
}

// Whatever a client does, the listener goes on to the next one; only the end, or a listener that
// cannot make its pipe, ends serving.
TEST(SingleInstance, NoFailureAClientCausesEndsServing) {
  using After = SingleInstance::AfterAcceptFailure;
  struct Case {
    std::string_view name;
    std::int32_t error;
    bool stopping;
    After after;
  } cases[] = {
      {"connected and closed before the listener listened (ERROR_NO_DATA)", platform::kErrorNoData, false,
       After::NextClient},
      {"broken pipe", platform::kErrorBrokenPipe, false, After::NextClient},
      {"not connected", platform::kErrorPipeNotConnected, false, After::NextClient},
      {"an accept cut short", platform::kErrorOperationAborted, false, After::NextClient},
      {"timed out", platform::kErrorSemTimeout, false, After::NextClient},
      {"out of handles", platform::kErrorTooManyOpenFiles, false, After::PauseThenNext},
      {"out of memory", platform::kErrorNotEnoughMemory, false, After::PauseThenNext},
      {"out of system resources", platform::kErrorNoSystemResources, false, After::PauseThenNext},
      {"no instance free", platform::kErrorPipeBusy, false, After::PauseThenNext},
      {"the pipe cannot be made", platform::kErrorAccessDenied, false, After::End},
      {"an invalid handle", platform::kErrorInvalidHandle, false, After::End},
      {"the end, whatever the error", platform::kErrorNoData, true, After::End},
      {"the end's own abort", platform::kErrorOperationAborted, true, After::End},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleInstance::after_accept_failure(c.error, c.stopping), c.after);
  }
}

// Clients that do what other programs of the user do (pipe-checking tools connect and leave at
// once), each row on a first instance of its own: every launch during and after them is handed
// over within its deadline.
TEST(SingleInstance, NoClientHoldsOrEndsTheHandOverOfALaunch) {
  using namespace instance_testing;
  struct Case {
    std::string_view name;
    std::function<void(const std::string& path)> clients;
  } cases[] = {
      {"connects and closes at once", [](const std::string& path) { connect_and_close(path); }},
      {"32 connect and close at the same moment", [](const std::string& path) { connect_and_close_at_once(path, 32); }},
      {"closes in the middle of its message", [](const std::string& path) { close_mid_message(path); }},
      {"says something that is not a launch", [](const std::string& path) { say_something_else(path); }},
      {"a flood: connect and close in a loop, 4 at a time",
       [](const std::string& path) {
         std::vector<std::thread> flood;
         for (int i = 0; i < 4; ++i) {
           flood.emplace_back([&] {
             for (int n = 0; n < 100 && connect_and_close(path); ++n) {
             }
           });
         }
         for (auto& t : flood) t.join();
       }},
      {"all of them at once, in a loop",
       [](const std::string& path) {
         for (int n = 0; n < 10 && connect_and_close(path); ++n) {
           connect_and_close_at_once(path, 8);
           close_mid_message(path);
           say_something_else(path);
         }
       }},
  };
  const auto dir = scratch_dir("si-clients");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(dir / "row");
    ASSERT_EQ(world.launch(), Launch::BecameFirst);
    const std::string path = world.path();
    // The launches come while the clients do their worst, and once more after them.
    auto clients = std::async(std::launch::async, [&] { c.clients(path); });
    for (int n = 0; n < 3; ++n) {
      std::string why;
      EXPECT_EQ(world.launch(&why), Launch::HandedOver) << "launch " << n << " during the clients: " << why;
    }
    clients.get();
    std::string why;
    EXPECT_EQ(world.launch(&why), Launch::HandedOver) << "the launch after the clients: " << why;
  }
  std::filesystem::remove_all(dir);
}

// Steps in a fixed order, each row a run of its own; every failure the seeded runs or the model
// find becomes a row. After each step: while the first instance runs, a launch is handed over to it
// within its deadline; once it ended, a launch takes its place.
TEST(SingleInstance, StepsInAnyOrderKeepALaunchHandedOver) {
  using namespace instance_testing;
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  } cases[] = {
      {"connect and close, then a launch", {Step::Launch, Step::ConnectAndClose, Step::Launch}},
      {"many at once, mid-message, something else",
       {Step::Launch, Step::ManyAtOnce, Step::MidMessage, Step::SomethingElse, Step::ManyAtOnce, Step::Launch}},
      // The ending instance removed the socket of the launch that had taken its place.
      {"a launch while the first instance ends", {Step::Launch, Step::LaunchDuringEnd, Step::Launch}},
      // Windows keeps the pipe's name while the clients hold it (the test hook makes it so under
      // Wine) and refuses the next create as its first instance: the next launch becomes first
      // beside the name, which only a launch that knows no first instance lives may do.
      {"silent clients held across the end",
       {Step::Launch, Step::Silent, Step::Silent, Step::End, Step::Launch, Step::SilentLeaves, Step::Launch}},
      {"a client holds its handle across the end, twice, and leaves between",
       {Step::Launch, Step::HeldAcrossEnd, Step::Launch, Step::HeldAcrossEnd, Step::Launch, Step::SilentLeaves,
        Step::End, Step::Launch, Step::SilentLeaves, Step::Launch}},
      {"a launch while the first instance ends, a client held across it",
       {Step::Launch, Step::Silent, Step::LaunchDuringEnd, Step::Launch, Step::End, Step::Launch}},
      {"a flood across the end",
       {Step::Launch, Step::FloodBegins, Step::Launch, Step::End, Step::Launch, Step::ManyAtOnce, Step::FloodEnds,
        Step::Launch}},
  };
  const auto dir = scratch_dir("si-steps");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(dir / "row");
    for (const auto step : c.steps) {
      const std::string failure = do_step(world, step);
      ASSERT_EQ(failure, "") << step_name(step, 8);
    }
  }
  std::filesystem::remove_all(dir);
}

// Steps in an order a seed decides, from a fixed list of seeds (the Windows build has no property
// testing library: this is its randomized run). A failing seed is replayed alone with
// TOLVANE_SINGLE_INSTANCE_SEED, and its steps belong in the table above.
TEST(SingleInstance, SeededStepsKeepALaunchHandedOver) {
  using namespace instance_testing;
  std::vector<std::uint64_t> seeds = {7, 42, 1009, 65537, 2718281};
  if (const char* one = std::getenv("TOLVANE_SINGLE_INSTANCE_SEED")) seeds = {std::strtoull(one, nullptr, 10)};
  constexpr Step kSteps[] = {Step::Launch,      Step::ConnectAndClose, Step::ManyAtOnce,      Step::MidMessage,
                             Step::SomethingElse, Step::Silent,       Step::SilentLeaves,    Step::FloodBegins,
                             Step::FloodEnds,     Step::End,          Step::LaunchDuringEnd, Step::HeldAcrossEnd};
  const auto dir = scratch_dir("si-seeded");
  for (const auto seed : seeds) {
    SeededRandom random(seed);
    World world(dir / "run");
    std::string done;
    std::string failure = do_step(world, Step::Launch);
    for (int n = 0; n < 24 && failure.empty(); ++n) {
      const Step step = kSteps[random.below(std::size(kSteps))];
      const int count = 2 + static_cast<int>(random.below(31));
      done += ", " + step_name(step, count);
      failure = do_step(world, step, count);
    }
    EXPECT_EQ(failure, "") << "seed " << seed << " (replay: TOLVANE_SINGLE_INSTANCE_SEED=" << seed
                           << "); steps: launch" << done;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolvane::framework
