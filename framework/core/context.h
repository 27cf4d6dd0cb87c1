// The compiled-in description of an application that the framework runs: its identity, its one
// window, the page's security policy, the embedded page files and the page's permission set.
// Plain data without dependencies, so the configuration that fills it builds for every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::framework {

// One embedded file: its path (beginning with "/") and its Brotli-compressed bytes.
struct AssetFile {
  std::string_view path;
  std::string_view stored;
};

// A seeded FNV-1a hash; the embedder picks the seed so that every path of a table has a slot of
// its own, which makes a lookup one probe.
constexpr std::uint32_t asset_path_hash(std::string_view path, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : path) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// The first seed that gives every path a slot of its own among `slot_count` slots; nothing when
// none below the search limit does (the embedder then grows the table).
inline std::optional<std::uint32_t> find_asset_seed(const std::vector<std::string_view>& paths,
                                                    std::size_t slot_count) {
  if (slot_count < paths.size() || slot_count == 0) return std::nullopt;
  for (std::uint32_t seed = 0; seed < 100000; ++seed) {
    std::vector<bool> used(slot_count, false);
    bool ok = true;
    for (auto p : paths) {
      const std::size_t slot = asset_path_hash(p, seed) % slot_count;
      if (used[slot]) {
        ok = false;
        break;
      }
      used[slot] = true;
    }
    if (ok) return seed;
  }
  return std::nullopt;
}

// The embedded page: files behind a perfect-hash slot table, the script hashes of every served
// page and the inline-script hashes per HTML file.
struct AssetTable {
  const AssetFile* files = nullptr;
  std::size_t file_count = 0;
  // slot_count entries; each is an index into files, or -1 for an empty slot.
  const std::int16_t* slots = nullptr;
  std::size_t slot_count = 0;
  std::uint32_t seed = 0;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> inline_hashes;

  // The stored (compressed) file at exactly `path`, or nothing.
  [[nodiscard]] const AssetFile* find(std::string_view path) const {
    if (slot_count == 0) return nullptr;
    const std::int16_t i = slots[asset_path_hash(path, seed) % slot_count];
    if (i < 0 || static_cast<std::size_t>(i) >= file_count || files[i].path != path) return nullptr;
    return &files[i];
  }
};

struct WindowSettings {
  std::string label;
  std::string url;  // path of the page inside the page origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool file_drop = true;
  bool zoom_hotkeys = false;
  std::string icon_png;  // the window's icon as PNG bytes; none when empty
};

// A content security policy as ordered directives, each with its sources.
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct SecuritySettings {
  CspDirectives csp;
  CspDirectives dev_csp;
  // Directives the framework never adds hashes to.
  std::vector<std::string> csp_modification_exempt;
  bool freeze_prototype = true;
};

// One grant of a command to a window: window label patterns, and an optional scope entry number.
struct CommandGrant {
  std::vector<std::string> windows;
  bool local_origin_only = true;
  std::optional<int> scope;
};

struct UrlScope {
  std::vector<std::string> allow;  // patterns; a trailing "*" matches any rest
  std::vector<std::string> deny;
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  // The application's definitions, grouped by the component that defines them.
  std::map<std::string, std::vector<CommandPermission>> registry;
  // Sorted by command name: what the window may invoke.
  std::map<std::string, std::vector<CommandGrant>> capability;
  std::map<int, UrlScope> scopes;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::vector<std::string> external_bins;
  std::vector<std::string> icons;
  std::string frontend_dist;
  std::string dev_url;
  UpdaterSettings updater;
  std::vector<std::string> media_scope;  // granted files at start
  PermissionSet permissions;
  AssetTable assets;
};

}  // namespace tolvane::framework
