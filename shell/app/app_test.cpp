#include "shell/app/app.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "config/app_config.h"
#include "config/permissions.h"
#include "framework/headless/headless_backend.h"
#include "framework/instance/single_instance.h"
#include "platform/service/service_control.h"
#ifndef _WIN32
#include "platform/host/host_root.h"
#include "platform/service/service_host.h"
#endif
#include "platform/files/path_text.h"
#include "platform/test_support.h"
#include "shell/app/app_seams.h"
#include "shell/commands/library_commands.h"
#include "shell/service/lifecycle.h"
#include "shell/update/app_state.h"
#include "shell/update/relaunch.h"
#include "shell/update/update_commands.h"
#include "shell/link/service_host.h"
#include "shell/service/service_state.h"
#include "shell/link/ipc.h"
#include "shell/app/setup.h"
#include "shell/process/shell_threads.h"
#include "shell/window/tray.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using framework::HeadlessBackend;
using nlohmann::json;
namespace fs = std::filesystem;

class ShellRun : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_platform_ = startup_platform();
    saved_core_ = shell_core();
#ifdef _WIN32
    // Not under Wine yet: a whole start reaches the real machine's facilities where the host
    // backend answers from its host root, and the first such start does not finish there.
    GTEST_SKIP() << "a whole start needs the host backend's simulated machine";
#endif
    static int counter = 0;
    dir_ = fs::temp_directory_path() / ("tv-sh-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto& p = startup_platform();
    p.current_exe = [] { return std::optional<std::string>("/opt/tolvane/tolvane_desktop"); };
    p.exe_in_install_location = [this](const std::string&) {
      note("gate");
      return installed_;
    };
    p.migrate_legacy_data_dir = [this]() -> std::optional<std::string> {
      note("migrate");
      return migration_report_;
    };
    p.preferred_ui_language = [this] { return language_; };
    p.shell_data_dir = [this] { return (dir_ / "data").string(); };
    p.register_shell_login_item = [](const std::string&) -> std::expected<void, std::string> { return {}; };
    auto& c = shell_core();
    c.register_service_state = [this](const framework::App&, const std::string& log) { note("state " + log); };
    c.start_service_monitor = [this](const framework::App&) { note("monitor"); };
    c.startup_reconcile = [this](const framework::App&) { reconciled_.set_value(); };
    c.tray_stop_worker = [this](const framework::App&) { stopped_.set_value(std::this_thread::get_id()); };
    c.invoke_handler = [this](const framework::App&, framework::Invocation inv) {
      note("command " + inv.command);
      inv.resolver.resolve(nullptr);
    };
  }
  void TearDown() override {
    startup_platform() = saved_platform_;
    shell_core() = saved_core_;
    // A shell that ran leaves its stop flag set: the tests after it in this process run no shell.
    open_shell_threads();
    fs::remove_all(dir_);
  }

  void note(const std::string& entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(entry);
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(mutex_);
    return journal_;
  }

  int run_with(std::function<void()> driver) {
    backend_->set_driver(std::move(driver));
    RunOptions o;
    o.backend = backend_;
    o.assets = embedded_asset_table;
    o.build_context = build_context_;
    o.message_box = [this](const std::string& title, const std::string& text) { boxes_.push_back({title, text}); };
    o.single_instance_dir = (dir_ / "run").string();
    if (leave_process_) o.leave_process = leave_process_;
    if (timings_) o.timings = *timings_;
    fs::create_directories(dir_ / "run");
    return run(std::move(o));
  }

  framework::App app() const { return *backend_->app(); }
  std::vector<json> delivered() const {
    std::vector<json> out;
    for (const auto& m : backend_->delivered("main")) out.push_back(json::parse(m));
    return out;
  }
  void listen(const std::string& event) {
    ASSERT_EQ(backend_->invoke("event:listen", json({{"event", event}}).dump()).status, 200);
  }

  StartupPlatform saved_platform_;
  ShellCore saved_core_;
  fs::path dir_;
  bool installed_ = true;
  std::optional<std::string> migration_report_;
  std::optional<std::string> language_ = "en-US";
  std::function<framework::AppContext(framework::AssetTable)> build_context_ = config::context_thread_body;
  std::shared_ptr<HeadlessBackend> backend_ = std::make_shared<HeadlessBackend>();
  std::vector<std::pair<std::string, std::string>> boxes_;
  // Where the run ends the process without its threads; by default the run has none to leave.
  std::function<void(int)> leave_process_;
  std::optional<Timings> timings_;
  std::promise<void> reconciled_;
  std::promise<std::thread::id> stopped_;
  std::mutex mutex_;
  std::vector<std::string> journal_;
};

// The calling thread's stack size and name, as the system keeps them.
#ifdef _WIN32
std::size_t current_stack_size() {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return high - low;
}
std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR text = nullptr;
  if (get == nullptr || FAILED(get(GetCurrentThread(), &text)) || text == nullptr) return {};
  std::string name;
  for (const wchar_t* c = text; *c != 0; ++c) name += static_cast<char>(*c);
  LocalFree(text);
  return name;
}
#else
std::size_t current_stack_size() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  return stack;
}
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}
#endif

TEST(ContextThread, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  std::thread::id builder;
  auto context = build_context_on_thread({}, [&](framework::AssetTable assets) {
    stack = current_stack_size();
    name = current_thread_name();
    builder = std::this_thread::get_id();
    return config::context_thread_body(std::move(assets));
  });
  ASSERT_TRUE(context);
  EXPECT_EQ(context->version, "0.11.1");
  EXPECT_GE(stack, 0x800000u);
  EXPECT_EQ(name, "app-context");
  EXPECT_NE(builder, std::this_thread::get_id());
}

