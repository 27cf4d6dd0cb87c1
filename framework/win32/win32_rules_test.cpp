#include "framework/win32/win32_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(Win32Rules, AFailedWebViewProcessIsRecoveredOnceThenTold) {
  using enum Recovery;
  struct Case {
    std::string_view name;
    std::vector<int> kinds;
    std::vector<Recovery> recoveries;
  } cases[] = {
      {"the page's process dies: reload once, then tell",
       {kRenderProcessExited, kRenderProcessExited}, {Reload, Tell}},
      {"an unresponsive page counts as the same", {kRenderProcessUnresponsive, kRenderProcessExited}, {Reload, Tell}},
      {"the browser process goes: a new web view once, then tell",
       {kBrowserProcessExited, kBrowserProcessExited}, {Recreate, Tell}},
      {"one of each kind is recovered each", {kRenderProcessExited, kBrowserProcessExited}, {Reload, Recreate}},
      // Frame render, utility, sandbox helper, GPU, plug-in, broker, unknown: the runtime's own.
      {"processes the runtime restarts itself", {3, 4, 5, 6, 7, 8, 9, 6}, {None, None, None, None, None, None, None, None}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveryCounts counts;
    std::vector<Recovery> got;
    for (const int kind : c.kinds) got.push_back(recovery_for(kind, counts));
    EXPECT_EQ(got, c.recoveries);
  }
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
