// Windows only: the installer started through the shell's elevation prompt, for launch_detached
// when the installer asks for administrator rights.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <expected>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvane::framework {

// Starts `program` with the command-line text `params` through the shell's "runas" verb, from any
// thread (COM is set up for the call where the thread has none) and owned by prompt_owner(): the
// new process's id, none when the shell names no process.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> start_elevated(
    const std::filesystem::path& program, const std::wstring& params);

// This program's window in the foreground, else its first visible top-level window; none when it
// shows none (a tray program with its window closed).
[[nodiscard]] HWND prompt_owner();

#ifdef TOLVANE_TEST_HOOKS
// Called in place of ShellExecuteExW when set: the start as the shell would be asked for it.
extern BOOL (*elevated_start_for_test)(SHELLEXECUTEINFOW*);
#endif

}  // namespace tolvane::framework
