#include "platform/service/process_sweep.h"

#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

namespace fs = std::filesystem;

class HandleProcess : public OpenedProcess {
 public:
  explicit HandleProcess(HANDLE h) : h_(h) {}
  ~HandleProcess() override { CloseHandle(h_); }
  std::optional<std::int32_t> terminate() override {
    if (TerminateProcess(h_, 1)) return std::nullopt;
    return static_cast<std::int32_t>(GetLastError());
  }
  bool wait(std::chrono::milliseconds d) override {
    return WaitForSingleObject(h_, static_cast<DWORD>(d.count())) == WAIT_OBJECT_0;
  }

 private:
  HANDLE h_;
};

class WinProcessSystem : public ProcessSystem {
 public:
  std::uint32_t own_pid() override { return GetCurrentProcessId(); }

  std::expected<std::uint32_t, std::int32_t> session_of(std::uint32_t pid) override {
    DWORD session = 0;
    if (!ProcessIdToSessionId(pid, &session)) return std::unexpected(static_cast<std::int32_t>(GetLastError()));
    return session;
  }

  std::expected<std::vector<ProcessEntry>, std::int32_t> snapshot() override {
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return std::unexpected(static_cast<std::int32_t>(GetLastError()));
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry)) {
      size_t n = 0;
      while (n < MAX_PATH && entry.szExeFile[n] != L'\0') ++n;
      out.push_back({entry.th32ProcessID, win::to_utf8(std::wstring_view(entry.szExeFile, n))});
      entry.dwSize = sizeof(entry);
    }
    CloseHandle(snap);
    return out;
  }

  // The final path as the system resolves it, in its "\\?\" form.
  std::optional<fs::path> canonical(const fs::path& p) override {
    const HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    if (n >= buffer.size()) {
      buffer.resize(n + 1);
      n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
    }
    CloseHandle(h);
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    return fs::path(std::wstring(buffer.data(), n));
  }

  std::optional<fs::path> image_path(std::uint32_t pid) override {
    const HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return std::nullopt;
    std::vector<wchar_t> buffer(32768);
    DWORD size = static_cast<DWORD>(buffer.size());
    const BOOL ok = QueryFullProcessImageNameW(h, 0, buffer.data(), &size);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return fs::path(std::wstring(buffer.data(), size));
  }

  std::expected<std::unique_ptr<OpenedProcess>, std::int32_t> open_for_kill(std::uint32_t pid) override {
    const HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return std::unexpected(static_cast<std::int32_t>(GetLastError()));
    return std::make_unique<HandleProcess>(h);
  }

  const Timings& timings() const override { return default_timings(); }

};

}  // namespace

ProcessSystem& default_process_system() {
  static WinProcessSystem system;
  return system;
}

std::optional<std::uint64_t> running_process_stamp(std::uint32_t pid) {
  // Both rights are granted for a process of the same user at a higher integrity level too (an
  // installer started through the elevation prompt).
  const win::UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!h.valid()) return std::nullopt;
  // An ended process stays known while a handle to it is open anywhere.
  if (WaitForSingleObject(h.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace tolvane::platform
