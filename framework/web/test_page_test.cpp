/*
 * Builds the fixtures that the framework's tests run against: a table of Brotli-compressed assets
 * indexed by a perfect hash, and a context with its window, policy and permissions filled in. The
 * second function copies only the table out of the first one's result, so the caller must keep
 * that result alive for as long as the context is used.
 */
#include "framework/web/test_page.h"

#include <brotli/encode.h>

#include <stdexcept>

#include "framework/web/bridge.h"

namespace tolvane::framework::testing {

std::shared_ptr<OwnedAssets> make_assets(const std::map<std::string, std::string>& files) {
  auto owned = std::make_shared<OwnedAssets>();
  for (const auto& [path, text] : files) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
    std::size_t size = out.size();
    // `size` goes in as the buffer's capacity and comes back as the compressed length, which the
    // resize below relies on.
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
      throw std::runtime_error("brotli");
    }
    out.resize(size);
    owned->paths.push_back(path);
    owned->stored.push_back(std::move(out));
  }
  // Runs only once both vectors are full, since growing them could move the strings these entries
  // refer to.
  for (std::size_t i = 0; i < owned->paths.size(); ++i) owned->files.push_back({owned->paths[i], owned->stored[i]});
  std::vector<std::string_view> views(owned->paths.begin(), owned->paths.end());
  // Never zero, so the modulo below is defined: three files get 7 slots, an empty map gets 1.
  const std::size_t slot_count = owned->paths.size() * 2 + 1;
  const auto seed = find_asset_seed(views, slot_count);
  if (!seed) throw std::runtime_error("no seed");
  owned->slots.assign(slot_count, -1);
  for (std::size_t i = 0; i < views.size(); ++i) {
    // A slot holds a file's index, which must fit in 16 bits, or -1 when no path lands there.
    owned->slots[asset_path_hash(views[i], *seed) % slot_count] = static_cast<std::int16_t>(i);
  }
  owned->table.files = owned->files.data();
  owned->table.file_count = owned->files.size();
  owned->table.slots = owned->slots.data();
  owned->table.slot_count = slot_count;
  owned->table.seed = *seed;
  return owned;
}

AppContext make_context(std::shared_ptr<OwnedAssets> assets, const std::vector<std::string>& commands) {
  AppContext c;
  c.product_name = "Tolvane";
  c.version = "0.11.1";
  c.identifier = "com.example.framework-test";
  WindowSettings w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Tolvane";
  c.windows.push_back(w);
  c.security.csp = {{"default-src", {"'self'"}}, {"script-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}};
  c.security.csp_modification_exempt = {"style-src"};
  c.permissions.scopes[1] = UrlScope{{std::string(kReleases) + "/*"}, {}};
  for (std::string_view op : kFrameworkOperations) {
    CommandGrant g{{"main"}, true, std::nullopt};
    // Names the scope stored under key 1 above; the other grants carry none.
    if (op == "opener:open_url") g.scope = 1;
    c.permissions.capability[std::string(op)].push_back(g);
  }
  for (const auto& command : commands) c.permissions.capability[command].push_back({{"main"}, true, std::nullopt});
  c.assets = assets->table;
  return c;
}

}  // namespace tolvane::framework::testing
