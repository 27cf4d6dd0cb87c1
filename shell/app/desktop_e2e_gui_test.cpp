// The product's main roads in the shipped window, end to end: a test build of tolvane_desktop
// driven through WebKitWebDriver under Xvfb with the release content security policy, installed as
// a per-user copy in a fresh host root, against the stand-in service started by its scheduled task.
// Native dialogs and tray clicks, which no user answers under Xvfb, go through the test build's
// switches (TOLVANE_TEST_DIALOG_ANSWERS, TOLVANE_TEST_TRAY_CLICKS); timings are shortened with
// TOLVANE_TEST_TIME_SCALE. Every process a test starts carries its host root in its environment,
// which is how the test ends them all, also after a failed assertion.
#include <sys/ptrace.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "config/permissions.h"
#include "framework/update/minisign_test_support.h"
#include "framework/update/update_server_test_support.h"
#include "platform/update/pe_test_support.h"
// Last: it ends with the X11 headers.
#include "shell/testing/desktop_window_test.h"

namespace tolvane::shell {
namespace {

using namespace gui;  // NOLINT(google-build-using-namespace): the bench's helpers, by their names
using nlohmann::json;
using testing::eventually;
using testing::find_window;
using testing::mapped;
namespace fs = std::filesystem;
using std::chrono::seconds;

// One thread of another process held still while the process's other threads go on (ptrace on
// that thread alone), and let go when this ends. It is held only while it waits in poll() for its
// next event, so it holds no lock that the other threads take.
class HeldThread {
 public:
  explicit HeldThread(pid_t tid) : tid_(tid) {
    held_ = eventually([&] { return hold(); });
  }
  ~HeldThread() { let_go(); }
  HeldThread(const HeldThread&) = delete;
  HeldThread& operator=(const HeldThread&) = delete;
  [[nodiscard]] bool held() const { return held_; }
  // Why the last try failed.
  [[nodiscard]] std::string failure() const { return failure_; }

 private:
  bool hold() {
    if (::ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) != 0) {
      failure_ = std::string("ptrace: ") + std::strerror(errno);
      return false;
    }
    attached_ = true;
    int status = 0;
    if (::ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) != 0 || ::waitpid(tid_, &status, __WALL) != tid_ ||
        !WIFSTOPPED(status)) {
      let_go();
      return false;
    }
    // A signal that stopped it first is handed on when it is let go.
    signal_ = (status >> 16) == PTRACE_EVENT_STOP ? 0 : WSTOPSIG(status);
    if (waiting_in_poll()) return true;
    failure_ = "not waiting in poll()";
    let_go();
    return false;
  }
  [[nodiscard]] bool waiting_in_poll() const {
    std::ifstream in("/proc/" + std::to_string(tid_) + "/task/" + std::to_string(tid_) + "/syscall");
    long call = -1;
    if (!(in >> call)) return false;
#ifdef SYS_poll
    if (call == SYS_poll) return true;
#endif
    return call == SYS_ppoll;
  }
  void let_go() {
    if (!attached_) return;
    (void)::ptrace(PTRACE_DETACH, tid_, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(signal_)));
    attached_ = false;
    signal_ = 0;
  }

  pid_t tid_;
  bool attached_ = false;
  bool held_ = false;
  int signal_ = 0;
  std::string failure_;
};

// The moment the main window first shows, watched from construction on over a display connection
// of its own.
class WindowWatch {
 public:
  using Clock = std::chrono::steady_clock;
  WindowWatch() : thread_([this] { watch(); }) {}
  ~WindowWatch() { stop(); }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;
  // Ends the watch: when the window showed, or none.
  std::optional<Clock::time_point> shown() {
    stop();
    return shown_;
  }

