// The library folder commands' blocking steps, callable on their own.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/commands/command_table.h"

namespace tolvane::shell {

// Managed state: the library folder the user chose that no command has applied yet.
struct LibraryPick {
  std::mutex mutex;
  std::optional<std::string> folder;
};

// "Tolvane Library" in the Pictures folder, else in the user's profile, else in the shell's data
// folder; always absolute. Never created here.
[[nodiscard]] std::filesystem::path default_library_dir(const ServiceContext& ctx, const CommandEnv& env);
// "zh" when the trimmed, lower-cased tag begins with "zh", else "en".
[[nodiscard]] std::string tray_language(std::string_view lang);
// Creates the folder and, in service mode, makes it private (platform::create_library_dir), with the
// rewrite of the rules down its tree made whole against the process's end: the end waits for one
// that began, and none begins once the shell is ending. The platform error's text on failure.
[[nodiscard]] std::expected<void, std::string> create_private_library_dir(const std::filesystem::path& dir);
// Rewrites of a library's rules down its tree under way now.
[[nodiscard]] int library_rules_resets_under_way();
// Makes the folder (private in service mode), then "config.set_library" on the live service, else
// (outside service mode) a sidecar run of the service program.
[[nodiscard]] std::expected<void, std::string> set_library_via_service(const ServiceContext& ctx,
                                                                       const CommandEnv& env,
                                                                       const std::string& library);
// False for a missing folder; true at the first entry that is not junk.
[[nodiscard]] std::expected<bool, std::string> dir_has_user_entries(const std::filesystem::path& folder);
// One step of a folder's listing: the next entry's name, its end, or a failure to read on.
enum class ListingStep : std::uint8_t { Entry, End, Failed };
// The decision over a listing that `next` walks: true at the first entry that is not junk, and at a
// failure (an entry that cannot be read may well be the user's); false at the end.
[[nodiscard]] bool listing_has_user_entries(const std::function<ListingStep(std::filesystem::path& name)>& next);
[[nodiscard]] CommandResult request_library_relocate(const ServiceContext& ctx, const std::string& target,
                                                     bool dry_run);
[[nodiscard]] CommandResult relocate_library_blocking(const ServiceContext& ctx, const CommandEnv& env,
                                                      const std::string& target, bool dry_run);
[[nodiscard]] nlohmann::json wizard_state_blocking(const ServiceContext& ctx, const CommandEnv& env);

}  // namespace tolvane::shell
