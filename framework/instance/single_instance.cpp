#include "framework/instance/single_instance.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "platform/ipc/pipe.h"
#include "platform/win/win32_errors.h"

namespace tolvane::framework {

namespace {
std::atomic<std::int64_t> hand_over_deadline_ms{5000};

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#ifdef TOLVANE_TEST_HOOKS
std::mutex kept_names_mutex;
std::map<std::string, int> kept_names;
std::map<std::string, int> listeners;
#endif
}  // namespace

#ifdef TOLVANE_TEST_HOOKS
void SingleInstance::keep_name_for_tests(const std::string& listener_path, int delta) {
  std::lock_guard lock(kept_names_mutex);
  if ((kept_names[listener_path] += delta) <= 0) kept_names.erase(listener_path);
}

bool SingleInstance::name_kept_for_tests(const std::string& listener_path) {
  std::lock_guard lock(kept_names_mutex);
  return kept_names.contains(listener_path);
}

void SingleInstance::count_listener_for_tests(const std::string& listener_path, int delta) {
  std::lock_guard lock(kept_names_mutex);
  if ((listeners[listener_path] += delta) <= 0) listeners.erase(listener_path);
}

bool SingleInstance::open_busy_for_tests(const std::string& listener_path) {
  std::lock_guard lock(kept_names_mutex);
  return kept_names.contains(listener_path) && !listeners.contains(listener_path);
}
#endif

bool SingleInstance::name_exists_error(std::int32_t win32_error) { return win32_error == platform::kErrorAccessDenied; }

SingleInstance::ClaimNext SingleInstance::claim_next(const ClaimState& state) {
  if (!state.arbiter_won) {
    // The first instance holds the arbiter for its whole life: it is starting, serving, hung or
    // ending, and only the first two may still take this launch by its deadline. One that refuses
    // this process's open will refuse it again.
    if (state.open_refused) return ClaimNext::Unreachable;
    if (!state.past_deadline) return ClaimNext::HandOverAgain;
    // A first instance makes its name as soon as it holds the arbiter, and keeps it until just
    // before it lets go: an arbiter held for a whole deadline without the name is held by
    // something else, unless its holder is known to be a first instance whose name was removed.
    return state.name_seen || state.holder_is_instance ? ClaimNext::NotResponding : ClaimNext::NameHeld;
  }
  if (!state.first_create_error) return ClaimNext::CreateFirst;
  if (*state.first_create_error == 0) return ClaimNext::Listen;
  if (!name_exists_error(*state.first_create_error)) return ClaimNext::Fail;
  // No first instance lives, yet the name does: a process of the user kept a handle to it past its
  // instance's end (or another account made it, whose rules then refuse the added instance).
  if (!state.orphan_create_error) return ClaimNext::CreateBesideOrphan;
  if (*state.orphan_create_error == 0) return ClaimNext::Listen;
  return name_exists_error(*state.orphan_create_error) ? ClaimNext::Unreachable : ClaimNext::Fail;
}

bool SingleInstance::sender_waits(const HandOver& message, std::int64_t now) {
  return !message.until_unix_ms || now <= *message.until_unix_ms;
}

std::int64_t SingleInstance::until_for(std::int64_t now, std::chrono::milliseconds left) {
  return now + left.count() - left.count() / 10;
}

std::chrono::steady_clock::time_point SingleInstance::take_by(const HandOver& message, std::int64_t now_unix,
                                                              std::chrono::steady_clock::time_point now) {
  if (!message.until_unix_ms) return now + read_deadline();
  // Any process of the user may send any moment: one far off holds a reader no longer than a
  // minute (a launch waits 5 s).
  const std::int64_t longest = std::max<std::int64_t>(hand_over_deadline().count(), 60'000);
  return now + std::chrono::milliseconds(std::clamp<std::int64_t>(*message.until_unix_ms - now_unix, 0, longest));
}

std::string SingleInstance::launch_message(const std::vector<std::string>& args, const std::string& cwd,
                                           std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return hand_over_message(args, cwd, until_for(now_unix_ms(), left));
}

std::chrono::milliseconds SingleInstance::hand_over_deadline() {
  return std::chrono::milliseconds(hand_over_deadline_ms.load());
}

void SingleInstance::set_hand_over_deadline_for_tests(std::chrono::milliseconds deadline) {
  hand_over_deadline_ms = deadline.count();
}

std::expected<void, std::string> SingleInstance::check_listener(const Identity& listener, const Identity& self) {
  if (!listener.user) return std::unexpected("single-instance listener's user is unknown: " + listener.user.error());
  if (!listener.session) {
    return std::unexpected("single-instance listener's session is unknown: " + listener.session.error());
  }
  if (!self.user) return std::unexpected("this process's user is unknown: " + self.user.error());
  if (!self.session) return std::unexpected("this process's session is unknown: " + self.session.error());
  if (*listener.user != *self.user) {
    return std::unexpected("single-instance name is held by another account (" + *listener.user + ", not " +
                           *self.user + ")");
  }
  if (*listener.session != *self.session) {
    return std::unexpected("single-instance name is held in another session (" + std::to_string(*listener.session) +
                           ", not " + std::to_string(*self.session) + ")");
  }
  return {};
}

std::expected<bool, std::string> SingleInstance::hand_over_on(
    const ListenerLink& link, const Identity& self, const std::string& message,
    const std::function<void(std::uint32_t)>& allow_foreground) {
  if (auto ok = check_listener(link.listener, self); !ok) return std::unexpected(ok.error());
  // Before the message: the listener shows its window as soon as it reads it.
  if (link.process && allow_foreground) allow_foreground(*link.process);
  if (!link.send(message)) return false;
  return link.acknowledged();
}

SingleInstance::AfterAcceptFailure SingleInstance::after_accept_failure(std::int32_t win32_error, bool stopping) {
  if (stopping) return AfterAcceptFailure::End;
  if (platform::client_arrival(win32_error) == platform::ClientArrival::Gone) return AfterAcceptFailure::NextClient;
  switch (win32_error) {
    case platform::kErrorOperationAborted:
    case platform::kErrorSemTimeout:
      return AfterAcceptFailure::NextClient;
    case platform::kErrorTooManyOpenFiles:
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory:
    case platform::kErrorNoSystemResources:
    case platform::kErrorPipeBusy:
      return AfterAcceptFailure::PauseThenNext;
    default:
      return AfterAcceptFailure::End;
  }
}

bool SingleInstance::go_on_after_accept_failure(std::int32_t win32_error) {
  switch (after_accept_failure(win32_error, stopping_)) {
    case AfterAcceptFailure::NextClient:
      return true;
    case AfterAcceptFailure::PauseThenNext:
      // Short slices: the end does not wait for the pause.
      for (int slice = 0; slice < 10 && !stopping_; ++slice) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return !stopping_;
    case AfterAcceptFailure::End:
      break;
  }
  return false;
}

void SingleInstance::serve() {
  while (!stopping_) {
    std::shared_ptr<Client> client = accept_client();
    if (!client) return;
    auto said = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::list<Reader> finished;
    {
      std::lock_guard lock(readers_mutex_);
      for (auto it = readers_.begin(); it != readers_.end();) {
        auto next = std::next(it);
        if (it->ended->load()) finished.splice(finished.end(), readers_, it);
        it = next;
      }
      // At the bound, the longest-waiting client that has said nothing yet goes (a launch speaks at
      // once; one that spoke is being answered). Its reader ends and is joined later.
      std::size_t waiting = 0;
      for (const auto& r : readers_) waiting += r.said->load() ? 0 : 1;
      if (waiting >= kMostClients) {
        for (auto& r : readers_) {
          if (!r.said->load()) {
            r.client->shutdown();
            break;
          }
        }
      }
      try {
        readers_.push_back(Reader{client, std::thread([this, client, said, ended] {
                                    read(client, said);
                                    ended->store(true);
                                  }),
                                  said, ended});
      } catch (...) {
        // No thread for this client: it is dropped, and the next one is served.
      }
    }
    for (auto& r : finished) r.thread.join();
  }
}

void SingleInstance::read(const std::shared_ptr<Client>& client, const std::shared_ptr<std::atomic<bool>>& said) {
  // A launch not acknowledged learns it at once (its connection ends) instead of at its deadline.
  struct EndUnlessAcknowledged {
    const std::shared_ptr<Client>& client;
    bool acknowledged = false;
    ~EndUnlessAcknowledged() {
      if (!acknowledged) client->shutdown();
    }
  } end{client};
  try {
    auto message = parse_hand_over(client->read_message(std::chrono::steady_clock::now() + read_deadline()));
    if (!message) return;
    // Queued while this process was stopped: its sender has told the user it failed.
    const auto now = now_unix_ms();
    if (!sender_waits(*message, now)) return;
    said->store(true);
    // The handler takes the launch by the moment its sender named, or refuses it: one deadline
    // for both ends, so nothing is acted on after its sender gave up.
    if (handler_) {
      handler_(std::move(message->args), std::move(message->cwd),
               take_by(*message, now, std::chrono::steady_clock::now()));
    }
    client->acknowledge(std::chrono::steady_clock::now() + read_deadline());
    end.acknowledged = true;
  } catch (...) {
    // A handler that throws costs its own client's hand-over, never the process.
  }
}

void SingleInstance::end_serving() {
  if (thread_.joinable()) thread_.join();
  std::list<Reader> readers;
  {
    std::lock_guard lock(readers_mutex_);
    readers.swap(readers_);
  }
  for (auto& r : readers) r.client->shutdown();
  for (auto& r : readers) r.thread.join();
}

std::string SingleInstance::hand_over_message(const std::vector<std::string>& args, const std::string& cwd,
                                              std::optional<std::int64_t> until_unix_ms) {
  nlohmann::json message{{"args", args}, {"cwd", cwd}};
  if (until_unix_ms) message["until"] = *until_unix_ms;
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::optional<SingleInstance::HandOver> SingleInstance::parse_hand_over(std::string_view data) {
  auto parsed = nlohmann::json::parse(data, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  HandOver out;
  try {
    out.args = parsed.value("args", std::vector<std::string>{});
    out.cwd = parsed.value("cwd", std::string{});
  } catch (...) {
    // A field of the wrong type: the launch still reaches the first instance, without it.
  }
  if (const auto until = parsed.find("until"); until != parsed.end() && until->is_number_integer()) {
    out.until_unix_ms = until->get<std::int64_t>();
  }
  return out;
}

}  // namespace tolvane::framework
