/*
 * Assembles the start-up configuration record from constants and checks it before handing it out.
 * context_thread_body and the one-argument build_app_context both end in the two-argument form,
 * which fills in identity, window, content policy and updater, takes over the assets, then tests
 * the version and adds the permissions. The version test relies on parse_semver, which peels off
 * the build part, then the pre-release part, and splits what remains at its dots. A failed test
 * leaves as an exception, so no caller receives a partly filled record.
 */
#include "config/app_config.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "config/permissions.h"

namespace tolvane::config {

namespace {

// The flag is set for the pre-release part only: "01" is refused there but accepted as build
// metadata. "0a1" passes in both, because one non-digit makes the identifier non-numeric.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    // With no dot left, find gives npos and the minimum turns it into the end of the text, so the
    // last identifier is cut like the others. For "a." the loop runs once more with start equal to
    // the size and refuses the empty tail.
    const std::size_t dot = std::min(s.find('.', start), s.size());
    const std::string_view id = s.substr(start, dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
    }
    if (numeric_no_leading_zero && numeric && id.size() > 1 && id[0] == '0') return false;
    start = dot + 1;
    if (dot == s.size()) break;
  }
  return true;
}

bool parse_core_number(std::string_view s, unsigned long long& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  // from_chars reports overflow through ec and stops at the first character that is not a digit,
  // so p must reach the end: "3x" stops early and fails.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part goes first because it may itself hold a hyphen: in "1.2.3+a-b" the search for a
  // dash would otherwise split inside it.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_core_number(core.substr(0, d1), v.major) ||
      !parse_core_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_core_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

framework::AppContext build_app_context(framework::AssetTable assets) {
  return build_app_context(std::move(assets), kVersion);
}

framework::AppContext build_app_context(framework::AssetTable assets, std::string_view version) {
  framework::AppContext c;
  c.product_name = kProductName;
  c.version = version;
  c.identifier = kIdentifier;
  c.package_name = "tolvane-desktop";

  framework::WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Tolvane";
  main.width = 1140;
  main.height = 720;
  main.min_width = 920;
  main.min_height = 600;
  main.file_drop = true;
  main.zoom_hotkeys = false;
  c.windows.push_back(main);

  const std::vector<std::string> ipc = {"ipc:", "http://ipc.localhost"};
  const std::vector<std::string> media = {"asset:", "http://asset.localhost"};
  // The first list is taken by value, so appending changes a copy and `media` can serve both
  // img-src and media-src.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  c.security.csp = {
      {"base-uri", {"'self'"}},
      {"connect-src", ipc},
      {"default-src", {"'self'"}},
      {"font-src", {"'self'"}},
      {"form-action", {"'none'"}},
      {"frame-ancestors", {"'none'"}},
      {"img-src", with({"'self'", "data:"}, media)},
      {"media-src", with({"'self'"}, media)},
      {"object-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  };
  // Copied only once the policy is complete; a directive added to csp after this point would be
  // absent from the development policy.
  c.security.dev_csp = c.security.csp;
  for (auto& [directive, sources] : c.security.dev_csp) {
    if (directive == "connect-src") sources.push_back("ws://localhost:1420");
  }
  c.security.csp_modification_exempt = {"style-src"};
  c.security.freeze_prototype = true;

  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420";
  c.icons = {"icons/icon.icns", "icons/icon.ico", "icons/32x32.png", "icons/128x128.png"};
  c.external_bins = {"binaries/tvx-daemon", "binaries/tvx-decoder"};
  c.updater.endpoints = {
      "https://updates.quenby.app/tolvane/manifest-windows.json",
      "https://github.com/quenby/tolvane-desktop/releases/latest/download/manifest-windows.json",
  };
  c.updater.pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODg2QkMzRDlCQzc1QjBGRApSV1Q5c0hXODJjTnJpQTBEVzhpekNLdzhuNnBjSEZ2RnRUYlgvSmZ5N0dZSEw1VE5jdXVvMHpJOAo=";

  c.assets = std::move(assets);
  if (!parse_semver(c.version)) throw std::runtime_error("invalid package version: " + c.version);
  c.permissions = build_permissions();
  // An empty pattern in any grant stops the build, and the message names the command it belongs
  // to.
  for (const auto& [command, grants] : c.permissions.capability) {
    for (const auto& grant : grants) {
      for (const auto& pattern : grant.windows) {
        if (pattern.empty()) throw std::runtime_error("empty window pattern for " + command);
      }
    }
  }
  return c;
}

framework::AppContext context_thread_body(framework::AssetTable assets) {
  return build_app_context(std::move(assets));
}

}  // namespace tolvane::config
