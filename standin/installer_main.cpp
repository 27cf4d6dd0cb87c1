// The stand-in installer (never shipped): records how it was started, as one JSON object
// {"program", "args", "pid"} in the file that TOLVANE_STANDIN_INSTALLER_RECORD names, and ends; when
// TOLVANE_STANDIN_INSTALLER_HOLD names a file, it ends only once that file exists (an install
// under way until the test lets it end; at most two minutes).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  // The record's name as the system holds it (UTF-16 on Windows), never narrowed on its way.
#ifdef _WIN32
  const wchar_t* record = _wgetenv(L"TOLVANE_STANDIN_INSTALLER_RECORD");
#else
  const char* record = std::getenv("TOLVANE_STANDIN_INSTALLER_RECORD");
#endif
  if (!record) return 2;
  nlohmann::json j;
  j["program"] = argv[0];
  j["args"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) j["args"].push_back(argv[i]);
  j["pid"] = static_cast<long long>(::getpid());
  // Written whole under another name, then renamed: a reader never sees half a record.
  const std::filesystem::path target(record);
  auto partial = target;
  partial += ".partial";
  std::ofstream(partial) << j.dump();
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) return 3;
#ifdef _WIN32
  const wchar_t* hold = _wgetenv(L"TOLVANE_STANDIN_INSTALLER_HOLD");
#else
  const char* hold = std::getenv("TOLVANE_STANDIN_INSTALLER_HOLD");
#endif
  if (hold && *hold) {
    const std::filesystem::path until(hold);
    for (int i = 0; i < 12'000 && !std::filesystem::exists(until, ec); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}
