// The managed state that setup registers for the commands and the service lifecycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/update/update_manifest.h"

namespace tolvane::shell {

// Set while an update install has paused self-heal.
struct UpdatePause {
  std::atomic<bool> paused{false};
};

// The library folder the user chose that no command has applied yet.
struct LibraryPick {
  std::mutex mutex;
  std::optional<std::string> folder;
};

// The downloaded and verified update package.
struct DownloadedUpdate {
  std::string version;
  std::vector<std::uint8_t> bytes;
  framework::UpdateOffer offer;  // what the updater needs to verify and install it again
};
struct PendingUpdate {
  std::mutex mutex;
  std::optional<DownloadedUpdate> update;
};

}  // namespace tolvane::shell