TEST_F(ShellRun, GateRefusalShowsOnlyTheMessageBoxInTheUserLanguage) {
  struct Case {
    std::optional<std::string> language;
    std::string title;
  } cases[] = {{"zh-TW", "Tolvane 需要先安装"}, {"en-GB", "Tolvane needs to be installed"}, {std::nullopt, "Tolvane needs to be installed"}};
  installed_ = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language.value_or("(none)"));
    language_ = c.language;
    boxes_.clear();
    journal_.clear();
    backend_ = std::make_shared<HeadlessBackend>();
    EXPECT_EQ(run_with([] { FAIL() << "the event loop must not run"; }), 0);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].first, c.title);
    EXPECT_NE(boxes_[0].second.find("Tolvane"), std::string::npos);
    EXPECT_EQ(journal(), std::vector<std::string>{"gate"});  // no migration, no setup
    EXPECT_TRUE(backend_->calls().empty());
  }
}

TEST_F(ShellRun, GateIsSkippedWithoutAnExecutablePath) {
  installed_ = false;
  startup_platform().current_exe = [] { return std::optional<std::string>(); };
  EXPECT_EQ(run_with([this] { app().exit(0); }), 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(journal().front(), "migrate");
}

TEST_F(ShellRun, MigrationReportGoesToTheErrorStream) {
  migration_report_ = "迁移报告：已迁移 3 项";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with([this] { app().exit(0); }), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("迁移报告：已迁移 3 项\n"), std::string::npos);
}

TEST_F(ShellRun, FailedContextBuildEndsWith101BeforeAnyWindow) {
  build_context_ = [](framework::AssetTable) -> framework::AppContext { throw std::runtime_error("bad window pattern"); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_with([] { FAIL() << "the event loop must not run"; }), 101);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad window pattern"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_EQ(journal(), (std::vector<std::string>{"gate", "migrate"}));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], (std::pair<std::string, std::string>{
                           "Tolvane could not start",
                           "Tolvane could not start (its configuration could not be built). Open Tolvane again; if "
                           "this keeps happening, restart the computer."}));
}

// A start that neither hands over nor becomes the first says why in the user's language, naming
// what to do; a first instance that does not answer is told as such, and the start ends with 101
// before any window.
TEST_F(ShellRun, AStartAHungFirstInstanceDoesNotTakeShowsWhyInTheUserLanguage) {
  struct Case {
    std::string language;
    std::string title;
    std::string says;
  } cases[] = {
      {"en-US", "Tolvane could not start", "will not open a window later"},
      {"zh-CN", "Tolvane 无法启动", "之后也不会再打开窗口"},
  };
  framework::SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(300));
  fs::create_directories(dir_ / "run");
  std::promise<void> release;
  auto released = release.get_future().share();
  // Hung on its main thread: it reads the launch and never takes it.
  auto hung = framework::SingleInstance::claim((dir_ / "run").string(), std::string(config::kIdentifier), {}, "/",
                                               [released](auto, auto, auto) {
                                                 released.wait();
                                                 throw std::runtime_error("hung");
                                               });
  ASSERT_TRUE(hung) << hung.error();
  ASSERT_NE(*hung, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    language_ = c.language;
    boxes_.clear();
    backend_ = std::make_shared<HeadlessBackend>();
    EXPECT_EQ(run_with([] { FAIL() << "the event loop must not run"; }), 101);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].first, c.title);
    EXPECT_NE(boxes_[0].second.find(c.says), std::string::npos) << boxes_[0].second;
  }
  release.set_value();
  hung->reset();
  framework::SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds(5000));
}

TEST(StartFailureMessage, EachKindSaysWhatTheUserCanDoInBothLanguages) {
  using Kind = framework::SingleInstance::ClaimFailure::Kind;
  struct Case {
    std::string language;
    framework::SingleInstance::ClaimFailure failure;
    std::string title;
    std::string says;
  } cases[] = {
      {"en", {Kind::NotResponding, "busy", {}}, "Tolvane could not start", "end Tolvane (in Task Manager on Windows)"},
      {"zh", {Kind::NotResponding, "busy", {}}, "Tolvane 无法启动", "请结束 Tolvane"},
      {"en", {Kind::Unreachable, "refused", {}}, "Tolvane could not start", "running as administrator"},
      {"zh", {Kind::Unreachable, "refused", {}}, "Tolvane 无法启动", "以管理员身份"},
      {"en", {Kind::Folder, "denied", "/run/user/1000"}, "Tolvane could not start",
       "cannot write to the folder /run/user/1000"},
      {"zh", {Kind::Folder, "denied", "/run/user/1000"}, "Tolvane 无法启动", "无法写入文件夹 /run/user/1000"},
      {"en", {Kind::Other, "CreateMutexW: error 87", {}}, "Tolvane could not start", "(CreateMutexW: error 87)"},
      {"zh", {Kind::Other, "CreateMutexW: error 87", {}}, "Tolvane 无法启动", "（CreateMutexW: error 87）"},
      {"en", {Kind::NameHeld, "held", {}}, "Tolvane could not start", "another program holds the name"},
      {"zh", {Kind::NameHeld, "held", {}}, "Tolvane 无法启动", "另一个程序占用了"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language + " " + c.failure.text);
    const auto [title, text] = start_failure_message(c.language, c.failure);
    EXPECT_EQ(title, c.title);
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_EQ(text.find("{"), std::string::npos) << text;
    if (c.failure.kind == Kind::NameHeld) {
      // Tolvane is not running: nothing to end in Task Manager.
      EXPECT_EQ(text.find("Task Manager"), std::string::npos) << text;
      EXPECT_EQ(text.find("任务管理器"), std::string::npos) << text;
    }
  }
}