 private:
  void stop() {
    watching_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void watch() {
    Display* d = testing::open_display();
    while (d != nullptr && watching_.load() && !shown_) {
      if (const auto w = find_window(d, "Tolvane"); w && mapped(d, *w)) {
        shown_ = Clock::now();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (d != nullptr) XCloseDisplay(d);
  }

  std::atomic<bool> watching_{true};
  std::optional<Clock::time_point> shown_;
  std::thread thread_;  // last: it starts once the rest exists
};

class DesktopEndToEnd : public DesktopWindowTest {
 protected:
  void first_backup_beside_the_library(const std::string& language);
  void photos_when_the_service_comes_back(const std::string& language);
  void photos_while_reads_fail(const std::string& language);
  void what_the_window_says_after_failures(const std::string& language);
};

// A user with a profile and its Pictures folder, Tolvane installed but never set up (no library
// configured), the service not running though the install registered its sign-in task: the state
// of a first start before the next sign-in.
void make_first_start(const fs::path& shell_dir, const fs::path& library) {
  ASSERT_TRUE(standin::make_user_profile("C:\\Users\\me"));
  ASSERT_TRUE(standin::install_per_user_copy(shell_dir, library));
  fs::remove(platform::service_data_dir() / "config.toml");
  ASSERT_TRUE(eventually(
      [&] {
        if (auto pid = platform::resident_pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
        return !platform::resident_pid().has_value();
      }));
}

TEST_F(DesktopEndToEnd, FirstRunGoesThroughTheWizardToARunningService) {
  // Real timings, stretched: a wait such as the start grace (45 s here) shows as it would to the
  // user, and stands apart from the time a loaded machine takes to show the page.
  ::setenv("TOLVANE_TEST_TIME_SCALE", "3/1", 1);
  ASSERT_NO_FATAL_FAILURE(make_first_start(shell_dir(), root_ / "library"));
  const fs::path config = platform::service_data_dir() / "config.toml";

  WindowWatch window;
  ASSERT_NO_FATAL_FAILURE(open());
  const auto mounted = std::chrono::steady_clock::now();
  ASSERT_TRUE(shown("[data-testid=wizard]"));
  const auto wizard = std::chrono::steady_clock::now();
  const auto window_shown = window.shown();
  ASSERT_TRUE(window_shown.has_value()) << "the window never showed";
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "first start: the wizard " << ms(wizard - *window_shown) << " ms after the window showed ("
            << ms(wizard - mounted) << " ms after the page mounted)\n";
  // Nothing was starting the service: the wizard follows the page at once, not after a start grace
  // that waits for an answer nobody is going to give. Measured from the page, not the window: a
  // loaded machine takes many seconds to start the web view (24 s of one run at 2.5 busy
  // processes a core) and a few to show the wizard once the page is there.
  EXPECT_LT(wizard - mounted, seconds(30)) << "the wizard came " << ms(wizard - mounted) << " ms after the page";
  ASSERT_NO_FATAL_FAILURE(photograph("[data-testid=wizard]", "first-start-en.png"));
  // The folder offered is where the user's pictures go, named in full for the service.
  const std::string offered = text_of("[data-testid=wizard-library-dir]");
  const fs::path pictures_library = root_ / "C" / "Users" / "me" / "Pictures" / "Tolvane Library";
  EXPECT_EQ(offered, pictures_library.string());
  click_button("Continue");
  click_button("Continue");
  click("[data-testid=wizard-finish]");
  EXPECT_TRUE(until("return !document.querySelector('[data-testid=wizard]') && !!document.querySelector('main.content');"))
      << "the wizard did not end";
  EXPECT_TRUE(running()) << pill().dump();
  EXPECT_TRUE(platform::resident_pid().has_value());
  EXPECT_NE(read_text(config).find(pictures_library.string()), std::string::npos) << read_text(config);
  EXPECT_TRUE(fs::is_directory(pictures_library));
}

// The language the page stores belongs to its host root: a choice made in one run is kept for the
// next run on the same root and reaches no other (the web view's storage is the shell's data).
TEST_F(DesktopEndToEnd, ALanguageStoredInOneHostRootReachesNoOther) {
  const fs::path first = root_;
  ASSERT_NO_FATAL_FAILURE(make_first_start(shell_dir(), root_ / "library"));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(shown("[data-testid=wizard]"));
  EXPECT_EQ(page_language(), "en");
  // The user picks Chinese: the page stores it and reads it when it loads again.
  run("localStorage.setItem('tolvane.ui_language', 'zh'); location.reload(); return null;");
  ASSERT_TRUE(until("return document.documentElement.lang === 'zh-CN' &&"
                    " !!document.querySelector('[data-testid=wizard]');"))
      << page_language();
  ASSERT_TRUE(shown("[data-testid=wizard]"));
  ASSERT_NO_FATAL_FAILURE(photograph("[data-testid=wizard]", "first-start-zh.png"));

  const auto quit = [&] {
    click_tray("quit");
    const pid_t shell = shell_pid();
    EXPECT_TRUE(eventually([&] { return shell <= 0 || ::kill(shell, 0) != 0; })) << "the shell did not quit";
    if (driver_ && !session_.empty()) (void)driver_->http.call("DELETE", session_);
    session_.clear();
    driver_.reset();
    for (pid_t pid : processes_of(root_)) ::kill(pid, SIGKILL);
  };
  quit();
  // The same host root again: the choice was kept.
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(until("return document.documentElement.lang === 'zh-CN' && !!document.querySelector('#app > *');"))
      << page_language();
  quit();

  // Another host root, as the next test or demo on the machine would have: its own page, in English.
  root_ = work_ / "another-host";
  ::setenv("TOLVANE_HOST_ROOT", root_.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(make_first_start(shell_dir(), root_ / "library"));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(shown("[data-testid=wizard]"));
  EXPECT_EQ(page_language(), "en");
  for (pid_t pid : processes_of(first)) ::kill(pid, SIGKILL);
}

TEST_F(DesktopEndToEnd, APairingIsConfirmedAndTheTimelineShowsThumbnailsAndTheViewerAnOriginal) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();

  // The demo library's pending request opens its code dialog; confirmed with the code its device shows.
  ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
  type("[data-testid=pair-code-input]", "246810");
  click("[data-testid=pair-code-confirm]");
  EXPECT_TRUE(until("return !document.querySelector('[data-testid=pending-banner]') &&"
                    " !document.querySelector('[data-testid=pair-code-input]');"))
      << "the request stayed";
  // The service lists the phone as a device at once: the notice says it joined, not that it is awaited.
  const std::string toasts = "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent);";
  EXPECT_TRUE(until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                    ".some((t) => t.textContent.includes('Allowed') && t.textContent.includes('to join'));"))
      << run(toasts).dump();
  EXPECT_EQ(run(toasts).dump().find("Waiting for"), std::string::npos) << run(toasts).dump();
  go("devices");
  EXPECT_TRUE(until("return [...document.querySelectorAll('[data-testid=device-name]')]"
                    ".some((e) => e.textContent.includes(\"Grandma's iPad\"));"))
      << "the paired device is not listed";

  go("photos");
  // Thumbnails from the service, decoded by the web view.
  EXPECT_TRUE(until("return [...document.querySelectorAll('.photo-tile img.thumb')]"
                    ".filter((i) => i.complete && i.naturalWidth > 0).length >= 4;"))
      << "no thumbnails painted";
  EXPECT_NE(text_of("[data-testid=photos-count]"), "<none>");
  click("//button[contains(@class,'photo-tile')][not(.//span[contains(@class,'video-badge')])]", "xpath");
  // The original, larger than any thumbnail, painted under the release policy.
  EXPECT_TRUE(until("const i = document.querySelector('.photo-viewer-img'); return !!i && i.complete && i.naturalWidth > 256;"))
      << "the viewer showed no original";
  EXPECT_TRUE(run("return !document.querySelector('[data-testid=viewer-failed]');") == true);
  click_button("Close");
  EXPECT_TRUE(until("return !document.querySelector('.photo-viewer-img');"));
}

TEST_F(DesktopEndToEnd, TheServiceStopsFromThePageAndTheTrayIsHealedAfterAKillAndStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());

  // From the page: the settings' stop card, after the question.
  go("settings");
  click("//*[@data-testid='stop-card']//button", "xpath");
  EXPECT_TRUE(not_running()) << pill().dump();
  EXPECT_TRUE(eventually([] { return !platform::resident_pid().has_value(); }));
  // A stop the user asked for is not healed; the overview's blocker offers the start.
  go("overview");
  click("[data-testid=blocker-start]");
  EXPECT_TRUE(running()) << pill().dump();

  // From the tray, with the window on the overview.
  click_tray("stop");
  EXPECT_TRUE(not_running()) << pill().dump();
  EXPECT_TRUE(eventually([] { return !platform::resident_pid().has_value(); }));
  // The start button rests a few seconds after the last start.
  EXPECT_TRUE(until("const b = document.querySelector('[data-testid=blocker-start]'); return !!b && !b.disabled;"));
  click("[data-testid=blocker-start]");
  EXPECT_TRUE(running()) << pill().dump();

  // Killed from outside: the shell brings it back by itself.
  ASSERT_NO_FATAL_FAILURE(kill_service_and_wait_for_the_heal());
  EXPECT_TRUE(running()) << pill().dump();
}

TEST_F(DesktopEndToEnd, TheLibraryMovesWithProgress) {
  ASSERT_NO_FATAL_FAILURE(install());
  // A move of several steps, each taken only once the test has seen the one before: however
  // slowly the page looks at the move, it has every step to show.
  constexpr int kSteps = 3;
  fs::create_directories(standin::control_dir());
  write_text(standin::control_dir() / "faults.json",
             json({{"relocate.run", {{"steps", kSteps}, {"step_ms", 0}, {"gated", true}}}}).dump());
  const fs::path target = root_ / "Moved Library";
  ASSERT_NO_FATAL_FAILURE(open_and_move_library_to(target));
  // The lock shows the move's progress while it runs: a new line for each step.
  std::vector<std::string> lines;
  for (int step = 1; step <= kSteps; ++step) {
    ASSERT_TRUE(eventually([&] {
      const std::string line = text_of("[data-testid=relocate-lock] p");
      if (line == "<none>" || (!lines.empty() && lines.back() == line)) return false;
      lines.push_back(line);
      return true;
    })) << "before step " << step << ": " << ::testing::PrintToString(lines);
    write_text(standin::control_dir() / ("step-" + std::to_string(step)), "");
  }
  EXPECT_TRUE(until("return !document.querySelector('[data-testid=relocate-lock]');"))
      << ::testing::PrintToString(lines);
  go("settings");
  EXPECT_TRUE(until("const e = document.querySelector('[data-testid=library-path]');"
                    "return !!e && e.textContent.includes('Moved Library');"))
      << text_of("[data-testid=library-path]");
  EXPECT_TRUE(running()) << pill().dump();
}

TEST_F(DesktopEndToEnd, AnUpdateFromALocalHttpsManifestEndsTheShellForTheInstaller) {
  using framework::minisign::Algorithm;
  using framework::minisign::TestKeyPair;
  ASSERT_NO_FATAL_FAILURE(install());
  framework::testing::TempDir dir;
  const auto ca = framework::testing::make_test_ca(dir.path(), "e2e");
  framework::testing::UpdateServer server(dir.path(), ca);
  const TestKeyPair key = TestKeyPair::generate();
  const auto image = platform::pe_test::installer_with_version(u"0.12.0");
  const std::string package(image.begin(), image.end());
  const std::string signature = key.sign(package, Algorithm::Prehashed, "timestamp:1");
  server.set_route("/m.json", framework::testing::Route{
                                  .body = json{{"version", "0.12.0"},
                                               {"notes", "Faster thumbnails"},
                                               {"pub_date", "2026-12-01T00:00:00Z"},
                                               {"platforms",
                                                {{"windows-x86_64",
                                                  {{"url", server.url("/p.exe")},
                                                   {"signature", TestKeyPair::encode(signature)}}}}}}
                                              .dump()});
  server.set_route("/p.exe", framework::testing::Route{.body = package, .chunk = 4096});
  ::setenv("TOLVANE_TEST_UPDATE_ENDPOINT", server.url("/m.json").c_str(), 1);
  ::setenv("TOLVANE_TEST_UPDATE_PUBKEY", key.public_key_setting().c_str(), 1);
  ::setenv("TOLVANE_TEST_UPDATE_CA", ca.ca_pem.c_str(), 1);
  ::setenv("TOLVANE_TEST_INSTALLER_RUNNER", TOLVANE_STANDIN_INSTALLER, 1);
  const fs::path record = work_ / "installer.json";
  ::setenv("TOLVANE_STANDIN_INSTALLER_RECORD", record.c_str(), 1);
  // The shell's exit code, kept by a wrapper the driver starts in its place.
  const fs::path wrapper = work_ / "desktop.sh";
  const fs::path exit_code = work_ / "exit-code";
  write_text(wrapper, "#!/bin/sh\n\"" + std::string(TOLVANE_DESKTOP_PATH) + "\" \"$@\"\necho $? > \"" +
                          exit_code.string() + ".partial\"\nmv \"" + exit_code.string() + ".partial\" \"" +
                          exit_code.string() + "\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  struct Unset {
    ~Unset() {
      for (const char* name : {"TOLVANE_TEST_UPDATE_ENDPOINT", "TOLVANE_TEST_UPDATE_PUBKEY", "TOLVANE_TEST_UPDATE_CA",
                               "TOLVANE_TEST_INSTALLER_RUNNER", "TOLVANE_STANDIN_INSTALLER_RECORD"}) {
        ::unsetenv(name);
      }
    }
  } unset;

  ASSERT_NO_FATAL_FAILURE(open(wrapper.string()));
  ASSERT_TRUE(running()) << pill().dump();
  // The check at start offers the update; asked, downloaded, verified, handed to the installer: the shell ends with 0.
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_code); }))
      << "the shell did not end; status: " << text_of("[data-testid=update-status]")
      << " error: " << text_of("[data-testid=update-error]");
  session_.clear();
  EXPECT_EQ(read_text(exit_code), "0\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(record); })) << "the installer did not run";
  const json started = json::parse(read_text(record));
  ASSERT_EQ(started["args"].size(), 3u) << started.dump();
  const fs::path installer = started["args"][0].get<std::string>();
  EXPECT_EQ(installer.filename(), "tolvane-0.12.0-setup.exe");
  EXPECT_EQ(read_text(installer), package);
  EXPECT_EQ(started["args"][1], "/UPDATE");
  EXPECT_EQ(started["args"][2], "/MODE=passive");
}

TEST_F(DesktopEndToEnd, ClosingHidesToTheTrayAndTheTrayAndASecondLaunchBringItBack) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  ASSERT_NE(display(), nullptr);
  const auto window = find_window(display(), "Tolvane");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(mapped(display(), *window));
  const auto is_mapped = [&] { return mapped(display(), *window); };
  const auto visibility = [&] { return run("return document.visibilityState;"); };

  request_close(display(), *window);
  EXPECT_TRUE(eventually([&] { return !is_mapped(); })) << "the window is still shown";
  EXPECT_TRUE(eventually([&] { return visibility() == "hidden"; }));
  click_tray("show");
  EXPECT_TRUE(eventually(is_mapped)) << "the tray did not bring the window back";
  EXPECT_TRUE(eventually([&] { return visibility() == "visible"; }));

  // Hidden again, then the program started once more: the running one shows its window, the
  // second ends.
  request_close(display(), *window);
  ASSERT_TRUE(eventually([&] { return !is_mapped(); }));
  EXPECT_EQ(run_bounded(TOLVANE_DESKTOP_PATH, testing::kPatience), 0);
  EXPECT_TRUE(eventually(is_mapped)) << "a second launch did not bring the window back";
  // The same page, still running: the service state it knew is kept.
  EXPECT_TRUE(running()) << pill().dump();
}

