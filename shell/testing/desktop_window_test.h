// The shipped window's test bench: a test build of tolvane_desktop driven through WebKitWebDriver
// under Xvfb with the release content security policy, installed as a per-user copy in a fresh host
// root, against the stand-in service started by its scheduled task. Native dialogs and tray clicks,
// which no user answers under Xvfb, go through the test build's switches
// (TOLVANE_TEST_DIALOG_ANSWERS, TOLVANE_TEST_TRAY_CLICKS); timings are shortened with
// TOLVANE_TEST_TIME_SCALE. Every process a test starts carries its host root in its environment,
// which is how the test ends them all, also after a failed assertion.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/data_dirs.h"
#include "platform/ipc/pipe.h"
#include "platform/service/autostart.h"
#include "platform/service/service_mode.h"
#include "shell/testing/webdriver_test_support.h"
#include "standin/demo_library.h"
#include "standin/host_paths.h"
#include "standin/installed_copy.h"
#include "standin/service.h"

// Last: Xlib defines macros (None, Bool) that the headers above use as names.
#include "shell/testing/x11_test_support.h"

namespace tolvane::shell::gui {

using nlohmann::json;
using testing::WebDriver;
using testing::clipboard_text;
using testing::eventually;
using testing::find_window;
using testing::mapped;
using testing::processes_of;
using testing::request_close;
namespace fs = std::filesystem;
using std::chrono::seconds;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
  const fs::path partial = p.string() + ".partial";
  std::ofstream(partial, std::ios::binary) << text;
  fs::rename(partial, p);
}

