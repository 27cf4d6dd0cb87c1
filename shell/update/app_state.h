// The update flow's managed state, which setup registers: the package between download and install.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/update/update_manifest.h"

namespace tolvane::shell {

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