// After a failed installation the banner's "Open download page" has the opener open the latest
// release, which the opener's scope admits: what the test build records is what a browser would get.
TEST_F(DesktopEndToEnd, TheUpdateFailureBannerOpensTheLatestReleasePage) {
  ASSERT_NO_FATAL_FAILURE(install());
  write_text(platform::service_data_dir() / "update-failed", "install-failed\nversion=0.12.0\nservice=1\n");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  ASSERT_TRUE(shown("[data-testid=update-failure-banner]"));
  click("//*[@data-testid='update-failure-banner']//button[normalize-space()='Open download page']", "xpath");
  EXPECT_TRUE(eventually([&] { return read_text(work_ / "opened") == std::string(config::kLatestReleasePage) + "\n"; }))
      << "opened: " << read_text(work_ / "opened");
}

// Quit from the tray ends the shell promptly whatever it is busy with: here the start-up reconcile
// waiting for a service that never answers, and a tray stop against that service. The next launch
// then opens a window of its own instead of handing over to the shell that is going.
TEST_F(DesktopEndToEnd, QuitIsPromptWhateverRunsAndTheNextLaunchOpensItsWindow) {
  // Stretched timings: the reconcile waits 180 s for the silent service, the tray stop's first probe
  // 20 s; the quit is given half the shorter (and takes well under a second on an idle machine, the
  // window's teardown included; 3 s at most at 6 busy processes a core), more than a loaded machine
  // adds. (The window shows once the start-up's first look at the service gives up, 20 s here.)
  ::setenv("TOLVANE_TEST_TIME_SCALE", "2/1", 1);
  constexpr seconds kQuitBound{10};
  ASSERT_NO_FATAL_FAILURE(install());
  fs::create_directories(standin::control_dir());
  write_text(standin::control_dir() / "faults.json", R"({"status":{"do":"silence"}})");
  ASSERT_NE(display(), nullptr);
  const auto window_shown = [&] {
    const auto w = find_window(display(), "Tolvane");
    return w.has_value() && mapped(display(), *w);
  };

  const pid_t first = launch(TOLVANE_DESKTOP_PATH);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually(window_shown)) << "the first launch showed no window";
  click_tray("stop");
  ASSERT_TRUE(eventually([&] { return !fs::exists(work_ / "tray-click"); })) << "stop was not clicked";
  click_tray("quit");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(exit_code_within(first, kQuitBound), 0) << "the quit did not end the shell in time";
  const auto quit_ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count());
  ::testing::Test::RecordProperty("quit_ms", quit_ms);
  std::cout << "the shell ended " << quit_ms << " ms after the tray's quit\n";

  const pid_t next = launch(TOLVANE_DESKTOP_PATH);
  ASSERT_GT(next, 0);
  EXPECT_TRUE(eventually(window_shown)) << "the next launch opened no window";
  click_tray("quit");
  EXPECT_EQ(exit_code_within(next, kQuitBound), 0);
}

// A flood of the service's events fills the page's push queue while the state changes at its
// end: the pill ends on the last state. The shell's main thread, which drains the queue, is held
// while the stand-in writes the flood, so the queue is full (8192 messages, the rest dropped) when
// the stop's "stopped" comes; then it is let go. Started again with a flood on every new event
// stream, the pill ends on running.
TEST_F(DesktopEndToEnd, TheServicePillEndsOnTheLastStateThroughAFloodOfEvents) {
  // Unscaled timings: the stop's first request (held below until the flood is written) has its
  // full 10 s before it would go on by itself.
  ::setenv("TOLVANE_TEST_TIME_SCALE", "1", 1);
  // Far more than the queue holds, also after what the socket buffers when the service ends.
  constexpr int kFlood = 20'000;
  const std::string flood_line = R"({"event":"activity.appended"})";
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  const pid_t shell = shell_pid();
  ASSERT_GT(shell, 0);

  // The tray's stop begins, and its first look at the service waits for the test.
  const fs::path control = standin::control_dir();
  faults({{"status", {{"do", "hold"}}}});
  click_tray("stop");
  ASSERT_TRUE(eventually([&] { return !fs::exists(work_ / "tray-click"); })) << "stop was not clicked";
  ASSERT_TRUE(eventually([&] { return fs::exists(control / "holding"); }));
  {
    HeldThread main_thread(shell);
    ASSERT_TRUE(main_thread.held()) << "the shell's main thread could not be held: " << main_thread.failure();
    const json flood = broadcast_once_heard({{"line", flood_line}, {"repeat", kFlood}});
    EXPECT_EQ(flood.value("result", json()).value("subscribers", 0), 1) << flood.dump();
    write_text(control / "release", "");
    ASSERT_TRUE(eventually([] { return last_logged_state() == "stopped"; }))
        << "the stop did not end; last state: " << last_logged_state();
  }
  faults(json::object());
  ASSERT_TRUE(eventually([&] { return pill() == json({"bad", "Stopped"}); }))
      << pill().dump() << "; the shell logged " << last_logged_state();
  EXPECT_FALSE(platform::resident_pid().has_value());

  // Every new event stream opens with a flood; started from the overview, the pill ends on running.
  faults({{"events.subscribe",
           {{"do", "events"}, {"lines", {{{"line", flood_line}, {"repeat", kFlood}}}}, {"then", "hold"}}}});
  EXPECT_TRUE(until("const b = document.querySelector('[data-testid=blocker-start]'); return !!b && !b.disabled;"));
  click("[data-testid=blocker-start]");
  EXPECT_TRUE(running()) << pill().dump() << "; the shell logged " << last_logged_state();
  EXPECT_EQ(last_logged_state(), "running");
  EXPECT_TRUE(platform::resident_pid().has_value());
}

// What a service may send that the page once drew wrong, in the real window against the stand-in:
// a pairing request refused for a wrong code, which the service goes on listing; ids the service
// repeats in its devices and its activity; and faults no part of the page handled, in the guard's
// blocks.
TEST_F(DesktopEndToEnd, AWrongPairingCodeRepeatedIdsAndFaultBlocksLeaveThePageWhole) {
  // The demo library's records as a service may keep them: one device listed twice under its id
  // (under its old name too), two removed devices under one id, the two newest entries of the
  // activity under one id.
  const fs::path library = root_ / "library";
  const std::int64_t now = standin::now_unix_ms();
  ASSERT_TRUE(standin::ensure_demo_library(library, now));
  auto records = standin::load_records(library);
  json again = records.devices[0];
  again["name"] = "Mia's old iPhone";
  records.devices.push_back(again);
  for (const char* name : {"Tablet", "Tablet (reset)"}) {
    records.devices.push_back({{"node_id", "9a8b7c6d5e4f30211203f4e5d6c7b8a9"},
                               {"name", name},
                               {"presence", "offline"},
                               {"connection", "direct"},
                               {"last_seen", now - 86'400'000},
                               {"removal", "removed"}});
  }
  for (const auto& [kind, ago] : {std::pair{"pair.requested", 20'000}, std::pair{"pair.code_failed", 10'000}}) {
    records.audit.push_back(
        {{"id", 42}, {"kind", kind}, {"ts", now - ago}, {"actor", ""}, {"payload", {{"deviceName", "Bo"}}}});
  }
  standin::save_records(library, records);
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();

  // Every row the service sent is drawn, repeated ids or not, and nothing failed on the way.
  EXPECT_TRUE(until("return document.querySelectorAll('[data-testid=overview-device]').length === 3 &&"
                    " document.querySelectorAll('[data-testid=activity-line]').length === 3;"))
      << run("return [...document.querySelectorAll('[data-testid=overview-device], [data-testid=activity-line]')]"
             ".map((e) => e.textContent.trim());")
             .dump();
  EXPECT_EQ(fatal_blocks(), 0);

  // The demo's request, answered with a wrong code: the service refuses it and goes on listing it.
  ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
  type("[data-testid=pair-code-input]", "111111");
  click("[data-testid=pair-code-confirm]");
  ASSERT_TRUE(shown("[data-testid=pending-request][data-phase=failed]")) << "the wrong code was not told";
  click("//div[@role='dialog']//button[@aria-label='Close']", "xpath");
  const std::string ended = "return !document.querySelector('[role=dialog]') &&"
                            " !document.querySelector('[data-testid=pending-banner]');";
  EXPECT_TRUE(until(ended)) << "banner: " << text_of("[data-testid=pending-banner]");
  // A service event has the page read the requests again; once its pass has gone on past them,
  // the request still counts as ended: no banner, and no dialog opened by itself.
  const std::size_t before = journal_methods().size();
  const json event = broadcast_once_heard({{"line", R"({"event":"pairing.requested"})"}});
  ASSERT_EQ(event.value("result", json()).value("subscribers", 0), 1) << event.dump();
  ASSERT_TRUE(eventually(
      [&] {
        const auto methods = journal_methods();
        const auto pending = std::find(methods.begin() + static_cast<std::ptrdiff_t>(before), methods.end(),
                                       "pairing.pending");
        return pending != methods.end() && std::find(pending, methods.end(), "devices.list") != methods.end();
      }))
      << "no pass read the requests";
  EXPECT_TRUE(run(ended) == true) << "banner: " << text_of("[data-testid=pending-banner]")
                                  << " dialog: " << text_of("[role=dialog]");
  go("devices");
  EXPECT_TRUE(until("return document.querySelectorAll('[data-testid=device-row]').length === 4 &&"
                    " document.querySelectorAll('[data-testid=removed-devices] li').length === 2;"))
      << run("return [...document.querySelectorAll('[data-testid=device-row], [data-testid=removed-devices] li')]"
             ".map((e) => e.textContent.trim());")
             .dump();
  EXPECT_EQ(fatal_blocks(), 0);

  // Faults that nothing handled, shown by the guard, more than the window's height of them: every
  // block stays inside the window with its close button, and each closes; the page goes on.
  run(R"(for (let i = 1; i <= 6; i += 1) setTimeout(() => Promise.reject(`fault ${i}\n${'line\n'.repeat((i - 1) * 6)}`), 0); return null;)");
  ASSERT_TRUE(until("return document.querySelectorAll('body > pre[data-fatal]').length === 6;")) << fatal_blocks();
  const json placed = run(
      "return [...document.querySelectorAll('body > pre[data-fatal]')].map((block) => {"
      "  const box = block.getBoundingClientRect();"
      "  return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight &&"
      "         !!block.querySelector('button[data-fatal-close]');"
      "});");
  EXPECT_EQ(placed, json(std::vector<bool>(6, true)));
  // Each cross takes a pointer click at its centre, also on a block whose text scrolls (this web
  // view lays its scrollbar over the scrolling element's edge); the last one from the keyboard.
  for (int left = 6; left > 1; --left) {
    click("body > pre[data-fatal]:last-of-type > button[data-fatal-close]");
    ASSERT_TRUE(until("return document.querySelectorAll('body > pre[data-fatal]').length === " +
                      std::to_string(left - 1) + ";"));
  }
  type("body > pre[data-fatal] > button[data-fatal-close]", "\xEE\x80\x87");  // Enter
  ASSERT_TRUE(until("return document.querySelectorAll('body > pre[data-fatal]').length === 0;"));
  click("[data-testid=nav-log]");
  EXPECT_TRUE(shown("[data-testid=page-log]"));
}

