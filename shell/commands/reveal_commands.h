// Reveal, media scope and diagnostics export, callable on their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/web/media_scheme.h"
#include "platform/files/file_io.h"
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
// How a path resolves to its final text, or the system's error code (platform::final_path_text).
using FinalPath = std::function<std::expected<std::string, std::int32_t>(const std::filesystem::path&)>;
// The service's path of a media file as it is granted: its final text, when that names a regular
// file as the media origin opens it (`files`); else the command's failure text.
[[nodiscard]] std::expected<std::string, std::string> media_file_to_grant(
    const std::string& path, const FinalPath& final_path = platform::final_path_text,
    const framework::MediaFiles& files = framework::system_media_files());
// An absolute path whose file name has the extension zip in either case.
[[nodiscard]] bool is_zip_target(const std::string& chosen);
// The save dialog opens in the user's own folder (the one that holds Pictures), else in Pictures.
[[nodiscard]] CommandResult export_logs_bundle(const framework::App& app, const ServiceContext& ctx,
                                               const CommandEnv& env, const std::optional<std::string>& title);

}  // namespace tolvane::shell