// Runs `program` to its end, at most for `limit` (then it is killed): its exit code, or -1.
inline int run_bounded(const std::string& program, seconds limit) {
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `program` without waiting: its pid, or -1.
inline pid_t launch(const std::string& program) {
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// The exit code of `pid` once it ended within `limit`, else -1 (it is left running).
inline int exit_code_within(pid_t pid, seconds limit) {
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One request to the stand-in service over its pipe: the answer object, or null.
inline json standin_request(const std::string& method, const json& params) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  auto pipe = platform::connect_daemon_pipe(standin::pipe_name(), deadline);
  if (!pipe) return nullptr;
  const json request = {{"id", method}, {"method", method}, {"params", params}};
  if (!pipe->write_all(request.dump() + "\n", deadline)) return nullptr;
  std::string answer;
  std::array<char, 4096> chunk;
  while (answer.find('\n') == std::string::npos) {
    auto n = pipe->read_some(chunk, deadline);
    if (!n || *n == 0) return nullptr;
    answer.append(chunk.data(), *n);
  }
  const json doc = json::parse(answer, nullptr, false);
  return doc.is_discarded() ? json(nullptr) : doc;
}

// `params` broadcast by the stand-in once the shell listens: the shell opens its event stream
// apart from its first reads, so a page that has drawn what the service said may not hear events
// yet. A broadcast that reached nobody sent nothing, so it is sent again until one does.
inline json broadcast_once_heard(const json& params) {
  json sent;
  eventually([&] {
    sent = standin_request("standin.broadcast", params);
    return sent.is_object() && sent.value("result", json()).is_object() &&
           sent["result"].value("subscribers", 0) > 0;
  });
  return sent;
}

// The methods the stand-in received, in order.
inline std::vector<std::string> journal_methods() {
  std::vector<std::string> out;
  std::ifstream in(standin::control_dir() / "journal");
  for (std::string line; std::getline(in, line);) {
    const json request = json::parse(line, nullptr, false);
    out.push_back(request.is_object() ? request.value("method", "") : "");
  }
  return out;
}

// The params of each request for `method` the stand-in received, in order.
inline std::vector<json> journal_params(const std::string& method) {
  std::vector<json> out;
  std::ifstream in(standin::control_dir() / "journal");
  for (std::string line; std::getline(in, line);) {
    const json request = json::parse(line, nullptr, false);
    if (request.is_object() && request.value("method", "") == method) out.push_back(request.value("params", json()));
  }
  return out;
}

// The whole timeline as the stand-in lists it.
inline json service_timeline() {
  const json page = standin_request("timeline.page", {{"cursor", nullptr}, {"limit", 1000}});
  return page.value("result", json()).value("items", json::array());
}

// The page's own status reads (a refresh pass's first request; the shell's own reads carry no
// disk_encryption) the stand-in received so far.
inline std::size_t page_status_reads() {
  std::size_t n = 0;
  for (const auto& params : journal_params("status")) n += params.is_object() && params.contains("disk_encryption");
  return n;
}

// The state the shell last recorded in its log ("event=state ... to=<state>"), or empty.
inline std::string last_logged_state() {
  std::ifstream in(platform::shell_data_dir() / "logs" / "desktop.log");
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" event=state ") == std::string::npos) continue;
    const auto to = line.find(" to=");
    if (to == std::string::npos) continue;
    const auto end = line.find(' ', to + 4);
    last = line.substr(to + 4, end == std::string::npos ? std::string::npos : end - to - 4);
  }
  return last;
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the single-instance socket lives in the runtime folder below it.
    std::string pattern = (fs::temp_directory_path() / "tv-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_ = pattern;
    root_ = work_ / "host";
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("TOLVANE_HOST_ROOT", root_.c_str(), 1);
    ::setenv("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local", 1);
    ::setenv("APPDATA", "C:\\Users\\me\\AppData\\Roaming", 1);
    ::setenv("USERDOMAIN", "HOST", 1);
    ::setenv("USERNAME", "me", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    ::setenv("TMPDIR", work_.c_str(), 1);
    // Whatever a program keeps in the user's data folder stays in this test's own.
    ::setenv("XDG_DATA_HOME", (work_ / "data-home").c_str(), 1);
    // The page's language follows the web view's; these tests read the English texts.
    ::setenv("LANGUAGE", "en", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    // The monitor's retry, the heal's back-off and the request deadlines, shortened.
    ::setenv("TOLVANE_TEST_TIME_SCALE", "1/10", 1);
    ::setenv("TOLVANE_TEST_DIALOG_ANSWERS", (work_ / "dialogs.json").c_str(), 1);
    ::setenv("TOLVANE_TEST_TRAY_CLICKS", (work_ / "tray-click").c_str(), 1);
    ::setenv("TOLVANE_TEST_OPENED_URLS", (work_ / "opened").c_str(), 1);
    answer_dialogs({{"message", "ok"}, {"folder", nullptr}});
  }

  void TearDown() override {
    if (driver_ && !session_.empty()) (void)driver_->http.call("DELETE", session_);
    // Whatever is left (the shell, its web processes, the service, an installer): ended for good.
    for (int round = 0; round < 100; ++round) {
      const auto left = processes_of(root_);
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    driver_.reset();
    if (display_) XCloseDisplay(display_);
    std::error_code ec;
    if (!work_.empty()) fs::remove_all(work_, ec);
  }

  [[nodiscard]] fs::path runtime() const { return work_ / "runtime"; }
  [[nodiscard]] fs::path shell_dir() const { return fs::path(TOLVANE_DESKTOP_PATH).parent_path(); }

  void answer_dialogs(const json& answers) { write_text(work_ / "dialogs.json", answers.dump()); }
  void faults(const json& script) {
    fs::create_directories(standin::control_dir());
    write_text(standin::control_dir() / "faults.json", script.dump());
  }
  // The shell the driver started (its main thread has the process's id).
  pid_t shell_pid() {
    const fs::path program = fs::canonical(TOLVANE_DESKTOP_PATH);
    for (pid_t pid : processes_of(root_)) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return pid;
    }
    return -1;
  }
  json fatal_blocks() { return run("return document.querySelectorAll('body > pre[data-fatal]').length;"); }
  // The service calls that failed, as "desktop.log" holds them: what a stalled road met.
  static std::string failed_calls() {
    std::ifstream in(platform::shell_data_dir() / "logs" / "desktop.log");
    std::string failed;
    for (std::string line; std::getline(in, line);) {
      if (line.find("event=call_failed") != std::string::npos) failed += "\n" + line.substr(0, 300);
    }
    return failed;
  }
  void click_tray(const std::string& id) { write_text(work_ / "tray-click", id); }
  // The service killed from outside, and a new instance brought up by the shell's heal.
  void kill_service_and_wait_for_the_heal() {
    const auto before = platform::resident_pid();
    ASSERT_TRUE(before.has_value());
    ::kill(static_cast<pid_t>(*before), SIGKILL);
    ASSERT_TRUE(eventually(
        [&] {
          const auto now = platform::resident_pid();
          return now.has_value() && *now != *before;
        }))
        << "the service was not healed";
  }
  // Opens the window on a running service and asks, from Settings, to move the library to target
  // (a new, empty folder), as a user confirming the move would.
  void open_and_move_library_to(const fs::path& target) {
    fs::create_directories(target);
    answer_dialogs({{"message", "ok"}, {"folder", target.string()}});
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(running()) << pill().dump();
    ASSERT_NO_FATAL_FAILURE(close_pairing_dialog());
    go("settings");
    click("[data-testid=change-library]");
  }

  // The per-user copy, its config naming the library, and the service started by its task.
  void install() {
    ASSERT_TRUE(standin::install_per_user_copy(shell_dir(), root_ / "library"));
    if (!platform::resident_pid()) {
      ASSERT_TRUE(platform::start_resident(false));
    }
  }

  // The window, started by the driver from `binary` (the shell itself, or a wrapper of it).
  void open(const std::string& binary = TOLVANE_DESKTOP_PATH) {
    driver_.emplace();
    ASSERT_TRUE(driver_->ready()) << "WebKitWebDriver did not come up";
    session_ = driver_->new_session(binary, {"--automation"});
    ASSERT_FALSE(session_.empty()) << "no WebDriver session: " << driver_->session_refusal;
    ASSERT_TRUE(eventually([&] { return run("return !!document.querySelector('main.content, [data-testid=wizard]');") == true; }))
        << "the page did not mount";
  }

  json run(const std::string& script) { return driver_->run(session_, script); }
  json run_async(const std::string& script) { return driver_->run(session_, script, true); }
  // Polls `script` until it answers true.
  bool until(const std::string& script, seconds limit = testing::kPatience) {
    return eventually([&] { return run(script) == true; }, limit);
  }
  bool shown(const std::string& css) {
    return until("const e = document.querySelector(" + json(css).dump() + "); return !!e && e.getClientRects().length > 0;");
  }
  void go(const std::string& route) {
    run("location.hash = '#/" + route + "'; return null;");
    ASSERT_TRUE(shown("main.content[data-page=\"" + route + "\"]")) << route;
  }

  // A real pointer click on the element `using`/`value` finds (CSS selector or XPath).
  void click(const std::string& value, const std::string& using_ = "css selector") {
    std::string id;
    json element;
    ASSERT_TRUE(eventually(
        [&] {
          const json find = {{"using", using_}, {"value", value}};
          auto found = driver_->http.call("POST", session_ + "/element", &find);
          if (!found || !(*found)["value"].is_object() || (*found)["value"].empty()) return false;
          const auto& v = (*found)["value"];
          if (v.contains("error")) return false;
          if (!v.begin().value().is_string()) return false;
          id = v.begin().value().get<std::string>();
          element = v;
          return true;
        }))
        << "nothing to click: " << value;
    const json empty = json::object();
    auto clicked = driver_->http.call("POST", session_ + "/element/" + id + "/click", &empty);
    const json args = {{"script",
                        "const r = arguments[0].getBoundingClientRect();"
                        "const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
                        "return [r.x, r.y, r.width, r.height, e ? e.outerHTML.slice(0, 300) : null];"},
                       {"args", json::array({element})}};
    ASSERT_TRUE(clicked && (*clicked)["value"].is_null())
        << value << ": " << (clicked ? clicked->dump() : "") << " at "
        << driver_->http.call("POST", session_ + "/execute/sync", &args).value_or(json()).dump();
  }
  void click_button(const std::string& label) {
    click("//button[normalize-space()=" + json(label).dump() + "]", "xpath");
  }
  void type(const std::string& css, const std::string& text) {
    const json find = {{"using", "css selector"}, {"value", css}};
    auto found = driver_->http.call("POST", session_ + "/element", &find);
    ASSERT_TRUE(found && (*found)["value"].is_object()) << css;
    const std::string id = (*found)["value"].begin().value().get<std::string>();
    const json keys = {{"text", text}};
    ASSERT_TRUE(driver_->http.call("POST", session_ + "/element/" + id + "/value", &keys));
  }

  // Keys pressed on whatever has the focus, as a user at the keyboard does ("\xEE\x80\x84" is Tab;
  // keys after Shift, "\xEE\x80\x88", are pressed with it held).
  void press(const std::string& keys) {
    auto active = driver_->http.call("GET", session_ + "/element/active");
    ASSERT_TRUE(active && (*active)["value"].is_object() && !(*active)["value"].empty()) << "nothing has the focus";
    const std::string id = (*active)["value"].begin().value().get<std::string>();
    const json body = {{"text", keys}};
    auto sent = driver_->http.call("POST", session_ + "/element/" + id + "/value", &body);
    ASSERT_TRUE(sent && (*sent)["value"].is_null()) << (sent ? sent->dump() : "");
  }
  // What has the focus: the dialog it is in ("code", "viewer" or "none") and its name.
  json focused() {
    return run(
        "const e = document.activeElement;"
        "const d = e && e.closest('[role=dialog]');"
        "const where = !d ? 'none' : d.querySelector('[data-testid=pair-code-input]') ? 'code'"
        "  : d.querySelector('[data-testid=photo-viewer]') ? 'viewer' : 'other';"
        "return [where, e ? (e.dataset.testid || e.getAttribute('aria-label') || e.textContent.trim()) : null];");
  }

  // The service pill: [tone, label].
  json pill() {
    return run(
        "const p = document.querySelector('[data-testid=service-pill]');"
        "if (!p) return null;"
        "const tone = ['ok', 'bad', 'wait'].find((c) => p.classList.contains(c)) || 'idle';"
        "return [tone, p.textContent.trim()];");
  }
  bool running() {
    return eventually([&] { return pill() == json({"ok", "Background service running"}); });
  }
  // The demo library's pending pairing request opens its code dialog by itself; a user who is
  // here for something else closes it.
  void close_pairing_dialog() {
    ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
    click("//div[@role='dialog'][.//*[@data-testid='pair-code-input']]//button[@aria-label='Close']", "xpath");
    ASSERT_TRUE(until("return !document.querySelector('[data-testid=pair-code-input]');"));
  }
  bool not_running() {
    return eventually([&] { const auto p = pill(); return p.is_array() && p[0] != "ok"; });
  }
  std::string text_of(const std::string& css) {
    const json t = run("const e = document.querySelector(" + json(css).dump() + "); return e ? e.textContent.trim() : null;");
    return t.is_string() ? t.get<std::string>() : std::string("<none>");
  }

  // The window once the element `css` has painted, into the build's artifacts as `name`.
  void photograph(const std::string& css, const std::string& name) {
    ASSERT_TRUE(eventually(
        [&] {
          return run_async("const done = arguments[arguments.length - 1];"
                           "const e = document.querySelector(" + json(css).dump() + ");"
                           "if (!e || e.childElementCount === 0) { done(false); return; }"
                           "document.fonts.ready.then(() => requestAnimationFrame(() =>"
                           " requestAnimationFrame(() => done(true))));") == true;
        }))
        << css << " did not paint";
    const auto shot = driver_->http.call("GET", session_ + "/screenshot");
    ASSERT_TRUE(shot && (*shot)["value"].is_string()) << name;
    const fs::path artifacts = fs::path(TOLVANE_BINARY_DIR) / "artifacts";
    fs::create_directories(artifacts);
    std::ofstream(artifacts / name, std::ios::binary) << testing::base64_decode((*shot)["value"].get<std::string>());
  }
  // The page's language as it set it on the document once mounted ("en" or "zh-CN").
  std::string page_language() {
    const json lang = run("return document.querySelector('#app > *') ? document.documentElement.lang : null;");
    return lang.is_string() ? lang.get<std::string>() : std::string("<none>");
  }

  // The page again in Chinese, as a user who chose it; the pairing dialog that opens by itself
  // on a running service's demo library is closed.
  void in_chinese(bool pairing_dialog) {
    run("localStorage.setItem('tolvane.ui_language', 'zh'); location.reload(); return null;");
    ASSERT_TRUE(until("return document.documentElement.lang === 'zh-CN' && !!document.querySelector('main.content');"))
        << page_language();
    if (!pairing_dialog) return;
    ASSERT_TRUE(shown("[data-testid=pair-code-input]")) << "the pairing request did not show";
    click("//div[@role='dialog'][.//*[@data-testid='pair-code-input']]//button[@aria-label='\u5173\u95ed']", "xpath");
    ASSERT_TRUE(until("return !document.querySelector('[data-testid=pair-code-input]');"));
  }
  // One pointer's steps of the WebDriver actions (pointerMove, pointerDown, pointerUp), sent as one
  // sequence; the pointer keeps its state between sequences, so a press may outlast a call.
  void pointer(const json& steps) {
    const json body = {{"actions", json::array({{{"type", "pointer"},
                                                  {"id", "mouse"},
                                                  {"parameters", {{"pointerType", "mouse"}}},
                                                  {"actions", steps}}})}};
    const auto sent = driver_->http.call("POST", session_ + "/actions", &body);
    ASSERT_TRUE(sent && (*sent)["value"].is_null()) << (sent ? sent->dump() : "no answer");
  }
  json element(const std::string& css) {
    const json find = {{"using", "css selector"}, {"value", css}};
    const auto found = driver_->http.call("POST", session_ + "/element", &find);
    return found ? (*found)["value"] : json();
  }

  Display* display() {
    if (!display_) display_ = testing::open_display();
    return display_;
  }

  fs::path work_;
  fs::path root_;
  std::optional<WebDriver> driver_;
  std::string session_;
  Display* display_ = nullptr;
};

}  // namespace tolvane::shell::gui
