// The installer's update-failed record in the service data folder: read for the page's banner and
// deleted when the user acts on it; and the catalog key that names a failure of the update flow.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::shell {

inline constexpr std::string_view kUpdateFailedFileName = "update-failed";

struct UpdateFailureState {
  bool failed = false;
  bool service_restored = false;
  std::optional<std::string> version;

  // {"failed", "service_restored", "version"} in this order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  friend bool operator==(const UpdateFailureState&, const UpdateFailureState&) = default;
};

// The record's text as the installer writes it; all false for text that is not UTF-8.
[[nodiscard]] UpdateFailureState parse_update_failure(std::string_view text);
// The record in `folder`; missing or unreadable gives all false. Never fails.
[[nodiscard]] UpdateFailureState read_update_failure(const std::filesystem::path& folder);
// Deletes the record in `folder`; one that does not exist counts as deleted. The failure is the
// system's message followed by " (os error <code>)".
[[nodiscard]] std::expected<void, std::string> remove_update_failure_mark(const std::filesystem::path& folder);

// "ui.update_failed_file_locked" when the message ends in "(os error 5)" or "(os error 32)" (white
// space after it allowed), else "ui.update_failed".
[[nodiscard]] std::string_view update_failure_key(std::string_view message);

// ---- command bodies ----
// `update_failure_state` {}: blocking; answers the record's state.
[[nodiscard]] nlohmann::ordered_json update_failure_state();
// `clear_update_failure` {}: blocking; null or the file system's display text.
[[nodiscard]] std::expected<nlohmann::json, std::string> clear_update_failure();

}  // namespace tolvane::shell
