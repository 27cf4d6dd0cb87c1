#include "shell/service/daemon_cli.h"

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/files/path_text.h"
#include "shell/link/ipc.h"
#include "shell/link/service_host.h"
#include "shell/process/shell_threads.h"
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
  return "ui.err_sidecar_wait";
}

// At most `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::expected<std::filesystem::path, std::string> service_program_path(const ServiceContext& ctx) {
  auto exe = ctx.host.current_exe();
  if (!exe) return std::unexpected(exe.error().source() ? exe.error().source()->to_string() : exe.error().to_string());
  const auto dir = exe->parent_path();
  if (dir.empty()) return std::unexpected(std::string("no parent dir"));
  return dir / platform::path_from_utf8(kServiceProgramFile);
}

std::expected<std::filesystem::path, std::string> locate_service_program(const ServiceContext& ctx) {
  auto path = service_program_path(ctx);
  if (!path) return path;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) {
    return std::unexpected(ui_error("ui.err_sidecar_missing", {{"path", platform::path_display(*path)}}));
  }
  return path;
}

std::expected<RunOutcome, std::string> run_with_timeout(const Command& command, Timings::ms nominal,
                                                        const Timings& timings) {
  const std::string program = platform::path_display(command.program);
  auto child = ChildProcess::spawn(command, ChildOutput::Piped);
  if (!child) {
    const auto* src = child.error().source();
    return std::unexpected(
        ui_error("ui.err_sidecar_spawn", {{"err", src ? src->to_string() : child.error().to_string()}, {"path", program}}));
  }
  const auto deadline = Steady::now() + timings.real(nominal);
  const auto slice = timings.real(timings.child_poll);
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) {
      const auto* src = ended.error().source();
      return std::unexpected(sidecar_error(SidecarErrorKind::Wait, src ? src->to_string() : ended.error().to_string(),
                                           std::nullopt));
    }
    if (*ended) {
      // Whatever the child wrote before it ended is still in the pipes; a grandchild that kept
      // them open is not waited for past the deadline.
      while (child->drain(slice) && Steady::now() < deadline) {
      }
      if (!child->read_error().empty()) {
        return std::unexpected(ui_error("ui.err_sidecar_read", {{"err", child->read_error()}}));
      }
      return SidecarOutput{lossy_utf8(child->out()), lossy_utf8(child->err()), (*ended)->code};
    }
    // A quitting shell does not wait for a child's deadline either (an export it cut short is
    // reported as one that ran out of time, to nobody).
    if (Steady::now() >= deadline || shell_stopping().load()) {
      child->kill();
      (void)child->wait();
      return DeadlinePassed{};
    }
    // Reading while waiting keeps a chatty child from blocking on a full pipe.
    child->drain(slice);
  }
}

bool wait_exit(ChildProcess& child, Timings::ms nominal, const Timings& timings) {
  const auto deadline = Steady::now() + timings.real(nominal);
  for (;;) {
    auto ended = child.try_wait();
    if (!ended || *ended) return true;
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(timings.real(timings.child_poll));
  }
}