// A start that fails past the claim names the step in the user's language, with the failure's own
// words as the reason.
TEST(StartFailureMessage, EachStepPastTheClaimSaysWhatFailedInBothLanguages) {
  using Step = framework::StartStep;
  struct Case {
    std::string language;
    std::optional<Step> step;
    std::string says;
  } cases[] = {
      {"en", Step::WindowSystem, "could not prepare its windows (CoInitializeEx: x)"},
      {"zh", Step::WindowSystem, "无法准备它的窗口（CoInitializeEx: x）"},
      {"en", Step::Setup, "could not put its icon and menu in the notification area (CoInitializeEx: x)"},
      {"zh", Step::Setup, "无法在通知区域放置它的图标和菜单（CoInitializeEx: x）"},
      {"en", Step::Window, "could not open its window (CoInitializeEx: x)"},
      {"zh", Step::Window, "无法打开窗口（CoInitializeEx: x）"},
      {"en", std::nullopt, "Tolvane could not start (CoInitializeEx: x)"},
      {"zh", std::nullopt, "Tolvane 无法启动（CoInitializeEx: x）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const auto [title, text] = start_failure_message(c.language, c.step, "CoInitializeEx: x");
    EXPECT_EQ(title, c.language == "zh" ? "Tolvane 无法启动" : "Tolvane could not start");
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }
}

TEST_F(ShellRun, SetupRegistersStateThreadsAndTheTray) {
  struct Case {
    std::string language;
    std::vector<std::string> labels;
  } cases[] = {
      {"en-US", {"Open Tolvane", "Export Diagnostics", "Stop background service", "Quit App"}},
      {"zh-CN", {"打开 Tolvane", "导出诊断包", "停止后台服务", "退出 App"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    language_ = c.language;
    journal_.clear();
    reconciled_ = {};
    backend_ = std::make_shared<HeadlessBackend>();
    EXPECT_EQ(run_with([&] {
                auto a = app();
                ASSERT_TRUE(a.state<LibraryPick>());
                EXPECT_FALSE(a.state<LibraryPick>()->folder);
                ASSERT_TRUE(a.state<PendingUpdate>());
                ASSERT_TRUE(a.state<TrayItems>());
                std::vector<std::string> keys, labels;
                for (const auto& [key, item] : a.state<TrayItems>()->items) {
                  keys.push_back(key);
                  labels.push_back(item.text());
                }
                EXPECT_EQ(keys, (std::vector<std::string>{"ui.tray_open", "ui.tray_export_logs", "ui.stop_service",
                                                          "ui.tray_quit"}));
                EXPECT_EQ(labels, c.labels);
                auto tray = backend_->tray();
                ASSERT_TRUE(tray);
                EXPECT_EQ(tray->id, "main");
                EXPECT_EQ(tray->tooltip, "Tolvane");
                EXPECT_FALSE(tray->menu_on_left_click);
                EXPECT_EQ(std::pair(tray->icon.width, tray->icon.height), std::pair(32, 32));
                std::vector<std::string> ids;
                for (const auto& item : tray->menu) {
                  ids.push_back(item.id());
                  EXPECT_TRUE(item.enabled());
                }
                EXPECT_EQ(ids, (std::vector<std::string>{"show", "export_logs", "stop", "quit"}));
                a.exit(0);
              }),
              0);
    reconciled_.get_future().get();
    const auto j = journal();
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[2], "state " + (dir_ / "data" / "logs" / "desktop.log").string());
    EXPECT_EQ(j[3], "monitor");
    // The tray is built before the window appears: a failing setup shows no window.
    auto calls = backend_->calls();
    EXPECT_LT(std::find(calls.begin(), calls.end(), "tray main"), std::find(calls.begin(), calls.end(), "create main"));
  }
}

TEST_F(ShellRun, ShellCoreRegistersTheManagerClassifiedFromTheMachine) {
  // An empty host: no scheduled task, no service answering.
  const fs::path host = dir_ / "host";
  fs::create_directories(host);
  const auto saved_root = platform::testing::get_env("TOLVANE_HOST_ROOT");
  platform::testing::set_env("TOLVANE_HOST_ROOT", host.string());
  platform::testing::set_env("TOLVANE_TEST_TIME_SCALE", "1/20");
  shell_core().register_service_state = saved_core_.register_service_state;
  const auto log = dir_ / "data" / "logs" / "desktop.log";
  EXPECT_EQ(run_with([&] {
              auto a = app();
              auto manager = a.state<ServiceStateManager>();
              ASSERT_TRUE(manager);
              EXPECT_EQ(manager->state(), ServiceState::NotConfigured);
              EXPECT_EQ(manager->log_path(), log);
              // The shortened timings of a test build reach the manager.
              EXPECT_EQ(manager->timings().scale_den, 20);
              a.exit(0);
            }),
            0);
  platform::testing::set_env("TOLVANE_TEST_TIME_SCALE", std::nullopt);
  platform::testing::set_env("TOLVANE_HOST_ROOT", saved_root);
}

TEST_F(ShellRun, ManagedStateKeepsTheFirstValue) {
  EXPECT_EQ(run_with([this] {
              auto a = app();
              auto first = a.state<LibraryPick>();
              EXPECT_FALSE(a.manage(std::make_shared<LibraryPick>()));
              EXPECT_EQ(a.state<LibraryPick>(), first);
              a.exit(0);
            }),
            0);
}

TEST_F(ShellRun, TrayRelabelsInBothLanguages) {
  EXPECT_EQ(run_with([this] {
              auto items = app().state<TrayItems>();
              ASSERT_TRUE(relabel_tray(*items, "zh"));
              EXPECT_EQ(backend_->menu_labels(),
                        (std::map<std::string, std::string>{{"export_logs", "导出诊断包"}, {"quit", "退出 App"},
                                                            {"show", "打开 Tolvane"}, {"stop", "停止后台服务"}}));
              ASSERT_TRUE(relabel_tray(*items, "en"));
              EXPECT_EQ(backend_->menu_labels().at("quit"), "Quit App");
              app().exit(0);
            }),
            0);
}

TEST_F(ShellRun, CloseHidesToTheTrayOncePerRequest) {
  EXPECT_EQ(run_with([this] {
              listen("hidden-to-tray");
              EXPECT_TRUE(backend_->close_window("main"));
              EXPECT_TRUE(backend_->close_window("main"));
              ASSERT_TRUE(backend_->window_state("main"));
              EXPECT_FALSE(backend_->window_state("main")->visible);
              EXPECT_TRUE(app().window("main"));
              auto d = delivered();
              ASSERT_EQ(d.size(), 2u);
              for (const auto& m : d) {
                EXPECT_EQ(m["event"], "hidden-to-tray");
                EXPECT_EQ(m["payload"], nullptr);
              }
              app().exit(0);
            }),
            0);
}

// A flood of the service's events fills the page's queue and the rest of them is dropped; the
// shell's states and notices each keep their newest. The convergence phase above all: the page
// reads it only at mount, so a lost "done" would leave "restarting" on screen for good.
TEST_F(ShellRun, StatesAndNoticesOutliveAFloodOfTheServicesEvents) {
  EXPECT_EQ(run_with([this] {
              for (const char* event : {"daemon-event", "kernel-convergence", "service-stopped", "hidden-to-tray",
                                        "export-logs-requested"}) {
                listen(event);
              }
              const auto ctx = app_service_context(app());
              backend_->hold_dispatch(true);
              const std::string flood = R"({"event":"activity.appended","pad":")" + std::string(100, 'x') + R"("})";
              for (int i = 0; i < 10'000; ++i) ctx->sink->emit("daemon-event", flood);
              ctx->sink->emit("kernel-convergence", R"("restarting")");
              ctx->sink->emit("service-stopped", "null");
              ctx->sink->emit("kernel-convergence", R"("done")");
              (void)backend_->close_window("main");
              backend_->tray_menu_event("export_logs");
              backend_->hold_dispatch(false);

              std::vector<std::pair<std::string, json>> shell_events;
              std::size_t service_events = 0;
              for (const auto& m : delivered()) {
                if (m["event"] == "daemon-event") {
                  ++service_events;
                } else {
                  shell_events.emplace_back(m["event"].get<std::string>(), m["payload"]);
                }
              }
              EXPECT_LT(service_events, 10'000u) << "the queue was full";
              EXPECT_EQ(shell_events, (std::vector<std::pair<std::string, json>>{{"service-stopped", nullptr},
                                                                                 {"kernel-convergence", "done"},
                                                                                 {"hidden-to-tray", nullptr},
                                                                                 {"export-logs-requested", nullptr}}));
              app().exit(0);
            }),
            0);
}

TEST_F(ShellRun, OnlyALeftButtonReleaseOnTheIconBringsTheWindowForward) {
  using K = framework::TrayIconEvent::Kind;
  using B = framework::MouseButton;
  using S = framework::ButtonState;
  struct Case {
    std::string_view name;
    framework::TrayIconEvent event;
    bool shows;
  } cases[] = {
      {"left up", {K::Click, B::Left, S::Up}, true},       {"left down", {K::Click, B::Left, S::Down}, false},
      {"right up", {K::Click, B::Right, S::Up}, false},    {"middle up", {K::Click, B::Middle, S::Up}, false},
      {"double", {K::DoubleClick, B::Left, S::Up}, false}, {"enter", {K::Enter, B::Left, S::Up}, false},
      {"move", {K::Move, B::Left, S::Up}, false},          {"leave", {K::Leave, B::Left, S::Up}, false},
  };
  EXPECT_EQ(run_with([&] {
              for (const auto& c : cases) {
                SCOPED_TRACE(c.name);
                (void)backend_->close_window("main");
                backend_->minimize("main");
                backend_->tray_icon_event(c.event);
                auto w = backend_->window_state("main");
                EXPECT_EQ(w->visible, c.shows);
                EXPECT_EQ(w->focused, c.shows);
                EXPECT_EQ(w->minimized, !c.shows);
              }
              app().exit(0);
            }),
            0);
}

TEST_F(ShellRun, TrayMenuItemsAct) {
  int code = run_with([this] {
    listen("export-logs-requested");
    (void)backend_->close_window("main");
    backend_->tray_menu_event("export_logs");
    auto calls = backend_->calls();
    const auto show = std::find(calls.begin(), calls.end(), "show main");
    const auto deliver = std::find(calls.begin(), calls.end(), "deliver main");
    EXPECT_LT(show, deliver);  // shown first, then the event
    auto d = delivered();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["event"], "export-logs-requested");
    EXPECT_EQ(d[0]["payload"], nullptr);

    (void)backend_->close_window("main");
    backend_->tray_menu_event("show");
    EXPECT_TRUE(backend_->window_state("main")->visible);

    backend_->tray_menu_event("stop");
    EXPECT_NE(stopped_.get_future().get(), std::this_thread::get_id());

    backend_->tray_menu_event("no_such_item");
    backend_->tray_menu_event("quit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(backend_->quit_code(), 0);
}

// A quit while the shell's own threads are deep in their work (the start-up reconcile in its wait,
// a tray stop, a command worker): the single-instance claim goes first, so that a launch from then
// on opens a window of its own, then every thread of the shell ends before run() returns. The update
// flow ends the shell for the installer (and a relaunch for the new shell) in the same way.
TEST_F(ShellRun, QuitReleasesTheClaimFirstAndEndsEveryThreadOfTheShell) {
  struct Case {
    std::string_view name;
    std::function<void()> end;
  } const cases[] = {
      {"the tray's quit", [this] { backend_->tray_menu_event("quit"); }},
      // As the install command's worker does once the installer started: the updater runs the
      // flow's two steps around the start, then the worker waits for the end.
      {"the update flow once the installer runs",
       [this] {
         spawn_shell_thread([flow = update_flow_of(app())] {
           flow.before_exit();
           flow.end_app();
           wait_for_shell_end();
         });
         // The headless loop ends with its driver: it runs until the application is asked to end.
         for (int i = 0; i < 2000 && !backend_->quit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<HeadlessBackend>();
    const auto until_quitting = [] {
      while (!shell_stopping().load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::atomic<int> busy{0};
    std::atomic<int> first_after_quit{0};
    const auto claim_is_free = [this] {
      auto claim = framework::SingleInstance::claim((dir_ / "run").string(), config::kIdentifier.data(),
                                                    {"tolvane_desktop"}, "/", [](auto, auto, auto) {});
      return claim && *claim != nullptr;
    };
    auto& core = shell_core();
    core.startup_reconcile = [&](const framework::App&) {
      ++busy;
      until_quitting();
      // The stop flag goes up before the claim is let go: the claim is waited for, which the shell
      // lets go while this thread still runs (one kept until the threads end is never free here,
      // and the bound fails the test rather than hanging it).
      bool free = false;
      for (int i = 0; i < 2000 && !(free = claim_is_free()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (free) ++first_after_quit;
    };
    core.tray_stop_worker = [&](const framework::App&) {
      ++busy;
      until_quitting();
    };
    core.invoke_handler = [&](const framework::App&, framework::Invocation inv) {
      spawn_shell_thread([&, inv] {
        ++busy;
        until_quitting();
        inv.resolver.reject("quitting");
      });
    };
    std::shared_future<framework::HttpResponse> pending;
    const int code = run_with([&] {
      backend_->tray_menu_event("stop");
      pending = backend_->request("main", app().page_origin() + "/index.html", "POST",
                                  app().ipc_origin() + "/service_state", "{}");
      for (int i = 0; i < 2000 && busy.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(busy.load(), 3);
      EXPECT_FALSE(claim_is_free()) << "the shell holds the claim while it runs";
      EXPECT_GE(live_shell_threads(), 3);
      c.end();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(backend_->quit_code(), 0);
    EXPECT_EQ(first_after_quit.load(), 1);
    EXPECT_EQ(live_shell_threads(), 0);
    EXPECT_EQ(live_request_threads(), 0);
  }
}

// A relaunch that comes once the shell's end began starts no new shell: between the tray's quit and
// the end of the loop, or once the update flow let the claim go for the installer (a launch then
// would be a second shell beside the one that is going).
TEST_F(ShellRun, ARelaunchAfterTheEndBeganStartsNothing) {
  struct Case {
    std::string_view name;
    bool from_the_tray;
  } const cases[] = {{"right after the tray's quit", true}, {"once the installer's way was made", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_ = std::make_shared<HeadlessBackend>();
    std::atomic<int> relaunched{-1};
    // The relaunch command's own body, with a program that cannot start: an attempt shows as its
    // failure on the error stream.
    const auto relaunch = [this, &relaunched] {
      const auto way = make_way_of(app());
      relaunched = relaunch_process(fs::path("/nonexistent/tolvane"), {}, way.release_claim, way.end_app) ? 1 : 0;
    };
    const auto claim_is_free = [this] {
      auto claim = framework::SingleInstance::claim((dir_ / "run").string(), config::kIdentifier.data(),
                                                    {"tolvane_desktop"}, "/", [](auto, auto, auto) {});
      return claim && *claim != nullptr;
    };
    ::testing::internal::CaptureStderr();
    const int code = run_with([&] {
      if (c.from_the_tray) {
        backend_->tray_menu_event("quit");
        relaunch();
        return;
      }
      spawn_shell_thread([&] {
        while (!claim_is_free()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        relaunch();
      });
      // As the updater does around the installer's start.
      const auto flow = update_flow_of(app());
      flow.before_exit();
      for (int i = 0; i < 2000 && relaunched.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      flow.end_app();
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(relaunched.load(), 0);
    EXPECT_EQ(err.find("failed to restart the app"), std::string::npos) << err;
  }
}

// The framework's own workers are the shell's threads: an update check that runs when the shell
// quits ends (and lets go of the application) before run() returns, and the stop flag it watches
// stays set after the quit.
TEST_F(ShellRun, TheFrameworksWorkersEndBeforeTheShellDoes) {
  std::atomic<bool> checking{false};
  std::atomic<bool> ended{false};
  shell_core().update_check = [&](const framework::App&, std::uint64_t) -> framework::Result<nlohmann::json> {
    checking = true;
    while (!shell_stopping().load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // What a check does once told to stop (closing its request) takes a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = true;
    return std::unexpected(std::string("stopped"));
  };
  std::shared_future<framework::HttpResponse> pending;
  const int code = run_with([&] {
    pending = backend_->request("main", app().page_origin() + "/index.html", "POST",
                                app().ipc_origin() + "/updater:check", "{}");
    for (int i = 0; i < 2000 && !checking.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(checking.load());
    EXPECT_GE(live_shell_threads(), 1) << "the check runs on a thread of the shell";
    backend_->tray_menu_event("quit");
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(ended.load()) << "run() returned while the check still ran";
  EXPECT_EQ(live_shell_threads(), 0);
  EXPECT_TRUE(shell_stopping().load()) << "the flag went back to false after the quit";
}

#ifndef _WIN32
// Calls into the host's service manager hang until the returned file is removed (or the scope ends).
class HeldServiceCalls {
 public:
  explicit HeldServiceCalls(const fs::path& host)
      : hang_(host / "faults" / "service-calls-hang"), saved_root_(platform::testing::get_env("TOLVANE_HOST_ROOT")) {
    fs::create_directories(hang_.parent_path());
    platform::testing::set_env("TOLVANE_HOST_ROOT", host.string());
    installed_ = static_cast<bool>(platform::host::install_service(platform::kServiceName, "\"/nonexistent/tvx-daemon\""));
    std::ofstream(hang_).put('\n');
  }
  ~HeldServiceCalls() {
    std::error_code ec;
    fs::remove(hang_, ec);
    platform::testing::set_env("TOLVANE_HOST_ROOT", saved_root_);
  }
  HeldServiceCalls(const HeldServiceCalls&) = delete;
  HeldServiceCalls& operator=(const HeldServiceCalls&) = delete;
  [[nodiscard]] bool installed() const { return installed_; }
  [[nodiscard]] const fs::path& hang() const { return hang_; }

 private:
  fs::path hang_;
  std::optional<std::string> saved_root_;
  bool installed_ = false;
};

// A call into the service manager that does not return (a service busy in its control handler holds
// it for half a minute; this one holds it until the process ends) keeps neither the screen nor the
// process after a quit: the window and the tray go at once, and the process ends without the
// thread in that call once the quit's bound has passed.
TEST_F(ShellRun, AQuitEndsTheProcessWhileAServiceManagerCallHangs) {
  HeldServiceCalls held(dir_ / "host");
  ASSERT_TRUE(held.installed());
  const fs::path& hang = held.hang();
  std::atomic<bool> call_returned{false};
  shell_core().tray_stop_worker = [&](const framework::App&) {
    (void)platform::start_service(platform::kServiceName);
    call_returned = true;
  };
  struct AtTheEnd {
    int code = -1;
    bool window_shown = true;
    bool tray_shown = true;
    bool call_returned = true;
  };
  std::promise<AtTheEnd> left;
  auto ended = left.get_future();
  leave_process_ = [&](int code) {
    left.set_value({code, backend_->window_state("main")->visible, backend_->tray().has_value(), call_returned.load()});
    // What the process's end does to the call; here the test's process goes on.
    fs::remove(hang);
  };
  // Should the run wait for the call, the call is let go after a generous patience: the test fails
  // instead of waiting for ever.
  std::thread patience([&] {
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fs::remove(hang);
  });
  const int code = run_with([&] {
    ASSERT_TRUE(app().window("main")->show());
    ASSERT_TRUE(backend_->tray().has_value());
    backend_->tray_menu_event("stop");
    for (int i = 0; i < 6000 && !fs::exists(hang.string() + ".seen"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(fs::exists(hang.string() + ".seen")) << "the call was never made";
    backend_->tray_menu_event("quit");
  });
  patience.join();
  EXPECT_EQ(code, 0);
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the run waited for the call";
  const auto end = ended.get();
  EXPECT_EQ(end.code, 0);
  EXPECT_FALSE(end.call_returned) << "the call was not outstanding at the end";
  EXPECT_FALSE(end.window_shown) << "the window stayed on screen";
  EXPECT_FALSE(end.tray_shown) << "the tray icon stayed";
  EXPECT_EQ(live_shell_threads(), 0);
}
#endif

#ifndef _WIN32
// A rewrite of the library's access rules runs down the whole tree, which on a large library outlasts
// the quit's bound. Cut there, part of the tree would keep its old rules: the process's end waits for
// it, and the service log says so, beside the forced end itself (which the error stream alone would
// keep from anyone reading the log).
TEST_F(ShellRun, AForcedEndWaitsForTheLibraryRulesAndIsLogged) {
  const fs::path host = dir_ / "host";
  const fs::path hold = host / "faults" / "acl-reset-hold";
  fs::create_directories(hold.parent_path());
  const auto saved_root = platform::testing::get_env("TOLVANE_HOST_ROOT");
  platform::testing::set_env("TOLVANE_HOST_ROOT", host.string());
  platform::testing::set_env("TOLVANE_TEST_TIME_SCALE", "1/20");
  ASSERT_TRUE(platform::host::install_service(platform::kServiceName, "\"/nonexistent/tvx-daemon\""));
  // A library whose every object still has the rules it had before.
  const fs::path library = host / "C" / "Photos";
  fs::create_directories(library / "2024");
  fs::create_directories(library / "2025");
  std::ofstream(library / "2024" / "a.jpg") << "a";
  const auto key = [](const fs::path& p) { return platform::normalize_path_text(platform::host::to_windows_path(p)); };
  std::vector<std::string> objects = {key(library)};
  for (const auto& e : fs::recursive_directory_iterator(library)) objects.push_back(key(e.path()));
  {
    std::ofstream acls(host / "acls");
    for (const auto& o : objects) acls << o << "\tI\t0,2032127,S-1-1-0\n";
  }
  std::ofstream(hold).put('\n');
  shell_core().register_service_state = saved_core_.register_service_state;
  shell_core().tray_stop_worker = [&](const framework::App&) { (void)create_private_library_dir(library); };
  timings_ = Timings::standard();
  timings_->scale_den = 20;

  std::atomic<bool> end_waited{false};
  std::promise<std::string> left;
  auto rules_at_end = left.get_future();
  leave_process_ = [&](int) {
    // What the process's own end does before it goes; here the test's process goes on.
    auto gate = end_whole_writes([&] { end_waited = true; });
    left.set_value(platform::host::read_text(host / "acls").value_or(""));
  };
  // The walk goes on once the end waits for it, or (should the end not wait) once it has gone.
  std::thread walk([&] {
    (void)testing::StandinFixture::eventually([&] {
      return end_waited.load() || rules_at_end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    fs::remove(hold);
  });
  const int code = run_with([&] {
    backend_->tray_menu_event("stop");
    ASSERT_TRUE(testing::StandinFixture::eventually([&] { return fs::exists(hold.string() + ".seen"); }))
        << "the rules were never rewritten";
    backend_->tray_menu_event("quit");
  });
  walk.join();
  platform::testing::set_env("TOLVANE_TEST_TIME_SCALE", std::nullopt);
  platform::testing::set_env("TOLVANE_HOST_ROOT", saved_root);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(rules_at_end.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "no forced end";
  const auto rules = rules_at_end.get();
  for (const auto& o : objects) {
    SCOPED_TRACE(o);
    const auto at = rules.find(o + "\t");
    ASSERT_NE(at, std::string::npos);
    const auto line = rules.substr(at, rules.find('\n', at) - at);
    EXPECT_EQ(line.find("S-1-1-0"), std::string::npos) << "kept its old rules: " << line;
  }
  std::ifstream in(dir_ / "data" / "logs" / "desktop.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find(" event=forced_end threads="), std::string::npos) << log;
  EXPECT_NE(log.find(" event=quit_waits for=library_rules count=1"), std::string::npos) << log;
}
#endif

// Past the claim, a step that fails (here the tray) still ends the start with a box in the user's
// language that says which step and why, not only a line on an error stream nobody reads.
TEST_F(ShellRun, FailedTrayStopsTheStartWithoutAWindowAndSaysWhy) {
  struct Case {
    std::string language;
    std::string says;
  } cases[] = {{"en-US", "could not put its icon and menu in the notification area (tray unavailable)"},
               {"zh-CN", "无法在通知区域放置它的图标和菜单（tray unavailable）"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    language_ = c.language;
    boxes_.clear();
    backend_ = std::make_shared<HeadlessBackend>();
    backend_->set_fail_tray(true);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_with([] { FAIL() << "the event loop must not run"; }), 101);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("tray unavailable"), std::string::npos);
    EXPECT_FALSE(backend_->window_state("main"));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].second.find(c.says), std::string::npos) << boxes_[0].second;
    // A new start can become the first: the failed one let its claim go.
    auto next = framework::SingleInstance::claim((dir_ / "run").string(), config::kIdentifier.data(), {}, "/", nullptr);
    ASSERT_TRUE(next) << next.error();
    EXPECT_NE(*next, nullptr);
  }
}

#ifndef _WIN32
// A step past the set-up fails while the start-up reconcile is inside a call into the service
// manager that does not return: the box says why before the process ends without that thread.
TEST_F(ShellRun, AFailedStartShowsItsBoxWhileAServiceManagerCallHangs) {
  HeldServiceCalls held(dir_ / "host");
  ASSERT_TRUE(held.installed());
  shell_core().startup_reconcile = [](const framework::App&) { (void)platform::start_service(platform::kServiceName); };
  timings_ = Timings::standard();
  timings_->scale_den = 20;
  std::promise<std::size_t> left;
  auto boxes_at_end = left.get_future();
  leave_process_ = [&](int code) {
    EXPECT_EQ(code, 101);
    left.set_value(boxes_.size());
    // What the process's end does to the call; here the test's process goes on.
    fs::remove(held.hang());
  };
  std::thread patience([&] {
    if (boxes_at_end.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fs::remove(held.hang());
  });
  backend_->set_fail_tray(true);
  EXPECT_EQ(run_with([] { FAIL() << "the event loop must not run"; }), 101);
  patience.join();
  ASSERT_EQ(boxes_at_end.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the start waited for the call";
  EXPECT_EQ(boxes_at_end.get(), 1u) << "the process ended before its box was shown";
  EXPECT_EQ(live_shell_threads(), 0);
}
#endif

TEST_F(ShellRun, SecondLaunchBringsTheFirstWindowForward) {
  EXPECT_EQ(run_with([this] {
              (void)backend_->close_window("main");
              backend_->minimize("main");
              // What a second process does in its framework start.
              auto handed = framework::SingleInstance::claim((dir_ / "run").string(), config::kIdentifier.data(),
                                                             {"tolvane_desktop"}, "/", nullptr);
              ASSERT_TRUE(handed);
              EXPECT_EQ(*handed, nullptr);
              auto w = backend_->window_state("main");
              EXPECT_TRUE(w->visible && w->focused && !w->minimized);
              auto calls = backend_->calls();
              EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                        (std::vector<std::string>{"unminimize main", "show main", "focus main"}));
              calls = backend_->calls();
              EXPECT_EQ(std::count(calls.begin(), calls.end(), "create main"), 1);  // no second window
              EXPECT_EQ(std::count(calls.begin(), calls.end(), "tray main"), 1);    // nor a second tray
              app().exit(0);
            }),
            0);
}

// A successful update leaves its installer's folder behind (the installer runs from it while the
// shell ends); the next start removes it, without waiting for the next install. Once started, the
// shell sweeps no more: a second launch that hands over to it leaves a later folder alone.
TEST_F(ShellRun, TheFoldersOfEarlierInstallsGoAtTheStartOnly) {
  const fs::path temp = dir_ / "temp";
  fs::create_directories(temp);
  platform::testing::ScopedEnv tmp("TMPDIR", temp.string());
  const fs::path earlier = temp / "tolvane-update-earlier", later = temp / "tolvane-update-later";
  fs::create_directories(earlier);
  std::ofstream(earlier / "tolvane-0.6.0-setup.exe") << "MZ";
  EXPECT_EQ(run_with([&] {
              EXPECT_FALSE(fs::exists(earlier)) << "the start left the earlier install's folder";
              fs::create_directories(later);
              auto handed = framework::SingleInstance::claim((dir_ / "run").string(), config::kIdentifier.data(),
                                                             {"tolvane_desktop"}, "/", nullptr);
              ASSERT_TRUE(handed);
              EXPECT_EQ(*handed, nullptr);
              app().exit(0);
            }),
            0);
  EXPECT_TRUE(fs::exists(later)) << "the running shell swept again";
}

TEST_F(ShellRun, LoginItemFailureIsOnlyLogged) {
  struct Case {
    std::string_view name;
    std::optional<std::string> exe;
    std::expected<void, std::string> result;
    std::string err;
  } cases[] = {
      {"registered", "/opt/tolvane/tolvane_desktop", {}, ""},
      {"refused", "/tmp/copy/tolvane_desktop",
       std::unexpected(std::string("register_shell_login_item outside the install location: /tmp/copy/tolvane_desktop")),
       "#616: 壳登录项未登记（register_shell_login_item outside the install location: /tmp/copy/tolvane_desktop）"
       "——非正式安装位置时属预期\n"},
      {"no executable path", std::nullopt, std::unexpected(std::string("never asked")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    startup_platform().current_exe = [&] { return c.exe; };
    startup_platform().register_shell_login_item = [&](const std::string& exe) {
      asked.push_back(exe);
      return c.result;
    };
    ::testing::internal::CaptureStderr();
    register_login_item();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(asked.size(), c.exe ? 1u : 0u);
  }
}

TEST_F(ShellRun, MainAdmitsEveryCommandAndTheSevenOperationsOnly) {
  EXPECT_EQ(run_with([this] {
              const std::string page = backend_->page_origin() + "/index.html";
              for (std::string_view command : config::kCommands) {
                SCOPED_TRACE(command);
                EXPECT_EQ(backend_->invoke(std::string(command)).status, 200);
              }
              const std::pair<std::string, std::string> ops[] = {
                  {"app:version", "{}"},
                  {"event:listen", R"({"event":"service-state"})"},
                  {"event:unlisten", R"({"event":"service-state","id":1})"},
                  {"dialog:message", R"({"message":"m","title":"t"})"},
                  {"opener:open_url", json({{"url", std::string(config::kReleasesPage) + "/latest"}}).dump()},
                  {"window:start_dragging", "{}"},
              };
              for (const auto& [op, args] : ops) {
                SCOPED_TRACE(op);
                EXPECT_EQ(backend_->invoke(op, args).status, 200);
              }
              // Admitted, and answered by the updater's own failure in this build.
              EXPECT_NE(backend_->invoke("updater:check").body, json("Command updater:check not allowed by ACL").dump());
              auto before = journal().size();
              struct Case {
                std::string window, page_url, command;
              } refused[] = {
                  {"main", page, "daemon_statuss"},
                  {"main", page, "dialog:open"},
                  {"main", page, "opener:open_path"},
                  {"main", page, "updater:download_and_install"},
                  {"main", page, "window:close"},
                  {"main", page, "tray:new"},
                  {"other", page, "daemon_status"},
                  {"main", "https://example.org/", "daemon_status"},
                  {"main", "http://localhost:1420/", "daemon_status"},
              };
              for (const auto& c : refused) {
                SCOPED_TRACE(c.window + " " + c.page_url + " " + c.command);
                auto r = backend_->request(c.window, c.page_url, "POST", backend_->ipc_origin() + "/" + c.command, "{}").get();
                EXPECT_EQ(r.status, 400);
                EXPECT_EQ(json::parse(r.body), "Command " + c.command + " not allowed by ACL");
              }
              auto releases = backend_->invoke("opener:open_url", json({{"url", std::string(config::kReleasesPage)}}).dump());
              EXPECT_EQ(releases.status, 400);
              EXPECT_EQ(journal().size(), before);  // no refused command reached the dispatcher
              app().exit(0);
            }),
            0);
}

TEST_F(ShellRun, ServesTheEmbeddedPageUnderThePolicy) {
  EXPECT_EQ(run_with([this] {
              auto get = [&](const std::string& path) {
                return backend_->request("main", "", "GET", backend_->page_origin() + path).get();
              };
              auto shell = get("/");
              ASSERT_EQ(shell.status, 200);
              EXPECT_EQ(shell.content_type, "text/html; charset=utf-8");
              EXPECT_NE(shell.body.find("<div id=\"app\"></div>"), std::string::npos);
              EXPECT_EQ(get("/photos").body, shell.body);
              const std::string* csp = shell.header("Content-Security-Policy");
              ASSERT_NE(csp, nullptr);
              // One hash per script the page loads: its entry, the chunks it fetches on first use and
              // the fatal-error guard, each served from the embedded files.
              const auto& assets = app().context().assets;
              std::vector<std::string> scripts;
              for (std::size_t i = 0; i < assets.file_count; ++i) {
                if (assets.files[i].path.ends_with(".js")) scripts.emplace_back(assets.files[i].path);
              }
              const auto& hashes = assets.global_hashes;
              ASSERT_GE(scripts.size(), 2u);
              ASSERT_EQ(hashes.size(), scripts.size());
              std::string listed;
              for (const auto& h : hashes) {
                EXPECT_EQ(h.size(), 53u);
                listed += " " + h;
              }
              EXPECT_NE(csp->find("; script-src 'self'" + listed + ";"), std::string::npos);
              for (const auto& script : scripts) {
                SCOPED_TRACE(script);
                const auto file = get(script);
                EXPECT_EQ(file.status, 200);
                EXPECT_NE(file.body, shell.body);
              }
              EXPECT_NE(csp->find("style-src 'self' 'unsafe-inline'"), std::string::npos);
              EXPECT_NE(csp->find("connect-src ipc: http://ipc.localhost;"), std::string::npos);
              // Every file the page shell names is served, with its kind.
              for (const std::string marker : {"src=\"", "href=\""}) {
                for (auto pos = shell.body.find(marker); pos != std::string::npos; pos = shell.body.find(marker, pos + 1)) {
                  const auto start = pos + marker.size();
                  const std::string ref = shell.body.substr(start, shell.body.find('"', start) - start);
                  SCOPED_TRACE(ref);
                  auto file = get(ref);
                  EXPECT_EQ(file.status, 200);
                  EXPECT_NE(file.body, shell.body);
                  EXPECT_EQ(file.header("Content-Security-Policy"), nullptr);
                }
              }
              // A page the framework did not open gets nothing.
              EXPECT_EQ(backend_->request("popup", "", "GET", backend_->page_origin() + "/").get().status, 403);
              app().exit(0);
            }),
            0);
}

}  // namespace
}  // namespace tolvane::shell
