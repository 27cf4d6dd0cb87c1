#include "standin/installed_copy.h"

#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "platform/service/autostart.h"
#include "platform/service/service_mode.h"
#include "platform/host/host_root.h"

namespace tolvane::standin {

platform::Result<void> install_per_user_copy(const std::filesystem::path& shell_dir,
                                             const std::filesystem::path& library) {
  auto key = platform::host::registry_value_file(
      "HKCU", "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane", "InstallLocation");
  if (!key) return std::unexpected(key.error());
  if (auto w = platform::host::write_text(*key, platform::host::to_windows_path(shell_dir)); !w) return w;

  const auto config = platform::service_data_dir() / "config.toml";
  std::error_code ec;
  if (!std::filesystem::exists(config, ec)) {
    std::ostringstream doc;
    // Printing through toml::table quotes and escapes the path, so backslashes or quotes in it
    // still give valid TOML.
    doc << toml::table{{"data_dir", library.string()}} << "\n";
    if (auto w = platform::host::write_text(config, doc.str()); !w) return w;
  }
  // Comes last, so the task is registered only once the install location and the configuration are
  // in place.
  return platform::register_autostart(shell_dir / "tvx-daemon.exe");
}

platform::Result<void> make_user_profile(std::string_view profile) {
  const auto known = platform::host::file("known-folders");
  if (!known) return std::unexpected(known.error());
  const std::string pictures = std::string(profile) + "\\Pictures";
  std::error_code ec;
  // Creating Pictures also creates the profile folder above it. Both exist before their names are
  // recorded below, so a failure here records neither.
  std::filesystem::create_directories(platform::host::map_windows_path(pictures), ec);
  if (ec) return std::unexpected(platform::PlatformError::io("create the user's Pictures folder", {ec.value(), ec.message()}));
  if (auto w = platform::host::write_text(*known / "Profile", profile); !w) return w;
  return platform::host::write_text(*known / "Pictures", pictures);
}

}  // namespace tolvane::standin