// A device's row moves to the top once it is the most active, but not while its name is being
// typed: a refresh that reorders the rows then would move the field, which takes its focus (and,
// blurred, commits what was typed so far). The device last in the list comes online through the
// relay and backs up while "Gran" is typed in its field: the field keeps its place, its focus and its text, the rest
// of the name follows, and the service is asked once for the whole name.
TEST_F(DesktopEndToEnd, ARefreshThatReordersTheDevicesLeavesTheNameBeingTypedWhole) {
  // The demo library with a device that was last active long before the others, so its row is last.
  const fs::path library = root_ / "library";
  const std::int64_t now = standin::now_unix_ms();
  ASSERT_TRUE(standin::ensure_demo_library(library, now));
  auto records = standin::load_records(library);
  records.devices.push_back({{"node_id", "3c5e7a9b1d2f40618293a4b5c6d7e8f9"},
                             {"name", "Old laptop"},
                             {"presence", "offline"},
                             {"connection", "direct"},
                             {"last_seen", now - 60 * 86'400'000LL},
                             {"removal", "none"},
                             {"last_activity_at", now - 60 * 86'400'000LL}});
  standin::save_records(library, records);
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  go("devices");
  ASSERT_TRUE(until("return document.querySelectorAll('[data-testid=device-row]').length === 4;"));
  const std::string rows = "[...document.querySelectorAll('[data-testid=device-row]')]";
  const json last = run("const r = " + rows + ".at(-1);"
                        "return [r.dataset.node, r.querySelector('[data-testid=device-sub]').textContent.trim()];");
  ASSERT_TRUE(last.is_array() && last[0] == "3c5e7a9b1d2f40618293a4b5c6d7e8f9") << last.dump();
  const std::string node = last[0].get<std::string>();
  // The field is in the last row still, focused, with what was typed.
  const std::string in_place = "const r = " + rows + ".at(-1);"
                               "const i = document.querySelector('[data-testid=rename-input]');"
                               "return !!i && r.dataset.node === " + json(node).dump() +
                               " && r.contains(i) && document.activeElement === i && i.value === 'Gran';";

  click("[data-testid=device-row]:last-of-type [data-testid=device-name]");
  // The field opens on the old name, selected, so what is typed replaces it.
  ASSERT_TRUE(until("const i = document.querySelector('[data-testid=rename-input]');"
                    "if (!i || document.activeElement !== i) return false; i.select(); return true;"));
  type("[data-testid=rename-input]", "Gran");
  ASSERT_TRUE(run(in_place) == true)
      << run("return document.querySelector('[data-testid=rename-input]')?.value;").dump();

  // The device comes online through the relay and backs up: the service says its devices changed,
  // and a pass reads them.
  const std::size_t before = journal_methods().size();
  const std::int64_t at = standin::now_unix_ms();
  const json seen = standin_request("standin.device", {{"node_id", node},
                                                       {"set",
                                                        {{"presence", "online"},
                                                         {"connection", "relay"},
                                                         {"last_seen", at},
                                                         {"last_activity_at", at},
                                                         {"last_backup_at", at}}}});
  ASSERT_TRUE(seen.value("ok", false)) << seen.dump();
  ASSERT_TRUE(eventually(
      [&] {
        const auto methods = journal_methods();
        return std::find(methods.begin() + static_cast<std::ptrdiff_t>(before), methods.end(), "devices.list") !=
               methods.end();
      }))
      << "no pass read the devices";
  // The pass has reached the page once the row tells the device's new connection.
  const std::string row_of_node = rows + ".find((r) => r.dataset.node === " + json(node).dump() + ")";
  EXPECT_TRUE(until("const r = " + row_of_node + "; return !!r &&"
                    " r.querySelector('[data-testid=device-sub]').textContent.trim() !== " +
                    json(last[1]).dump() + ";"))
      << last.dump() << " " << run("return " + rows + ".map((r) => [r.dataset.node, r.textContent.trim()]);").dump();
  EXPECT_TRUE(run(in_place) == true)
      << run("const i = document.querySelector('[data-testid=rename-input]');"
             "return [" + rows + ".map((r) => r.dataset.node), !!i && document.activeElement === i, i && i.value];")
             .dump();
  EXPECT_TRUE(journal_params("device.rename").empty()) << "a part of the name was sent";

  type("[data-testid=rename-input]", "dma\xEE\x80\x87");  // Enter
  ASSERT_TRUE(eventually([] { return !journal_params("device.rename").empty(); })) << "no rename";
  // Done, the rows sort again: the device, now the most active, first and under its whole name.
  EXPECT_TRUE(until("const r = " + rows + "[0]; return !!r && r.dataset.node === " + json(node).dump() +
                    " && r.querySelector('[data-testid=device-name]')?.textContent.trim() === 'Grandma';"))
      << run("return " + rows + ".map((r) => [r.dataset.node, r.textContent.trim()]);").dump();
  const auto renames = journal_params("device.rename");
  ASSERT_EQ(renames.size(), 1u) << json(renames).dump();
  EXPECT_EQ(renames[0].value("node_id", ""), node) << renames[0].dump();
  EXPECT_EQ(renames[0].value("name", ""), "Grandma") << renames[0].dump();
  EXPECT_EQ(fatal_blocks(), 0);
}

