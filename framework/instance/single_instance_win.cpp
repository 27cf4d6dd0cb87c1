#include "framework/instance/single_instance.h"

#include <windows.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>
#include <mutex>

#include "platform/ipc/pipe.h"
#include "platform/ipc/sid.h"
#include "platform/ipc/sid_win.h"
#include "platform/platform_error.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"
#include "platform/win/win32_errors.h"

namespace tolvane::framework {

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

// NoName: no pipe of that name exists (no first instance has made it, or its end closed it).
enum class Reached { Taken, NoListener, NoName, Refused };

// How long one try to open a busy pipe waits before the launch asks the mutex again: a pipe that
// stays busy may be a name kept by a client's handle past its instance's end, which answers busy
// for as long as the handle lives, while the mutex tells at once whether a first instance lives.
constexpr std::chrono::milliseconds kBusySlice{100};

// Hands the launch to a listening instance; NoListener when none answers by the deadline (a
// listener that accepts and then hangs must not hold this start forever), Refused when the pipe
// refuses this process's open (a first instance of a higher integrity level: a standard start may
// not write up to an elevated one, and is not let to). The message goes only to a listener of this
// user and session; the platform's client end lets the server identify this process and not act as
// it. This start, the one the user made, may set the foreground window; the running instance in
// the background may not, unless it is given the right.
std::expected<Reached, std::string> hand_over(const std::string& name, const std::vector<std::string>& args,
                                               const std::string& cwd, std::chrono::steady_clock::time_point deadline) {
  const auto open_by = std::min(deadline, std::chrono::steady_clock::now() + kBusySlice);
#ifdef TOLVANE_TEST_HOOKS
  if (SingleInstance::open_busy_for_tests(platform::pipe_path(name))) {
    std::this_thread::sleep_until(open_by);
    return Reached::NoListener;
  }
#endif
  auto pipe = platform::open_pipe_client(name, open_by);
  if (!pipe) {
    const auto* os = pipe.error().source();
    if (os != nullptr && os->code == platform::kErrorAccessDenied) return Reached::Refused;
    if (os != nullptr && (os->code == platform::kErrorFileNotFound || os->code == platform::kErrorPathNotFound)) {
      return Reached::NoName;
    }
    return Reached::NoListener;
  }
  const std::string message = SingleInstance::launch_message(args, cwd, deadline);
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

// Named, not in the unnamed namespace: the claim's listener, a type every translation unit shares,
// holds one.
namespace first_instance {

// The session's mutex that names the first instance, held for its whole life and released by the
// system when its process ends, however it ends. A mutex belongs to the thread that took it and is
// abandoned when that thread ends, and the claim's thread may end long before the instance: a
// thread of its own takes it and holds it until the instance lets go.
class FirstInstanceMutex {
 public:
  enum class Taken : std::uint8_t { Won, Held, Refused, Failed };
  struct Outcome {
    Taken taken;
    DWORD error;
  };

  explicit FirstInstanceMutex(const std::wstring& name) {
    std::promise<Outcome> outcome;
    auto told = outcome.get_future();
    thread_ = std::thread([this, name, outcome = std::move(outcome)]() mutable {
      platform::win::UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, name.c_str()));
      if (!mutex.valid()) {
        const DWORD error = ::GetLastError();
        outcome.set_value({error == ERROR_ACCESS_DENIED ? Taken::Refused : Taken::Failed, error});
        return;
      }
      // Abandoned: its owner ended without letting go, which is how a first instance that crashed
      // leaves it.
      const DWORD waited = ::WaitForSingleObject(mutex.get(), 0);
      if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        outcome.set_value({Taken::Held, 0});
        return;
      }
      outcome.set_value({Taken::Won, 0});
      ::WaitForSingleObject(release_.get(), INFINITE);
      ::ReleaseMutex(mutex.get());
    });
    outcome_ = told.get();
  }
  ~FirstInstanceMutex() {
    ::SetEvent(release_.get());
    thread_.join();
  }
  FirstInstanceMutex(const FirstInstanceMutex&) = delete;
  FirstInstanceMutex& operator=(const FirstInstanceMutex&) = delete;

  [[nodiscard]] Outcome outcome() const { return outcome_; }

 private:
  platform::win::UniqueHandle release_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::thread thread_;
  Outcome outcome_{Taken::Failed, 0};
};

}  // namespace first_instance

using first_instance::FirstInstanceMutex;

namespace {

std::int32_t create_error(const platform::Result<platform::PipeListener>& pipe) {
  if (pipe) return 0;
  const auto* os = pipe.error().source();
  return os != nullptr ? os->code : platform::kErrorInvalidHandle;
}

}  // namespace

