// The host's uninstall keys, Run key, toasts and volume properties:
//   <root>/registry/<HKLM|HKCU>/Software/Microsoft/Windows/CurrentVersion/Uninstall/Tolvane/InstallLocation
//   <root>/registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Run/<value>
//   <root>/toasts                    one line per toast shown: the application id, a tab, the document
//   <root>/volumes/<X>/encryption    drive X:'s encryption property as a decimal number
//   <root>/faults/run-key-denied     the Run key cannot be opened; faults/run-value-readonly: not written
#include "platform/desktop/shell_integration.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "platform/env_text.h"
#include "platform/host/host_root.h"
#include "platform/text.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform {

namespace {

constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane";
constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::string> registry_text(std::string_view hive, std::string_view key, std::string_view name) {
  auto file = host::registry_value_file(hive, key, name);
  if (!file) return std::nullopt;
  auto text = host::read_text(*file);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

class HostRunKey : public RunKey {
 public:
  std::optional<std::string> read(std::string_view name) override { return registry_text("HKCU", kRunKey, name); }
  std::optional<std::int32_t> write(std::string_view name, std::string_view data) override {
    if (host::has_file("faults/run-value-readonly")) return kErrorAccessDenied;
    auto file = host::registry_value_file("HKCU", kRunKey, name);
    if (!file || !host::write_text(*file, data)) return kErrorAccessDenied;
    return std::nullopt;
  }
};

class HostShellSystem : public ShellSystem {
 public:
  std::optional<std::string> install_location(RegistryRoot root) override {
    return registry_text(root == RegistryRoot::LocalMachine ? "HKLM" : "HKCU", kUninstallKey, "InstallLocation");
  }
  std::expected<std::unique_ptr<RunKey>, std::int32_t> create_run_key() override {
    if (!host::root()) return std::unexpected(kErrorPathNotFound);
    if (host::has_file("faults/run-key-denied")) return std::unexpected(kErrorAccessDenied);
    return std::make_unique<HostRunKey>();
  }
  std::optional<std::string> env(const char* name) override { return env_text(name); }
  std::string windows_path_text(const std::filesystem::path& p) override { return host::to_windows_path(p); }
  std::optional<std::uint32_t> read_volume_property_u32(const std::string& path) override {
    return tolvane::platform::read_volume_property_u32(path);
  }
};

}  // namespace

ShellSystem& default_shell_system() {
  static HostShellSystem system;
  return system;
}

void deliver_toast(std::string_view app_id, const std::string& xml) {
  auto file = host::file("toasts");
  if (!file) return;
  const std::string line = std::string(app_id) + "\t" + xml + "\n";
  // One append per toast, so toasts of concurrent threads never interleave.
  const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<std::uint32_t> read_volume_property_u32(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return std::nullopt;
  const char drive = static_cast<char>(path[0] >= 'a' && path[0] <= 'z' ? path[0] - 32 : path[0]);
  const auto text = host::read_setting("volumes/" + std::string(1, drive) + "/encryption");
  if (!text) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace tolvane::platform