std::string sidecar_error(SidecarErrorKind kind, std::string detail, std::optional<std::string_view> output) {
  if (output) {
    std::vector<std::string_view> lines;
    std::string_view rest = *output;
    for (;;) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines.push_back(line);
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

std::expected<std::string, std::string> probe_service_version(const std::filesystem::path& program,
                                                              const Timings& timings) {
  auto run = run_with_timeout(Command{program, {"--version", "--json"}}, timings.version_probe_timeout, timings);
  if (!run) return std::unexpected(run.error());
  const auto* out = std::get_if<SidecarOutput>(&*run);
  if (out == nullptr || !out->exit_code) return std::unexpected(ui_error("ui.err_sidecar_version_timeout"));
  if (*out->exit_code != 0) return std::unexpected(ui_error("ui.err_sidecar_exit_code", {{"code", *out->exit_code}}));
  const auto text = trim(out->out);
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    const auto product = doc.find("product");
    const auto version = doc.find("version");
    if (product != doc.end() && product->is_string() && product->get<std::string>() == "Tolvane daemon" &&
        version != doc.end() && version->is_string()) {
      const auto v = std::string(trim(version->get<std::string>()));
      if (!v.empty()) return v;
    }
  }
  return std::unexpected(ui_error("ui.err_sidecar_not_daemon", {{"output", first_chars(text, 120)}}));
}

std::expected<nlohmann::json, std::string> diag_export(const std::filesystem::path& program,
                                                       std::string_view out_path, std::string_view app_version,
                                                       const Timings& timings) {
  auto run = run_with_timeout(
      Command{program, {"diag", "export", "--out", std::string(out_path), "--app-version", std::string(app_version)}},
      timings.diag_export_timeout, timings);
  if (!run) return std::unexpected(run.error());
  const auto* out = std::get_if<SidecarOutput>(&*run);
  if (out == nullptr) return std::unexpected(sidecar_error(SidecarErrorKind::Wait, "timeout", std::nullopt));
  if (!out->exit_code) return std::unexpected(sidecar_error(SidecarErrorKind::Killed, "killed by signal", out->err));
  switch (*out->exit_code) {
    case 0: {
      try {
        auto doc = nlohmann::json::parse(trim(out->out));
        const auto zip = doc.is_object() ? doc.find("zip") : doc.end();
        const auto reachable = doc.is_object() ? doc.find("daemon_reachable") : doc.end();
        if (zip == doc.end() || !zip->is_string() || reachable == doc.end() || !reachable->is_boolean()) {
          return std::unexpected(
              sidecar_error(SidecarErrorKind::Args, "diag reply is missing zip/daemon_reachable", out->out));
        }
        return doc;
      } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            sidecar_error(SidecarErrorKind::Args, fmt::format("bad diag reply ({})", e.what()), out->out));
      }
    }
    case 1: {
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
  auto child = ChildProcess::spawn(Command{program, {}}, ChildOutput::Null);
  if (!child) {
    const auto* src = child.error().source();
    return std::unexpected(ui_error("ui.err_sidecar_spawn", {{"err", src ? src->to_string() : child.error().to_string()},
                                                              {"path", platform::path_display(program)}}));
  }
  std::expected<void, std::string> result;
  const auto deadline = Steady::now() + t.real(t.sidecar_answer_timeout);
  std::optional<DaemonEndpoint> endpoint;
  for (;;) {
    if (auto found = find_live_daemon(ctx)) {
      endpoint = *found;
      break;
    }
    auto ended = child->try_wait();
    if (!ended) {
      const auto* src = ended.error().source();
      result = std::unexpected(
          sidecar_error(SidecarErrorKind::Wait, src ? src->to_string() : ended.error().to_string(), std::nullopt));
      break;
    }
    if (*ended) {
      result = std::unexpected(sidecar_error(
          SidecarErrorKind::ExitedEarly, fmt::format("daemon exited early ({})", (*ended)->to_string()), std::nullopt));
      break;
    }
    if (Steady::now() >= deadline) {
      result = std::unexpected(
          sidecar_error(SidecarErrorKind::NoAnswer, "daemon did not answer on IPC in time", std::nullopt));
      break;
    }
    std::this_thread::sleep_for(t.real(t.sidecar_poll));
  }
  if (endpoint) {
    nlohmann::json params = nlohmann::json::object();
    params["library"] = std::string(library);
    auto answer = ipc_request(ctx, *endpoint, "config.set_library", std::move(params), t.request_timeout);
    if (!answer) result = std::unexpected(answer.error());
    if (!wait_exit(*child, t.sidecar_step_down_wait, t)) {
      (void)ipc_request(ctx, *endpoint, "daemon.step_down", nlohmann::json::object(), t.request_timeout);
    }
  }
  if (!wait_exit(*child, t.sidecar_kill_wait, t)) {
    child->kill();
    (void)child->wait();
  }
  return result;
}

std::optional<std::string> read_config_data_dir(const std::filesystem::path& folder) {
  std::ifstream in(folder / "config.toml", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return parse_config_data_dir(ss.str());
}

std::optional<std::string> parse_config_data_dir(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  try {
    const toml::table doc = toml::parse(text);
    const auto* value = doc.get("data_dir");
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const auto trimmed = std::string(trim(value->as_string()->get()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace tolvane::shell
