// The shipped window driven the way a user's browser session would be: WebKitWebDriver starts a
// test build of tolvane_desktop with automation allowed and talks W3C WebDriver to it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// Handed to posix_spawn below, so the driver inherits the variables that the test sets with
// setenv.
extern char** environ;

namespace tolvane::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Lets the kernel choose a port on the loopback interface, reads it back and closes the socket,
// because the driver has to bind that port itself.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves the port at 0, which asks bind for any free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// One blocking request per call, with a new curl handle each time. The result is empty when the
// transfer fails or the reply is not JSON. The HTTP status is not reported, so a WebDriver error
// comes back as an ordinary document whose "value" describes it.
struct Http {
  std::string base;
  std::optional<json> call(const std::string& method, const std::string& path, const json* body = nullptr) {
    CURL* curl = curl_easy_init();
    std::string out;
    // curl keeps a pointer to the post data without copying it, so the string must live until the
    // transfer is done.
    const std::string payload = body ? body->dump() : "";
    curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    // The plus turns the lambda into a plain function pointer, which a variadic function like
    // curl_easy_setopt needs. Returning anything but the full byte count would abort the transfer.
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
      static_cast<std::string*>(o)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    const CURLcode rc = curl_easy_perform(curl);
    // curl uses the header list during the transfer and does not own it, so it is freed here and
    // not earlier.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    auto parsed = json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
};

// Collects six bits per character and emits a byte whenever eight are there. For "iV" the values
// 34 and 21 give 34 * 64 + 21 = 2197 with 12 bits; dropping the lowest 4 leaves 137, the byte 0x89
// that opens a PNG.
std::string base64_decode(const std::string& in) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const auto v = kChars.find(c);
    // Padding and line breaks are not in the alphabet and are skipped; fewer than eight bits left
    // at the end are dropped.
    if (v == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already written stay in the buffer above the current byte; the mask removes them.
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

TEST(DesktopWebDriver, DrivesThePageInTheShippedWindow) {
  const int port = free_port();
  const fs::path root = fs::path(TOLVANE_BINARY_DIR) / "webdriver-host-root";
  const fs::path runtime = fs::path(TOLVANE_BINARY_DIR) / "webdriver-runtime";
  fs::create_directories(root);
  fs::create_directories(runtime);
  // The XDG runtime directory has to be accessible to its owner alone, so the mode is replaced and
  // not merely extended.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("TOLVANE_HOST_ROOT", root.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  std::string driver = "/usr/bin/WebKitWebDriver";
  std::string port_arg = "--port=" + std::to_string(port);
  // argv takes mutable pointers, hence data() on named strings, which stay alive through the
  // spawn. The list must end in a null pointer.
  char* argv[] = {driver.data(), port_arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself. Failing here returns before the reaper exists, so
  // no signal goes to pid 0, which would mean the test's own process group.
  ASSERT_EQ(posix_spawn(&pid, driver.c_str(), nullptr, nullptr, argv, environ), 0);
  // The driver goes whatever the outcome; it ends the browser it started.
  struct Reaper {
    pid_t pid;
    // Runs on an early return from a failed ASSERT too. Waiting after the signal collects the
    // child, so no zombie stays behind.
    ~Reaper() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reaper{pid};
  Http http{"http://127.0.0.1:" + std::to_string(port)};
  bool ready = false;
  // Up to 200 tries with 50 ms between them, about ten seconds of waiting. Until the driver
  // listens, the call fails to connect and gives an empty result, which counts as not ready.
  for (int i = 0; i < 200 && !ready; ++i) {
    auto status = http.call("GET", "/status");
    ready = status && (*status)["value"]["ready"] == true;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready) << "WebKitWebDriver did not come up";

  const json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions", {{"binary", TOLVANE_DESKTOP_PATH}, {"args", {"--automation"}}}}}}}}};
  auto session = http.call("POST", "/session", &caps);
  ASSERT_TRUE(session);
  // A refused session has no "sessionId" in its value; the default then gives an empty id, and the
  // assertion below prints the whole reply.
  const std::string id = (*session)["value"].value("sessionId", "");
  ASSERT_FALSE(id.empty()) << session->dump();
  const std::string s = "/session/" + id;

  // The page mounts, then reaches the shell through the bridge from inside the window.
  json mounted;
  // Polls because the session can be ready before the page has rendered. The script gives -1 when
  // the root element is missing and 0 while it is empty, so only a positive count ends the wait.
  for (int i = 0; i < 200; ++i) {
    const json script = {{"script", "const a = document.getElementById('app'); return [document.title, a ? a.childElementCount : -1];"},
                         {"args", json::array()}};
    mounted = (*http.call("POST", s + "/execute/sync", &script))["value"];
    // An error reply is an object, so the type is checked before indexing. The last value stays in
    // mounted for the assertions after the loop.
    if (mounted.is_array() && mounted[1].is_number() && mounted[1].get<int>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(mounted.is_array()) << mounted.dump();
  EXPECT_EQ(mounted[0], "Tolvane");
  EXPECT_GT(mounted[1].get<int>(), 0) << "the page did not mount";
  // An async script ends when it calls the callback that WebDriver appends as its last argument.
  // The rejection handler calls it too, so a failed fetch shows its error at once instead of
  // running into the script timeout.
  const json bridge = {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "fetch('ipc://localhost/app:version', {method: 'POST', body: '{}'})"
                        ".then((r) => r.json()).then(done, (e) => done('error ' + e));"},
                       {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/async", &bridge))["value"], "0.11.1");
  // Returns the status together with the body, so the test sees that the refusal is a proper
  // answer from the shell and not a failed fetch.
  const json refused = {{"script",
                         "const done = arguments[arguments.length - 1];"
                         "fetch('ipc://localhost/window:close', {method: 'POST', body: '{}'})"
                         ".then(async (r) => done([r.status, await r.json()]), (e) => done('error ' + e));"},
                        {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/async", &refused))["value"],
            json({400, "Command window:close not allowed by ACL"}));

  // The page shell's guard shows what nothing else handled, the policy's refusals included.
  const json faults = {{"script",
                        "const done = arguments[arguments.length - 1];"
                        "const before = document.querySelectorAll('body > pre').length;"
                        "setTimeout(() => { throw new Error('boom'); }, 0);"
                        "Promise.reject('{\"key\":\"ui.err_generic\",\"params\":{}}');"
                        "const s = document.createElement('script'); s.textContent = 'window.injected = 1;';"
                        "document.body.appendChild(s);"
                        "setTimeout(() => done([...document.querySelectorAll('body > pre')].slice(before).map((p) => p.textContent)), 300);"},
                       {"args", json::array()}};
  const json blocks = (*http.call("POST", s + "/execute/async", &faults))["value"];
  ASSERT_TRUE(blocks.is_array()) << blocks.dump();
  ASSERT_EQ(blocks.size(), 3u) << blocks.dump();
  std::vector<std::string> texts = blocks;
  // The three reports can arrive in any order. They share a prefix, so sorting orders them by what
  // follows it: "CSP", "Error", then "{".
  std::sort(texts.begin(), texts.end());
  EXPECT_TRUE(texts[0].starts_with("前端错误：CSP 拦截 script-src")) << texts[0];
  EXPECT_TRUE(texts[0].find("：inline") != std::string::npos) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("前端错误：Error: boom\n")) << texts[1];
  EXPECT_EQ(texts[2], "前端错误：{\"key\":\"ui.err_generic\",\"params\":{}}");
  // The report alone would not prove the block; the unset variable shows that the injected script
  // never ran.
  const json injected = {{"script", "return window.injected === undefined;"}, {"args", json::array()}};
  EXPECT_EQ((*http.call("POST", s + "/execute/sync", &injected))["value"], true);

  // Nothing takes the window away from its page.
  const json away = {{"script", "location.href = 'file:///etc/hosts'; return 1;"}, {"args", json::array()}};
  (void)http.call("POST", s + "/execute/sync", &away);
  const json where = {{"script", "return location.protocol + document.title;"}, {"args", json::array()}};
  // Protocol and title together show that the original page is still loaded and still running
  // scripts after the attempt to leave.
  EXPECT_EQ((*http.call("POST", s + "/execute/sync", &where))["value"], "tv:Tolvane");

  const json find = {{"using", "css selector"}, {"value", "#app"}};
  auto element = http.call("POST", s + "/element", &find);
  ASSERT_TRUE(element);
  // WebDriver wraps an element reference in an object with one fixed, long key; taking the first
  // entry reads the id without spelling that key.
  const std::string element_id = (*element)["value"].begin().value().get<std::string>();
  // A click has no parameters, but the protocol still expects a JSON object as the body of a POST.
  const json empty = json::object();
  EXPECT_EQ((*http.call("POST", s + "/element/" + element_id + "/click", &empty))["value"], nullptr);

  auto shot = http.call("GET", s + "/screenshot");
  ASSERT_TRUE(shot && (*shot)["value"].is_string());
  const std::string png = base64_decode((*shot)["value"].get<std::string>());
  // The hex escape ends before the P, which is not a hex digit, so the literal is the byte 0x89
  // followed by "PNG".
  EXPECT_TRUE(png.starts_with("\x89PNG"));
  const fs::path artifacts = fs::path(TOLVANE_BINARY_DIR) / "artifacts";
  fs::create_directories(artifacts);
  // The temporary stream is flushed and closed at the end of the statement; binary mode keeps the
  // bytes as they are.
  std::ofstream(artifacts / "tolvane_desktop_webdriver.png", std::ios::binary) << png;

  (void)http.call("DELETE", s);
}

}  // namespace
}  // namespace tolvane::shell