// While the library moves, the page looks at the service a second after each refresh pass, and
// passes run one at a time: a pass that waits on a slow answer is not joined by another. And a
// low-space condition shows its system notice once, however many passes see it while the service
// refuses its acknowledgement.
TEST_F(DesktopEndToEnd, ALibraryMoveRunsOnePassAtATimeAndTellsOfLowSpaceOnce) {
  // Unscaled timings: the held request has the shell's full 10 s before it gives up on it.
  ::setenv("TOLVANE_TEST_TIME_SCALE", "1", 1);
  ASSERT_NO_FATAL_FAILURE(install());
  const json low_space = {{"free_bytes", 3'000'000'000LL}, {"threshold_bytes", 5'000'000'000LL}};
  // The move stays at its start until the test lets its steps go (`gated`): the passes below come
  // while it runs however slowly the machine takes them.
  constexpr int kSteps = 24;
  const json moving = {{"relocate.run", {{"steps", kSteps}, {"step_ms", 500}, {"gated", true}}},
                       {"low_space.notice", low_space},
                       {"low_space.ack", {{"do", "error"}}}};
  faults(moving);
  const fs::path target = root_ / "Moved Library";
  ASSERT_NO_FATAL_FAILURE(open_and_move_library_to(target));
  ASSERT_TRUE(shown("[data-testid=relocate-lock]")) << "the move did not start";

  // Passes a second apart, each acknowledging the notice in vain: one notice all the same.
  const auto low_space_toasts = [&] {
    const std::string all = read_text(root_ / "toasts");
    std::size_t n = 0;
    for (std::size_t at = all.find("running low on space"); at != std::string::npos;
         at = all.find("running low on space", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([] { return journal_params("low_space.ack").size() >= 4; }))
      << journal_params("low_space.ack").size() << " acknowledgements";
  ASSERT_TRUE(eventually([&] { return low_space_toasts() >= 1; })) << read_text(root_ / "toasts");
  EXPECT_EQ(low_space_toasts(), 1u);

  // A pass waits on the pending requests while the move goes on to its end: no other pass starts
  // meanwhile, neither the next look at the move nor one for the service's events.
  json held = moving;
  held["pairing.pending"] = {{"do", "hold"}};
  const std::size_t scripted = journal_methods().size();
  faults(held);
  const fs::path control = standin::control_dir();
  ASSERT_TRUE(eventually([&] { return fs::exists(control / "holding"); })) << "no pass came";
  // The held request: the first read of the pending requests since the hold was scripted.
  const std::vector<std::string> methods = journal_methods();
  std::size_t held_at = scripted;
  while (held_at < methods.size() && methods[held_at] != "pairing.pending") ++held_at;
  ASSERT_LT(held_at, methods.size()) << "no held request in the journal";
  ASSERT_EQ(standin_request("status", json::object()).value("result", json()).value("relocating", false), true)
      << "the move ended before a pass waited";
  for (int i = 0; i < 3; ++i) {
    const json event = broadcast_once_heard({{"line", R"({"event":"activity.appended"})"}});
    ASSERT_EQ(event.value("result", json()).value("subscribers", 0), 1) << event.dump();
  }
  // Now the move goes on to its end while the pass waits.
  for (int step = 1; step <= kSteps; ++step) write_text(control / ("step-" + std::to_string(step)), "");
  ASSERT_TRUE(eventually(
      [] {
        const json status = standin_request("status", json::object());
        return status.value("result", json()).value("relocating", true) == false;
      }))
      << "the move did not end";
  // A pass begins with the page's status read. Counted from the held request until the held pass
  // goes on to the devices: the shell gives up on a request after its 10 s deadline, which a move
  // begun early can outlast, and the pass then goes on and ends; the pass owed meanwhile follows it
  // and is no pass beside it.
  const auto reads_while_held = [&] {
    const std::vector<std::string> after = journal_methods();
    std::vector<json> status_params = journal_params("status");
    std::size_t status_seen = 0;
    for (std::size_t i = 0; i < held_at; ++i) status_seen += after[i] == "status";
    std::size_t began = 0;
    std::string trail;
    for (std::size_t i = held_at + 1; i < after.size(); ++i) {
      if (after[i] == "devices.list") break;
      trail += after[i] + " ";
      if (after[i] != "status") continue;
      const json& params = status_params.at(status_seen++);
      began += params.is_object() && params.contains("disk_encryption");
    }
    return std::pair(began, trail);
  };
  const auto [began, trail] = reads_while_held();
  EXPECT_EQ(began, 0u) << "a pass began while another waited; after the held request: " << trail;

  // Let go, the owed pass sees the move's end: the lock goes, the library is where it was moved.
  faults(moving);
  write_text(control / "release", "");
  EXPECT_TRUE(until("return !document.querySelector('[data-testid=relocate-lock]');"));
  go("settings");
  EXPECT_TRUE(until("const e = document.querySelector('[data-testid=library-path]');"
                    "return !!e && e.textContent.includes('Moved Library');"))
      << text_of("[data-testid=library-path]");
  EXPECT_EQ(low_space_toasts(), 1u);
  EXPECT_EQ(fatal_blocks(), 0);
}

// A photo that a backup brings while the timeline is being read again is not lost: the refresh
// that the arrival asks for runs after the one in flight, whose pages were read before it came.
// The full refresh's first page is answered as it was read and held; the photo arrives, its event
// comes and the page hears it; then the page is let go.
TEST_F(DesktopEndToEnd, APhotoThatArrivesWhileTheTimelineRefreshesIsNotLost) {
  // Unscaled timings: the held answer has the shell's full 10 s before it gives up on it.
  ::setenv("TOLVANE_TEST_TIME_SCALE", "1", 1);
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  go("photos");
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length > 0;")) << "no photos";

  const fs::path control = standin::control_dir();
  faults({{"timeline.page", {{"do", "hold_answer"}}}});
  const auto broadcast = [](const std::string& event) {
    const json sent = broadcast_once_heard({{"line", json({{"event", event}}).dump()}});
    return sent.value("result", json()).value("subscribers", 0) == 1;
  };
  ASSERT_TRUE(broadcast("timeline.invalidated"));
  ASSERT_TRUE(eventually([&] { return fs::exists(control / "holding"); })) << "no refresh came";

  const std::string hash = "e2e0a1b2c3d4e5f60718293a4b5c6d7e8f9e2e0a1b2c3d4e5f60718293a4b5c6";
  const json added = standin_request("standin.photo", {{"hash", hash}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  // The arrival's event also starts a pass, whose status read says the page has heard it.
  const std::size_t reads = page_status_reads();
  ASSERT_TRUE(broadcast("activity.appended"));
  ASSERT_TRUE(eventually([&] { return page_status_reads() > reads; })) << "the event was not heard";

  faults(json::object());
  write_text(control / "release", "");
  const std::string tile = "document.querySelector('.photo-tile[data-hash=\"" + hash + "\"]')";
  ASSERT_TRUE(until("return !!" + tile + ";"))
      << "the photo is not in the timeline; timeline reads: " << journal_params("timeline.page").size();
  // At the top, as the newest photo, with its thumbnail.
  EXPECT_TRUE(until("return document.querySelector('.photo-tile')?.dataset.hash === " + json(hash).dump() + ";"))
      << run("return [...document.querySelectorAll('.photo-tile')].slice(0, 3).map((t) => t.dataset.hash);").dump();
  EXPECT_EQ(fatal_blocks(), 0);
}

// The start of a look at the photo grid (a script run with a callback, `done`): the scroller `s`,
// the grid `g`, `frame()` to wait for the next frame, and `drawnHere()`, whether the grid has drawn
// the place the scroller is at. A loaded machine may not have drawn it yet when a look comes after a
// scroll: read then, the last rows at the bottom were never seen.
constexpr const char* kLookAtTheGrid =
    "const done = arguments[arguments.length - 1];"
    "const s = document.querySelector('[data-testid=photos-scroll]');"
    "const g = document.querySelector('[data-testid=photos-grid]');"
    "const frame = () => new Promise((r) => requestAnimationFrame(() => r()));"
    "const drawnHere = () => {"
    "  const v = s.getBoundingClientRect(), gr = g.getBoundingClientRect();"
    "  const from = Math.max(v.top, gr.top), to = Math.min(v.bottom, gr.bottom);"
    "  if (to <= from) return true;"
    "  const rects = [...g.querySelectorAll('.photo-tile')].map((t) => t.getBoundingClientRect());"
    "  return rects.some((r) => r.top <= from + r.height + 40) && rects.some((r) => r.bottom >= to - r.height - 40);"
    "};";

// A new user's first backup into an open Photos page: the phone sends its photos newest first, ten
// to an event, more than two pages of them, all older than what the library already held. Every
// one is reached by scrolling the grid, each drawn once.
TEST_F(DesktopEndToEnd, PhotosArrivingNewestFirstAreAllReachedByScrolling) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  go("photos");
  const json held = service_timeline();
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length === " + std::to_string(held.size()) + ";"))
      << "the library's photos are not drawn";

  const std::int64_t oldest = held.back().value("taken_at", std::int64_t{0});
  constexpr int kEvents = 13;
  constexpr int kPerEvent = 10;
  for (int event = 0, n = 0; event < kEvents; ++event) {
    for (int i = 0; i < kPerEvent; ++i, ++n) {
      const std::string hash = "e2e-arrival-" + std::to_string(1000 + n).substr(1);
      const json added = standin_request("standin.photo", {{"hash", hash}, {"taken_at", oldest - 60 * (n + 1)}});
      ASSERT_TRUE(added.value("ok", false)) << added.dump();
    }
    // Each event is heard (its refresh pass reads the status) before the next batch comes.
    const std::size_t reads = page_status_reads();
    const json sent = broadcast_once_heard({{"line", R"({"event":"activity.appended"})"}});
    ASSERT_EQ(sent.value("result", json()).value("subscribers", 0), 1) << sent.dump();
    ASSERT_TRUE(eventually([&] { return page_status_reads() > reads; })) << "event " << event;
  }

  json expected = json::array();
  for (const auto& item : service_timeline()) expected.push_back(item.value("hash", ""));
  ASSERT_EQ(expected.size(), held.size() + kEvents * kPerEvent);
  // Each look gathers the tiles drawn, checks that none is drawn twice, and scrolls on by half a
  // screen (from the bottom, back to the top), as a user looking for the photos would. It reads
  // only once the grid has drawn the place the last look scrolled to (a loaded machine may not have
  // drawn it yet: read then, a jump back to the top missed the first rows), and at the bottom it
  // waits while the grid still has a page to ask for (one that failed is asked again after a pause).
  const std::string look =
      std::string(kLookAtTheGrid) +
      "(async () => {"
      "  if (!s || !g) return done('no grid');"
      "  await frame(); await frame();"
      "  if (!drawnHere()) return done('drawing');"
      "  const seen = window.__arrivalsSeen || (window.__arrivalsSeen = new Set());"
      "  const drawn = [...g.querySelectorAll('.photo-tile')].map((t) => t.dataset.hash);"
      "  if (new Set(drawn).size !== drawn.length) return done('twice');"
      "  drawn.forEach((h) => seen.add(h));"
      "  const missing = " + expected.dump() + ".filter((h) => !seen.has(h));"
      "  if (missing.length === 0) return done(true);"
      "  const atEnd = s.scrollTop + s.clientHeight >= s.scrollHeight - 1;"
      "  if (atEnd && document.querySelector('[data-testid=photos-sentinel]')) return done(missing.length);"
      "  if (atEnd) { s.scrollTop = 0; window.__arrivalsSeen = new Set(); }"
      "  else s.scrollTop += s.clientHeight / 2;"
      "  done(missing.length);"
      "})();";
  json last;
  ASSERT_TRUE(eventually(
      [&] {
        last = run_async(look);
        return last == true || last == "twice";
      },
      2 * testing::kPatience))
      << "photos never reached by scrolling: " << last.dump() << "; failed calls: " << failed_calls();
  EXPECT_EQ(last, true) << "a photo is drawn twice";
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=photos-sentinel]').length;"), 0)
      << "the end of the timeline was never reached";
  EXPECT_EQ(fatal_blocks(), 0);
}

// A new user's first backup, in the user's language: through the wizard, a phone paired with its
// code, Photos open on the library's 12 photos; then the phone sends 250 photos newest first, ten
// to an event, their capture dates falling among the 12. Scrolled from the top, the grid draws
// every photo once, in timeline order, as the service lists them.
void DesktopEndToEnd::first_backup_beside_the_library(const std::string& language) {
  // Real request deadlines, as a user's machine has them (a page read that times out is asked again,
  // PhotosArrivingNewestFirstAreAllReachedByScrolling meets that at a tenth of them).
  ::setenv("TOLVANE_TEST_TIME_SCALE", "1", 1);
  ASSERT_NO_FATAL_FAILURE(make_first_start(shell_dir(), root_ / "library"));
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(shown("[data-testid=wizard]"));
  // The user picks Chinese: the page stores it and reads it when it loads again.
  const bool zh = language == "zh";
  if (zh) {
    run("localStorage.setItem('tolvane.ui_language', 'zh'); location.reload(); return null;");
    ASSERT_TRUE(until("return document.documentElement.lang === 'zh-CN' && !!document.querySelector('[data-testid=wizard]');",
                      seconds(60)))
        << page_language() << " "
        << run("const e = document.querySelector('#app'); return e ? e.innerText.slice(0, 300) : null;").dump();
  }
  const std::string next = zh ? "\u7ee7\u7eed" : "Continue";  // ui.wizard_continue
  click_button(next);
  click_button(next);
  click("[data-testid=wizard-finish]");
  ASSERT_TRUE(until("return !document.querySelector('[data-testid=wizard]') && !!document.querySelector('main.content');",
                    seconds(30)))
      << "the wizard did not end";
  ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; }, seconds(30))) << pill().dump();
  // The library's pending request opens its code dialog; confirmed with the code its device shows.
  ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
  type("[data-testid=pair-code-input]", "246810");
  click("[data-testid=pair-code-confirm]");
  ASSERT_TRUE(until("return !document.querySelector('[data-testid=pair-code-input]');")) << "the request stayed";

  go("photos");
  const json held = service_timeline();
  ASSERT_EQ(held.size(), 12u);
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length === 12;")) << "the library's photos are not drawn";

  // Newest first, strictly between the library's newest and oldest photos.
  const std::int64_t newest = held.front().value("taken_at", std::int64_t{0});
  const std::int64_t oldest = held.back().value("taken_at", std::int64_t{0});
  ASSERT_GT(newest - oldest, 251);
  constexpr int kPhotos = 250;
  constexpr int kPerEvent = 10;
  for (int n = 0; n < kPhotos;) {
    for (int i = 0; i < kPerEvent; ++i, ++n) {
      const std::string hash = "e2e-first-" + std::to_string(1000 + n).substr(1);
      const std::int64_t taken_at = newest - (newest - oldest) * (n + 1) / (kPhotos + 1);
      const json added = standin_request("standin.photo", {{"hash", hash}, {"taken_at", taken_at}});
      ASSERT_TRUE(added.value("ok", false)) << added.dump();
    }
    const std::size_t reads = page_status_reads();
    const json sent = broadcast_once_heard({{"line", R"({"event":"activity.appended"})"}});
    ASSERT_EQ(sent.value("result", json()).value("subscribers", 0), 1) << sent.dump();
    ASSERT_TRUE(eventually([&] { return page_status_reads() > reads; }, seconds(20))) << "photo " << n;
  }

  json expected = json::array();
  for (const auto& item : service_timeline()) expected.push_back(item.value("hash", ""));
  ASSERT_EQ(expected.size(), held.size() + kPhotos);
  // From the top, half a screen at a time: the tiles drawn, in the grid's reading order, make up
  // the order seen; none may be drawn twice at once or seen out of its place. Each look reads only
  // once the grid has drawn where the last one scrolled to. At the bottom, once no more is loading,
  // the order seen is the whole timeline; a pass that reached the bottom before the last change's
  // refresh landed, with photos still unseen, is made again from the top.
  const std::string look =
      std::string(kLookAtTheGrid) +
      "(async () => {"
      "  if (!s || !g) return done('no grid');"
      "  await frame(); await frame();"
      "  if (!drawnHere()) return done('drawing');"
      "  const seen = window.__seen || (window.__seen = { order: [], set: new Set() });"
      "  const tiles = [...g.querySelectorAll('.photo-tile')].map((t) => [t.offsetTop, t.offsetLeft, t.dataset.hash]);"
      "  tiles.sort((a, b) => a[0] - b[0] || a[1] - b[1]);"
      "  const drawn = tiles.map((t) => t[2]);"
      "  if (new Set(drawn).size !== drawn.length) return done('twice');"
      "  for (const h of drawn) if (!seen.set.has(h)) { seen.set.add(h); seen.order.push(h); }"
      "  const end = s.scrollTop + s.clientHeight >= s.scrollHeight - 1;"
      "  if (end && document.querySelector('[data-testid=photos-sentinel]')) return done(seen.order.length);"
      "  if (end && seen.order.length >= " + std::to_string(expected.size()) + ") return done(seen.order);"
      "  if (end) { s.scrollTop = 0; window.__lastPass = seen.order; window.__seen = null; }"
      "  else s.scrollTop += s.clientHeight / 2;"
      "  done(seen.order.length);"
      "})();";
  run("document.querySelector('[data-testid=photos-scroll]').scrollTop = 0; window.__seen = null; return null;");
  const auto never_drawn = [&](const json& order) {
    json missing = json::array();
    for (const auto& hash : expected) {
      if (!order.is_array() || std::find(order.begin(), order.end(), hash) == order.end()) missing.push_back(hash);
    }
    return missing;
  };
  json last;
  if (!eventually(
          [&] {
            last = run_async(look);
            return last.is_array() || last == "twice";
          },
          2 * testing::kPatience)) {
    const json missing = never_drawn(run("return window.__lastPass || null;"));
    FAIL() << "no pass from the top to the end drew every photo: " << last.dump() << "; the last pass lacked "
           << missing.size() << ", such as " << missing.dump().substr(0, 200) << "; calls failed: " << failed_calls();
  }
  ASSERT_TRUE(last.is_array()) << "a photo is drawn twice";
  EXPECT_EQ(last, expected) << "drawn out of the timeline's order";
  EXPECT_EQ(fatal_blocks(), 0);
}

