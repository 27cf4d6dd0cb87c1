#include <windows.h>
#include <tlhelp32.h>

#include <string>

#include "platform/service/child_process_test_support.h"

namespace tolvane::platform::testing {

namespace {

const bool kIsSleeper = [] {
  if (GetEnvironmentVariableW(L"TOLVANE_TEST_SLEEPER", nullptr, 0) == 0) return false;
  for (;;) Sleep(INFINITE);
}();

bool listed_with_image(DWORD pid, const std::wstring& name) {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  bool listed = false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snap, &entry); more && !listed; more = Process32NextW(snap, &entry)) {
    listed = entry.th32ProcessID == pid && _wcsicmp(entry.szExeFile, name.c_str()) == 0;
  }
  CloseHandle(snap);
  if (!listed) return false;
  const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  wchar_t image[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool known = QueryFullProcessImageNameW(h, 0, image, &size) != 0;
  CloseHandle(h);
  return known;
}

}  // namespace

std::filesystem::path copy_test_program(const std::filesystem::path& stem) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto target = stem;
  target += ".exe";
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(std::filesystem::path(std::wstring(self, n)), target,
                             std::filesystem::copy_options::overwrite_existing);
  return target;
}

std::uint32_t start_sleeper(const std::filesystem::path& program, bool) {
  std::wstring command = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  SetEnvironmentVariableW(L"TOLVANE_TEST_SLEEPER", L"1");
  const BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &pi);
  SetEnvironmentVariableW(L"TOLVANE_TEST_SLEEPER", nullptr);
  if (!ok) return 0;
  CloseHandle(pi.hThread);
  // The new process shows in the process table with its image only once it is set up; wait for
  // that (bounded), so a test never races its start.
  const std::wstring name = program.filename().wstring();
  for (int attempt = 0; attempt < 200 && !listed_with_image(pi.dwProcessId, name); ++attempt) Sleep(10);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

bool process_running(std::uint32_t pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return false;
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

void end_process(std::uint32_t pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
}

}  // namespace tolvane::platform::testing
