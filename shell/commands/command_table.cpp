/*
 * Turns a page's invocation into a call of the matching command row and sees that it gets an
 * answer. The handler looks the name up, extracts the arguments in the row's order, runs the body
 * and resolves or rejects with its result. Inline rows do this on the calling thread, the others
 * in a task given to the environment's spawn. The table and its index are built once and then only
 * read, so tasks can keep plain pointers to rows.
 */
#include "shell/commands/command_table.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "framework/web/bridge.h"
#include "platform/files/data_dirs.h"
#include "platform/service/folder_access.h"
#include "shell/commands/library_commands.h"
#include "shell/process/shell_threads.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {

// The lengths find_command accepts. A row with a name of 9 or 27 characters would stay in the
// table but could not be found, so a new name outside the range needs these bounds moved.
constexpr std::size_t kShortestName = 10;
constexpr std::size_t kLongestName = 26;

// How a JSON value reads in a type error: its kind, and for scalars the value itself.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::string: return "string " + compact_json(v);
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string expected_text(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptionalText: return "a string";
    case ArgKind::U32: return "u32";
    case ArgKind::Bool: return "a boolean";
    case ArgKind::Channel: return "a channel";
  }
  return "a value";
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string type_error(const nlohmann::json& v, ArgKind kind) {
  // An integer outside the range is a value error, anything else a type error, as a JSON reader
  // words them.
  if (kind == ArgKind::U32 && (v.is_number_integer() || v.is_number_unsigned())) {
    // For U32, -1 reads "invalid value: integer `-1`, expected u32", while 1.5 falls through to
    // "invalid type: floating point `1.5`, expected u32".
    return fmt::format("invalid value: {}, expected {}", describe(v), expected_text(kind));
  }
  return fmt::format("invalid type: {}, expected {}", describe(v), expected_text(kind));
}

// Rethrows to recover the exception's type; one that does not derive from std::exception has no
// message to add.
std::string failure_description(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

// Extracts the row's arguments in table order; the first bad one ends the extraction.
std::expected<std::vector<ArgValue>, std::string> extract_args(const framework::App& app, const std::string& window,
                                                               const CommandRow& row, const nlohmann::json& args) {
  std::vector<ArgValue> values;
  values.reserve(row.args.size());
  for (const auto& arg : row.args) {
    auto v = extract_arg(app, window, row.name, arg, args);
    // The error already names the command and the key, so it goes on unchanged.
    if (!v) return std::unexpected(v.error());
    values.push_back(std::move(*v));
  }
  return values;
}

void answer(const framework::Resolver& resolver, const CommandResult& result) {
  if (result) {
    // With the replace handler, bytes that are not valid UTF-8 become the replacement character;
    // the default handler would throw and turn a good result into a rejection.
    resolver.resolve_json_text(result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    resolver.reject(result.error());
  }
}

// Rows of these kinds wrap a thrown error or a failed start in ui_error under their worker_key;
// Inline and Async rows reject with the bare text.
bool has_worker(RunKind run) { return run != RunKind::Inline && run != RunKind::Async; }

// The body and the answer of an invocation whose arguments are good; exceptions stop here.
void run_body(const CommandRow& row, const CommandCall& call, const framework::Resolver& resolver) {
  try {
    // The answer is sent inside the try as well, so a result that cannot be serialized is rejected
    // like a body that throws.
    answer(resolver, row.body(call));
  } catch (...) {
    const std::string err = failure_description(std::current_exception());
    if (has_worker(row.run)) {
      resolver.reject(ui_error(row.worker_key, {{"err", err}}));
    } else {
      resolver.reject(err);
    }
  }
}

std::vector<CommandRow> build_table() {
  std::vector<CommandRow> rows;
  add_forwarding_commands(rows);
  add_library_commands(rows);
  add_reveal_commands(rows);
  add_ui_commands(rows);
  add_lifecycle_commands(rows);
  add_update_commands(rows);
  // Sorting makes the table's order independent of the order of the calls above. It has to happen
  // before pointers to rows are taken, since it moves them.
  std::sort(rows.begin(), rows.end(), [](const CommandRow& a, const CommandRow& b) { return a.name < b.name; });
  return rows;
}

}  // namespace

CommandResult from_service(std::expected<nlohmann::json, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return nlohmann::ordered_json(std::move(*outcome));
}

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> rows = build_table();
  return rows;
}

const CommandRow* find_command(std::string_view name) {
  using ByLength = std::array<std::vector<const CommandRow*>, kLongestName + 1>;
  // Slot n holds the rows whose names have n characters, so a lookup compares only names of equal
  // length. The pointers stay valid because the table is static and const.
  static const ByLength by_length = [] {
    ByLength out;
    for (const auto& row : command_table()) {
      if (row.name.size() >= kShortestName && row.name.size() <= kLongestName) out[row.name.size()].push_back(&row);
    }
    return out;
  }();
  // This must come before the indexing below: the name comes from the invocation, and one of 27
  // characters or more would read past the array.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  for (const CommandRow* row : by_length[name.size()]) {
    if (row->name == name) return row;
  }
  return nullptr;
}

