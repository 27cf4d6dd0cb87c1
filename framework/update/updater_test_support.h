// Tests only: a version order and a manifest text shared by the updater's tests.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::framework::testing {

// Versions of the form 0.N.0 with N of one digit are enough here.
inline std::expected<bool, std::string> simple_newer(std::string_view offered, std::string_view current) {
  return offered > current;
}

// A manifest offering `version` for this platform, with the package at `url`.
inline std::string manifest(const std::string& version, const std::string& url,
                            const std::string& signature = "c2ln") {
  return nlohmann::json{{"version", version},
                        {"notes", "n"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms", {{"windows-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

}  // namespace tolvane::framework::testing
