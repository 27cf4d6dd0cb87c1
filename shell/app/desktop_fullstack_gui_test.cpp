// The whole stack as a user meets it: the shipped window (a test build driven through
// WebKitWebDriver) installed in a fresh host root, the stand-in service started by its scheduled
// task, the service state reaching the page through the real bridge, and the window's close
// button hiding it to the tray.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/pipe.h"
#include "platform/service/service_pipe.h"
#include "platform/service/autostart.h"
#include "standin/installed_copy.h"
#include "shell/testing/webdriver_test_support.h"

// Last: Xlib defines macros (None, Bool) that the headers above use as names.
#include "shell/testing/x11_test_support.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::WebDriver;
using testing::eventually;
using testing::find_window;
using testing::mapped;
using testing::request_close;
namespace fs = std::filesystem;

// A machine of the test run's own, with the shortened timings (the monitor's 2 s retry and the
// request deadlines); it goes after everything declared after it, the service and the window included.
struct FreshMachine : testing::OwnMachine {
  FreshMachine() {
    ::setenv("USERDOMAIN", "HOST", 1);
    ::setenv("USERNAME", "me", 1);
    ::setenv("TOLVANE_TEST_TIME_SCALE", "1/10", 1);
  }
};

TEST(DesktopFullStack, ServiceStateReachesThePageAndCloseHidesToTheTray) {
  // Gone after everything below, the service and the window included.
  const FreshMachine machine;
  const fs::path root = machine.root();
  ASSERT_TRUE(standin::install_per_user_copy(fs::path(TOLVANE_DESKTOP_PATH).parent_path(), root / "library"));
  struct StopService {
    ~StopService() { stop(); }
    static void stop() {
      if (auto pid = platform::resident_pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  } stop_service;
  // Registering the task runs it; here the service must come up only once the page listens, so
  // that its state change is one the page can see.
  StopService::stop();
  ASSERT_TRUE(eventually([] { return !platform::resident_pid().has_value(); }));

  WebDriver driver;
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not come up";
  const std::string s = driver.new_session(TOLVANE_DESKTOP_PATH, {"--automation"});
  ASSERT_FALSE(s.empty());
  const std::string pill_script =
      "const p = document.querySelector('[data-testid=service-pill]');"
      "if (!p) return null;"
      "const tone = ['ok', 'bad', 'wait'].find((c) => p.classList.contains(c)) || 'idle';"
      "return [tone, p.textContent.trim()];";
  ASSERT_TRUE(eventually([&] { return driver.run(s, pill_script).is_array(); }))
      << "the page did not mount";
  // One round trip through the bridge after mounting: the page's listeners are registered by then.
  ASSERT_EQ(driver.run(s,
                       "const done = arguments[arguments.length - 1];"
                       "fetch('ipc://localhost/app:version', {method: 'POST', body: '{}'})"
                       ".then((r) => r.json()).then(done, (e) => done('error ' + e));",
                       true),
            "0.11.1");
  // The page may heal the service it finds down (that is the product's own behaviour), but it never
  // says "running" while no service runs: the pill is read first, then the machine.
  if (driver.run(s, pill_script)[0] == "ok") {
    EXPECT_TRUE(platform::resident_pid().has_value()) << "running while no service runs";
  }
  // The window runs under the shipped policy: its connect-src names the bridge only, so even the
  // shell's own media origin is refused to a script (the media server alone would answer 403).
  EXPECT_EQ(driver.run(s,
                       "const done = arguments[arguments.length - 1];"
                       "fetch('asset://localhost/%2Fetc%2Fhostname').then(() => done('answered'), () => done('refused'));",
                       true),
            "refused");

  // A logon would start the service through its scheduled task (unless the page healed it first).
  if (!platform::resident_pid().has_value()) {
    auto started = platform::start_resident(false);
    ASSERT_TRUE(started) << started.error().to_string();
  }
  json pill;
  EXPECT_TRUE(eventually(
      [&] {
        pill = driver.run(s, pill_script);
        return pill.is_array() && pill[0] == "ok";
      }))
      << pill.dump();
  // The label in the page's language (the session's locale decides it).
  const json running_labels = {"Background service running", "后台服务运行中"};
  EXPECT_NE(std::find(running_labels.begin(), running_labels.end(), pill[1]), running_labels.end()) << pill.dump();

  // The start registered the installed copy as the user's login item.
  const fs::path login_item = root / "registry" / "HKCU" / "Software" / "Microsoft" / "Windows" / "CurrentVersion" /
                              "Run" / "Tolvane Desktop";
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream in(login_item);
        std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return value == "\"" + std::string(TOLVANE_DESKTOP_PATH) + "\"";
      }));

  Display* display = testing::open_display();
  ASSERT_NE(display, nullptr);
  auto window = find_window(display, "Tolvane");
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(mapped(display, *window));
  request_close(display, *window);
  EXPECT_TRUE(eventually([&] { return !mapped(display, *window); }))
      << "the window is still shown";
  // Hidden, not gone: the same page still runs and answers, and knows it is not shown.
  EXPECT_TRUE(eventually([&] { return driver.run(s, "return document.visibilityState;") == "hidden"; }));
  EXPECT_EQ(driver.run(s, pill_script), pill);
  XCloseDisplay(display);

  (void)driver.http.call("DELETE", s);
}

