// Test support: an asset table built at run time from plain files, and a context around it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "framework/core/context.h"

namespace tolvane::framework::testing {

// Keeps the compressed bytes and slots that `table` points into.
struct OwnedAssets {
  std::vector<std::string> paths;
  std::vector<std::string> stored;
  std::vector<AssetFile> files;
  std::vector<std::int16_t> slots;
  AssetTable table;
};

// Brotli-compresses each (path, text) into a table with a perfect-hash slot array.
std::shared_ptr<OwnedAssets> make_assets(const std::map<std::string, std::string>& files);

// A context with one window `main`, a policy with script-src 'self', the releases scope, and a
// capability granting the seven framework operations plus `commands` to `main`.
AppContext make_context(std::shared_ptr<OwnedAssets> assets, const std::vector<std::string>& commands);

inline constexpr const char* kReleases = "https://code.example.org/tolvane/desktop/releases";

}  // namespace tolvane::framework::testing
