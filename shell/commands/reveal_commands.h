// Reveal, media scope and diagnostics export, callable on their own.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/commands/command_table.h"

namespace tolvane::shell {

// The framework's opener shows the item selected in its folder; the opener's text on failure.
[[nodiscard]] std::expected<void, std::string> reveal_in_file_manager(const framework::App& app,
                                                                      const std::string& path);
// Asks the service `method` and reveals the reply's `path` ("ui.err_generic" without one).
[[nodiscard]] std::expected<void, std::string> reveal_service_path(const framework::App& app, const ServiceContext& ctx,
                                                                   std::string_view method, nlohmann::json params);
// The configured library (else the service data folder), its "originals" when present;
// "ui.library_dir_unknown" when the library is no directory.
[[nodiscard]] std::expected<std::string, std::string> library_originals_dir(
    const std::filesystem::path& service_data_dir);
// Grants the asset's canonical regular file to the media protocol and answers its path.
[[nodiscard]] std::expected<std::string, std::string> allow_media_scope(const framework::App& app,
                                                                        const ServiceContext& ctx,
                                                                        const std::string& hash);
// An absolute path whose file name has the extension zip in either case.
[[nodiscard]] bool is_zip_target(const std::string& chosen);
// The save dialog opens in the user's own folder (the one that holds Pictures), else in Pictures.
[[nodiscard]] CommandResult export_logs_bundle(const framework::App& app, const ServiceContext& ctx,
                                               const CommandEnv& env, const std::optional<std::string>& title);

}  // namespace tolvane::shell
