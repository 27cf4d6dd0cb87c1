/*
 * Runs the service program as a child process and turns each way a run can end into a value or an
 * error text. Runs with a short answer go through run_with_timeout, which reads the pipes while
 * await_child polls; the version probe and the diagnostics export then judge exit code and output.
 * Storing the library folder instead starts the program as a service, waits until it answers on
 * IPC, sends the folder and sees the child out. The waits for a child give way to a quitting shell
 * and check for its end before their deadline. The last functions read one setting from
 * config.toml and start nothing.
 */
#include "shell/service/daemon_cli.h"

#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "shell/link/ipc.h"
#include "shell/link/service_host.h"
#include "shell/link/ui_error.h"
#include "shell/link/utf8.h"

namespace tolvane::shell {

namespace {

using Steady = std::chrono::steady_clock;

std::string_view kind_key(SidecarErrorKind kind) {
  switch (kind) {
    case SidecarErrorKind::Wait: return "ui.err_sidecar_wait";
    case SidecarErrorKind::Args: return "ui.err_sidecar_args";
    case SidecarErrorKind::ExitCode: return "ui.err_sidecar_exit_code";
    case SidecarErrorKind::Killed: return "ui.err_sidecar_killed";
    case SidecarErrorKind::ExitedEarly: return "ui.err_sidecar_exited_early";
    case SidecarErrorKind::NoAnswer: return "ui.err_sidecar_no_answer";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "ui.err_sidecar_wait";
}

// At most `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    // One lead byte, then its continuation bytes (10xxxxxx), count as one character: 120
    // characters of three bytes each give i = 360, and the cut never falls inside a character.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The system's own words for a failure when it gave any.
std::string os_detail(const platform::PlatformError& e) {
  const auto* src = e.source();
  return src ? src->to_string() : e.to_string();
}

std::string wait_failure(const platform::PlatformError& e) {
  return sidecar_error(SidecarErrorKind::Wait, os_detail(e), std::nullopt);
}

std::string spawn_failure(const platform::PlatformError& e, const std::filesystem::path& program) {
  return ui_error("ui.err_sidecar_spawn", {{"err", os_detail(e)}, {"path", platform::path_display(program)}});
}

// How a wait for a child ended: its exit, or none when the deadline passed or the shell began to
// quit (`quitting`).
struct Waited {
  std::optional<ChildExit> exit;
  // With `exit` empty and this false, the deadline has passed.
  bool quitting = false;
};

// Polls the child until it ends, `deadline` passes or the shell begins to quit. Piped outputs are
// read between the looks, so a chatty child never blocks on a full pipe; without pipes the slice
// is slept.
platform::Result<Waited> await_child(const ServiceContext& ctx, ChildProcess& child, Steady::time_point deadline) {
  const auto slice = ctx.timings.real(ctx.timings.child_poll);
  for (;;) {
    // The child's end is looked at before the quit and the deadline, so a child that has ended is
    // reported with its exit even when time is already up. This also gives every wait at least one
    // look.
    auto ended = child.try_wait();
    if (!ended) return std::unexpected(std::move(ended.error()));
    if (*ended) return Waited{*ended};
    if (stopping(ctx)) return Waited{std::nullopt, true};
    if (Steady::now() >= deadline) return Waited{};
    // The deadline is tested only between slices, so a wait can overrun it by about one slice.
    child.drain(slice);
  }
}

// A child the shell gives up on is ended and reaped before the caller answers: none outlives it.
void end_child(ChildProcess& child) {
  // The kill comes first, since the wait has no deadline and would last as long as the child. Its
  // result is dropped because the caller's answer is already settled.
  child.kill();
  (void)child.wait();
}

// "tvx-daemon.exe --version", "tvx-daemon.exe diag": what a cancelled run names.
std::string run_name(const Command& command) {
  std::string name = platform::path_display(command.program.filename());
  if (!command.args.empty()) name += " " + command.args.front();
  return name;
}

}  // namespace

std::expected<std::filesystem::path, std::string> service_program_path(const ServiceContext& ctx) {
  auto exe = ctx.host.current_exe();
  if (!exe) return std::unexpected(exe.error().source() ? exe.error().source()->to_string() : exe.error().to_string());
  const auto dir = exe->parent_path();
  // A bare file name has no parent; joining onto an empty folder would give a path relative to the
  // current directory.
  if (dir.empty()) return std::unexpected(std::string("no parent dir"));
  return dir / platform::path_from_utf8(kServiceProgramFile);
}

std::expected<std::filesystem::path, std::string> locate_service_program(const ServiceContext& ctx) {
  auto path = service_program_path(ctx);
  if (!path) return path;
  // The error code keeps exists from throwing; a look that fails yields false and is reported as a
  // missing program.
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    return std::unexpected(ui_error("ui.err_sidecar_missing", {{"path", platform::path_display(*path)}}));
  }
  return path;
}

std::expected<RunOutcome, std::string> run_with_timeout(const ServiceContext& ctx, const Command& command,
                                                        Timings::ms nominal) {
  auto child = ChildProcess::spawn(command, ChildOutput::Piped);
  if (!child) return std::unexpected(spawn_failure(child.error(), command.program));
  // Counted from after the spawn. The same deadline also bounds the reading of leftover output
  // below, so the two steps together get one allowance.
  const auto deadline = Steady::now() + ctx.timings.real(nominal);
  auto waited = await_child(ctx, *child, deadline);
  if (!waited) return std::unexpected(wait_failure(waited.error()));
  if (!waited->exit) {
    // Ended before either answer, as a quit and a passed deadline both leave the child running.
    end_child(*child);
    // Reported to nobody: the page is gone by then.
    if (waited->quitting) return std::unexpected(quit_cancelled(run_name(command)));
    return DeadlinePassed{};
  }
  // Whatever the child wrote before it ended is still in the pipes; a grandchild that kept them
  // open is not waited for past the deadline, nor past a quit.
  const auto slice = ctx.timings.real(ctx.timings.child_poll);
  // The work is done in the condition. drain stands first, so the pipes are read at least once
  // even if the deadline has passed by now.
  while (child->drain(slice) && Steady::now() < deadline && !stopping(ctx)) {
  }
  // Checked before the output is used, so a text cut short by a failed read is not handed on as
  // the whole answer.
  if (!child->read_error().empty()) return std::unexpected(ui_error("ui.err_sidecar_read", {{"err", child->read_error()}}));
  return SidecarOutput{lossy_utf8(child->out()), lossy_utf8(child->err()), waited->exit->code};
}

bool wait_exit(const ServiceContext& ctx, ChildProcess& child, Timings::ms nominal) {
  const auto waited = await_child(ctx, child, Steady::now() + ctx.timings.real(nominal));
  // An empty exit stands for the deadline and for a quit alike; the caller learns only that the
  // child still runs.
  return !waited || waited->exit.has_value();
}

// Gives `detail`, followed by the last non-blank line of `output` if there is one: "exit 3" with
// the output "first\nlast line\n\n" becomes "exit 3: last line". Blank output adds nothing, just
// like no output.
std::string sidecar_error(SidecarErrorKind kind, std::string detail, std::optional<std::string_view> output) {
  if (output) {
    std::vector<std::string_view> lines;
    std::string_view rest = *output;
    for (;;) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
      // Must come before the step past the line feed: npos + 1 wraps to 0, nothing would be
      // removed and the loop would never end. The text after the last line feed is kept as a line,
      // so output without a final line feed loses nothing.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      const auto t = trim(*it);
      if (!t.empty()) {
        detail += ": ";
        detail += t;
        break;
      }
    }
  }
  return ui_error(kind_key(kind), {{"err", detail}});
}

