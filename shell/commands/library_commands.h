// The library folder commands' blocking steps, callable on their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/commands/command_table.h"

namespace tolvane::shell {

// "Tolvane Library" in the Pictures folder, else in the user's profile, else in the shell's data
// folder; always absolute. Never created here.
[[nodiscard]] std::filesystem::path default_library_dir(const ServiceContext& ctx, const CommandEnv& env);
// "zh" when the trimmed, lower-cased tag begins with "zh", else "en".
[[nodiscard]] std::string tray_language(std::string_view lang);
// Makes the folder (private in service mode), then "config.set_library" on the live service, else
// (outside service mode) a sidecar run of the service program.
[[nodiscard]] std::expected<void, std::string> set_library_via_service(const ServiceContext& ctx,
                                                                       const CommandEnv& env,
                                                                       const std::string& library);
// False for a missing folder; true at the first entry that is not junk.
[[nodiscard]] std::expected<bool, std::string> dir_has_user_entries(const std::filesystem::path& folder);
[[nodiscard]] CommandResult request_library_relocate(const ServiceContext& ctx, const std::string& target,
                                                     bool dry_run);
[[nodiscard]] CommandResult relocate_library_blocking(const ServiceContext& ctx, const CommandEnv& env,
                                                      const std::string& target, bool dry_run);
[[nodiscard]] nlohmann::json wizard_state_blocking(const ServiceContext& ctx, const CommandEnv& env);

}  // namespace tolvane::shell
