// Service mode: the Windows service "Tolvane" is installed, and the background service then keeps
// its files in the machine's folders rather than the user's. Asked of the service manager on every
// call, never cached; nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tolvane::platform {

// Always this literal folder, never taken from the ProgramData variable.
inline constexpr std::string_view kWantedStateFolder = "C:\\ProgramData\\Tolvane";
inline constexpr std::string_view kWantedStateFileName = "wanted-state";

// True when the service "Tolvane" opens for a status query; every failure gives false.
[[nodiscard]] bool windows_service_installed();
[[nodiscard]] bool is_service_mode();
// programdata_dir() in service mode, else shell_data_dir().
[[nodiscard]] std::filesystem::path service_data_dir();
// C:\ProgramData\Tolvane\wanted-state in service mode, else none.
[[nodiscard]] std::optional<std::filesystem::path> wanted_state_path();

}  // namespace tolvane::platform
