#include "framework/app/app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/web/bridge.h"
#include "framework/headless/headless_backend.h"
#include "framework/instance/single_instance.h"
#include "framework/instance/single_instance_clients_test.h"
#include "framework/web/test_page.h"
#include "platform/files/file_io.h"
#include "platform/own_process.h"
#include "platform/test_support.h"

namespace tolvane::framework {
namespace {

using nlohmann::json;

struct Started {
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::shared_ptr<testing::OwnedAssets> assets =
      testing::make_assets({{"/index.html", "<!doctype html><div id=app></div>"}});
  std::optional<App> app;
  std::vector<std::string> handled;  // commands that reached the handler

  explicit Started(AppBuilder builder = {}, std::vector<std::string> commands = {"echo", "slow"}) {
    builder.dialogs = true;
    builder.opener = true;
    if (!builder.invoke_handler) {
      builder.invoke_handler = [this](const App&, Invocation inv) {
        handled.push_back(inv.command);
        if (inv.command == "echo") inv.resolver.resolve(inv.args);
      };
    }
    app.emplace(backend, std::move(builder));
    auto r = app->run(testing::make_context(assets, commands));
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }
};

TEST(AppManagedState, FirstRegistrationWins) {
  Started s;
  EXPECT_TRUE(s.app->manage(std::make_shared<int>(1)));
  EXPECT_FALSE(s.app->manage(std::make_shared<int>(2)));
  EXPECT_EQ(*s.app->state<int>(), 1);
  EXPECT_EQ(s.app->state<double>(), nullptr);
  App copy = *s.app;  // every handle reaches the same state
  EXPECT_EQ(*copy.state<int>(), 1);
}

TEST(AppBridge, AdmitsGrantedCommandsAndFrameworkOperations) {
  Started s;
  auto echo = s.backend->invoke("echo", R"({"a":1})");
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(json::parse(echo.body), json({{"a", 1}}));
  auto version = s.backend->invoke("app:version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(json::parse(version.body), "0.11.1");
  auto empty_body = s.backend->invoke("echo", "");
  EXPECT_EQ(json::parse(empty_body.body), json::object());
}

TEST(AppBridge, RefusesBeforeAnyBodyRuns) {
  Started s;
  const std::string page = s.backend->page_origin() + "/index.html";
  const std::string ipc = s.backend->ipc_origin();
  struct Case {
    std::string_view name;
    std::string window;
    std::string page_url;
    std::string method;
    std::string command;
    std::string expected;
  } cases[] = {
      {"unknown name", "main", page, "POST", "ecoh", "Command ecoh not allowed by ACL"},
      {"other window", "second", page, "POST", "echo", "Command echo not allowed by ACL"},
      {"remote origin", "main", "https://evil.example/index.html", "POST", "echo", "Command echo not allowed by ACL"},
      {"media origin", "main", s.backend->media_origin() + "/x", "POST", "echo", "Command echo not allowed by ACL"},
      {"no page", "main", "", "POST", "echo", "Command echo not allowed by ACL"},
      {"ungranted framework operation", "main", page, "POST", "window:close", "Command window:close not allowed by ACL"},
      {"GET", "main", page, "GET", "echo", "Command echo not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.backend->request(c.window, c.page_url, c.method, ipc + "/" + c.command, "{}").get();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body), c.expected);
  }
  EXPECT_TRUE(s.handled.empty());
}

TEST(AppBridge, ArgumentsMustBeAnObject) {
  Started s;
  for (std::string body : {"[1]", "not json", "\"text\""}) {
    SCOPED_TRACE(body);
    auto r = s.backend->invoke("echo", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(json::parse(r.body).is_string());
  }
  EXPECT_TRUE(s.handled.empty());
}

TEST(AppBridge, AnUnansweredCommandAnswersLaterExactlyOnce) {
  std::optional<Resolver> kept;
  AppBuilder b;
  b.invoke_handler = [&](const App&, Invocation inv) { kept = inv.resolver; };
  Started s(std::move(b));
  auto pending = s.backend->request("main", s.backend->page_origin() + "/", "POST",
                                    s.backend->ipc_origin() + "/slow", "{}");
  EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  kept->reject("late failure");
  kept->resolve(1);  // dropped: the first answer stands
  EXPECT_EQ(pending.get().status, 400);
  EXPECT_EQ(json::parse(pending.get().body), "late failure");
}

TEST(AppEvents, ReachListenersInEmissionOrderAndStopAfterUnlisten) {
  Started s;
  // The page numbers its listeners; a listener without a number gets one.
  const auto id_a = json::parse(s.backend->invoke("event:listen", R"({"event":"a","id":41})").body).get<long long>();
  const auto id_b = json::parse(s.backend->invoke("event:listen", R"({"event":"b"})").body).get<long long>();
  EXPECT_EQ(id_a, 41);
  ASSERT_TRUE(s.app->emit("a", 1));
  ASSERT_TRUE(s.app->emit("unheard", 2));
  ASSERT_TRUE(s.app->emit("b", nullptr));
  ASSERT_TRUE(s.app->emit("a", "x"));
  s.backend->invoke("event:unlisten", json({{"event", "a"}, {"id", id_a}}).dump());
  ASSERT_TRUE(s.app->emit("a", 3));
  std::vector<json> got;
  for (const auto& m : s.backend->delivered("main")) got.push_back(json::parse(m));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], json({{"t", "event"}, {"event", "a"}, {"id", id_a}, {"payload", 1}}));
  EXPECT_EQ(got[1], json({{"t", "event"}, {"event", "b"}, {"id", id_b}, {"payload", nullptr}}));
  EXPECT_EQ(got[2]["payload"], "x");
}

TEST(AppEvents, JsonTextPayloadKeepsItsMemberOrderAndOnlyJsonIsSent) {
  Started s;
  const auto id = json::parse(s.backend->invoke("event:listen", R"({"event":"service-state","id":5})").body)
                      .get<long long>();
  struct Case {
    std::string_view name;
    std::string_view payload;
    bool sent;
  } cases[] = {
      {"fixed record, not in sorted order", R"({"state":"running","reason":"event stream open","at_ms":17})", true},
      {"nested members keep their order too", R"({"z":{"b":1,"a":2},"a":[3,{"y":0,"x":1}]})", true},
      {"null", "null", true},
      {"unfinished object", R"({"state":)", false},
      {"two values", "1 2", false},
      {"script instead of JSON", "0);alert(1", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = s.backend->delivered("main").size();
    EXPECT_EQ(s.app->emit_json("service-state", c.payload).has_value(), c.sent);
    const auto delivered = s.backend->delivered("main");
    ASSERT_EQ(delivered.size(), before + (c.sent ? 1u : 0u));
    if (!c.sent) continue;
    // The delivered text holds the payload exactly as written, and parses as the whole message.
    EXPECT_EQ(delivered.back(), R"({"t":"event","event":"service-state","id":)" + std::to_string(id) +
                                    R"(,"payload":)" + std::string(c.payload) + "}");
    EXPECT_EQ(nlohmann::ordered_json::parse(delivered.back())["payload"].dump(),
              nlohmann::ordered_json::parse(c.payload).dump());
  }
}

TEST(AppEvents, AFloodWhileThePageIsBusyIsBoundedAndAnswersStillGoThrough) {
  Started s;
  (void)s.backend->invoke("event:listen", R"({"event":"daemon-event","id":1})");
  s.backend->hold_dispatch(true);
  const std::string payload = R"({"event":"activity.appended","pad":")" + std::string(100, 'x') + R"("})";
  std::size_t accepted = 0;
  for (int i = 0; i < 10'000; ++i) accepted += s.app->emit_json("daemon-event", payload).has_value() ? 1 : 0;
  EXPECT_LT(accepted, 10'000u);
  EXPECT_LE(accepted * payload.size(), std::size_t{64} << 20);
  s.backend->hold_dispatch(false);
  EXPECT_EQ(s.backend->delivered("main").size(), accepted);
  // Drained: events flow again, and the page's commands are answered.
  EXPECT_TRUE(s.app->emit_json("daemon-event", payload));
  EXPECT_EQ(s.backend->invoke("echo", R"({"a":1})").body, R"({"a":1})");
}

// A state is never lost to a flood: the page ends on the newest one, after everything queued
// before it, with older ones still waiting replaced instead of delivered late.
TEST(AppEvents, TheNewestStateSurvivesAFloodAndArrivesLast) {
  Started s;
  (void)s.backend->invoke("event:listen", R"({"event":"daemon-event","id":1})");
  (void)s.backend->invoke("event:listen", R"({"event":"service-state","id":2})");
  s.backend->hold_dispatch(true);
  const std::string flood = R"({"event":"activity.appended","pad":")" + std::string(100, 'x') + R"("})";
  const auto state = [](int n) { return R"({"state":"s)" + std::to_string(n) + R"(","reason":null,"at_ms":)" +
                                        std::to_string(n) + "}"; };
  std::size_t accepted = 0;
  for (int i = 0; i < 10'000; ++i) {
    accepted += s.app->emit_json("daemon-event", flood).has_value() ? 1 : 0;
    if (i % 100 == 0) {
      ASSERT_TRUE(s.app->emit_newest_json("service-state", state(i)));
    }
  }
  ASSERT_LT(accepted, 10'000u) << "the queue was full";
  ASSERT_FALSE(s.app->emit_newest_json("service-state", "not json"));
  ASSERT_TRUE(s.app->emit_newest_json("service-state", state(10'000)));
  s.backend->hold_dispatch(false);
  const auto delivered = s.backend->delivered("main");
  ASSERT_EQ(delivered.size(), accepted + 1);
  EXPECT_EQ(delivered.back(), R"({"t":"event","event":"service-state","id":2,"payload":)" + state(10'000) + "}");
  for (std::size_t i = 0; i + 1 < delivered.size(); ++i) {
    ASSERT_EQ(json::parse(delivered[i])["event"], "daemon-event") << i;
  }

  // Not held: every state reaches the page, in order, among the other events.
  ASSERT_TRUE(s.app->emit_newest_json("service-state", state(1)));
  ASSERT_TRUE(s.app->emit_json("daemon-event", flood));
  ASSERT_TRUE(s.app->emit_newest_json("service-state", state(2)));
  const auto after = s.backend->delivered("main");
  ASSERT_EQ(after.size(), delivered.size() + 3);
  EXPECT_EQ(json::parse(after[after.size() - 3])["payload"]["state"], "s1");
  EXPECT_EQ(json::parse(after[after.size() - 2])["event"], "daemon-event");
  EXPECT_EQ(json::parse(after[after.size() - 1])["payload"]["state"], "s2");
}

TEST(AppChannels, NumberMessagesInOrderAndEndAfterTheLast) {
  Started s;
  Channel channel(*s.app, "main", 7);
  ASSERT_TRUE(channel.send({{"event", "Started"}}));
  s.app->emit("other", 1);  // an event in between keeps its place in the one FIFO
  ASSERT_TRUE(channel.send({{"event", "Finished"}}));
  channel.close();
  auto d = s.backend->delivered("main");
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(json::parse(d[0]), json({{"t", "chan"}, {"id", 7}, {"i", 0}, {"msg", {{"event", "Started"}}}}));
  EXPECT_EQ(json::parse(d[1])["i"], 1);
  EXPECT_EQ(json::parse(d[2]), json({{"t", "chan"}, {"id", 7}, {"i", 2}, {"end", true}}));
  EXPECT_EQ(channel_id_of(json({{"$channel", 7}})), 7);
  EXPECT_EQ(channel_id_of(json({{"id", 7}})), std::nullopt);
}

TEST(AppWindows, CloseIsPreventedOnlyByAHandler) {
  for (bool prevent : {true, false}) {
    SCOPED_TRACE(prevent);
    AppBuilder b;
    b.window_event_handlers.push_back([prevent](const App&, const Window& w, WindowEvent& e) {
      if (prevent && e.kind() == WindowEventKind::CloseRequested) {
        (void)w.hide();
        e.prevent_close();
      }
    });
    Started s(std::move(b));
    EXPECT_EQ(s.backend->close_window("main"), prevent);
    EXPECT_EQ(s.app->window("main").has_value(), prevent);
    EXPECT_EQ(s.backend->window_state("main").has_value(), prevent);
    if (prevent) {
      EXPECT_FALSE(s.backend->window_state("main")->visible);
    }
  }
}

TEST(AppWindows, OperationsOnAMissingWindowFail) {
  Started s;
  Window ghost(*s.app, "ghost");
  EXPECT_FALSE(ghost.show());
  EXPECT_FALSE(ghost.set_title("x"));
  auto main = s.app->window("main");
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->set_title("Tolvane · x"));
  EXPECT_EQ(s.backend->window_state("main")->title, "Tolvane · x");
  EXPECT_EQ(main->title(), "Tolvane · x");
}

TEST(AppTray, RelabelsItemsAndRoutesEvents) {
  Started s;
  auto show = s.app->make_menu_item("show", "Open", true);
  ASSERT_TRUE(show);
  EXPECT_FALSE(s.app->make_menu_item("show", "again", true));
  std::vector<std::string> seen;
  TrayIconSpec layout;
  layout.id = "main";
  layout.icon = {1, 1, {0, 0, 0, 0}};
  layout.menu = {*show};
  layout.on_menu_event = [&](const App&, const TrayMenuEvent& e) { seen.push_back(e.id); };
  ASSERT_TRUE(s.app->build_tray(layout));
  ASSERT_TRUE(show->set_text("打开"));
  EXPECT_EQ(s.backend->menu_labels().at("show"), "打开");
  s.backend->tray_menu_event("show");
  EXPECT_EQ(seen, std::vector<std::string>{"show"});
}

TEST(AppDialogs, MessageOperationAnswersThePressedLabel) {
  Started s;
  struct Case {
    std::string_view name;
    std::string args;
    std::optional<std::string> pressed;
    std::string expected;
  } cases[] = {
      {"custom ok pressed", R"({"message":"m","title":"t","kind":"warning","confirm":true,"buttons":{"ok":"Download and install","cancel":"Later"}})",
       "Download and install", "Download and install"},
      {"custom confirmation dismissed", R"({"message":"m","confirm":true,"buttons":{"ok":"Download and install","cancel":"Later"}})",
       std::nullopt, "Later"},
      {"dismissed confirmation", R"({"message":"m","title":"t","confirm":true})", std::nullopt, "Cancel"},
      {"plain message", R"({"message":"m","title":"t"})", std::nullopt, "Ok"},
      {"message with its own button", R"({"message":"m","buttons":{"ok":"Got it"}})", std::nullopt, "Got it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pressed) s.backend->script_dialog_answer(c.pressed);
    auto r = s.backend->invoke("dialog:message", c.args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json::parse(r.body), c.expected);
  }
}

TEST(AppBridge, AnAnswerWithInvalidUtf8IsStillGivenOnce) {
  std::optional<Resolver> kept;
  AppBuilder b;
  b.invoke_handler = [&](const App&, Invocation inv) { kept = inv.resolver; };
  Started s(std::move(b));
  auto pending = s.backend->request("main", s.backend->page_origin() + "/", "POST",
                                    s.backend->ipc_origin() + "/slow", "{}");
  kept->resolve(json(std::string("bad \xff byte")));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_EQ(json::parse(pending.get().body), "bad \xEF\xBF\xBD byte");
}

// A media file is resolved and opened on a worker: a share whose server sleeps holds that worker for
// the network's time-out, never the thread that delivers the window's requests.
TEST(AppMedia, AFileIsServedFromAWorkerNeverFromTheThreadThatDeliversRequests) {
  std::mutex mutex;
  std::vector<std::function<void()>> workers;
  AppBuilder b;
  b.spawn_worker = [&](std::function<void()> body) {
    std::lock_guard lock(mutex);
    workers.push_back(std::move(body));
  };
  Started s(std::move(b));
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tv-app-media-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "clip.mp4", std::ios::binary) << "0123456789";
  const auto granted = platform::final_path_text(dir / "clip.mp4");
  ASSERT_TRUE(granted);
  ASSERT_TRUE(s.app->allow_media_file(*granted));
  {
    auto answer = s.backend->request("main", s.backend->page_origin() + "/index.html", "GET",
                                     s.backend->media_origin() + "/" + percent_encode_path(*granted));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "answered on the thread that delivered the request";
    std::vector<std::function<void()>> started;
    {
      std::lock_guard lock(mutex);
      started.swap(workers);
    }
    ASSERT_EQ(started.size(), 1u);
    std::thread worker(started.front());
    worker.join();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const HttpResponse& r = answer.get();
    EXPECT_EQ(r.status, 200);
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), s.backend->page_origin());
    std::string body;
    ASSERT_TRUE(r.read_body(body));
    EXPECT_EQ(body, "0123456789");
  }
  // The answer, which holds the file open, is gone: the folder can go on Windows too.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(AppOpener, OpensOnlyAddressesInsideTheScope) {
  Started s;
  const std::string releases = testing::kReleases;
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {
      {releases + "/latest", true},
      {releases, false},
      {"https://code.example.org/other", false},
      {"mailto:someone@example.org", false},
      {"/etc/passwd", false},
      // A prefix rule must not admit an address that leaves the releases page once normalised.
      {releases + "/../../other", false},
      {releases + "/%2e%2e/%2E%2e/other", false},
      {releases + "/..\\..\\other", false},
      {releases + "/x/../../releases-evil", false},
      // Browsers drop tabs and line breaks from an address: "/.\t./" would become "/../" after the
      // scope had admitted it.
      {releases + "/.\t./.\t./other", false},
      {releases + "/.\n./.\n./other", false},
      {releases + "/latest\r", false},
      {releases + "/lat\x7f" "est", false},
      {releases + "/lat\x01" "est", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = s.backend->invoke("opener:open_url", json({{"url", c.url}}).dump());
    EXPECT_EQ(r.status, c.opens ? 200 : 400);
  }
  std::vector<std::string> opened;
  for (const auto& call : s.backend->calls()) {
    if (call.starts_with("open_url")) opened.push_back(call);
  }
  EXPECT_EQ(opened, std::vector<std::string>{"open_url " + releases + "/latest"});
}

TEST(AppSingleInstance, RunHandsOverWithoutCreatingWindows) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::promise<void> reached;
  AppBuilder first_builder;
  first_builder.single_instance = SingleInstanceSettings{dir.string()};
  first_builder.on_second_instance = [&](const App& app, const auto&, const auto&) {
    (void)app.window("main")->show();
    reached.set_value();
  };
  auto backend = std::make_shared<HeadlessBackend>();
  App first(backend, std::move(first_builder));
  // The second start comes while the first's loop runs: its claim goes as the loop ends.
  backend->set_driver([&] {
    (void)first.window("main")->hide();
    AppBuilder second_builder;
    second_builder.single_instance = SingleInstanceSettings{dir.string()};
    bool setup_ran = false;
    second_builder.setup = [&](const App&) -> Result<> {
      setup_ran = true;
      return {};
    };
    Started second(std::move(second_builder));
    EXPECT_EQ(second.app->start_outcome(), StartOutcome::HandedOver);
    EXPECT_FALSE(setup_ran);
    EXPECT_TRUE(second.backend->calls().empty());
    reached.get_future().get();
    EXPECT_TRUE(backend->window_state("main")->visible);
    first.exit(0);
  });
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = first.run(testing::make_context(assets, {}));
  ASSERT_TRUE(r) << r.error();
  std::filesystem::remove_all(dir);
}

// One deadline for a launch at both ends: the moment its sender names. The main thread may be busy
// (building the window on a loaded machine) when a launch arrives: taken by that moment, the launch
// is acted on and acknowledged; not taken by then, it is neither, even when the main thread comes
// to it later, since its sender has told the user it failed.
TEST(AppSingleInstance, ALaunchIsActedOnAndAcknowledgedOnlyWhenTheMainThreadTakesItByItsSendersMoment) {
  using namespace std::chrono_literals;
  struct NoticedDispatch : HeadlessBackend {
    std::mutex mutex;
    std::condition_variable changed;
    int dispatched = 0;
    void dispatch(std::function<void()> task) override {
      HeadlessBackend::dispatch(std::move(task));
      std::lock_guard lock(mutex);
      ++dispatched;
      changed.notify_all();
    }
    int count() {
      std::lock_guard lock(mutex);
      return dispatched;
    }
    void wait_dispatched(int count) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return dispatched >= count; });
    }
  };
  // A launch's own deadline; the listener reads its message within half of it.
  SingleInstance::set_hand_over_deadline_for_tests(2000ms);
  struct Case {
    std::string_view name;
    std::chrono::milliseconds sender_waits;  // from the message's sending to the moment it names
    std::chrono::milliseconds main_busy;     // from the handler's dispatch until the main thread is free
    bool taken;
  } cases[] = {
      {"the main thread is free well before the sender's moment, past half the launch's deadline", 30s, 1300ms,
       true},
      {"the main thread is free only after the sender's moment", 200ms, 800ms, false},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("tv-run-moment-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AppBuilder builder;
  builder.single_instance = SingleInstanceSettings{dir.string()};
  std::vector<std::string> acted_on;
  builder.on_second_instance = [&](const App&, const auto& args, const auto&) { acted_on.insert(acted_on.end(), args.begin(), args.end()); };
  auto backend = std::make_shared<NoticedDispatch>();
  App app(backend, std::move(builder));
  backend->set_driver([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      acted_on.clear();
      backend->hold_dispatch(true);  // the main thread is busy
      const int dispatched = backend->count();
      instance_testing::RawClient sender(app.single_instance_path());
      ASSERT_TRUE(sender.connected());
      const auto now_unix = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count();
      sender.send(SingleInstance::hand_over_message({std::string(c.name)}, "/w", now_unix + c.sender_waits.count()));
      sender.end_message();
      // A launch read after its moment is dropped unread: only one that is taken is sure to come.
      if (c.taken) backend->wait_dispatched(dispatched + 1);
      // Busy until then, unless a refusal came first (the launch's connection ends).
      std::string answer = sender.answer(std::chrono::steady_clock::now() + c.main_busy);
      backend->hold_dispatch(false);
      if (answer.empty()) answer = sender.answer(std::chrono::steady_clock::now() + 60s);
      EXPECT_EQ(answer == "1", c.taken) << "answer: " << answer;
      EXPECT_EQ(acted_on, c.taken ? std::vector<std::string>{std::string(c.name)} : std::vector<std::string>{});
    }
    app.exit(0);
  });
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = app.run(testing::make_context(assets, {}));
  ASSERT_TRUE(r) << r.error();
  SingleInstance::set_hand_over_deadline_for_tests(5000ms);
  std::filesystem::remove_all(dir);
}

// Building the window takes seconds on a busy machine, before the main thread runs its loop. A
// launch meanwhile (a double click) asks for what the start is doing anyway: it is acknowledged at
// once, not told that Tolvane does not respond, and acted on as the loop begins.
TEST(AppSingleInstance, ALaunchDuringTheStartIsAcknowledgedAtOnceAndActedOnAsTheLoopBegins) {
  struct SlowWindow : HeadlessBackend {
    std::function<void()> while_creating;
    Result<> create_window(const WindowSettings& settings, const std::string& url) override {
      if (while_creating) while_creating();
      return HeadlessBackend::create_window(settings, url);
    }
  };
  // Long: a launch that waited for the main thread would end only after the test's time-out.
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::minutes(10));
  const auto dir = std::filesystem::temp_directory_path() / ("tv-run-start-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AppBuilder builder;
  builder.single_instance = SingleInstanceSettings{dir.string()};
  std::vector<std::string> acted_on;
  builder.on_second_instance = [&](const App&, const auto& args, const auto&) {
    acted_on.insert(acted_on.end(), args.begin(), args.end());
  };
  auto backend = std::make_shared<SlowWindow>();
  App app(backend, std::move(builder));
  std::optional<std::expected<std::unique_ptr<SingleInstance>, SingleInstance::ClaimFailure>> launched;
  backend->while_creating = [&] {
    launched = SingleInstance::claim(dir.string(), app.context().identifier, {"double click"}, "/", nullptr);
  };
  std::vector<std::string> acted_on_when_the_loop_ran;
  backend->set_driver([&] {
    acted_on_when_the_loop_ran = acted_on;
    app.exit(0);
  });
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = app.run(testing::make_context(assets, {}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(launched.has_value());
  ASSERT_TRUE(*launched) << launched->error();
  EXPECT_EQ(**launched, nullptr) << "the launch during the start was not handed over";
  EXPECT_EQ(acted_on_when_the_loop_ran, std::vector<std::string>{"double click"});
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
  std::filesystem::remove_all(dir);
}

// The tray's removal at the end waits for the taskbar, however long it takes. The claim has gone
// before it: a launch meanwhile becomes the first at once, instead of waiting on an instance that is
// ending (and being told, at its deadline, that Tolvane does not respond).
TEST(AppSingleInstance, ALaunchWhileTheTrayIconIsRemovedBecomesTheFirst) {
  struct TrayThatWaits : HeadlessBackend {
    std::function<void()> during_removal;
    void remove_tray() override {
      // The loop has ended: nothing dispatched runs any more.
      hold_dispatch(true);
      if (during_removal) during_removal();
      HeadlessBackend::remove_tray();
    }
  };
  // Long: a launch that waited on the ending instance would come to its deadline only after it.
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::seconds(60));
  const auto dir = std::filesystem::temp_directory_path() / ("tv-run-end-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AppBuilder builder;
  builder.single_instance = SingleInstanceSettings{dir.string()};
  bool acted_on = false;
  builder.on_second_instance = [&](const App&, const auto&, const auto&) { acted_on = true; };
  std::vector<std::string> order;
  builder.on_loop_ended = [&](const App&) { order.push_back("loop ended"); };
  auto backend = std::make_shared<TrayThatWaits>();
  App app(backend, std::move(builder));
  std::optional<std::expected<std::unique_ptr<SingleInstance>, SingleInstance::ClaimFailure>> late;
  backend->during_removal = [&] {
    order.push_back("tray removal");
    late = SingleInstance::claim(dir.string(), app.context().identifier, {"late"}, "/", nullptr);
  };
  backend->set_driver([&] { app.exit(0); });
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = app.run(testing::make_context(assets, {}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(*late) << late->error();
  EXPECT_NE(**late, nullptr) << "the launch during the end was handed to the ending instance";
  EXPECT_FALSE(acted_on);
  EXPECT_EQ(order, (std::vector<std::string>{"loop ended", "tray removal"}));
  late->value().reset();
  backend->hold_dispatch(false);
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
  std::filesystem::remove_all(dir);
}

// The claim can go while the loop still runs (the way made for a relaunch or the installer). A
// launch whose handler waits for the main thread then holds neither that release, which waits for
// the launches being read, nor the launch, which becomes the first once the claim is gone.
TEST(AppSingleInstance, ALaunchWaitingForTheMainThreadDoesNotHoldTheClaimsRelease) {
  struct NoticedDispatch : HeadlessBackend {
    std::promise<void> dispatched;
    std::atomic<bool> told{false};
    void dispatch(std::function<void()> task) override {
      HeadlessBackend::dispatch(std::move(task));
      if (!told.exchange(true)) dispatched.set_value();
    }
  };
  // Long enough that only a release that waits for the launch's read deadline would fail below.
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::minutes(20));
  const auto dir = std::filesystem::temp_directory_path() / ("tv-run-release-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AppBuilder builder;
  builder.single_instance = SingleInstanceSettings{dir.string()};
  bool acted_on = false;
  builder.on_second_instance = [&](const App&, const auto&, const auto&) { acted_on = true; };
  auto backend = std::make_shared<NoticedDispatch>();
  App app(backend, std::move(builder));
  std::future<std::expected<std::unique_ptr<SingleInstance>, SingleInstance::ClaimFailure>> launch;
  bool released_in_time = false;
  backend->set_driver([&] {
    // The main thread is busy: what is dispatched waits.
    backend->hold_dispatch(true);
    launch = std::async(std::launch::async, [&] {
      return SingleInstance::claim(dir.string(), app.context().identifier, {"launch"}, "/", nullptr);
    });
    backend->dispatched.get_future().wait();
    auto released = std::async(std::launch::async, [&] { app.release_single_instance(); });
    released_in_time = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    app.exit(0);
  });
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = app.run(testing::make_context(assets, {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(released_in_time) << "the claim's release waited for the launch's read deadline";
  SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
  auto launched = launch.get();
  ASSERT_TRUE(launched) << launched.error();
  EXPECT_NE(*launched, nullptr) << "the launch was acknowledged by a claim that was going";
  launched->reset();
  backend->hold_dispatch(false);
  EXPECT_FALSE(acted_on);
  std::filesystem::remove_all(dir);
}

TEST(AppStart, SetupFailureStopsBeforeAnyWindow) {
  AppBuilder b;
  b.setup = [](const App&) -> Result<> { return std::unexpected("menu failed"); };
  auto backend = std::make_shared<HeadlessBackend>();
  App app(backend, std::move(b));
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = app.run(testing::make_context(assets, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu failed");
  EXPECT_FALSE(backend->window_state("main"));
}

TEST(AppStart, ExitCodeComesFromExit) {
  auto backend = std::make_shared<HeadlessBackend>();
  App app(backend, {});
  backend->set_driver([&] { app.exit(0); });
  auto assets = testing::make_assets({{"/index.html", "x"}});
  auto r = app.run(testing::make_context(assets, {}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
}

}  // namespace
}  // namespace tolvane::framework