std::expected<std::string, std::string> probe_service_version(const ServiceContext& ctx,
                                                              const std::filesystem::path& program) {
  // A host that supplies its own program_version answers in place of the run, and no child is
  // started.
  if (ctx.host.program_version) return ctx.host.program_version(program);
  auto run = run_with_timeout(ctx, Command{program, {"--version", "--json"}}, ctx.timings.version_probe_timeout);
  if (!run) return std::unexpected(run.error());
  const auto* out = std::get_if<SidecarOutput>(&*run);
  // A null `out` means the deadline passed. A child that ended without an exit code, as one killed
  // by a signal does, gets the same text.
  if (out == nullptr || !out->exit_code) return std::unexpected(ui_error("ui.err_sidecar_version_timeout"));
  // The parameter here is the number as `code`, whereas sidecar_error fills the same key with a
  // text as `err`.
  if (*out->exit_code != 0) return std::unexpected(ui_error("ui.err_sidecar_exit_code", {{"code", *out->exit_code}}));
  const auto text = trim(out->out);
  // With exceptions off, text that is not JSON gives a discarded value, which is no object and so
  // ends in the error at the bottom.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    const auto product = doc.find("product");
    const auto version = doc.find("version");
    // Both members are tested for presence before they are read, and the product name must match
    // exactly, case included. A version of blanks only falls through to the same error as a
    // foreign program.
    if (product != doc.end() && product->is_string() && product->get<std::string>() == "Tolvane daemon" &&
        version != doc.end() && version->is_string()) {
      const auto v = std::string(trim(version->get<std::string>()));
      if (!v.empty()) return v;
    }
  }
  return std::unexpected(ui_error("ui.err_sidecar_not_daemon", {{"output", first_chars(text, 120)}}));
}

