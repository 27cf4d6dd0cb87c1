// Where the stand-in service finds its files and its pipe on this machine.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane::standin {

// "<host root>/standin": faults.json and the journal (the stand-in's own control files).
[[nodiscard]] std::filesystem::path control_dir();
// The folder that holds config.toml (the service data folder).
[[nodiscard]] std::filesystem::path service_data_dir();
// The shell's data folder (its logs go into the diagnostics bundle).
[[nodiscard]] std::filesystem::path shell_data_dir();
// The pipe this service listens on: the platform layer's name, or "TVX_STANDIN_PIPE" when set.
[[nodiscard]] std::string pipe_name();
}  // namespace tolvane::standin
