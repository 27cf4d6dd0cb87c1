// The service forwarding commands and what they share: `daemon_call` and the drive-encryption
// answer that `daemon_status` adds, cached for 600 s.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/commands/command_table.h"

namespace tolvane::shell {

inline constexpr std::chrono::seconds kDiskEncryptionTtl{600};

class DiskEncryptionCache {
 public:
  using Clock = std::chrono::steady_clock;
  // None outside service mode (the slot untouched); else the slot's text while younger than the
  // TTL, or a fresh query's (a query that throws counts as "unknown" and is kept as well).
  [[nodiscard]] std::optional<std::string> param(bool service_mode, const std::function<Clock::time_point()>& now,
                                                 const std::function<platform::DiskEncryption()>& query);

 private:
  std::mutex mutex_;
  std::optional<std::pair<Clock::time_point, platform::DiskEncryption>> slot_;
};

// The process-wide slot.
[[nodiscard]] DiskEncryptionCache& disk_encryption_cache();

// One member per argument under its own name; an optional text without a value is null.
[[nodiscard]] nlohmann::json forward_params(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& values);
// find_live_daemon and the request (10 s), every failure logged as "call_failed".
[[nodiscard]] CommandResult daemon_call(const CommandCall& call, std::string_view method, nlohmann::json params);

}  // namespace tolvane::shell