std::expected<nlohmann::json, std::string> diag_export(const ServiceContext& ctx, const std::filesystem::path& program,
                                                       std::string_view out_path, std::string_view app_version) {
  auto run = run_with_timeout(
      ctx, Command{program, {"diag", "export", "--out", std::string(out_path), "--app-version", std::string(app_version)}},
      ctx.timings.diag_export_timeout);
  if (!run) return std::unexpected(run.error());
  const auto* out = std::get_if<SidecarOutput>(&*run);
  if (out == nullptr) return std::unexpected(sidecar_error(SidecarErrorKind::Wait, "timeout", std::nullopt));
  // No exit code means the child was killed; the last line it wrote to standard error is added.
  if (!out->exit_code) return std::unexpected(sidecar_error(SidecarErrorKind::Killed, "killed by signal", out->err));
  switch (*out->exit_code) {
    case 0: {
      try {
        // The throwing parse is used here, unlike in probe_service_version, because the parser's
        // message becomes part of the error text.
        auto doc = nlohmann::json::parse(trim(out->out));
        // An answer that is no object sets both iterators to end, so the one check below covers it
        // together with missing members and wrong types.
        const auto zip = doc.is_object() ? doc.find("zip") : doc.end();
        const auto reachable = doc.is_object() ? doc.find("daemon_reachable") : doc.end();
        if (zip == doc.end() || !zip->is_string() || reachable == doc.end() || !reachable->is_boolean()) {
          return std::unexpected(
              sidecar_error(SidecarErrorKind::Args, "diag reply is missing zip/daemon_reachable", out->out));
        }
        // The whole object goes back, including members beyond the two checked here.
        return doc;
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            sidecar_error(SidecarErrorKind::Args, fmt::format("bad diag reply ({})", e.what()), out->out));
      }
    }
    case 1: {
      // The program's own reason is returned as plain text, all of its standard error trimmed, and
      // not wrapped by ui_error as the other failures are.
      const auto reason = trim(out->err);
      if (!reason.empty()) return std::unexpected(std::string(reason));
      return std::unexpected(sidecar_error(SidecarErrorKind::Args, "exit 1 without a reason", std::nullopt));
    }
    case 2:
      return std::unexpected(sidecar_error(SidecarErrorKind::Args, "exit 2", out->err));
    default:
      return std::unexpected(sidecar_error(SidecarErrorKind::ExitCode, fmt::format("exit {}", *out->exit_code), out->err));
  }
}

