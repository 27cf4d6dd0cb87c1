#include "standin/installed_copy.h"

#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include "platform/service/autostart.h"
#include "platform/files/data_dirs.h"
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
    doc << toml::table{{"data_dir", library.string()}} << "\n";
    if (auto w = platform::host::write_text(config, doc.str()); !w) return w;
  }
  return platform::register_autostart(shell_dir / "tvx-daemon.exe");
}

}  // namespace tolvane::standin
