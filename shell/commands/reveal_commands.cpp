// Files the page may not touch itself: shown in the file manager (selected, never opened or run),
// one asset granted to the media protocol, and the diagnostics bundle written by the service
// program where the user chose.
#include "shell/commands/reveal_commands.h"

#include <cctype>
#include <system_error>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/platform_error.h"
#include "shell/service/daemon_cli.h"
#include "shell/link/ipc.h"
#include "shell/service/service_marks.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The reply's `path` when it is a string.
std::optional<std::string> reply_path(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto it = reply.find("path");
  if (it == reply.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<void, std::string> reveal_in_file_manager(const framework::App& app, const std::string& path) {
  if (auto r = app.reveal_item(path); !r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> reveal_service_path(const framework::App& app, const ServiceContext& ctx,
                                                     std::string_view method, nlohmann::json params) {
  const auto live = find_live_daemon(ctx);
  if (!live) return std::unexpected(live.error());
  const auto reply = ipc_request(ctx, *live, method, std::move(params), ctx.timings.request_timeout);
  if (!reply) return std::unexpected(reply.error());
  const auto path = reply_path(*reply);
  if (!path) return std::unexpected(ui_error("ui.err_generic"));
  return reveal_in_file_manager(app, *path);
}

std::expected<std::string, std::string> library_originals_dir(const std::filesystem::path& service_data_dir) {
  const auto configured = read_config_data_dir(service_data_dir);
  const std::filesystem::path library = configured ? platform::path_from_utf8(*configured) : service_data_dir;
  std::error_code ec;
  if (!std::filesystem::is_directory(library, ec)) return std::unexpected(ui_error("ui.library_dir_unknown"));
  const auto originals = library / u8"originals";
  if (std::filesystem::is_directory(originals, ec)) return platform::path_display(originals);
  return platform::path_display(library);
}

std::expected<std::string, std::string> allow_media_scope(const framework::App& app, const ServiceContext& ctx,
                                                          const std::string& hash) {
  const auto live = find_live_daemon(ctx);
  if (!live) return std::unexpected(live.error());
  const auto reply = ipc_request(ctx, *live, "asset.path", {{"hash", hash}}, ctx.timings.request_timeout);
  if (!reply) return std::unexpected("取资产路径失败：" + reply.error());
  const auto path = reply_path(*reply);
  if (!path) return std::unexpected(std::string("后台服务未返回资产路径"));
  const auto resolved = media_file_to_grant(*path);
  if (!resolved) return resolved;
  if (auto r = app.allow_media_file(*resolved); !r) return std::unexpected("授权媒体文件失败：" + r.error());
  return *resolved;
}

std::expected<std::string, std::string> media_file_to_grant(const std::string& path, const FinalPath& final_path,
                                                            const framework::MediaFiles& files) {
  // The media origin compares the same canonical form, so what is granted here is what it serves.
  const auto resolved = final_path(platform::path_from_utf8(path));
  if (!resolved) return std::unexpected("资产文件不可达：" + platform::os_error_from_code(resolved.error()).to_string());
  // Judged by the media origin's own open, which takes a path past 259 characters in its long form
  // as the resolving above does: the final path's text alone is past what the system opens as it
  // stands when its long-path setting is off, as it is by default.
  if (!files.identity(*resolved)) return std::unexpected(std::string("资产路径不是普通文件"));
  return *resolved;
}

bool is_zip_target(const std::string& chosen) {
  const std::filesystem::path p = platform::path_from_utf8(chosen);
  // path::extension() gives nothing for a name that is only a dot and "zip".
  return p.is_absolute() && lower(platform::path_display(p.extension())) == ".zip";
}

CommandResult export_logs_bundle(const framework::App& app, const ServiceContext& ctx, const CommandEnv& env,
                                 const std::optional<std::string>& title) {
  framework::SaveDialogSpec dialog;
  dialog.title = title.value_or("");
  // A folder the user knows, never the shell's working folder: the user's own folder, which holds
  // the Pictures folder, or Pictures itself.
  if (const auto pictures = env.pictures_dir ? env.pictures_dir() : std::nullopt) {
    std::error_code ec;
    const auto home = pictures->parent_path();
    dialog.start_dir = (!home.empty() && home != pictures->root_path() && std::filesystem::is_directory(home, ec))
                           ? platform::path_display(home)
                           : platform::path_display(*pictures);
  }
  dialog.default_name = "tvx-logs.zip";
  dialog.filter_name = "zip";
  dialog.extensions = {"zip"};
  const auto chosen = app.save_file(dialog);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return nullptr;
  if (!is_zip_target(**chosen)) return std::unexpected(ui_error("ui.err_generic"));
  const auto program = locate_service_program(ctx);
  if (!program) return std::unexpected(program.error());
  auto reply = from_service(diag_export(ctx, *program, **chosen, app.version()));
  if (!reply) return reply;
  if (reply->is_object() && reply->contains("zip") && (*reply)["zip"].is_string()) {
    (void)reveal_in_file_manager(app, (*reply)["zip"].get<std::string>());
  }
  return reply;
}

void add_reveal_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"reveal_library", RunKind::Blocking, {}, [](const CommandCall& call) -> CommandResult {
                    const auto ctx = call.service();
                    const auto dir = library_originals_dir(load_service_marks(*ctx).service_data_dir);
                    if (!dir) return std::unexpected(dir.error());
                    if (auto r = reveal_in_file_manager(call.app, *dir); !r) return std::unexpected(r.error());
                    return nullptr;
                  }});
  rows.push_back({"reveal_asset", RunKind::Blocking, {{"hash", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    auto r = reveal_service_path(call.app, *call.service(), "asset.path", {{"hash", call.text(0)}});
                    if (!r) return std::unexpected(r.error());
                    return nullptr;
                  }});
  rows.push_back({"reveal_device_folder", RunKind::Blocking, {{"node_id", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    auto r = reveal_service_path(call.app, *call.service(), "device.folder",
                                                 {{"node_id", call.text(0)}});
                    if (!r) return std::unexpected(r.error());
                    return nullptr;
                  }});
  rows.push_back({"allow_media_scope", RunKind::Blocking, {{"hash", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    auto r = allow_media_scope(call.app, *call.service(), call.text(0));
                    if (!r) return std::unexpected(r.error());
                    return *r;
                  }});
  rows.push_back({"export_logs_bundle", RunKind::Blocking, {{"title", ArgKind::OptionalText}},
                  [](const CommandCall& call) -> CommandResult {
                    return export_logs_bundle(call.app, *call.service(), call.env, call.optional_text(0));
                  }});
}

}  // namespace tolvane::shell
