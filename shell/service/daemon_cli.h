// Runs of the service program itself: its version, a diagnostics export, the temporary sidecar that
// stores the library folder, and the one setting read from its config.toml. All calls block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/process/child_process.h"
#include "shell/link/timings.h"

namespace tolvane::shell {

struct ServiceContext;

inline constexpr std::string_view kServiceProgramFile = "tvx-daemon.exe";

struct SidecarOutput {
  std::string out;  // lossy UTF-8
  std::string err;  // lossy UTF-8
  std::optional<std::int32_t> exit_code;
};
struct DeadlinePassed {};
using RunOutcome = std::variant<SidecarOutput, DeadlinePassed>;

enum class SidecarErrorKind : std::uint8_t { Wait = 0, Args = 1, ExitCode = 2, Killed = 3, ExitedEarly = 4, NoAnswer = 5 };

// The running executable's folder joined with the service program's name; plain error texts.
[[nodiscard]] std::expected<std::filesystem::path, std::string> service_program_path(const ServiceContext& ctx);
// As above, and the file must exist: else "ui.err_sidecar_missing" with `path`.
[[nodiscard]] std::expected<std::filesystem::path, std::string> locate_service_program(const ServiceContext& ctx);

// Standard input null, both outputs piped and drained while the child runs (so a child that writes
// more than a pipe holds is not mistaken for a hung one); killed at the deadline. A quitting shell
// (`ctx.stop`) does not wait for it either: the child is ended and the run answers as cancelled.
[[nodiscard]] std::expected<RunOutcome, std::string> run_with_timeout(const ServiceContext& ctx, const Command& command,
                                                                      Timings::ms nominal);
// True when the child ended (or its state could not be read); false when it still runs at the
// deadline or once the shell began to quit.
[[nodiscard]] bool wait_exit(const ServiceContext& ctx, ChildProcess& child, Timings::ms nominal);

[[nodiscard]] std::string sidecar_error(SidecarErrorKind kind, std::string detail,
                                        std::optional<std::string_view> output);

// Each run below ends, with its child, soon after the shell begins to quit.
[[nodiscard]] std::expected<std::string, std::string> probe_service_version(const ServiceContext& ctx,
                                                                            const std::filesystem::path& program);
[[nodiscard]] std::expected<nlohmann::json, std::string> diag_export(const ServiceContext& ctx,
                                                                     const std::filesystem::path& program,
                                                                     std::string_view out_path,
                                                                     std::string_view app_version);
// Starts the program as a temporary service, hands it the library folder and has it step down.
[[nodiscard]] std::expected<void, std::string> set_library_via_sidecar(const ServiceContext& ctx,
                                                                       const std::filesystem::path& program,
                                                                       std::string_view library);

// Top-level string `data_dir` of `folder`/config.toml, trimmed; none for every failure.
[[nodiscard]] std::optional<std::string> read_config_data_dir(const std::filesystem::path& folder);
// The same rule over the file's bytes.
[[nodiscard]] std::optional<std::string> parse_config_data_dir(std::string_view bytes);

}  // namespace tolvane::shell