TEST_F(DesktopEndToEnd, AFirstBackupBesideTheLibraryIsDrawnOnceInOrderInEnglish) {
  first_backup_beside_the_library("en");
}

TEST_F(DesktopEndToEnd, AFirstBackupBesideTheLibraryIsDrawnOnceInOrderInChinese) {
  first_backup_beside_the_library("zh");
}

// Photos of a service that comes back, by either road that passes through "starting": the window
// opened while the service is stopped says on Photos that its photos cannot be shown (not that
// there are none); the user starts the service from the overview and, back on Photos, the
// library's photos are drawn without Refresh. Then, with Photos open, a photo arrives untold and
// the service is killed: the shell heals it, and the page reads the timeline again by itself.
void DesktopEndToEnd::photos_when_the_service_comes_back(const std::string& language) {
  ASSERT_TRUE(standin::install_per_user_copy(shell_dir(), root_ / "library"));
  fs::create_directories(platform::shell_data_dir());
  write_text(platform::shell_data_dir() / "desktop-user-stopped", "user stopped the background service\n");
  ASSERT_NO_FATAL_FAILURE(open());
  const bool zh = language == "zh";
  if (zh) {
    run("localStorage.setItem('tolvane.ui_language', 'zh'); location.reload(); return null;");
    ASSERT_TRUE(until("return document.documentElement.lang === 'zh-CN' && !!document.querySelector('main.content');"))
        << page_language();
  }
  ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "bad"; })) << pill().dump();
  go("photos");
  // ui.photos_unavailable, never ui.photos_empty.
  const std::string unavailable =
      zh ? "\u540e\u53f0\u670d\u52a1\u8fd0\u884c\u540e\u624d\u80fd\u663e\u793a\u7167\u7247\u3002"
         : "Photos can't be shown until the background service is running.";
  ASSERT_TRUE(eventually([&] { return text_of("[data-testid=photos-unavailable]") == unavailable; }))
      << text_of("[data-testid=page-photos]");

  go("overview");
  click("[data-testid=blocker-start]");
  ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; })) << pill().dump();
  go("photos");
  const json held = service_timeline();
  ASSERT_FALSE(held.empty());
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length === " + std::to_string(held.size()) + ";"))
      << "the library's photos are not drawn: " << text_of("[data-testid=page-photos]") << failed_calls();

  // A photo the page has not heard of, newer than all, then the service killed with Photos open.
  const std::string hash = "e2e-back-0a1b2c3d4e5f60718293a4b5c6d7e8f9e2e0a1b2c3d4e5f60718293a4b5c6";
  const std::int64_t newest = held.front().value("taken_at", std::int64_t{0});
  const json added = standin_request("standin.photo", {{"hash", hash}, {"taken_at", newest + 60}});
  ASSERT_TRUE(added.value("ok", false)) << added.dump();
  ASSERT_NO_FATAL_FAILURE(kill_service_and_wait_for_the_heal());
  EXPECT_TRUE(until("return document.querySelector('.photo-tile')?.dataset.hash === " + json(hash).dump() + ";"))
      << "the timeline was not read again after the heal: "
      << run("return [...document.querySelectorAll('.photo-tile')].slice(0, 3).map((t) => t.dataset.hash);").dump()
      << failed_calls();
  EXPECT_EQ(run("return document.querySelectorAll('.photo-tile').length;"), held.size() + 1);
  EXPECT_EQ(fatal_blocks(), 0);
}

