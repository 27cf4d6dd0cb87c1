#include "platform/desktop/shell_integration.h"

#include <thread>

#include "platform/service/autostart.h"
#include "platform/files/path_text.h"
#include "platform/text.h"
#include "platform/detached_thread.h"
#include "platform/thread_name.h"

namespace tolvane::platform {

namespace {


// The usable install location of one root, or none to ask the next.
std::optional<std::string> usable_location(std::optional<std::string> raw) {
  if (!raw) return std::nullopt;
  std::string_view value = trim_unicode_space(*raw);
  if (value.starts_with('"')) {
    value.remove_prefix(1);
    value = value.substr(0, value.find('"'));
  }
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view disk_encryption_text(DiskEncryption e) {
  switch (e) {
    case DiskEncryption::On: return "on";
    case DiskEncryption::Off: return "off";
    case DiskEncryption::Unknown: return "unknown";
  }
  return "unknown";
}

std::string normalize_path(const std::filesystem::path& p) { return normalize_path_text(path_display(p)); }

bool exe_in_install_location(ShellSystem& sys, const std::filesystem::path& exe) {
  for (const auto root : {RegistryRoot::LocalMachine, RegistryRoot::CurrentUser}) {
    const auto location = usable_location(sys.install_location(root));
    if (!location) continue;
    if (!exe.has_parent_path()) return false;
    const std::string wanted = normalize_path_text(*location);
    if (wanted.empty()) return false;
    return normalize_path_text(sys.windows_path_text(exe.parent_path())) == wanted;
  }
  return false;
}

Result<void> register_shell_login_item(ShellSystem& sys, const std::filesystem::path& exe) {
  if (!exe_in_install_location(sys, exe)) {
    return fail("register_shell_login_item outside the install location", path_display(exe));
  }
  std::string data = "\"";
  data.append(sys.windows_path_text(exe)).append("\"");
  auto key = sys.create_run_key();
  if (!key) return fail_os("open HKCU Run key", key.error());
  if ((*key)->read("Tolvane Desktop") == data) return {};
  if (const auto err = (*key)->write("Tolvane Desktop", data)) return fail_os("write Run value", *err);
  return {};
}

std::string toast_xml(std::string_view title, std::string_view body) {
  return "<toast><visual><binding template=\"ToastGeneric\"><text>" + xml_escape(title) + "</text><text>" +
         xml_escape(body) + "</text></binding></visual></toast>";
}

void show_toast(std::string_view title, std::string_view body) {
  try {
    start_detached_thread([xml = toast_xml(title, body)] {
      set_current_thread_name("tvx-toast");
      try {
        deliver_toast(kToastAppId, xml);
      } catch (...) {
        // A toast that cannot be shown is silence, never a crash of the shell.
      }
    });
  } catch (...) {
    // No thread, no toast: show_toast reports nothing.
  }
}

DiskEncryption system_drive_encryption(ShellSystem& sys) {
  const std::string drive = sys.env("SystemDrive").value_or("C:");
  std::optional<std::uint32_t> value;
  try {
    std::thread worker([&] {
      try {
        value = sys.read_volume_property_u32(drive + "\\");
      } catch (...) {
        value.reset();
      }
    });
    worker.join();
  } catch (...) {
    return DiskEncryption::Unknown;
  }
  if (value == 1u) return DiskEncryption::On;
  if (value == 2u) return DiskEncryption::Off;
  return DiskEncryption::Unknown;
}

bool exe_in_install_location(const std::filesystem::path& exe) {
  return exe_in_install_location(default_shell_system(), exe);
}
bool exe_in_install_location_for_reconcile(const std::filesystem::path& exe) { return exe_in_install_location(exe); }
Result<void> register_shell_login_item(const std::filesystem::path& exe) {
  return register_shell_login_item(default_shell_system(), exe);
}
DiskEncryption system_drive_encryption() { return system_drive_encryption(default_shell_system()); }

}  // namespace tolvane::platform
