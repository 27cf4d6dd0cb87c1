// What a per-user installation leaves in a host root, for the demo and the full-stack tests: the
// uninstall key's InstallLocation naming the shell's folder, the service program's scheduled task,
// and the service's config.toml naming a library folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/platform_error.h"

namespace tolvane::standin {

// `shell_dir` holds tolvane_desktop and "tvx-daemon.exe". A config.toml already there is kept.
[[nodiscard]] platform::Result<void> install_per_user_copy(const std::filesystem::path& shell_dir,
                                                           const std::filesystem::path& library);

// The user's profile as Windows makes one with the account: the folder `profile` (Windows text,
// "C:\Users\demo") and its "Pictures", both created and named as the known folders Profile and
// Pictures.
[[nodiscard]] platform::Result<void> make_user_profile(std::string_view profile);

}  // namespace tolvane::standin
