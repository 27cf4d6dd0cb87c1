// The shipped window driven the way a user's browser session would be: WebKitWebDriver starts a
// test build of tolvane_desktop with automation allowed and talks W3C WebDriver to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/testing/webdriver_test_support.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::base64_decode;
using testing::WebDriver;
namespace fs = std::filesystem;

// One WebDriver session serves the whole test, so the steps build on each other: the page must
// have mounted before the bridge is called, and the fault check counts from a number stored on the
// page's own window object. ASSERT lines stop the test where later steps would have nothing valid
// to work on, while EXPECT lines let it go on.
TEST(DesktopWebDriver, DrivesThePageInTheShippedWindow) {
  // The copy in the build folder is the installed one.
  const testing::OwnMachine machine;
  machine.install_at(fs::path(TOLVANE_DESKTOP_PATH).parent_path());

  WebDriver driver;
  ASSERT_TRUE(driver.ready()) << "WebKitWebDriver did not come up";
  auto& http = driver.http;
  const std::string s = driver.new_session(TOLVANE_DESKTOP_PATH, {"--automation"});
  ASSERT_FALSE(s.empty());

  // The page mounts, then reaches the shell through the bridge from inside the window.
  json mounted;
  (void)testing::eventually([&] {
    // A missing #app gives -1 rather than null, so the second element is a number either way and
    // an unmounted page simply polls again.
    const json script = {{"script", "const a = document.getElementById('app'); return [document.title, a ? a.childElementCount : -1];"},
                         {"args", json::array()}};
    // A failed call or an answer that is not an object becomes null, which the shape test below
    // turns into another try instead of an exception.
    const auto answer = http.call("POST", s + "/execute/sync", &script);
    mounted = answer && answer->is_object() ? answer->value("value", json()) : json();
    return mounted.is_array() && mounted.size() == 2 && mounted[1].is_number() && mounted[1].get<int>() > 0;
  });
  // The result of the wait is dropped, so a timeout shows up here. The shape is checked before
  // indexing, and the last answer is printed on failure.
  ASSERT_TRUE(mounted.is_array() && mounted.size() == 2 && mounted[1].is_number()) << mounted.dump();
  EXPECT_EQ(mounted[0], "Tolvane");
  EXPECT_GT(mounted[1].get<int>(), 0) << "the page did not mount";
  // An async script is answered by its last argument, the callback WebDriver adds. A failed fetch
  // also calls it, with an error text, so the comparison shows the reason instead of waiting for
  // the script timeout.
  const json bridge = {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "fetch('ipc://localhost/app:version', {method: 'POST', body: '{}'})"
                        ".then((r) => r.json()).then(done, (e) => done('error ' + e));"},
                       {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/async", &bridge))["value"], "0.11.1");
  const json refused = {{"script",
                         "const done = arguments[arguments.length - 1];"
                         "fetch('ipc://localhost/window:close', {method: 'POST', body: '{}'})"
                         ".then(async (r) => done([r.status, await r.json()]), (e) => done('error ' + e));"},
                        {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/async", &refused))["value"],
            json({400, "Command window:close not allowed by ACL"}));

  // The page shell's guard shows what nothing else handled, the policy's refusals included.
  const json faults = {{"script",
                        "window.blocksBefore = document.querySelectorAll('body > pre').length;"
                        "setTimeout(() => { throw new Error('boom'); }, 0);"
                        "Promise.reject('{\"key\":\"ui.err_generic\",\"params\":{}}');"
                        "const s = document.createElement('script'); s.textContent = 'window.injected = 1;';"
                        "document.body.appendChild(s);"
                        "return null;"},
                       {"args", json::array()}};
  (void)http.call("POST", s + "/execute/sync", &faults);
  // The three come on their own time (the policy's report last): waited for, not timed.
  const json shown = {{"script",
                       "return [...document.querySelectorAll('body > pre')].slice(window.blocksBefore)"
                       ".map((p) => p.textContent);"},
                      {"args", json::array()}};
  // Only the blocks added after blocksBefore was taken are read, so messages already on the page
  // do not count.
  json blocks;
  (void)testing::eventually([&] {
    const auto answer = http.call("POST", s + "/execute/sync", &shown);
    blocks = answer && answer->is_object() ? answer->value("value", json()) : json();
    return blocks.is_array() && blocks.size() >= 3;
  });
  ASSERT_TRUE(blocks.is_array()) << blocks.dump();
  // The wait ends at three or more; the exact count then also catches a fault that was shown
  // twice.
  ASSERT_EQ(blocks.size(), 3u) << blocks.dump();
  std::vector<std::string> texts = blocks;
  // The order of arrival is not fixed, so the texts are sorted by byte. After the shared prefix
  // come C of CSP (0x43), E of Error (0x45) and the opening brace (0x7B), which gives the indexes
  // used below.
  std::sort(texts.begin(), texts.end());
  EXPECT_TRUE(texts[0].starts_with("前端错误：CSP 拦截 script-src")) << texts[0];
  EXPECT_TRUE(texts[0].find("：inline") != std::string::npos) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("前端错误：Error: boom\n")) << texts[1];
  EXPECT_EQ(texts[2], "前端错误：{\"key\":\"ui.err_generic\",\"params\":{}}");
  // The report alone would not prove the block: this checks that the inline script's text did not
  // run.
  const json injected = {{"script", "return window.injected === undefined;"}, {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/sync", &injected))["value"], true);

  // Nothing takes the window away from its page.
  const json away = {{"script", "location.href = 'file:///etc/hosts'; return 1;"}, {"args", json::array()}};
  (void)http.call("POST", s + "/execute/sync", &away);
  // location.protocol keeps its colon, so "tv:" and the title join to "tv:Tolvane"; a page that
  // had moved to the file address would differ in both parts.
  const json where = {{"script", "return location.protocol + document.title;"}, {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/sync", &where))["value"], "tv:Tolvane");

  const json find = {{"using", "css selector"}, {"value", "#app"}};
  auto element = http.call("POST", s + "/element", &find);
  ASSERT_TRUE(element);
  // WebDriver returns an element as an object with one member under a fixed key, so the first
  // member's value is the id.
  const std::string element_id = (*element)["value"].begin().value().get<std::string>();
  const json empty = json::object();
  EXPECT_EQ((*http.call("POST", s + "/element/" + element_id + "/click", &empty))["value"], nullptr);

  auto shot = http.call("GET", s + "/screenshot");
  ASSERT_TRUE(shot && (*shot)["value"].is_string());
  const std::string png = base64_decode((*shot)["value"].get<std::string>());
  EXPECT_TRUE(png.starts_with("\x89PNG"));
  // The picture is written even when the signature check above failed, so the bytes can be looked
  // at afterwards.
  const fs::path artifacts = fs::path(TOLVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  std::ofstream(artifacts / "tolvane_desktop_webdriver.png", std::ios::binary) << png;

  (void)http.call("DELETE", s);
}

}  // namespace
}  // namespace tolvane::shell