// Photos while the timeline's reads fail. With the service running, a first page that fails says
// the photos will be asked again (never that the service is not running, beside its running pill),
// and the first answer of the service after the reads work again draws them: here the status read
// of the pass an event starts, sooner than the read's own pause. Then a next page fails and the
// user stops the service: the grid's end says the rest comes once the service runs; started again,
// the grid goes on.
void DesktopEndToEnd::photos_while_reads_fail(const std::string& language) {
  const bool zh = language == "zh";
  ASSERT_NO_FATAL_FAILURE(install());
  faults({{"timeline.page", {{"do", "error"}}}});
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; })) << pill().dump();
  // More than a page of photos, so the grid has an end to reach (the stand-in's own reads pass
  // by the page's faults).
  faults(json::object());
  const json library = service_timeline();
  ASSERT_FALSE(library.empty());
  const std::int64_t oldest = library.back().value("taken_at", std::int64_t{0});
  for (int n = 0; n < 70; ++n) {
    char hash[65];
    std::snprintf(hash, sizeof hash, "fa11%060d", n);
    const json added = standin_request("standin.photo", {{"hash", hash}, {"taken_at", oldest - 60 * (n + 1)}});
    ASSERT_TRUE(added.is_object() && added.value("ok", false)) << added.dump();
  }
  faults({{"timeline.page", {{"do", "error"}}}});
  if (zh) {
    ASSERT_NO_FATAL_FAILURE(in_chinese(true));
  } else {
    ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  }
  go("photos");
  const std::string not_loaded =
      zh ? "\u7167\u7247\u6682\u65f6\u6ca1\u80fd\u52a0\u8f7d\uff0cTolvane \u4f1a\u518d\u5411\u540e\u53f0\u670d\u52a1\u8bf7\u6c42\u3002"
         : "The photos couldn't be loaded yet. Tolvane will ask the background service again.";
  ASSERT_TRUE(eventually([&] { return text_of("[data-testid=photos-not-loaded]") == not_loaded; }))
      << text_of("[data-testid=page-photos]");
  EXPECT_EQ(text_of("[data-testid=photos-unavailable]"), "<none>");
  EXPECT_EQ(pill()[0], "ok") << pill().dump();

  faults(json::object());
  const json sent = broadcast_once_heard({{"line", R"({"event":"audit.appended"})"}});
  ASSERT_EQ(sent.value("result", json()).value("subscribers", 0), 1) << sent.dump();
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length > 0 &&"
                    " !!document.querySelector('[data-testid=photos-sentinel]');"))
      << "the photos are not drawn: " << text_of("[data-testid=page-photos]") << failed_calls();

  faults({{"timeline.page", {{"do", "error"}}}});
  const std::string sentinel = "document.querySelector('[data-testid=photos-sentinel]')";
  const std::string to_the_end =
      "const s = document.querySelector('[data-testid=photos-scroll]'); s.scrollTop = s.scrollHeight;";
  const std::string trying = zh ? "\u66f4\u591a\u7167\u7247\u6682\u65f6\u6ca1\u80fd\u52a0\u8f7d\uff0c\u7a0d\u540e\u4f1a\u518d\u8bd5\u2026"
                                : "More photos couldn't be loaded yet. Trying again\u2026";
  ASSERT_TRUE(until(to_the_end + "return " + sentinel + "?.textContent.trim() === " + json(trying).dump() + ";"))
      << text_of("[data-testid=photos-sentinel]");
  // The user stops the service from the tray.
  click_tray("stop");
  ASSERT_TRUE(not_running()) << pill().dump();
  const std::string when_running =
      zh ? "\u540e\u53f0\u670d\u52a1\u8fd0\u884c\u540e\u4f1a\u7ee7\u7eed\u52a0\u8f7d\u66f4\u591a\u7167\u7247\u3002"
         : "More photos will load once the background service is running.";
  EXPECT_TRUE(eventually([&] { return text_of("[data-testid=photos-sentinel]") == when_running; }))
      << text_of("[data-testid=photos-sentinel]");
  const json drawn = run("return document.querySelectorAll('.photo-tile').length;");

  faults(json::object());
  go("overview");
  EXPECT_TRUE(until("const b = document.querySelector('[data-testid=blocker-start]'); return !!b && !b.disabled;"));
  click("[data-testid=blocker-start]");
  ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; })) << pill().dump();
  go("photos");
  const std::size_t all = service_timeline().size();
  EXPECT_TRUE(until(to_the_end +
                    "return document.querySelectorAll('.photo-tile').length > 0 && !" + sentinel + ";"))
      << "the grid did not go on past " << drawn.dump() << " of " << all << ": "
      << text_of("[data-testid=photos-sentinel]") << failed_calls();
  EXPECT_EQ(fatal_blocks(), 0);
}

TEST_F(DesktopEndToEnd, PhotosWhileReadsFailInEnglish) {
  photos_while_reads_fail("en");
}

TEST_F(DesktopEndToEnd, PhotosWhileReadsFailInChinese) {
  photos_while_reads_fail("zh");
}

// What the window says after a read fails, the service stops and a page comes empty: each line as
// the service last said it. A status read of the page fails once: the overview keeps the devices
// the service listed and the title its count. The service stopped, a still drawn before is opened:
// the viewer says a photo could not be loaded, and why. Started again, a first page comes empty but
// points on: Photos says more may come, never that there are none, and reads on once the service
// lists.
void DesktopEndToEnd::what_the_window_says_after_failures(const std::string& language) {
  const bool zh = language == "zh";
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  if (zh) {
    ASSERT_NO_FATAL_FAILURE(in_chinese(true));
  } else {
    ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  }
  // Two rendering updates: what the page drew after the answers it has had.
  const auto drawn = [&] {
    return run_async("const done = arguments[arguments.length - 1];"
                     "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));") == true;
  };
  const auto page_reads = [&](const std::string& method) {
    std::size_t n = 0;
    for (const json& params : journal_params(method)) n += params.is_object() && params.contains("shell_version");
    return n;
  };

  go("overview");
  ASSERT_TRUE(until("return document.querySelectorAll('[data-testid=overview-device]').length > 0;"))
      << text_of("[data-testid=backup-status]");
  const json rows = run("return document.querySelectorAll('[data-testid=overview-device]').length;");
  const std::string title = text_of("[data-testid=overview-title]");
  const std::size_t reads = page_reads("status");
  faults({{"status", {{"do", "error"}}}});
  const json sent = broadcast_once_heard({{"line", R"({"event":"device.changed"})"}});
  ASSERT_EQ(sent.value("result", json()).value("subscribers", 0), 1) << sent.dump();
  ASSERT_TRUE(eventually([&] { return failed_calls().find("method=status") != std::string::npos; }))
      << "no status read failed: " << page_reads("status") - reads;
  faults(json::object());
  ASSERT_TRUE(drawn());
  const std::string no_devices = zh ? "\u8fd8\u6ca1\u6709\u914d\u5bf9\u7684\u8bbe\u5907" : "No devices paired yet";
  EXPECT_EQ(text_of("[data-testid=backup-status]").find(no_devices), std::string::npos) << text_of("[data-testid=backup-status]");
  EXPECT_EQ(run("return document.querySelectorAll('[data-testid=overview-device]').length;"), rows);
  EXPECT_EQ(text_of("[data-testid=overview-title]"), title);
  ASSERT_NO_FATAL_FAILURE(photograph("[data-testid=page-overview]", "said-overview-failed-read-" + language + ".png"));

  go("photos");
  const std::string still = ".photo-tile:not(:has(.video-badge))";
  ASSERT_TRUE(until("return !!document.querySelector('" + still + " img.thumb');")) << "no still is drawn";
  click_tray("stop");
  ASSERT_TRUE(not_running()) << pill().dump();
  click(still);
  ASSERT_TRUE(shown("[data-testid=viewer-failed]")) << text_of("[data-testid=photo-viewer]");
  const std::string failed = text_of("[data-testid=viewer-failed]");
  const std::string photo_failed = zh ? "\u65e0\u6cd5\u52a0\u8f7d\u6b64\u7167\u7247" : "Can't load this photo";
  const std::string stopped =
      zh ? "\u540e\u53f0\u670d\u52a1\u6ca1\u6709\u8fd0\u884c\u3002\u542f\u52a8\u540e\u5373\u53ef\u518d\u6b21\u67e5\u770b\u3002"
         : "The background service isn't running. Start it to see this again.";
  const std::string video_failed = zh ? "\u65e0\u6cd5\u52a0\u8f7d\u6b64\u89c6\u9891" : "Can't load this video";
  EXPECT_NE(failed.find(photo_failed), std::string::npos) << failed;
  EXPECT_NE(failed.find(stopped), std::string::npos) << failed;
  EXPECT_EQ(failed.find(video_failed), std::string::npos) << failed;
  ASSERT_NO_FATAL_FAILURE(photograph("[data-testid=photo-viewer]", "said-viewer-still-stopped-" + language + ".png"));
  ASSERT_NO_FATAL_FAILURE(press("\xEE\x80\x8C"));  // Escape
  ASSERT_TRUE(until("return !document.querySelector('[data-testid=photo-viewer]');")) << "the viewer did not close";
  go("overview");
  ASSERT_TRUE(until("const b = document.querySelector('[data-testid=blocker-start]'); return !!b && !b.disabled;"));
  click("[data-testid=blocker-start]");
  ASSERT_TRUE(eventually([&] { const auto p = pill(); return p.is_array() && p[0] == "ok"; })) << pill().dump();

  faults({{"timeline.page", {{"do", "reply"}, {"line", R"({"ok":true,"result":{"items":[],"next":"0"}})"}}}});
  go("photos");
  const std::size_t pages = journal_params("timeline.page").size();
  click("[data-testid=photos-refresh]");
  ASSERT_TRUE(eventually([&] { return journal_params("timeline.page").size() > pages; })) << "Refresh asked nothing";
  ASSERT_TRUE(drawn());
  const std::string empty = zh ? "\u8fd8\u6ca1\u6709\u7167\u7247\u3002\u624b\u673a\u5907\u4efd\u5b8c\u6210\u540e\u4f1a\u51fa\u73b0\u5728\u8fd9\u91cc\u3002"
                               : "No photos yet. They'll appear here after a phone backup.";
  const std::string waiting = zh ? "\u6b63\u5728\u67e5\u627e\u66f4\u591a\u7167\u7247\u2026" : "Looking for more photos\u2026";
  EXPECT_EQ(text_of("[data-testid=page-photos]").find(empty), std::string::npos) << text_of("[data-testid=page-photos]");
  EXPECT_TRUE(eventually([&] { return text_of("[data-testid=photos-sentinel]") == waiting; }))
      << text_of("[data-testid=page-photos]");
  faults(json::object());
  // The pause after an empty page ends by itself, and the page reads on from where the service pointed.
  EXPECT_TRUE(until("return document.querySelectorAll('.photo-tile').length > 0;"))
      << "the photos are not drawn: " << text_of("[data-testid=page-photos]") << failed_calls();

  EXPECT_EQ(fatal_blocks(), 0);
}

TEST_F(DesktopEndToEnd, WhatTheWindowSaysAfterFailuresInEnglish) {
  what_the_window_says_after_failures("en");
}

TEST_F(DesktopEndToEnd, WhatTheWindowSaysAfterFailuresInChinese) {
  what_the_window_says_after_failures("zh");
}

