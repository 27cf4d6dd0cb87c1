// The stand-in background service `tvx-daemon`: the command line the shell uses and the pipe
// service, with scripted faults (see service.h). A test peer, never shipped.
#include <array>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc/pipe.h"
#include "platform/files/path_text.h"
#include "standin/host_paths.h"
#include "standin/listener.h"
#include "standin/owner_watch.h"
#include "standin/service.h"
#include "standin/stop_request.h"
#include "standin/zip_writer.h"

#ifdef _WIN32
#include "platform/win/win_strings.h"
#endif

namespace standin = tolvane::standin;

namespace {

// The version this copy reports: "<control>/version" when a test wrote one (read once at start, so
// that a restarted service can report a new version), else the build's.
std::string own_version() {
  std::string v = standin::read_all(standin::control_dir() / "version");
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
  return v.empty() ? std::string(TOLVANE_VERSION) : v;
}

// A scripted command-line outcome: optional sleep, output, then the exit code. False when the
// script has nothing for this mode.
bool scripted(std::string_view key, int& exit_code) {
  const auto fault = standin::fault_for(standin::control_dir(), key);
  if (!fault) return false;
  if (const auto line = fault->value("daemon_err", std::string()); !line.empty()) {
    // As a service that failed to start leaves it: its last line says why.
    const auto logs = standin::shell_data_dir() / "logs";
    std::error_code ec;
    std::filesystem::create_directories(logs, ec);
    std::ofstream(logs / "daemon.err", std::ios::binary | std::ios::app) << line << "\n";
  }
  if (const int ms = fault->value("sleep_ms", 0); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (const auto fill = fault->value("stdout_fill", 0); fill > 0) std::cout << std::string(static_cast<size_t>(fill), ' ');
  std::cout << fault->value("stdout", "") << std::flush;
  std::cerr << fault->value("stderr", "") << std::flush;
  exit_code = fault->value("exit", 0);
  return true;
}

// Whether a running service answers "status" on the pipe.
bool service_answers() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto pipe = tolvane::platform::connect_daemon_pipe(standin::pipe_name(), deadline);
  if (!pipe || !pipe->write_all("{\"id\":\"status\",\"method\":\"status\",\"params\":{}}\n", deadline)) return false;
  std::string answer;
  std::array<char, 4096> chunk;
  while (answer.find('\n') == std::string::npos) {
    auto n = pipe->read_some(chunk, deadline);
    if (!n || *n == 0) break;
    answer.append(chunk.data(), *n);
  }
  const auto doc = nlohmann::json::parse(answer, nullptr, false);
  return doc.is_object() && doc.value("ok", false);
}

int diag_export(const std::string& out, const std::string& app_version) {
  standin::ZipWriter zip;
  nlohmann::json manifest = {{"app_version", app_version},
                             {"daemon_version", TOLVANE_VERSION},
                             {"created_at_ms", standin::now_unix_ms()}};
  zip.add("manifest.json", manifest.dump(2) + "\n");
  const auto data = standin::service_data_dir();
  if (std::filesystem::exists(data / "config.toml")) zip.add("config.toml", standin::read_all(data / "config.toml"));
  const auto logs = standin::shell_data_dir() / "logs";
  for (const std::string_view name : {"desktop.log", "desktop.log.1", "daemon.log", "daemon.err"}) {
    const auto file = logs / tolvane::platform::path_from_utf8(name);
    if (std::filesystem::exists(file)) zip.add("logs/" + std::string(name), standin::read_all(file));
  }
  if (!zip.write_to(tolvane::platform::path_from_utf8(out))) {
    std::cerr << "cannot write " << out << "\n";
    return 1;
  }
  const bool reachable = service_answers();
  std::cout << nlohmann::json({{"zip", out}, {"daemon_reachable", reachable}}).dump() << "\n";
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  int code = 0;
  if (args == std::vector<std::string>{"--version", "--json"}) {
    if (scripted("cli.version", code)) return code;
    std::cout << nlohmann::json({{"product", standin::kProduct}, {"version", own_version()}}).dump() << "\n";
    return 0;
  }
  if (args.size() >= 2 && args[0] == "diag" && args[1] == "export") {
    if (scripted("cli.diag", code)) return code;
    if (args.size() != 6 || args[2] != "--out" || args[4] != "--app-version") {
      std::cerr << "usage: tvx-daemon diag export --out <path> --app-version <version>\n";
      return 2;
    }
    return diag_export(args[3], args[5]);
  }
  if (!args.empty()) {
    std::cerr << "usage: tvx-daemon [--version --json | diag export ...]\n";
    return 2;
  }
  if (scripted("cli.run", code)) return code;
  standin::block_stop_requests();
  standin::watch_owner();
  standin::StandinService service({standin::service_data_dir(), standin::control_dir(), own_version()});
  // The demo library is made before the pipe opens, so that the first answers come quickly.
  (void)service.handle("library.recheck", nlohmann::json::object());
  return standin::run_service(service, standin::pipe_name());
}

#ifdef _WIN32
// Windows hands the arguments over as UTF-16: they become UTF-8 here, never text of the ANSI code
// page (a bundle's path may hold any character).
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tolvane::platform::win::to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