// Whether the service answers "status" on its pipe, as the shell would ask it.
bool service_answers() {
  const auto name = platform::daemon_pipe_name();
  if (!name) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto pipe = platform::connect_daemon_pipe(*name, deadline);
  if (!pipe || !pipe->write_all("{\"id\":\"status\",\"method\":\"status\",\"params\":{}}\n", deadline)) return false;
  std::string answer;
  std::array<char, 4096> chunk;
  while (answer.find('\n') == std::string::npos) {
    auto n = pipe->read_some(chunk, deadline);
    if (!n || *n == 0) break;
    answer.append(chunk.data(), *n);
  }
  const auto doc = json::parse(answer, nullptr, false);
  return doc.is_object() && doc.value("ok", false);
}

TEST(DesktopFullStack, AServiceUpBeforeTheWindowShowsRunningAndAnswersThePage) {
  const FreshMachine machine;
  const fs::path root = machine.root();
  struct StopService {
    ~StopService() {
      if (auto pid = platform::resident_pid()) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
  } stop_service;
  // Installing registers the task, which starts the service; it answers before any window exists.
  ASSERT_TRUE(standin::install_per_user_copy(fs::path(TOLVANE_DESKTOP_PATH).parent_path(), root / "library"));
  if (!platform::resident_pid()) {
    ASSERT_TRUE(platform::start_resident(false));
  }
  ASSERT_TRUE(eventually(service_answers)) << "the service did not come up";

  WebDriver driver;
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not come up";
  const std::string s = driver.new_session(TOLVANE_DESKTOP_PATH, {"--automation"});
  ASSERT_FALSE(s.empty());
  const std::string pill_script =
      "const p = document.querySelector('[data-testid=service-pill]');"
      "if (!p) return null;"
      "const tone = ['ok', 'bad', 'wait'].find((c) => p.classList.contains(c)) || 'idle';"
      "return [tone, p.textContent.trim()];";
  json pill;
  EXPECT_TRUE(eventually(
      [&] {
        pill = driver.run(s, pill_script);
        return pill.is_array() && pill[0] == "ok";
      }))
      << pill.dump();
  // A forwarded call through the real bridge answers the stand-in's data.
  const json page = driver.run(s,
                               "const done = arguments[arguments.length - 1];"
                               "fetch('ipc://localhost/daemon_timeline_page', {method: 'POST', "
                               "body: JSON.stringify({limit: 3})})"
                               ".then((r) => r.json()).then(done, (e) => done('error ' + e));",
                               true);
  // A window that ended meanwhile answers with WebDriver's error object, which has no items.
  ASSERT_TRUE(page.is_object() && page.contains("items")) << page.dump();
  EXPECT_EQ(page["items"].size(), 3u) << page.dump();
  EXPECT_TRUE(page["items"][0].contains("hash")) << page.dump();
  // Revealing only records, on this machine, what the file manager would select.
  const json revealed = driver.run(s,
                                   "const done = arguments[arguments.length - 1];"
                                   "fetch('ipc://localhost/reveal_library', {method: 'POST', body: '{}'})"
                                   ".then((r) => r.text()).then(done, (e) => done('error ' + e));",
                                   true);
  EXPECT_EQ(revealed, "null");
  std::ifstream record(root / "revealed");
  std::string line;
  std::getline(record, line);
  EXPECT_TRUE(line == (root / "library").string() || line == (root / "library" / "originals").string()) << line;
  (void)driver.http.call("DELETE", s);
}

}  // namespace
}  // namespace tolvane::shell
