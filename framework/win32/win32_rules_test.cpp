#include "framework/win32/win32_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace tolvane::framework::win32_rules {
namespace {

namespace fs = std::filesystem;

// A notification area that answers each call from a script and records what it was asked.
struct FakeTaskbar {
  std::deque<bool> answers;
  std::vector<TrayCall> calls;
  std::function<bool(TrayCall)> notify() {
    return [this](TrayCall call) {
      calls.push_back(call);
      const bool ok = answers.empty() ? false : answers.front();
      if (!answers.empty()) answers.pop_front();
      return ok;
    };
  }
};

TEST(Win32Rules, TheTrayIconComesBackWheneverTheTaskbarAnnouncesItself) {
  using enum TrayCall;
  struct Case {
    std::string_view name;
    TrayState before;
    TrayMoment moment;
    std::deque<bool> answers;
    std::vector<TrayCall> calls;
    bool shown;
  } cases[] = {
      {"start with a taskbar", {true, false}, TrayMoment::Start, {true}, {Add}, true},
      {"start before the taskbar exists: built, waiting", {true, false}, TrayMoment::Start, {false}, {Add}, false},
      {"the taskbar appears later", {true, false}, TrayMoment::TaskbarCreated, {true}, {Add}, true},
      {"Explorer restarted: added again", {true, true}, TrayMoment::TaskbarCreated, {true}, {Add}, true},
      {"announced with our icon still there: refreshed", {true, true}, TrayMoment::TaskbarCreated, {false, true},
       {Add, Modify}, true},
      {"announced, yet the taskbar refuses it all", {true, true}, TrayMoment::TaskbarCreated, {false, false},
       {Add, Modify}, false},
      {"never built: nothing is asked", {false, false}, TrayMoment::TaskbarCreated, {true}, {}, false},
      // A busy taskbar at sign-in: the add timed out but took effect, and no announcement follows.
      {"a retry finds the timed-out add took effect: refreshed and shown", {true, false}, TrayMoment::Retry,
       {false, true}, {Add, Modify}, true},
      {"a retry the taskbar takes", {true, false}, TrayMoment::Retry, {true}, {Add}, true},
      {"a retry refused: still waiting", {true, false}, TrayMoment::Retry, {false, false}, {Add, Modify}, false},
      {"announced after a timed-out add took effect", {true, false}, TrayMoment::TaskbarCreated, {false, true},
       {Add, Modify}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskbar taskbar{c.answers, {}};
    const auto after = tray_step(c.before, c.moment, taskbar.notify());
    EXPECT_EQ(taskbar.calls, c.calls);
    EXPECT_EQ(after.shown, c.shown);
    EXPECT_EQ(after.built, c.before.built);
  }
}

// At sign-in the taskbar may exist yet be too busy to answer: the add fails and no announcement
// follows. The add is tried again, soon at first, for minutes; never once the icon is shown; and
// whatever was sent is deleted at exit, so an add that timed out leaves no icon behind.
TEST(Win32Rules, ATrayIconTheBusyTaskbarRefusedIsAddedAgainOnATimer) {
  using namespace std::chrono_literals;
  FakeTaskbar busy{{}, {}};  // answers nothing in time
  TrayState state = tray_step({true, false}, TrayMoment::Start, busy.notify());
  ASSERT_FALSE(state.shown);
  std::vector<std::chrono::milliseconds> delays;
  std::chrono::milliseconds waited{0};
  while (const auto delay = tray_retry_delay(state)) {
    ASSERT_LT(delays.size(), 100u) << "the retries never end";
    delays.push_back(*delay);
    waited += *delay;
    state = tray_step(state, TrayMoment::Retry, busy.notify());
  }
  ASSERT_GE(delays.size(), 3u);
  EXPECT_LE(delays.front(), 2s) << "a taskbar busy for a moment waits as long";
  EXPECT_TRUE(std::is_sorted(delays.begin(), delays.end()));
  EXPECT_LE(delays.back(), 60s);
  EXPECT_GE(waited, 3min) << "a slow sign-in outlasts the retries";
  EXPECT_LE(waited, 15min);
  EXPECT_FALSE(state.shown);
  EXPECT_TRUE(tray_delete_at_exit(state)) << "an add that timed out may have taken effect";

  // The taskbar answers on the third retry: no more retries; a later refusal at start begins anew.
  FakeTaskbar slow{{false, false, false, false, false, true}, {}};
  state = tray_step({true, false}, TrayMoment::Start, slow.notify());
  int retries = 0;
  while (tray_retry_delay(state)) {
    state = tray_step(state, TrayMoment::Retry, slow.notify());
    ++retries;
  }
  EXPECT_EQ(retries, 3);
  EXPECT_TRUE(state.shown);
  EXPECT_FALSE(tray_retry_delay(state));
  state.shown = false;  // Explorer went away; its announcement will bring the icon back
  state = tray_step(state, TrayMoment::Start, busy.notify());
  EXPECT_EQ(tray_retry_delay(state), delays.front());

  struct Exit {
    std::string_view name;
    TrayState state;
    bool deleted;
  } exits[] = {
      {"shown", {true, true, true}, true},
      {"an add sent and refused (it may have timed out)", {true, false, true}, true},
      {"built, never sent", {true, false, false}, false},
      {"never built", {false, false, false}, false},
  };
  for (const auto& e : exits) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(tray_delete_at_exit(e.state), e.deleted);
    // The end after the loop, which a forced end stops at, deletes by the same rule, once; then
    // nothing more is asked, neither by the destructor nor by a retry or an announcement.
    FakeTaskbar taskbar{{true, true, true}, {}};
    TrayState ended = tray_end(e.state, taskbar.notify());
    EXPECT_EQ(taskbar.calls, e.deleted ? std::vector{TrayCall::Delete} : std::vector<TrayCall>{});
    ended = tray_end(ended, taskbar.notify());
    ended = tray_step(ended, TrayMoment::Retry, taskbar.notify());
    ended = tray_step(ended, TrayMoment::TaskbarCreated, taskbar.notify());
    EXPECT_EQ(taskbar.calls.size(), e.deleted ? 1u : 0u);
    EXPECT_FALSE(tray_retry_delay(ended));
    EXPECT_FALSE(tray_delete_at_exit(ended));
  }
}

TEST(Win32Rules, AViewThatCannotBeShownIsToldInTheTraysLanguageWithWhatToDo) {
  struct Case {
    ViewProblem problem;
    std::string subject, cause;
    std::string zh_has, en_has;
  } cases[] = {
      {ViewProblem::RuntimeMissing, "", "", "没有安装 Microsoft Edge WebView2 运行时。请先安装它", "is not installed"},
      {ViewProblem::ControllerFailed, "", "0x80004005 未指定的错误", "没能创建（0x80004005 未指定的错误）。请重新启动 Tolvane",
       "could not be created in the window (0x80004005 未指定的错误). Start Tolvane again"},
      {ViewProblem::NoWebView, "", "", "没有给出网页视图。请重新启动 Tolvane", "gave no web view. Start Tolvane again"},
      {ViewProblem::FolderNotWritable, "C:\\Users\\李\\AppData", "拒绝访问", "文件夹 C:\\Users\\李\\AppData 不可写（拒绝访问）。",
       "the folder C:\\Users\\李\\AppData cannot be written (拒绝访问). Make it writable"},
      {ViewProblem::RuntimeUnloadable, "", "", "WebView2 运行时 无法载入", "the WebView2 Runtime cannot be loaded. Reinstall"},
      {ViewProblem::RendererFailed, "", "", "重新载入后再次意外结束", "ended again after the page was reloaded"},
      {ViewProblem::RendererHung, "", "", "重新载入后再次停止响应", "stopped responding again after it was reloaded"},
      {ViewProblem::BrowserFailed, "", "", "网页视图重建后再次意外结束", "ended again after the web view was created anew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.en_has);
    const std::string zh = view_problem_text(c.problem, "zh", c.subject, c.cause);
    const std::string en = view_problem_text(c.problem, "en", c.subject, c.cause);
    EXPECT_TRUE(zh.starts_with("Tolvane 无法打开窗口：")) << zh;
    EXPECT_NE(zh.find(c.zh_has), std::string::npos) << zh;
    EXPECT_TRUE(en.starts_with("Tolvane cannot open its window: ")) << en;
    EXPECT_NE(en.find(c.en_has), std::string::npos) << en;
    EXPECT_EQ(en.find("  "), std::string::npos) << en;
    // No Chinese of our own in the English message: only what the system said.
    std::string en_own = en;
    for (const std::string& given : {c.subject, c.cause}) {
      if (const auto at = en_own.find(given); !given.empty() && at != std::string::npos) en_own.erase(at, given.size());
    }
    EXPECT_TRUE(std::all_of(en_own.begin(), en_own.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
        << en;
  }
  EXPECT_EQ(view_problem_text(ViewProblem::NoWebView, "fr", "", ""), view_problem_text(ViewProblem::NoWebView, "en", "", ""));
}

TEST(Win32Rules, AFailedWebViewProcessIsRecoveredAndToldOnlyWhenItFailsAgainSoon) {
  using enum Recovery;
  using namespace std::chrono_literals;
  constexpr int exited = kRenderProcessExited;
  constexpr int hung = kRenderProcessUnresponsive;
  constexpr int browser = kBrowserProcessExited;
  // Not kinds of the runtime: the page answers the probe out, or it is lost.
  constexpr int answered = -1;
  constexpr int lost = -2;
  constexpr int first_answered_late = -3;  // the page answers the first probe ever sent, late
  constexpr int resend = -4;               // the lost probe's resend comes due
  struct Event {
    int kind;
    std::chrono::seconds at;
  };
  // Seconds 0, 5, ... `until` of a page that does not respond, as the runtime repeats the event.
  const auto unresponsive = [](int from, int until) {
    std::vector<Event> events;
    for (int at = from; at <= until; at += 5) events.push_back({hung, std::chrono::seconds(at)});
    return events;
  };
  const auto nothing = [](std::size_t n) { return std::vector<Recovery>(n, None); };
  const auto join = []<class T>(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string_view name;
    std::vector<Event> events;
    std::vector<Recovery> recoveries;
  } cases[] = {
      {"the page's process dies: reload, and when it dies again soon, tell", {{exited, 0s}, {exited, 60s}},
       {Reload, Tell}},
      {"a crash, a day, a crash: reloaded each time", {{exited, 0s}, {exited, 24h}}, {Reload, Reload}},
      {"a page busy for a few seconds is waited for", unresponsive(0, 10), nothing(3)},
      {"a long script, then a crash: the script was no failure",
       join(unresponsive(0, 25), std::vector<Event>{{exited, 60s}}), join(nothing(6), std::vector{Reload})},
      {"two short spells with an answer between are not one long one",
       join(join(unresponsive(0, 10), std::vector<Event>{{answered, 12s}}), unresponsive(40, 60)), nothing(9)},
      // The runtime's interval is its own: a spell ends when the page answers, not by a long gap.
      {"a page hung for good, told every minute: reloaded at the second event", {{hung, 0s}, {hung, 60s}},
       {None, Reload}},
      {"an answer ends the spell: hung again later, a spell of its own",
       {{hung, 0s}, {hung, 10s}, {hung, 20s}, {answered, 21s}, {hung, 35s}, {hung, 40s}, {hung, 65s}},
       {None, None, None, None, None, None, Reload}},
      {"a probe that could not run is sent again, and its answer ends the spell",
       {{hung, 0s}, {lost, 1s}, {hung, 10s}, {answered, 11s}, {hung, 35s}, {hung, 64s}}, nothing(6)},
      // A page that navigated answers "null"; working again, it brings no further event.
      {"a probe lost, sent again soon: the page's answer ends its spell, an event an hour later starts one",
       {{hung, 0s}, {lost, 1s}, {resend, 2s}, {answered, 3s}, {hung, 1h}, {hung, 1h + 10s}}, nothing(6)},
      {"a probe lost, no answer since: reloaded past the bound", {{hung, 0s}, {lost, 1s}, {hung, 10s}, {hung, 30s}},
       {None, None, None, Reload}},
      {"a new web view inside a spell, hung again at once: a spell of its own",
       join(unresponsive(0, 20), std::vector<Event>{{browser, 25s}, {hung, 30s}, {hung, 40s}}),
       join(nothing(5), std::vector{Recreate, None, None})},
      {"an answer of the page from before its reload ends no spell after it",
       {{hung, 0s}, {hung, 60s}, {hung, 75s}, {first_answered_late, 76s}, {hung, 105s}}, {None, Reload, None, None, Tell}},
      {"after a reload the page's spell starts anew",
       join(unresponsive(0, 30), std::vector<Event>{{hung, 35s}, {hung, 64s}, {hung, 65s}}),
       join(nothing(6), std::vector{Reload, None, None, Tell})},
      {"a page that stays unresponsive is reloaded once past the bound", unresponsive(0, 40),
       join(nothing(6), std::vector{Reload, None, None})},
      {"and still unresponsive long after the reload: tell",
       unresponsive(0, 65), join(join(nothing(6), std::vector{Reload}), join(nothing(6), std::vector{Tell}))},
      {"the browser process goes: a new web view, and when it goes again soon, tell",
       {{browser, 0s}, {browser, 2min}}, {Recreate, Tell}},
      {"the browser process goes twice an hour apart", {{browser, 0s}, {browser, 1h}}, {Recreate, Recreate}},
      {"one of each kind is recovered each", {{exited, 0s}, {browser, 1s}}, {Reload, Recreate}},
      // Frame render, utility, sandbox helper, GPU, plug-in, broker, unknown: the runtime's own.
      {"processes the runtime restarts itself",
       {{3, 0s}, {4, 0s}, {5, 0s}, {6, 0s}, {7, 0s}, {8, 0s}, {9, 0s}, {6, 1s}}, nothing(8)},
  };
  const Moment start = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryCounts counts;
    std::vector<Recovery> got;
    // As the backend does: a probe of the page after each event, one at a time.
    for (const auto& e : c.events) {
      if (e.kind == first_answered_late) {
        page_answered(1, counts);
        got.push_back(None);
        continue;
      }
      if (e.kind == resend) {
        if (probe_retry_after(counts)) (void)probe_to_send(counts);
        got.push_back(None);
        continue;
      }
      if (e.kind == answered || e.kind == lost) {
        if (counts.pending_probe) {
          const auto probe = *counts.pending_probe;
          e.kind == answered ? page_answered(probe, counts) : probe_lost(probe, counts);
        }
        got.push_back(None);
        continue;
      }
      got.push_back(recovery_for(e.kind, start + e.at, counts));
      (void)probe_to_send(counts);
    }
    EXPECT_EQ(got, c.recoveries);
  }
  // What the user is told names what happened.
  EXPECT_EQ(problem_of_failure(hung), ViewProblem::RendererHung);
  EXPECT_EQ(problem_of_failure(exited), ViewProblem::RendererFailed);
  EXPECT_EQ(problem_of_failure(browser), ViewProblem::BrowserFailed);
}

TEST(Win32Rules, ThePageAreaKeepsItsLogicalSizeInsideTheFrameAtEveryScale) {
  struct Case {
    int width, height, dpi;
    FrameInsets frame;
    PixelSize outer;
  } cases[] = {
      // The first size and the minimum at 100 %, with a captioned, sizable frame.
      {1140, 720, 96, {8, 31, 8, 8}, {1156, 759}},
      {920, 600, 96, {8, 31, 8, 8}, {936, 639}},
      // 125 %, 150 %, 175 % and 200 %: the page scales, the frame is as the system gives it.
      {1140, 720, 120, {9, 37, 9, 9}, {1443, 946}},
      {1140, 720, 144, {11, 45, 11, 11}, {1732, 1136}},
      {920, 600, 168, {12, 52, 12, 12}, {1634, 1114}},
      {920, 600, 192, {14, 59, 14, 14}, {1868, 1273}},
      // Rounded as the system rounds (half away from zero): 1 px at 144 dpi is 1.5.
      {1, 1, 144, {}, {2, 2}},
      // No scale known: 100 %.
      {1140, 720, 0, {}, {1140, 720}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.dpi));
    const auto outer = outer_size_for_page(c.width, c.height, c.dpi, c.frame);
    EXPECT_EQ(outer.width, c.outer.width);
    EXPECT_EQ(outer.height, c.outer.height);
  }
}

// The first size is the page's with the frame, placed where the system puts it; common laptop
// screens have less room than that above the taskbar. What the work area cannot hold is cut; the
// rest moves inside it; the page's minimum stays where it fits.
TEST(Win32Rules, TheFirstWindowFitsTheWorkAreaOfCommonScreens) {
  struct Case {
    std::string_view name;
    int dpi;
    FrameInsets frame;
    PixelRect work;
    int x, y;  // where the system placed the window
    PixelRect fitted;
    PixelSize least;  // what the user can shrink it to there
  } cases[] = {
      {"1366x768 at 100 %: 759 px over a work area of 728", 96, {8, 31, 8, 8}, {0, 0, 1366, 728}, 26, 26,
       {26, 0, 1182, 728}, {936, 639}},
      {"1920x1080 at 150 %: 1138 px over 1008", 144, {11, 47, 11, 11}, {0, 0, 1920, 1008}, 39, 39,
       {39, 0, 1771, 1008}, {1402, 958}},
      {"1366x768 at 125 %: not even the minimum fits", 120, {9, 38, 9, 9}, {0, 0, 1366, 720}, 33, 33,
       {0, 0, 1366, 720}, {1168, 720}},
      {"1280x720 at 100 %", 96, {8, 31, 8, 8}, {0, 0, 1280, 680}, 26, 26, {26, 0, 1182, 680}, {936, 639}},
      {"1920x1080 at 100 %: room enough, left where it was placed", 96, {8, 31, 8, 8}, {0, 0, 1920, 1040}, 26, 26,
       {26, 26, 1182, 785}, {936, 639}},
      {"2560x1600 at 200 %", 192, {15, 62, 15, 15}, {0, 0, 2560, 1520}, 52, 52, {52, 3, 2362, 1520}, {1870, 1277}},
      {"the taskbar on the left", 96, {8, 31, 8, 8}, {62, 0, 1366, 768}, 0, 26, {62, 9, 1218, 768}, {936, 639}},
      {"the taskbar at the top", 96, {8, 31, 8, 8}, {0, 40, 1366, 768}, 26, 26, {26, 40, 1182, 768}, {936, 639}},
      {"a monitor left of the main one", 96, {8, 31, 8, 8}, {-1366, 0, 0, 728}, -1340, 26, {-1340, 0, -184, 728},
       {936, 639}},
      {"placed partly off the right edge", 96, {8, 31, 8, 8}, {0, 0, 1920, 1040}, 1500, 26, {764, 26, 1920, 785},
       {936, 639}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outer = outer_size_for_page(1140, 720, c.dpi, c.frame);
    const auto least = outer_size_for_page(920, 600, c.dpi, c.frame);
    const PixelRect placed{c.x, c.y, c.x + outer.width, c.y + outer.height};
    const auto fitted = fit_into_work_area(placed, c.work, least);
    EXPECT_EQ(fitted, c.fitted) << fitted.left << "," << fitted.top << " " << fitted.width() << "x" << fitted.height();
    EXPECT_TRUE(fitted.left >= c.work.left && fitted.top >= c.work.top && fitted.right <= c.work.right &&
                fitted.bottom <= c.work.bottom);
    const auto shrink = least_size_within(least, c.work);
    EXPECT_EQ(shrink.width, c.least.width);
    EXPECT_EQ(shrink.height, c.least.height);
    EXPECT_GE(fitted.width(), shrink.width);
    EXPECT_GE(fitted.height(), shrink.height);
  }
  // No monitor known: the system's place stands.
  EXPECT_EQ(fit_into_work_area({10, 10, 1166, 769}, {}, {936, 639}), (PixelRect{10, 10, 1166, 769}));
}

TEST(Win32Rules, TheRuntimeIsChosenInTheDocumentedOrder) {
  using enum Channel;
  const fs::path program = fs::path("C:") / "Program Files" / "Tolvane";
  const auto at = [](std::string name) { return fs::path(name) / "EmbeddedBrowserWebView.dll"; };
  const fs::path fixed = fs::temp_directory_path() / "wv2" / "133.0.1.2";  // absolute on every system
  struct Case {
    std::string_view name;
    std::vector<RuntimeInstallation> found;
    RuntimeOverrides overrides;
    std::optional<fs::path> dll;
    int runtime_type = 0;
  } cases[] = {
      {"machine-wide before the user's, even when older",
       {{Stable, false, "130.0.0.1", at("user")}, {Stable, true, "120.0.0.1", at("machine")}}, {}, at("machine")},
      {"the user's when the machine has none", {{Stable, false, "130.0.0.1", at("user")}}, {}, at("user")},
      {"the newest of the machine's two registry views",
       {{Stable, true, "120.0.9.0", at("32")}, {Stable, true, "120.0.10.0", at("64")}}, {}, at("64")},
      {"no stable runtime: Beta before Dev before Canary",
       {{Canary, false, "140.0.0.1", at("canary")}, {Dev, true, "139.0.0.1", at("dev")},
        {Beta, false, "138.0.0.1", at("beta")}},
       {}, at("beta")},
      {"the stable runtime before any preview channel",
       {{Beta, true, "138.0.0.1", at("beta")}, {Stable, false, "130.0.0.1", at("stable")}}, {}, at("stable")},
      {"a channel preference of 1: the least stable first",
       {{Stable, true, "130.0.0.1", at("stable")}, {Dev, true, "139.0.0.1", at("dev")},
        {Canary, false, "140.0.0.1", at("canary")}},
       {std::nullopt, "1", std::nullopt}, at("canary")},
      {"a channel preference of 0 keeps the order",
       {{Stable, true, "130.0.0.1", at("stable")}, {Canary, false, "140.0.0.1", at("canary")}},
       {std::nullopt, "0", std::nullopt}, at("stable")},
      {"a fixed-version folder wins over every installation",
       {{Stable, true, "130.0.0.1", at("stable")}}, {fixed, std::nullopt, std::nullopt},
       fixed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 1},
      {"a relative fixed-version folder is the program's", {}, {fs::path("runtime"), std::nullopt, std::nullopt},
       program / "runtime" / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", 1},
      {"nothing installed", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = choose_runtime(c.found, c.overrides, program);
    ASSERT_EQ(chosen.has_value(), c.dll.has_value());
    if (!chosen) continue;
    EXPECT_EQ(chosen->dll, *c.dll);
    EXPECT_EQ(chosen->runtime_type, c.runtime_type);
  }

  // Each override: the environment, then the machine's policy, then the user's; the program's own
  // value before the one for every program, which a data folder may not use.
  using K = SettingPlace::Kind;
  const auto places = setting_places("tolvane_desktop.exe", true);
  const std::vector<std::pair<K, std::string>> expected{{K::Environment, ""},
                                                        {K::MachinePolicy, "tolvane_desktop.exe"},
                                                        {K::MachinePolicy, "*"},
                                                        {K::UserPolicy, "tolvane_desktop.exe"},
                                                        {K::UserPolicy, "*"}};
  ASSERT_EQ(places.size(), expected.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(places[i].kind, expected[i].first) << i;
    EXPECT_EQ(places[i].value_name, expected[i].second) << i;
  }
  for (const auto& place : setting_places("tolvane_desktop.exe", false)) EXPECT_NE(place.value_name, "*");
}

TEST(Win32Rules, WhatAnUninstallLeavesIsNoVersion) {
  for (const auto& [text, installed] : std::vector<std::pair<std::string, bool>>{
           {"120.0.2210.144", true}, {"0.0.0.0", false}, {"", false}, {"1.x", false}, {"0.0.0.1", true}}) {
    EXPECT_EQ(installed_version(text), installed) << text;
  }
}

}  // namespace
}  // namespace tolvane::framework::win32_rules
