// A child for the child-process tests: it shows what it received and does what its first
// argument asks. Not shipped.
//   args ...       prints the remaining arguments as a JSON object ("argv"; on Windows also
//                  "system": the command line split by CommandLineToArgvW)
//   exit <n>       ends with exit code n
//   write <n>      writes n bytes to standard output (byte i is 'a' + i % 26) and "done" to
//                  standard error
//   stdin          prints how many bytes standard input held
//   sleep          sleeps until killed (a minute at most, so that no test leaves it behind)
//   helper         starts a copy of itself that sleeps with this one's outputs, prints the copy's
//                  pid and ends: the copy holds the outputs open past this one's end
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include "platform/win/win_strings.h"
#else
#include <spawn.h>

extern char** environ;
#endif

namespace {

// A sleeping copy of this program that inherits its standard outputs; its pid, or 0.
unsigned long start_sleeping_copy() {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 0;
  std::wstring line = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdOutput, startup.hStdError}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return 0;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return info.dwProcessId;
#else
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("sleep"), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) == 0 ? static_cast<unsigned long>(pid)
                                                                                   : 0;
#endif
}

int probe(const std::vector<std::string>& args, [[maybe_unused]] const std::vector<std::string>& system) {
  const std::string mode = args.empty() ? std::string() : args[0];
  if (mode == "args") {
    nlohmann::json shown{{"argv", std::vector<std::string>(args.begin() + 1, args.end())}};
#ifdef _WIN32
    shown["system"] = std::vector<std::string>(system.begin() + std::min<std::size_t>(2, system.size()), system.end());
#endif
    std::cout << shown.dump() << std::flush;
    return 0;
  }
  if (mode == "exit" && args.size() == 2) return std::atoi(args[1].c_str());
  if (mode == "write" && args.size() == 2) {
    std::string bytes(static_cast<std::size_t>(std::atoll(args[1].c_str())), 'a');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::cout << bytes << std::flush;
    std::cerr << "done" << std::flush;
    return 0;
  }
  if (mode == "stdin") {
    std::size_t count = 0;
    while (std::cin.get() != EOF) ++count;
    std::cout << count << std::flush;
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "helper") {
    std::cout << start_sleeping_copy() << std::flush;
    return 0;
  }
  std::cerr << "unknown mode" << std::endl;
  return 2;
}

}  // namespace

#ifdef _WIN32
// Wide arguments, as the C runtime splits the command line; binary outputs, so that the byte
// counts are the child's own.
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tolvane::platform::win::to_utf8(argv[i]));
  std::vector<std::string> system;
  int count = 0;
  if (LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) system.push_back(tolvane::platform::win::to_utf8(words[i]));
    LocalFree(words);
  }
  return probe(args, system);
}
#else
int main(int argc, char** argv) { return probe(std::vector<std::string>(argv + 1, argv + argc), {}); }
#endif
