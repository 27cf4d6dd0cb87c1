// Restarting the shell: a new process of the same executable with the same arguments, then this
// one ends as a quit ends it. The single-instance lock is released first, so the new process starts
// as the first instance instead of handing over to this one.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app/app.h"

namespace tolvane::shell {

// How the shell makes way for a program that takes its place (the installer, a new shell): the
// claim goes first, so that the successor starts as the first instance; then the application ends
// as the tray's quit ends it (the tray icon goes, the shell's threads end before the process).
struct MakeWay {
  std::function<void()> release_claim;
  std::function<void()> end_app;
};
[[nodiscard]] MakeWay make_way_of(const framework::App& app);

// Begins the shell's end (`begin_shell_end`); when another end began first (a quit), nothing is
// started and nothing run: false. Otherwise runs `release_lock`, starts `exe` (when known) with
// `args` without waiting, then `end_app`, whether or not the start worked (a failure is written to
// standard error). Without `end_app` the process ends at once with 0.
bool relaunch_process(const std::optional<std::filesystem::path>& exe, const std::vector<std::string>& args,
                      const std::function<void()>& release_lock, const std::function<void()>& end_app = {});

// `relaunch_shell` {}: blocking; answers only once this shell is ending, or when a quit came first.
[[nodiscard]] std::expected<nlohmann::json, std::string> relaunch_shell(const framework::App& app);

}  // namespace tolvane::shell