std::expected<void, std::string> set_library_via_sidecar(const ServiceContext& ctx,
                                                         const std::filesystem::path& program,
                                                         std::string_view library) {
  const Timings& t = ctx.timings;
  // No arguments: the program runs as a service. Its output is discarded, so there are no pipes to
  // drain while it runs.
  auto child = ChildProcess::spawn(Command{program, {}}, ChildOutput::Null);
  if (!child) return std::unexpected(spawn_failure(child.error(), program));
  std::expected<void, std::string> result;
  const auto deadline = Steady::now() + t.real(t.sidecar_answer_timeout);
  std::optional<DaemonEndpoint> endpoint;
  for (;;) {
    // Asked before the child's state: once a live service is found the loop ends, even if this
    // child has already exited.
    if (auto found = find_live_daemon(ctx)) {
      endpoint = *found;
      break;
    }
    auto ended = child->try_wait();
    if (!ended) {
      result = std::unexpected(wait_failure(ended.error()));
      break;
    }
    if (*ended) {
      result = std::unexpected(sidecar_error(
          SidecarErrorKind::ExitedEarly, fmt::format("daemon exited early ({})", (*ended)->to_string()), std::nullopt));
      break;
    }
    // Tested after the two looks above, so even a very short timeout gets one full round.
    if (Steady::now() >= deadline) {
      result = std::unexpected(
          sidecar_error(SidecarErrorKind::NoAnswer, "daemon did not answer on IPC in time", std::nullopt));
      break;
    }
    if (!sleep_unless_stopping(ctx, t.real(t.sidecar_poll))) {
      result = std::unexpected(quit_cancelled(platform::path_display(program.filename()) + " as a temporary service"));
      break;
    }
  }
  // A quitting shell asks nothing more of it (the requests refuse at once) and waits for nothing:
  // the temporary service is ended before the shell is.
  if (endpoint) {
    nlohmann::json params = nlohmann::json::object();
    params["library"] = std::string(library);
    // A refusal is kept in `result`, but the steps below still run, so the temporary service is
    // not left behind after a failed request.
    auto answer = ipc_request(ctx, *endpoint, "config.set_library", std::move(params), t.request_timeout);
    if (!answer) result = std::unexpected(answer.error());
    // The child first gets time to leave unasked; step_down is sent only if it still runs. The
    // reply is ignored, since the wait below decides whether the child must be killed.
    if (!wait_exit(ctx, *child, t.sidecar_step_down_wait)) {
      (void)ipc_request(ctx, *endpoint, "daemon.step_down", nlohmann::json::object(), t.request_timeout);
    }
  }
  // Every path after the spawn comes through here. A child that has already ended passes at the
  // first look; while the shell quits, a running one is killed without using up the wait.
  if (!wait_exit(ctx, *child, t.sidecar_kill_wait)) end_child(*child);
  return result;
}

std::optional<std::string> read_config_data_dir(const std::filesystem::path& folder) {
  // The service replaces the file while it runs: the read must not stand in its way.
  const auto bytes = platform::read_whole_file(folder / "config.toml");
  // A missing or unreadable file gives none, the same as a file without the setting.
  if (!bytes) return std::nullopt;
  return parse_config_data_dir(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<std::string> parse_config_data_dir(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  try {
    const toml::table doc = toml::parse(text);
    // Looks at the top level only: a data_dir under a table such as [x] is not found.
    const auto* value = doc.get("data_dir");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto trimmed = std::string(trim(value->as_string()->get()));
    // A value of blanks only counts as not set, so no caller receives an empty path.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  } catch (const toml::parse_error&) {
    // A syntax error anywhere in the file drops the setting, even if the data_dir line itself is
    // well formed.
    return std::nullopt;
  }
}

}  // namespace tolvane::shell