struct SingleInstance::Listener {
  // Destroyed last: the mutex goes only after the pipe's handles did.
  std::unique_ptr<FirstInstanceMutex> first;
  platform::PipeListener pipe;
};

std::expected<std::unique_ptr<SingleInstance>, SingleInstance::ClaimFailure> SingleInstance::claim(
    const std::string& dir, const std::string& identifier, const std::vector<std::string>& args,
    const std::string& cwd, Handler on_second) {
  using Kind = ClaimFailure::Kind;
  const std::string name = pipe_name(dir, identifier);
  const std::string path = platform::pipe_path(name);
  // Local\: the session's own namespace, as the pipe's name carries the session.
  const std::string mutex_name = "Local\\" + name + "-first";
  const auto deadline = std::chrono::steady_clock::now() + hand_over_deadline();
  bool name_seen = false;
  while (true) {
    ClaimState state;
    // The mutex first: free, it means no first instance lives, whatever the pipe's name shows (a
    // name kept by a client's handle past its instance's end answers busy and would cost this
    // launch its deadline).
    auto first = std::make_unique<FirstInstanceMutex>(platform::win::to_wide(mutex_name));
    const auto taken = first->outcome();
    if (taken.taken == FirstInstanceMutex::Taken::Failed) {
      // ERROR_INVALID_HANDLE: an object of another type (an event, a semaphore...) holds the name.
      const Kind kind = taken.error == ERROR_INVALID_HANDLE ? Kind::NameHeld : Kind::Other;
      return std::unexpected(
          ClaimFailure{kind, "CreateMutexW " + mutex_name + ": error " + std::to_string(taken.error), {}});
    }
    // A mutex this process may not open is held by an elevated first instance (or another
    // account's): that one refuses this start's open as well.
    state.open_refused = taken.taken == FirstInstanceMutex::Taken::Refused;
    state.arbiter_won = taken.taken == FirstInstanceMutex::Taken::Won;
    if (!state.arbiter_won) {
      first.reset();
      const auto handed = hand_over(name, args, cwd, deadline);
      if (!handed) return std::unexpected(ClaimFailure{Kind::Unreachable, handed.error(), {}});
      if (*handed == Reached::Taken) return nullptr;
      state.open_refused = state.open_refused || *handed == Reached::Refused;
      name_seen = name_seen || *handed != Reached::NoName;
    }
    state.name_seen = name_seen;
    state.past_deadline = std::chrono::steady_clock::now() >= deadline;
    std::optional<platform::Result<platform::PipeListener>> pipe;
    for (bool deciding = true; deciding;) {
      switch (claim_next(state)) {
        case ClaimNext::HandOverAgain:
          deciding = false;
          break;
        case ClaimNext::CreateFirst:
#ifdef TOLVANE_TEST_HOOKS
          if (name_kept_for_tests(path)) {
            state.first_create_error = platform::kErrorAccessDenied;
            break;
          }
#endif
          pipe = platform::PipeListener::create(name, platform::default_timings(), platform::PipeAccess::CurrentUserOnly);
          state.first_create_error = create_error(*pipe);
          break;
        case ClaimNext::CreateBesideOrphan:
          pipe = platform::PipeListener::create(name, platform::default_timings(), platform::PipeAccess::CurrentUserOnly,
                                                true);
          state.orphan_create_error = create_error(*pipe);
          break;
        case ClaimNext::Listen:
          return std::unique_ptr<SingleInstance>(new SingleInstance(
              std::unique_ptr<Listener>(new Listener{std::move(first), std::move(**pipe)}), path, std::move(on_second)));
        case ClaimNext::NotResponding:
          return std::unexpected(ClaimFailure{Kind::NotResponding, "single-instance pipe busy: " + path, {}});
        case ClaimNext::NameHeld:
          return std::unexpected(ClaimFailure{
              Kind::NameHeld, "mutex " + mutex_name + " is held by a process with no pipe " + path, {}});
        case ClaimNext::Unreachable:
          return std::unexpected(ClaimFailure{Kind::Unreachable, "single-instance pipe refuses this process: " + path, {}});
        case ClaimNext::Fail:
          return std::unexpected(ClaimFailure{Kind::Other, (*pipe).error().to_string() + ": " + name, {}});
      }
    }
    ::Sleep(10);
  }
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
#ifdef TOLVANE_TEST_HOOKS
  count_listener_for_tests(path_, 1);
#endif
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
#ifdef TOLVANE_TEST_HOOKS
  count_listener_for_tests(path_, -1);
#endif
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