// A tile pressed while its picture is on its way, the picture arriving before the button is let
// go: the press and the release land on the same tile, and the viewer opens.
TEST_F(DesktopEndToEnd, ATileWhosePictureComesDuringThePressStillOpensTheViewer) {
  // Unscaled timings: a held thumbnail has the shell's full 10 s before it gives up on it, time
  // enough for the press on a machine whose every core is busy.
  ::setenv("TOLVANE_TEST_TIME_SCALE", "1", 1);
  ASSERT_NO_FATAL_FAILURE(install());
  faults({{"thumb.get", {{"do", "hold"}}}});
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  go("photos");
  const std::string tile = ".photo-tile:not(:has(.video-badge))";
  ASSERT_TRUE(until("return !!document.querySelector('" + tile + " .thumb-skeleton');")) << "no tile waits for its picture";
  ASSERT_TRUE(eventually([&] { return fs::exists(standin::control_dir() / "holding"); })) << "no thumbnail was asked";
  const json target = element(tile);
  ASSERT_TRUE(target.is_object() && !target.empty()) << target.dump();
  const json hash = run("return document.querySelector('" + tile + "').dataset.hash;");
  ASSERT_NO_FATAL_FAILURE(pointer({{{"type", "pointerMove"}, {"origin", target}, {"x", 0}, {"y", 0}},
                                   {{"type", "pointerDown"}, {"button", 0}}}));
  write_text(standin::control_dir() / "release", "");
  faults(json::object());
  ASSERT_TRUE(until("return !!document.querySelector('.photo-tile[data-hash=' + JSON.stringify(" + hash.dump() +
                    ") + '] img.thumb');"))
      << "the picture did not come";
  ASSERT_NO_FATAL_FAILURE(pointer({{{"type", "pointerUp"}, {"button", 0}}}));
  EXPECT_TRUE(shown("[data-testid=photo-viewer]")) << "the press was lost";
  EXPECT_EQ(fatal_blocks(), 0);
}

TEST_F(DesktopEndToEnd, PhotosAreReadAgainWhenTheServiceComesBackInEnglish) {
  photos_when_the_service_comes_back("en");
}

TEST_F(DesktopEndToEnd, PhotosAreReadAgainWhenTheServiceComesBackInChinese) {
  photos_when_the_service_comes_back("zh");
}

// A pairing request that arrives while the photo viewer is open: its code dialog comes over the
// viewer and alone answers the keyboard (Tab and Shift+Tab go round it, Enter with a short code
// closes nothing, one Escape closes it alone); closed, it gives the focus back to the viewer, and
// the viewer, closed, to the tile it was opened from.
TEST_F(DesktopEndToEnd, APairingRequestOverTheViewerTakesTheKeyboardUntilItCloses) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  // The demo library's request, refused: the request that comes later is the only one.
  ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
  click("//div[@role='dialog']//button[normalize-space()='Deny']", "xpath");
  ASSERT_TRUE(until("return !document.querySelector('[data-testid=pair-code-input]');"));
  go("photos");
  const std::string tile = "//button[contains(@class,'photo-tile')][not(.//span[contains(@class,'video-badge')])]";
  ASSERT_TRUE(until("return document.querySelectorAll('.photo-tile').length > 0;")) << "no photos";
  const json hash = run("return document.evaluate(" + json(tile).dump() +
                        ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue.dataset.hash;");
  ASSERT_TRUE(hash.is_string());
  // Opened from the keyboard.
  type(".photo-tile[data-hash=\"" + hash.get<std::string>() + "\"]", "\xEE\x80\x87");  // Enter
  ASSERT_TRUE(shown("[data-testid=photo-viewer]"));
  ASSERT_TRUE(eventually([&] { return focused() == json({"viewer", "Close"}); })) << focused().dump();

  const json listed = standin_request(
      "standin.pending", {{"request",
                           {{"name", "Bo's phone"},
                            {"node_id", "7c1d2e3f4a5b6c7d8e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f"},
                            {"requested_at", standin::now_unix_ms()},
                            {"known", false}}}});
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  const json sent = broadcast_once_heard({{"line", R"({"event":"pairing.requested"})"}});
  ASSERT_EQ(sent.value("result", json()).value("subscribers", 0), 1) << sent.dump();
  ASSERT_TRUE(eventually([&] { return focused() == json({"code", "pair-code-input"}); }))
      << focused().dump();
  // Drawn over the viewer: what lies under the code field is the code field.
  EXPECT_TRUE(run("const r = document.querySelector('[data-testid=pair-code-input]').getBoundingClientRect();"
                  "return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.dataset.testid;") ==
              "pair-code-input");

  json seen = json::array();
  for (const std::string keys : {"\xEE\x80\x84", "\xEE\x80\x84", "\xEE\x80\x88\xEE\x80\x84", "\xEE\x80\x88\xEE\x80\x84",
                                 "\xEE\x80\x88\xEE\x80\x84"}) {
    ASSERT_NO_FATAL_FAILURE(press(keys));
    seen.push_back(focused());
  }
  // Tab: Deny, then round to the close cross (Allow waits for a whole code); Shift+Tab: back round.
  EXPECT_EQ(seen, json::array({json::array({"code", "Deny"}), json::array({"code", "Close"}), json::array({"code", "Deny"}),
                               json::array({"code", "pair-code-input"}), json::array({"code", "Close"})}));
  type("[data-testid=pair-code-input]", "12345\xEE\x80\x87");  // a short code, then Enter
  EXPECT_TRUE(run("return !!document.querySelector('[data-testid=photo-viewer]') &&"
                  " !!document.querySelector('[data-testid=pair-code-input]');") == true);

  ASSERT_NO_FATAL_FAILURE(press("\xEE\x80\x8C"));  // Escape
  EXPECT_TRUE(until("return !document.querySelector('[data-testid=pair-code-input]');"));
  EXPECT_TRUE(run("return !!document.querySelector('[data-testid=photo-viewer]');") == true) << "the viewer closed too";
  EXPECT_TRUE(eventually([&] { return focused() == json({"viewer", "Close"}); })) << focused().dump();
  ASSERT_NO_FATAL_FAILURE(press("\xEE\x80\x8C"));
  EXPECT_TRUE(until("return !document.querySelector('[data-testid=photo-viewer]');"));
  EXPECT_TRUE(until("return document.activeElement?.dataset.hash === " + hash.dump() + ";"))
      << focused().dump();
  EXPECT_EQ(fatal_blocks(), 0);
}

// "Can't scan? Copy the pairing code" on the overview asks the service for a code and puts it on
// the clipboard within the same click, where any program pastes it.
TEST_F(DesktopEndToEnd, TheOverviewCopiesAPairingCodeItAsksTheServiceFor) {
  ASSERT_NO_FATAL_FAILURE(install());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  go("overview");
  click_button("Can't scan? Copy the pairing code");
  EXPECT_TRUE(until("return [...document.querySelectorAll('[data-sonner-toast]')]"
                    ".some((t) => t.textContent.includes('Pairing code copied'));"))
      << "no copy was told";
  std::optional<std::string> pasted;
  EXPECT_TRUE(eventually(
      [&] {
        pasted = clipboard_text(display());
        return pasted && pasted->starts_with("tvx1:pair?");
      }))
      << (pasted ? *pasted : "<nothing on the clipboard>");
  EXPECT_EQ(journal_params("pairing.start").size(), 1u);
}

// "Can't scan? Copy the pairing code" while the service refuses to make a code: nothing reaches
// the clipboard, no copy is told, and the refusal is, in either language the page speaks.
TEST_F(DesktopEndToEnd, ARefusedPairingCodeIsNotCopiedAndTheRefusalIsTold) {
  ASSERT_NO_FATAL_FAILURE(install());
  faults({{"pairing.start", {{"do", "error"}}}});
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(running()) << pill().dump();
  const auto refused = [&](const std::string& language, const std::string& button, const std::string& told,
                           const std::string& copied, std::size_t starts) {
    go("overview");
    click_button(button);
    const std::string toasts = "[...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent)";
    EXPECT_TRUE(until("return " + toasts + ".some((t) => t.includes(" + json(told).dump() + "));"))
        << language << ": " << run("return " + toasts + ";").dump();
    // The toast comes once the clipboard has done with the click: whatever it was handed is on it.
    const auto pasted = clipboard_text(display());
    EXPECT_FALSE(pasted.has_value() && !pasted->empty()) << language << ": the clipboard holds " << *pasted;
    EXPECT_TRUE(run("return !" + toasts + ".some((t) => t.includes(" + json(copied).dump() + "));") == true)
        << language << ": " << run("return " + toasts + ";").dump();
    EXPECT_EQ(journal_params("pairing.start").size(), starts) << language;
    // Photographed once the toast has come in whole.
    EXPECT_TRUE(until("return [...document.querySelectorAll('[data-sonner-toast]')].every((t) =>"
                      " t.getAnimations({ subtree: true }).length === 0);"));
    ASSERT_NO_FATAL_FAILURE(photograph("[data-sonner-toast]", "pairing-copy-refused-" + language + ".png"));
  };
  ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
  refused("en", "Can't scan? Copy the pairing code",
          "The background service didn't give a pairing code, so nothing was copied. Try again.",
          "Pairing code copied", 1);
  // The page again, in Chinese.
  run("localStorage.setItem('tolvane.ui_language', 'zh'); location.reload(); return null;");
  ASSERT_TRUE(until("return document.documentElement.lang === 'zh-CN' && !!document.querySelector('main.content');"))
      << page_language();
  ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
  click("//div[@role='dialog'][.//*[@data-testid='pair-code-input']]//button[@aria-label='关闭']", "xpath");
  ASSERT_TRUE(until("return !document.querySelector('[data-testid=pair-code-input]');"));
  refused("zh", "无法扫码？复制配对码", "后台服务没有给出配对码，所以什么也没有复制。请再试一次。",
          "配对码已复制", 2);
  EXPECT_EQ(fatal_blocks(), 0);
}

}  // namespace
}  // namespace tolvane::shell
