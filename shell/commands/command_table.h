// The command dispatcher `app_invoke_handler` and the table of the page's 54 commands: each row
// names its arguments with their kinds, how it runs (inline on the thread that delivers the
// invocation, or as a task that may hand its body to a worker) and its body. Every invocation the
// dispatcher takes is answered exactly once, also when a body throws or no worker can start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app/app.h"
#include "platform/desktop/shell_integration.h"
#include "platform/platform_error.h"
#include "shell/link/service_host.h"

namespace tolvane::shell {

// Object members reach the page in the order the body wrote them (sorted wherever a body builds
// an answer member by member; a service's result arrives sorted already).
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// A service link outcome as a command's.
[[nodiscard]] CommandResult from_service(std::expected<nlohmann::json, std::string> outcome);

enum class ArgKind : std::uint8_t { Text, OptionalText, U32, Bool, Channel };

struct ArgSpec {
  std::string_view name;
  ArgKind kind;
};

// I, A, B, A+B and F of the command table.
enum class RunKind : std::uint8_t { Inline, Async, Blocking, AsyncBlocking, Forward };

using ArgValue = std::variant<std::string, std::optional<std::string>, std::uint32_t, bool, framework::Channel>;

// What the machine gives the commands; every member is replaceable by a test.
struct CommandEnv {
  std::function<std::shared_ptr<const ServiceContext>(const framework::App&)> service;
  std::function<platform::DiskEncryption()> drive_encryption;
  std::function<void(std::string_view title, std::string_view body)> toast;
  std::function<std::optional<std::filesystem::path>()> pictures_dir;
  // The user's profile folder, where the library goes when there is no Pictures folder.
  std::function<std::optional<std::filesystem::path>()> profile_dir;
  // Creates the folder, and in service mode makes it private; the platform error's text on failure.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> create_library_dir;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Starts `task` on a thread of its own; false when no thread could be started.
  std::function<bool(std::function<void()> task)> spawn;
};

[[nodiscard]] CommandEnv default_command_env(
    std::function<std::shared_ptr<const ServiceContext>(const framework::App&)> service);

// One invocation after its arguments were extracted, in the table's order.
struct CommandCall {
  framework::App app;
  const CommandEnv& env;
  std::vector<ArgValue> args;

  [[nodiscard]] const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  [[nodiscard]] const std::optional<std::string>& optional_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(args.at(i));
  }
  [[nodiscard]] std::uint32_t u32(std::size_t i) const { return std::get<std::uint32_t>(args.at(i)); }
  [[nodiscard]] bool flag(std::size_t i) const { return std::get<bool>(args.at(i)); }
  [[nodiscard]] std::shared_ptr<const ServiceContext> service() const { return env.service(app); }
};

using CommandBody = std::function<CommandResult(const CommandCall&)>;

struct CommandRow {
  std::string_view name;
  RunKind run;
  std::vector<ArgSpec> args;
  CommandBody body;
  // The key of a worker that ended without a result.
  std::string_view worker_key = "ui.err_worker_thread";
  // The service method of a forwarding row.
  std::string_view method = {};
};

// All 54 rows, in alphabetical order.
[[nodiscard]] const std::vector<CommandRow>& command_table();
// The row of `name`: matched by its length first, then byte for byte; none for an unknown name.
[[nodiscard]] const CommandRow* find_command(std::string_view name);

// The argument `arg` of `command` from the page's argument object, or the framework's text.
[[nodiscard]] std::expected<ArgValue, std::string> extract_arg(const framework::App& app, const std::string& window,
                                                               std::string_view command, const ArgSpec& arg,
                                                               const nlohmann::json& args);

// Takes one invocation: false (unanswered) when the name is unknown.
bool app_invoke_handler(const framework::App& app, framework::Invocation invocation,
                        const std::shared_ptr<const CommandEnv>& env);
// The framework's handler: unknown names are refused with "Command <name> not found".
[[nodiscard]] framework::InvokeHandler make_invoke_handler(CommandEnv env);

// The rows of each group, one file each (command_table.cpp joins them).
void add_forwarding_commands(std::vector<CommandRow>& rows);
void add_library_commands(std::vector<CommandRow>& rows);
void add_reveal_commands(std::vector<CommandRow>& rows);
void add_ui_commands(std::vector<CommandRow>& rows);
void add_lifecycle_commands(std::vector<CommandRow>& rows);
void add_update_commands(std::vector<CommandRow>& rows);

}  // namespace tolvane::shell