std::expected<ArgValue, std::string> extract_arg(const framework::App& app, const std::string& window,
                                                 std::string_view command, const ArgSpec& arg,
                                                 const nlohmann::json& args) {
  // Arguments that are not an object count as having no keys: with [] an OptionalText comes out
  // empty and every other kind reports a missing key.
  const auto it = args.is_object() ? args.find(std::string(arg.name)) : args.end();
  const bool absent = it == args.end();
  // Handled first because only this kind accepts a missing key or null; for Text, null is a type
  // error.
  if (arg.kind == ArgKind::OptionalText) {
    if (absent || it->is_null()) return ArgValue(std::optional<std::string>());
    if (it->is_string()) return ArgValue(std::optional<std::string>(it->get<std::string>()));
    return std::unexpected(arg_error(command, arg.name, type_error(*it, arg.kind)));
  }
  if (absent) {
    return std::unexpected(
        arg_error(command, arg.name, fmt::format("command {} missing required key {}", command, arg.name)));
  }
  const nlohmann::json& v = *it;
  switch (arg.kind) {
    case ArgKind::Text:
      if (v.is_string()) return ArgValue(v.get<std::string>());
      break;
    case ArgKind::U32:
      // The JSON parser stores non-negative integers as unsigned, so this branch takes parsed
      // input: 4294967295 passes and 4294967296 ends as an invalid value. The next branch takes
      // the same range from values stored as signed.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return ArgValue(static_cast<std::uint32_t>(v.get<std::uint64_t>()));
      }
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
          v.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
        return ArgValue(static_cast<std::uint32_t>(v.get<std::int64_t>()));
      }
      break;
    case ArgKind::Bool:
      if (v.is_boolean()) return ArgValue(v.get<bool>());
      break;
    case ArgKind::Channel:
      if (const auto id = framework::channel_id_of(v)) return ArgValue(framework::Channel(app, window, *id));
      break;
    case ArgKind::OptionalText: break;
  }
  return std::unexpected(arg_error(command, arg.name, type_error(v, arg.kind)));
}

// False means only that no row has this name, and nothing has been answered then. True means the
// invocation was answered here or was handed to a task that will do so, so the caller must not
// answer it again.
bool app_invoke_handler(const framework::App& app, framework::Invocation invocation,
                        const std::shared_ptr<const CommandEnv>& env) {
  const CommandRow* row = find_command(invocation.command);
  if (row == nullptr) return false;
  // Copied before the invocation is moved into the task, since the failed-start answer below still
  // needs it.
  const framework::Resolver resolver = invocation.resolver;
  if (row->run == RunKind::Inline) {
    auto args = extract_args(app, invocation.window, *row, invocation.args);
    if (!args) {
      resolver.reject(args.error());
      return true;
    }
    run_body(*row, CommandCall{app, *env, std::move(*args)}, resolver);
    return true;
  }
  // The task outlives this call, so it holds its own app, invocation and share of the environment.
  // Extraction happens inside it, so bad arguments are rejected from the task too.
  auto task = [app, row, env, inv = std::move(invocation)] {
    auto args = extract_args(app, inv.window, *row, inv.args);
    if (!args) {
      inv.resolver.reject(args.error());
      return;
    }
    run_body(*row, CommandCall{app, *env, std::move(*args)}, inv.resolver);
  };
  bool started = false;
  // A spawn that throws is treated like one that returns false; both lead to the answer below.
  try {
    started = env->spawn(std::move(task));
  } catch (...) {
    started = false;
  }
  if (!started) {
    // No task runs to answer: the invocation is answered here.
    const std::string err = "failed to spawn a worker thread";
    resolver.reject(has_worker(row->run) ? ui_error(row->worker_key, {{"err", err}}) : err);
  }
  return true;
}

framework::InvokeHandler make_invoke_handler(CommandEnv env) {
  auto shared = std::make_shared<const CommandEnv>(std::move(env));
  return [shared](const framework::App& app, framework::Invocation invocation) {
    // The resolver and name are copied first because the invocation is moved into the call, and
    // the not-found answer needs both.
    const framework::Resolver resolver = invocation.resolver;
    const std::string name = invocation.command;
    if (!app_invoke_handler(app, std::move(invocation), shared)) resolver.reject("Command " + name + " not found");
  };
}

CommandEnv default_command_env(std::function<std::shared_ptr<const ServiceContext>(const framework::App&)> service) {
  CommandEnv env;
  env.service = std::move(service);
  env.drive_encryption = [] { return platform::system_drive_encryption(); };
  env.toast = [](std::string_view title, std::string_view body) { platform::show_toast(title, body); };
  env.pictures_dir = [] { return platform::pictures_dir(); };
  env.profile_dir = [] { return platform::user_profile_dir(); };
  env.create_library_dir = create_private_library_dir;
  env.now = [] { return std::chrono::steady_clock::now(); };
  // Kept, so that quitting waits for each to stop at its next safe point before main returns.
  env.spawn = [](std::function<void()> task) {
    // std::system_error is what starting a thread throws when the system cannot provide one. It
    // becomes false here, which app_invoke_handler turns into a rejection.
    try {
      spawn_shell_thread(std::move(task));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  return env;
}

}  // namespace tolvane::shell
