#include "framework/single_instance.h"

#include <windows.h>

#include <functional>

#include "platform/ipc/pipe.h"
#include "platform/platform_error.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::framework {
namespace {

using platform::win::to_wide;
using platform::win::UniqueFileHandle;

constexpr DWORD kHandOverTimeoutMs = 5000;
constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr std::size_t kMaxMessage = 1u << 20;

std::string system_text(std::string_view call, const std::string& name) {
  return std::string(call) + " " + name + ": " + platform::last_os_error().to_string();
}

// One pipe per application and session; a folder given by a test keeps its runs apart.
std::string pipe_name(const std::string& dir, const std::string& identifier) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::string name = "\\\\.\\pipe\\" + identifier + "-" + std::to_string(session);
  if (!dir.empty()) name += "-" + std::to_string(std::hash<std::string>{}(dir));
  return name;
}

HANDLE create_instance(const std::string& name, bool first) {
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  return ::CreateNamedPipeW(to_wide(name).c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, kHandOverTimeoutMs, nullptr);
}

// The pipe's name is predictable, so whoever answers on it may not act as this user: it learns who
// connected and nothing more.
UniqueFileHandle connect(const std::string& name) {
  const std::wstring wide = to_wide(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFileHandle pipe(::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid() || ::GetLastError() != ERROR_PIPE_BUSY) return pipe;
    if (!::WaitNamedPipeW(wide.c_str(), kHandOverTimeoutMs)) break;
  }
  return UniqueFileHandle();
}

bool write_all(HANDLE pipe, std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    if (!::WriteFile(pipe, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) || written == 0) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

// Hands the launch to a listening instance; false when none answers by the deadline (a listener
// that accepts and then hangs must not hold this start forever). The platform's client end restricts
// impersonation as above.
bool hand_over(const std::string& name, const std::string& message, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto pipe = platform::open_pipe_client(std::string_view(name).substr(kPipePrefix.size()), deadline);
  if (!pipe || !pipe->write_all(message, deadline)) return false;
  char ack = 0;
  const auto read = pipe->read_some(std::span<char>(&ack, 1), deadline);
  return read && *read == 1 && ack == '1';
}

// The message ends at its newline: a pipe has no half-close to mark the end instead.
std::string read_message(HANDLE pipe) {
  std::string data;
  char buffer[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    DWORD read = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) || read == 0) break;
    data.append(buffer, read);
  }
  return data;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
    const std::string& cwd, Handler on_second) {
  const std::string name = pipe_name(dir, identifier);
  const std::string message = hand_over_message(args, cwd);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (hand_over(name, message, hand_over_deadline())) return nullptr;
    HANDLE pipe = create_instance(name, true);
    if (pipe != INVALID_HANDLE_VALUE) {
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(reinterpret_cast<std::intptr_t>(pipe), name, std::move(on_second)));
    }
    // Access denied: another first instance made the pipe since our connect; hand over to it.
    if (::GetLastError() != ERROR_ACCESS_DENIED) return std::unexpected(system_text("CreateNamedPipeW", name));
  }
  return std::unexpected("single-instance pipe busy: " + name);
}

SingleInstance::SingleInstance(std::intptr_t listener, std::string path, Handler handler)
    : listener_(listener), path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  // The serving thread waits in ConnectNamedPipe; a connection of our own ends that wait. Some
  // instance of the pipe exists until the thread has ended, so a busy one only delays the wake.
  for (int attempt = 0; attempt < 100 && thread_.joinable(); ++attempt) {
    if (connect(path_).valid()) break;
  }
  if (thread_.joinable()) thread_.join();
  ::CloseHandle(reinterpret_cast<HANDLE>(listener_));
}

void SingleInstance::serve() {
  try {
    while (!stopping_) {
      HANDLE current = reinterpret_cast<HANDLE>(listener_);
      const bool connected = ::ConnectNamedPipe(current, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      if (stopping_) return;
      // The next instance exists before this one is served, so a start meanwhile finds a listener.
      HANDLE next = create_instance(path_, false);
      if (connected) {
        if (auto message = parse_hand_over(read_message(current))) {
          // The handler only queues the work for the main thread, so the launcher waits briefly.
          if (handler_) handler_(std::move(message->args), std::move(message->cwd));
          (void)write_all(current, "1");
          ::FlushFileBuffers(current);
        }
      }
      ::DisconnectNamedPipe(current);
      if (next == INVALID_HANDLE_VALUE) return;
      listener_ = reinterpret_cast<std::intptr_t>(next);
      ::CloseHandle(current);
    }
  } catch (...) {
    // A handler that throws ends the hand-over service, never the process.
  }
}

}  // namespace tolvane::framework
