#include "framework/launch/launch.h"

#include "framework/launch/launch_win.h"

#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/command_line.h"
#include "platform/files/path_text.h"
#include "platform/ipc/sid.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework {
namespace {

// ERROR_ELEVATION_REQUIRED (documented system error code 740).
constexpr DWORD kElevationRequired = 740;

std::string os_text(const std::string& call, DWORD err) {
  char* buffer = nullptr;
  FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 err, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = buffer ? buffer : "unknown error";
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return call + ": " + text + " (os error " + std::to_string(err) + ")";
}

BOOL CALLBACK take_own_window(HWND hwnd, LPARAM found) {
  DWORD process = 0;
  ::GetWindowThreadProcessId(hwnd, &process);
  if (process != ::GetCurrentProcessId() || !::IsWindowVisible(hwnd) || ::GetWindow(hwnd, GW_OWNER) != nullptr) {
    return TRUE;
  }
  *reinterpret_cast<HWND*>(found) = hwnd;
  return FALSE;
}

}  // namespace

#ifdef TOLVANE_TEST_HOOKS
BOOL (*elevated_start_for_test)(SHELLEXECUTEINFOW*) = nullptr;
#endif

HWND prompt_owner() {
  HWND foreground = ::GetForegroundWindow();
  DWORD process = 0;
  if (foreground != nullptr && ::IsWindowVisible(foreground) && ::GetWindowThreadProcessId(foreground, &process) != 0 &&
      process == ::GetCurrentProcessId()) {
    return foreground;
  }
  HWND found = nullptr;
  ::EnumWindows(take_own_window, reinterpret_cast<LPARAM>(&found));
  return found;
}

std::expected<std::optional<std::uint32_t>, std::string> start_elevated(const std::filesystem::path& program,
                                                                       const std::wstring& params) {
  // The shell may hand the verb to extensions it activates through COM: this thread (a worker)
  // has its apartment for the call, and gives it up after unless it had one before.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = program.wstring();
  SHELLEXECUTEINFOW run{};
  run.cbSize = sizeof run;
  // The process's handle, for its id: the shell may start the file without one (then none).
  run.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
  // Owned by the program's window, the prompt comes to the front rather than waiting in the taskbar.
  run.hwnd = prompt_owner();
  run.lpVerb = L"runas";
  run.lpFile = file.c_str();
  run.lpParameters = params.c_str();
  run.nShow = SW_SHOWNORMAL;
  BOOL started = FALSE;
#ifdef TOLVANE_TEST_HOOKS
  if (elevated_start_for_test != nullptr) {
    started = elevated_start_for_test(&run);
  } else {
    started = ::ShellExecuteExW(&run);
  }
#else
  started = ::ShellExecuteExW(&run);
#endif
  const DWORD err = started ? ERROR_SUCCESS : ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!started) return std::unexpected(os_text("ShellExecuteExW " + platform::path_display(program), err));
  if (run.hProcess == nullptr) return std::optional<std::uint32_t>();
  const DWORD pid = ::GetProcessId(run.hProcess);
  ::CloseHandle(run.hProcess);
  return pid == 0 ? std::optional<std::uint32_t>() : std::optional<std::uint32_t>(pid);
}

std::expected<std::optional<std::uint32_t>, std::string> launch_detached(const std::filesystem::path& program,
                                                                        const std::vector<std::string>& args) {
  const auto text = platform::windows_command_line(platform::win::to_utf8(program.wstring()), args);
  if (!text) return std::unexpected(text.error().to_string());
  std::wstring line = platform::win::to_wide(*text);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    const DWORD err = GetLastError();
    if (err != kElevationRequired) return std::unexpected(os_text("CreateProcessW " + platform::path_display(program), err));
    // An installer that asks for administrator rights starts through the shell's elevation prompt.
    std::string params_text;
    for (const auto& a : args) {
      if (!params_text.empty()) params_text += ' ';
      platform::append_quoted_argument(params_text, a);
    }
    return start_elevated(program, platform::win::to_wide(params_text));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<std::uint32_t>(info.dwProcessId);
}

std::expected<std::filesystem::path, std::string> create_private_dir(const std::string& prefix) {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected("GetTempPathW: " + ec.message());
  // Rules of its own, not the temporary folder's: the user (and the system) alone, inherited by
  // what is written inside, so no other account can replace the installer or put a DLL beside it.
  // Administrators may read and run: credentials typed into the elevation prompt by a standard
  // user start the installer as an administrator's account, which the user's grant does not name.
  const auto user = platform::current_user_sid();
  if (!user) return std::unexpected(user.error().to_string());
  const std::wstring rules =
      platform::win::to_wide("D:P(A;OICI;FA;;;" + *user + ")(A;OICI;FA;;;SY)(A;OICI;FRFX;;;BA)");
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(rules.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(os_text("ConvertStringSecurityDescriptorToSecurityDescriptorW", GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  std::expected<std::filesystem::path, std::string> out =
      std::unexpected(os_text("CreateDirectoryW", ERROR_ALREADY_EXISTS));
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto path = base / platform::path_from_utf8(prefix + std::to_string(GetCurrentProcessId()) + "-" +
                                                      std::to_string(GetTickCount64()) + "-" + std::to_string(attempt));
    // Created new, so nobody else placed a file in it before the installer is written.
    if (CreateDirectoryW(path.c_str(), &attributes)) {
      out = path;
      break;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      out = std::unexpected(os_text("CreateDirectoryW", GetLastError()));
      break;
    }
  }
  LocalFree(descriptor);
  return out;
}

HeldFile::~HeldFile() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::expected<HeldFile, std::string> write_new_executable(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(os_text("CreateFileW " + platform::path_display(path), GetLastError()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(h, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return std::unexpected(os_text("WriteFile " + platform::path_display(path), err));
    }
    done += wrote;
  }
  CloseHandle(h);
  // The system maps a program only when nobody holds it open for writing, so the writing handle
  // goes first; this one then shares reading alone (no writing, deleting or renaming) until the
  // start returned. What another process of the user did in between shows in the bytes.
  HeldFile held(reinterpret_cast<std::intptr_t>(CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                                            nullptr)));
  if (held.handle() == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    return std::unexpected(os_text("CreateFileW " + platform::path_display(path), GetLastError()));
  }
  std::string buffer(1 << 20, '\0');
  std::size_t at = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(held.handle()), buffer.data(), static_cast<DWORD>(buffer.size()), &read,
                  nullptr)) {
      return std::unexpected(os_text("ReadFile " + platform::path_display(path), GetLastError()));
    }
    if (read == 0) break;
    if (at + read > bytes.size() || bytes.compare(at, read, buffer.data(), read) != 0) {
      return std::unexpected("the installer changed after it was written: " + platform::path_display(path));
    }
    at += read;
  }
  if (at != bytes.size()) return std::unexpected("the installer changed after it was written: " + platform::path_display(path));
  return held;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return out;
  for (int i = 0; i < count; ++i) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(n > 0 ? static_cast<std::size_t>(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
    out.push_back(std::move(arg));
  }
  LocalFree(argv);
  return out;
}

void end_process_now(int code) {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(code));
}

}  // namespace tolvane::framework
