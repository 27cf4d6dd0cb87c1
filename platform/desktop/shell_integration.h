// Ties the shell to the installed product and the desktop: the install-location gate, the
// shell's login item (Run value "Tolvane Desktop"), toasts and the system drive's encryption.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_error.h"

namespace tolvane::platform {

inline constexpr std::string_view kToastAppId = "com.quenby.tolvane.desktop";

enum class DiskEncryption : std::uint8_t { On = 0, Off = 1, Unknown = 2 };
// "on", "off", "unknown".
[[nodiscard]] std::string_view disk_encryption_text(DiskEncryption e);

enum class RegistryRoot { LocalMachine, CurrentUser };

// The open Run key of the current user.
class RunKey {
 public:
  virtual ~RunKey() = default;
  // The value as text, none when it is missing or not text.
  [[nodiscard]] virtual std::optional<std::string> read(std::string_view name) = 0;
  // Writes REG_SZ; the Win32 error on failure.
  [[nodiscard]] virtual std::optional<std::int32_t> write(std::string_view name, std::string_view data) = 0;
};

// The system facilities behind the gate, the login item and the encryption query.
class ShellSystem {
 public:
  virtual ~ShellSystem() = default;
  // "InstallLocation" of the uninstall key under `root`; none when the key or the value cannot
  // be opened or read as text.
  [[nodiscard]] virtual std::optional<std::string> install_location(RegistryRoot root) = 0;
  // Creates or opens the Run key with KEY_QUERY_VALUE | KEY_SET_VALUE; the Win32 error on failure.
  [[nodiscard]] virtual std::expected<std::unique_ptr<RunKey>, std::int32_t> create_run_key() = 0;
  [[nodiscard]] virtual std::optional<std::string> env(const char* name) = 0;
  // The path as Windows shows it (on the host, a path inside the host root's drive as "C:\...").
  [[nodiscard]] virtual std::string windows_path_text(const std::filesystem::path& p) = 0;
  // Runs in a thread of its own, which initialises COM for itself.
  [[nodiscard]] virtual std::optional<std::uint32_t> read_volume_property_u32(const std::string& path) = 0;
};

[[nodiscard]] ShellSystem& default_shell_system();

// Display text, "/" as "\", trailing "\" removed, lower-cased.
[[nodiscard]] std::string normalize_path(const std::filesystem::path& p);

// Whether the executable's folder is the recorded install location (the machine-wide key decides
// when it holds a usable value, else the per-user one); never fails, no value means false.
[[nodiscard]] bool exe_in_install_location(ShellSystem& sys, const std::filesystem::path& exe);
[[nodiscard]] bool exe_in_install_location(const std::filesystem::path& exe);
[[nodiscard]] bool exe_in_install_location_for_reconcile(const std::filesystem::path& exe);

// Writes the Run value "Tolvane Desktop" = the quoted path, unless it already holds exactly that.
// Refused for a copy outside the install location.
[[nodiscard]] Result<void> register_shell_login_item(ShellSystem& sys, const std::filesystem::path& exe);
[[nodiscard]] Result<void> register_shell_login_item(const std::filesystem::path& exe);

// The toast document: escaped title and body in the generic template, no declaration, no blanks.
[[nodiscard]] std::string toast_xml(std::string_view title, std::string_view body);
// Shows the toast from a detached "tvx-toast" thread; returns at once and reports nothing.
void show_toast(std::string_view title, std::string_view body);
// Backend: delivers one toast document for the application identity (on the toast thread).
void deliver_toast(std::string_view app_id, const std::string& xml);

[[nodiscard]] DiskEncryption system_drive_encryption(ShellSystem& sys);
[[nodiscard]] DiskEncryption system_drive_encryption();
[[nodiscard]] std::optional<std::uint32_t> read_volume_property_u32(const std::string& path);

}  // namespace tolvane::platform
