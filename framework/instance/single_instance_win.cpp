#include "framework/instance/single_instance.h"

#include <windows.h>

#include <functional>
#include <mutex>

#include "platform/ipc/pipe.h"
#include "platform/ipc/sid.h"
#include "platform/ipc/sid_win.h"
#include "platform/platform_error.h"
#include "platform/win/win_handles.h"
#include "platform/win/win32_errors.h"

namespace tolvane::framework {

struct SingleInstance::Listener {
  platform::PipeListener pipe;
};

namespace {

constexpr std::size_t kMaxMessage = 1u << 20;

// One pipe per application and session; a folder given by a test keeps its runs apart.
std::string pipe_name(const std::string& dir, const std::string& identifier) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  std::string name = identifier + "-" + std::to_string(session);
  if (!dir.empty()) name += "-" + std::to_string(std::hash<std::string>{}(dir));
  return name;
}

SingleInstance::Identity identity_of(DWORD pid) {
  SingleInstance::Identity out{std::unexpected(std::string()), std::unexpected(std::string())};
  DWORD session = 0;
  if (::ProcessIdToSessionId(pid, &session)) {
    out.session = static_cast<std::uint32_t>(session);
  } else {
    out.session = std::unexpected(platform::last_os_error().to_string());
  }
  // A process of another account is not opened at all: its user stays unknown, which refuses it.
  platform::win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE token = nullptr;
  if (!process.valid() || !::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) {
    out.user = std::unexpected(platform::last_os_error().to_string());
    return out;
  }
  platform::win::UniqueHandle owned(token);
  auto user = platform::token_user_sid(token);
  if (user) {
    out.user = *user;
  } else {
    out.user = std::unexpected(user.error().to_string());
  }
  return out;
}

enum class Reached { Taken, NoListener };

// Hands the launch to a listening instance; NoListener when none answers by the deadline (a
// listener that accepts and then hangs must not hold this start forever). The message goes only to
// a listener of this user and session; the platform's client end lets the server identify this
// process and not act as it. This start, the one the user made, may set the foreground window;
// the running instance in the background may not, unless it is given the right.
std::expected<Reached, std::string> hand_over(const std::string& name, const std::string& message,
                                               std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto pipe = platform::open_pipe_client(name, deadline);
  if (!pipe) return Reached::NoListener;
  const auto server = pipe->peer_process_id();
  const SingleInstance::ListenerLink link{
      server ? identity_of(static_cast<DWORD>(*server))
             : SingleInstance::Identity{std::unexpected(server.error().to_string()),
                                        std::unexpected(server.error().to_string())},
      server ? std::optional<std::uint32_t>(*server) : std::nullopt,
      [&](const std::string& text) { return pipe->write_all(text, deadline).has_value(); },
      [&] {
        char ack = 0;
        const auto read = pipe->read_some(std::span<char>(&ack, 1), deadline);
        return read && *read == 1 && ack == '1';
      }};
  const auto handed = SingleInstance::hand_over_on(link, identity_of(::GetCurrentProcessId()), message,
                                                   [](std::uint32_t pid) { ::AllowSetForegroundWindow(pid); });
  if (!handed) return std::unexpected(handed.error() + ": " + name);
  return *handed ? Reached::Taken : Reached::NoListener;
}

// The message ends at its newline (a pipe has no half-close to mark the end instead), by the
// deadline; what came by then is all there is.
std::string read_message(platform::PipeConnection& client, platform::Deadline deadline) {
  std::string data;
  char buffer[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    const auto read = client.read_some(buffer, deadline);
    if (!read || *read == 0) break;
    data.append(buffer, *read);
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
    const auto handed = hand_over(name, message, hand_over_deadline());
    if (!handed) return std::unexpected(handed.error());
    if (*handed == Reached::Taken) return nullptr;
    auto pipe = platform::PipeListener::create(name, platform::default_timings(),
                                               platform::PipeAccess::CurrentUserOnly);
    if (pipe) {
      return std::unique_ptr<SingleInstance>(new SingleInstance(
          std::unique_ptr<Listener>(new Listener{std::move(*pipe)}), platform::pipe_path(name), std::move(on_second)));
    }
    // Access denied: another first instance made the pipe since our connect; hand over to it.
    const auto* os = pipe.error().source();
    if (os == nullptr || os->code != platform::kErrorAccessDenied) {
      return std::unexpected(pipe.error().to_string() + ": " + name);
    }
  }
  return std::unexpected("single-instance pipe busy: " + platform::pipe_path(name));
}

namespace {

class PipeClient final : public SingleInstance::Client {
 public:
  explicit PipeClient(platform::PipeConnection connection) : connection_(std::move(connection)) {}
  std::string read_message(std::chrono::steady_clock::time_point deadline) override {
    return tolvane::framework::read_message(connection_, deadline);
  }
  void acknowledge(std::chrono::steady_clock::time_point deadline) override {
    (void)connection_.write_all("1", deadline);
  }
  void shutdown() override { connection_.shutdown(); }

 private:
  platform::PipeConnection connection_;
};

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<Listener> listener, std::string path, Handler handler)
    : listener_(std::move(listener)), path_(std::move(path)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  listener_->pipe.close();
  end_serving();
}

// Each client connects to a pipe instance of its own: the listener makes the next one as it hands
// a connection out, so a client being read never keeps another from connecting.
std::unique_ptr<SingleInstance::Client> SingleInstance::accept_client() {
  while (true) {
    auto client = listener_->pipe.accept();
    if (client) return std::make_unique<PipeClient>(std::move(*client));
    const auto* os = client.error().source();
    if (!go_on_after_accept_failure(os != nullptr ? os->code : platform::kErrorInvalidHandle)) return nullptr;
  }
}

}  // namespace tolvane::framework
