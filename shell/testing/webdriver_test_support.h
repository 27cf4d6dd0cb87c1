// WebKitWebDriver for the window tests: a driver process on a free loopback port and plain W3C
// WebDriver requests to it over HTTP.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane::shell::testing {

using nlohmann::json;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Http {
  std::string base;
  std::optional<json> call(const std::string& method, const std::string& path, const json* body = nullptr) {
    CURL* curl = curl_easy_init();
    std::string out;
    const std::string payload = body ? body->dump() : "";
    curl_easy_setopt(curl, CURLOPT_URL, (base + path).c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* o) {
      static_cast<std::string*>(o)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    const CURLcode rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    auto parsed = json::parse(out, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
};

std::string base64_decode(const std::string& in) {
  static const std::string kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const auto v = kChars.find(c);
    if (v == std::string::npos) continue;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// The driver process; ended (with the browser it started) when this goes.
class WebDriver {
 public:
  WebDriver() {
    const int port = free_port();
    std::string driver = "/usr/bin/WebKitWebDriver";
    std::string port_arg = "--port=" + std::to_string(port);
    char* argv[] = {driver.data(), port_arg.data(), nullptr};
    if (posix_spawn(&pid_, driver.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
    http.base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~WebDriver() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Whether the driver answers as ready (waited for as long as the test's patience).
  bool ready();
  // A session on `binary` started with `args`: its "/session/<id>" path, or empty.
  std::string new_session(const std::string& binary, const json& args) {
    const json caps = {{"capabilities",
                        {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    auto session = http.call("POST", "/session", &caps);
    if (!session) {
      session_refusal = "the driver did not answer";
      return {};
    }
    const json& value = (*session)["value"];
    const std::string id = value.is_object() ? value.value("sessionId", "") : "";
    if (id.empty()) session_refusal = value.dump();
    return id.empty() ? std::string() : "/session/" + id;
  }
  // Why the last session did not open, in the driver's words: the window tests print it.
  std::string session_refusal;
  // The value of a script run in the page (execute/sync, or execute/async when `async`).
  json run(const std::string& session, const std::string& script, bool async = false) {
    const json body = {{"script", script}, {"args", json::array()}};
    auto answer = http.call("POST", session + (async ? "/execute/async" : "/execute/sync"), &body);
    return answer ? (*answer)["value"] : json();
  }

  Http http;

 private:
  pid_t pid_ = 0;
};

// How long a window test waits for what it checks: only a failing test reaches it, so it is far
// beyond what a loaded machine takes (the page's answers over WebDriver take seconds each there).
inline constexpr std::chrono::seconds kPatience{90};

// Polls `done` every 100 ms until it holds or `limit` has passed; a last look decides.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kPatience) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

inline bool WebDriver::ready() {
  return pid_ > 0 && eventually([&] {
           auto status = http.call("GET", "/status");
           return status && status->is_object() && (*status)["value"].is_object() &&
                  (*status)["value"].value("ready", false) == true;
         });
}

// Every process but this one whose environment names `root` as its host root.
inline std::vector<pid_t> processes_of(const std::filesystem::path& root) {
  const std::string marker = "TOLVANE_HOST_ROOT=" + root.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < env.size();) {
      const auto end = env.find('\0', at);
      if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, marker) == 0) {
        out.push_back(pid);
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

// A machine of one test run's own: a new folder under the temporary folder (short, as the
// single-instance socket lives in its runtime folder) holding the host root and the runtime folder,
// the environment pointed at them. When it goes, whatever still runs in the host root (the shell,
// its web processes, the service) is killed and the folder removed: nothing is left for a later run.
class OwnMachine {
 public:
  OwnMachine() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tv-gui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    work_ = pattern;
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(runtime());
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    ::setenv("TOLVANE_HOST_ROOT", root().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime().c_str(), 1);
    ::setenv("LOCALAPPDATA", "C:\\Users\\me\\AppData\\Local", 1);
    ::setenv("APPDATA", "C:\\Users\\me\\AppData\\Roaming", 1);
  }
  ~OwnMachine() {
    for (int round = 0; round < 100; ++round) {
      const auto left = processes_of(root());
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    if (!work_.empty()) std::filesystem::remove_all(work_, ec);
  }
  OwnMachine(const OwnMachine&) = delete;
  OwnMachine& operator=(const OwnMachine&) = delete;

  [[nodiscard]] std::filesystem::path root() const { return work_ / "host"; }
  [[nodiscard]] std::filesystem::path runtime() const { return work_ / "runtime"; }
  // Registers `folder` as where the program is installed (the build folder's copy runs as the
  // installed one).
  void install_at(const std::filesystem::path& folder) const {
    const auto key = root() / "registry" / "HKCU" / "Software" / "Microsoft" / "Windows" / "CurrentVersion" /
                     "Uninstall" / "Tolvane";
    std::filesystem::create_directories(key);
    std::ofstream(key / "InstallLocation") << folder.string();
  }

 private:
  std::filesystem::path work_;
};

}  // namespace tolvane::shell::testing
