// Restarting the shell: a new process of the same executable with the same arguments, then this
// one ends at once with 0. The single-instance lock is released first, so the new process starts
// as the first instance instead of handing over to this one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace tolvane::shell {

// Runs `release_lock`, starts `exe` (when known) with `args` without waiting, and ends the process
// with 0 whether or not the start worked (a failure is written to standard error).
[[noreturn]] void relaunch_process(const std::optional<std::filesystem::path>& exe,
                                   const std::vector<std::string>& args, const std::function<void()>& release_lock);

// `relaunch_shell` {}: blocking; never answers.
[[noreturn]] void relaunch_shell(const framework::App& app);

}  // namespace tolvane::shell
