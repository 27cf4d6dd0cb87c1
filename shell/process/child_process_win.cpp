#include "shell/process/child_process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "platform/command_line.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::shell {

namespace {

using platform::win::UniqueFileHandle;
using platform::win::UniqueHandle;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_native(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

platform::PlatformError last_error(std::string_view action) {
  return platform::PlatformError::io(action, platform::last_os_error());
}

// Our children are started one at a time: the handles one child is meant to inherit exist as
// inheritable only inside this lock, so a child started by another thread can never pick them up,
// even where the system would ignore the explicit handle list.
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

// A pipe whose read end stays ours (never inheritable) and whose write end the child inherits.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

platform::Result<OutputPipe> output_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inheritable, 0)) return std::unexpected(last_error("CreatePipe"));
  OutputPipe pipe{UniqueHandle(read), UniqueHandle(write)};
  if (!SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return std::unexpected(last_error("SetHandleInformation"));
  return pipe;
}

// The attribute list that limits what the child inherits to `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~HandleList() {
    if (ready_) DeleteProcThreadAttributeList(list());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;

  platform::Result<LPPROC_THREAD_ATTRIBUTE_LIST> build() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      return std::unexpected(last_error("InitializeProcThreadAttributeList"));
    }
    ready_ = true;
    if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(last_error("UpdateProcThreadAttribute"));
    }
    return list();
  }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

}  // namespace

platform::Result<ChildProcess> ChildProcess::spawn(const Command& command, ChildOutput output) {
  const std::wstring program = command.program.wstring();
  const auto text = platform::windows_command_line(platform::win::to_utf8(program), command.args);
  if (!text) return std::unexpected(text.error());
  std::wstring line = platform::win::to_wide(*text);

  std::lock_guard lock(spawn_mutex());
  // NUL stands in for standard input and for every output that is not piped.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueFileHandle null(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null.valid()) return std::unexpected(last_error("CreateFileW"));
  OutputPipe out;
  OutputPipe err;
  if (output == ChildOutput::Piped) {
    auto o = output_pipe();
    if (!o) return std::unexpected(o.error());
    auto e = output_pipe();
    if (!e) return std::unexpected(e.error());
    out = std::move(*o);
    err = std::move(*e);
  }
  const bool piped = output == ChildOutput::Piped;
  std::vector<HANDLE> inherited{null.get()};
  if (piped) {
    inherited.push_back(out.write.get());
    inherited.push_back(err.write.get());
  }
  HandleList handles(inherited);
  auto attributes = handles.build();
  if (!attributes) return std::unexpected(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null.get();
  startup.StartupInfo.hStdOutput = piped ? out.write.get() : null.get();
  startup.StartupInfo.hStdError = piped ? err.write.get() : null.get();
  startup.lpAttributeList = *attributes;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                      &info)) {
    return std::unexpected(last_error("CreateProcessW"));
  }
  CloseHandle(info.hThread);
  ChildProcess child;
  child.pid_ = info.dwProcessId;
  child.process_ = as_native(info.hProcess);
  // The write ends close here, inside the lock: the child's copies are then the only ones, so the
  // reads end when the child (and whatever it handed them to) has ended, or the grace after the
  // child's end has passed (drain).
  if (piped) {
    child.out_pipe_ = as_native(out.read.release());
    child.err_pipe_ = as_native(err.read.release());
  }
  return child;
}

void ChildProcess::close_outputs() {
  for (NativeHandle* h : {&out_pipe_, &err_pipe_}) {
    if (*h != kClosed) CloseHandle(as_handle(*h));
    *h = kClosed;
  }
}

void ChildProcess::close_all() {
  close_outputs();
  if (process_ != kClosed) CloseHandle(as_handle(process_));
  process_ = kClosed;
  pid_ = -1;
}

namespace {

platform::Result<ChildExit> exit_of(HANDLE process, bool killed) {
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return std::unexpected(last_error("GetExitCodeProcess"));
  if (killed) return ChildExit{std::nullopt};
  return ChildExit{static_cast<std::int32_t>(code)};
}

}  // namespace

platform::Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  if (exit_) return exit_;
  const DWORD r = WaitForSingleObject(as_handle(process_), 0);
  if (r == WAIT_TIMEOUT) return std::optional<ChildExit>{};
  if (r != WAIT_OBJECT_0) return std::unexpected(last_error("WaitForSingleObject"));
  auto ended = exit_of(as_handle(process_), killed_);
  if (!ended) return std::unexpected(ended.error());
  note_exit(*ended);
  return exit_;
}

void ChildProcess::kill() {
  if (process_ == kClosed || exit_) return;
  // Fails on a process that has already ended: its own exit code then stands.
  if (TerminateProcess(as_handle(process_), 1)) killed_ = true;
}

platform::Result<ChildExit> ChildProcess::wait() {
  if (exit_) return *exit_;
  if (WaitForSingleObject(as_handle(process_), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_error("WaitForSingleObject"));
  }
  auto ended = exit_of(as_handle(process_), killed_);
  if (!ended) return std::unexpected(ended.error());
  note_exit(*ended);
  return *exit_;
}

bool ChildProcess::read_outputs(std::chrono::milliseconds slice) {
  // Anonymous pipes cannot be waited on: look at what they hold, and between looks sleep a little
  // until the slice is over.
  if (out_pipe_ == kClosed && err_pipe_ == kClosed) {
    if (slice.count() > 0) Sleep(static_cast<DWORD>(slice.count()));
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + slice;
  for (;;) {
    bool open = false;
    bool read_any = false;
    for (auto [owner, sink] : {std::pair{&out_pipe_, &out_}, std::pair{&err_pipe_, &err_}}) {
      if (*owner == kClosed) continue;
      const HANDLE h = as_handle(*owner);
      DWORD available = 0;
      bool ended = !PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr);
      if (!ended && available > 0) {
        std::array<char, 8192> buffer;
        DWORD got = 0;
        const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        ended = !ReadFile(h, buffer.data(), want, &got, nullptr);
        keep_tail(*sink, buffer.data(), got);
        read_any = true;
      }
      if (ended) {
        // A broken pipe is the end of the output; anything else is a failed read.
        const DWORD error = GetLastError();
        if (error != ERROR_BROKEN_PIPE && read_error_.empty()) {
          read_error_ = platform::os_error_from_code(static_cast<std::int32_t>(error)).to_string();
        }
        CloseHandle(h);
        *owner = kClosed;
        continue;
      }
      open = true;
    }
    if (!open) return false;
    const auto now = std::chrono::steady_clock::now();
    if (read_any || now >= until) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    Sleep(static_cast<DWORD>(std::clamp<long long>(left, 1, 5)));
  }
}

}  // namespace tolvane::shell
