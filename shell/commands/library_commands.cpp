// Where the photo library lives: the folder the user picks waits in `LibraryPick` until a command
// applies it through the service (or, with no service and no Windows service, a sidecar run).
#include "shell/commands/library_commands.h"

#include <atomic>
#include <system_error>

#include "framework/web/bridge.h"
#include "platform/text.h"
#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/service/folder_access.h"
#include "shell/process/shell_threads.h"
#include "shell/window/main_window.h"
#include "shell/service/daemon_cli.h"
#include "shell/link/ipc.h"
#include "shell/window/language.h"
#include "shell/service/service_marks.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {

namespace {

std::optional<std::string> pick_get(const framework::App& app) {
  const auto pick = app.state<LibraryPick>();
  if (!pick) return std::nullopt;
  std::lock_guard lock(pick->mutex);
  return pick->folder;
}

void pick_set(const framework::App& app, std::optional<std::string> folder) {
  const auto pick = app.state<LibraryPick>();
  if (!pick) return;
  std::lock_guard lock(pick->mutex);
  pick->folder = std::move(folder);
}

// The folder a command has applied leaves the pick; one the user picked while it ran stays there
// for the next command.
void pick_done(const framework::App& app, const std::string& applied) {
  const auto pick = app.state<LibraryPick>();
  if (!pick) return;
  std::lock_guard lock(pick->mutex);
  if (pick->folder == applied) pick->folder.reset();
}

bool service_mode(const ServiceContext& ctx) {
  return ctx.host.wanted_state_path && ctx.host.wanted_state_path().has_value();
}

CommandResult apply_library(const CommandCall& call, const std::string& folder) {
  const auto ctx = call.service();
  if (auto r = set_library_via_service(*ctx, call.env, folder); !r) return std::unexpected(r.error());
  pick_done(call.app, folder);
  return nullptr;
}

// Making a folder private rewrites the rules of its whole tree: a folder that holds the library, or
// lies in it, would change the rules of the other before the service could refuse the pair. Judged
// on where both folders are, not on their names: a link or junction on the way, a short name or a
// "." in the text reach the same tree as its plain name.
std::expected<void, std::string> refuse_nesting(const std::string& folder, const std::optional<std::string>& current) {
  if (!current) return {};
  const auto where = [](const std::string& text) {
    return platform::folder_final_text(platform::path_from_utf8(text), platform::final_path_text);
  };
  const auto place = platform::path_place(where(folder), where(*current));
  if (place == platform::PathPlace::Inside || place == platform::PathPlace::Contains) {
    return std::unexpected(ui_error("ui.err_library_nested"));
  }
  return {};
}

std::atomic<int> rules_resets{0};

// The platform's folder access with its one long step, the rules' rewrite down the whole tree, held
// whole against the process's end: cut in the middle, it would leave part of the library with its
// old rules. A quit that finds one under way waits for it (its log says so).
class WholeTreeReset final : public platform::FolderAccessSystem {
 public:
  explicit WholeTreeReset(platform::FolderAccessSystem& inner) : inner_(inner) {}
  platform::ResidentService& service() override { return inner_.service(); }
  platform::Result<std::string> account_sid(const std::string& account) override { return inner_.account_sid(account); }
  platform::Result<std::string> current_user_sid() override { return inner_.current_user_sid(); }
  std::expected<platform::DirMetadata, std::int32_t> stat_no_follow(const std::filesystem::path& p) override {
    return inner_.stat_no_follow(p);
  }
  std::optional<std::string> volume_file_system(const std::filesystem::path& p) override {
    return inner_.volume_file_system(p);
  }
  std::optional<std::string> volume_root(const std::filesystem::path& p) override { return inner_.volume_root(p); }
  std::optional<std::string> profile_dir() override { return inner_.profile_dir(); }
  std::vector<platform::SharedFolderPath> shared_folders() override { return inner_.shared_folders(); }
  std::string windows_path_text(const std::filesystem::path& p) override { return inner_.windows_path_text(p); }
  platform::Result<std::int32_t> apply_photo_dir_dacl(const std::vector<platform::AclGrant>& grants,
                                                      const std::filesystem::path& dir,
                                                      platform::TreeResetFailures& failures) override {
    const WholeWrite whole;
    // Checked under the gate: the end, once it holds the gate, never finds a reset begun after it.
    if (shell_stopping().load()) return platform::fail("apply_photo_dir_dacl", "程序正在退出，没有改权限");
    rules_resets.fetch_add(1);
    auto status = inner_.apply_photo_dir_dacl(grants, dir, failures);
    rules_resets.fetch_sub(1);
    return status;
  }
  platform::Result<platform::DaclSnapshot> read_dir_dacl(const std::filesystem::path& dir) override {
    return inner_.read_dir_dacl(dir);
  }

 private:
  platform::FolderAccessSystem& inner_;
};

}  // namespace

std::expected<void, std::string> create_private_library_dir(const std::filesystem::path& dir) {
  WholeTreeReset access(platform::default_folder_access_system());
  if (auto r = platform::create_library_dir(access, dir); !r) return std::unexpected(r.error().to_string());
  return {};
}

int library_rules_resets_under_way() { return rules_resets.load(); }

std::string tray_language(std::string_view lang) { return platform::ui_language_of(lang); }

std::filesystem::path default_library_dir(const ServiceContext& ctx, const CommandEnv& env) {
  // Resolved here, once, and sent as it is: a relative name would be made absolute again by the
  // shell, which protects the folder, and by the service, which fills it, each against its own
  // working folder (for a Windows service, the system's).
  auto base = env.pictures_dir ? env.pictures_dir() : std::nullopt;
  if (!base && env.profile_dir) base = env.profile_dir();
  if (!base && ctx.host.shell_data_dir) base = ctx.host.shell_data_dir();
  auto dir = base.value_or(std::filesystem::path()) / u8"Tolvane Library";
  std::error_code ec;
  if (!dir.is_absolute()) {
    if (auto whole = std::filesystem::absolute(dir, ec); !ec) dir = std::move(whole);
  }
  return dir;
}

std::expected<void, std::string> set_library_via_service(const ServiceContext& ctx, const CommandEnv& env,
                                                         const std::string& library) {
  if (auto r = refuse_nesting(library, read_config_data_dir(ctx.host.service_data_dir())); !r) return r;
  if (auto r = env.create_library_dir(platform::path_from_utf8(library)); !r) {
    return std::unexpected(ui_error("ui.err_library_private_failed", {{"err", r.error()}}));
  }
  const auto live = find_live_daemon(ctx);
  if (live) {
    auto r = ipc_request(ctx, *live, "config.set_library", {{"library", library}}, ctx.timings.request_timeout);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  // In service mode the service owns its settings: no second copy of it is started here.
  if (service_mode(ctx)) return std::unexpected(live.error());
  const auto program = locate_service_program(ctx);
  if (!program) return std::unexpected(program.error());
  return set_library_via_sidecar(ctx, *program, library);
}

std::expected<bool, std::string> dir_has_user_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(ui_error("ui.err_set_library", {{"err", ec.message()}}));
  }
  bool first = true;
  return listing_has_user_entries([&](std::filesystem::path& name) {
    if (!first) it.increment(ec);
    first = false;
    if (ec) return ListingStep::Failed;
    if (it == std::filesystem::directory_iterator()) return ListingStep::End;
    name = it->path().filename();
    return ListingStep::Entry;
  });
}

bool listing_has_user_entries(const std::function<ListingStep(std::filesystem::path& name)>& next) {
  for (;;) {
    std::filesystem::path name;
    switch (next(name)) {
      case ListingStep::End:
        return false;
      case ListingStep::Failed:
        // An entry that cannot be read may well be the user's: the folder is then not empty.
        return true;
      case ListingStep::Entry:
        if (!platform::is_junk_file_name(name)) return true;
        break;
    }
  }
}

CommandResult request_library_relocate(const ServiceContext& ctx, const std::string& target, bool dry_run) {
  const auto live = find_live_daemon(ctx);
  if (!live) return std::unexpected(live.error());
  return from_service(ipc_request(ctx, *live, "library.relocate", {{"dry_run", dry_run}, {"target", target}},
                                  ctx.timings.relocate_timeout));
}

CommandResult relocate_library_blocking(const ServiceContext& ctx, const CommandEnv& env, const std::string& target,
                                        bool dry_run) {
  const auto current = read_config_data_dir(ctx.host.service_data_dir());
  if (dry_run) {
    auto reply = request_library_relocate(ctx, target, true);
    if (!reply) return reply;
    if (reply->is_object() && reply->contains("non_empty") && !(*reply)["non_empty"].is_null()) return reply;
    if (!reply->is_object() && !reply->is_null()) {
      return std::unexpected(ui_error("ui.err_generic"));
    }
    const auto has = dir_has_user_entries(platform::path_from_utf8(target));
    if (!has) return std::unexpected(has.error());
    nlohmann::ordered_json out = reply->is_null() ? nlohmann::ordered_json::object() : *reply;
    out["non_empty"] = *has;
    return out;
  }
  if (auto r = refuse_nesting(target, current); !r) return std::unexpected(r.error());
  std::error_code ec;
  if (current && std::filesystem::is_directory(platform::path_from_utf8(*current), ec)) {
    if (auto r = env.create_library_dir(platform::path_from_utf8(*current)); !r) {
      return std::unexpected(ui_error("ui.err_library_private_failed", {{"err", r.error()}}));
    }
  }
  if (auto r = env.create_library_dir(platform::path_from_utf8(target)); !r) {
    return std::unexpected(ui_error("ui.err_library_private_failed", {{"err", r.error()}}));
  }
  return request_library_relocate(ctx, target, false);
}

nlohmann::json wizard_state_blocking(const ServiceContext& ctx, const CommandEnv& env) {
  const ServiceMarks marks = load_service_marks(ctx);
  const auto default_dir = default_library_dir(ctx, env);
  bool registered = false;
  if (ctx.host.query_autostart_registered) {
    const auto r = ctx.host.query_autostart_registered();
    registered = r && *r;
  }
  const bool running = ctx.manager && ctx.manager->state() == ServiceState::Running;
  const ConfiguredProbe first = probe_configured(ctx);
  ConfiguredProbe second = ConfiguredProbe::NotAnswering;
  bool task = false;
  bool stopped = false;
  if (first != ConfiguredProbe::Unconfigured) {
    second = marks.probe_configured();
    task = marks.probe_task_registered();
    stopped = is_user_stopped(ctx, marks);
  }
  bool show = false;
  if (first == ConfiguredProbe::Unconfigured) {
    show = true;
  } else if (running) {
    show = false;
  } else if (second == ConfiguredProbe::Unconfigured) {
    show = true;
  } else if (second == ConfiguredProbe::Configured) {
    show = !registered && !stopped;
  } else {
    show = !stopped && !task;
  }
  const auto configured = read_config_data_dir(marks.service_data_dir);
  return {{"configured_library_dir", configured ? nlohmann::json(*configured) : nlohmann::json(nullptr)},
          {"default_dir", platform::path_display(default_dir)},
          {"show_wizard", show},
          {"unconfigured", first == ConfiguredProbe::Unconfigured}};
}

void add_library_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"pick_library_dir", RunKind::Blocking,
                  {{"title", ArgKind::OptionalText}, {"fromDefault", ArgKind::Bool}},
                  [](const CommandCall& call) -> CommandResult {
                    framework::FolderDialogSpec dialog;
                    dialog.title = call.optional_text(0).value_or("");
                    if (call.flag(1)) {
                      dialog.start_dir = platform::path_display(default_library_dir(*call.service(), call.env));
                    }
                    const auto chosen = call.app.pick_folder(dialog);
                    // A dialog that fails or is cancelled leaves the pick as it was.
                    if (!chosen || !*chosen) return nullptr;
                    pick_set(call.app, **chosen);
                    return **chosen;
                  }});
  rows.push_back({"use_default_library_dir", RunKind::Inline, {}, [](const CommandCall& call) -> CommandResult {
                    pick_set(call.app, platform::path_display(default_library_dir(*call.service(), call.env)));
                    return nullptr;
                  }});
  rows.push_back({"write_config", RunKind::AsyncBlocking, {}, [](const CommandCall& call) -> CommandResult {
                    auto folder = pick_get(call.app);
                    const auto ctx = call.service();
                    if (!folder) folder = read_config_data_dir(load_service_marks(*ctx).service_data_dir);
                    if (!folder) folder = platform::path_display(default_library_dir(*ctx, call.env));
                    return apply_library(call, *folder);
                  }});
  rows.push_back({"set_library_dir", RunKind::AsyncBlocking, {}, [](const CommandCall& call) -> CommandResult {
                    const auto folder = pick_get(call.app);
                    if (!folder) return std::unexpected(ui_error("ui.err_generic"));
                    return apply_library(call, *folder);
                  }});
  rows.push_back({"relocate_library", RunKind::AsyncBlocking, {{"dryRun", ArgKind::Bool}},
                  [](const CommandCall& call) -> CommandResult {
                    const auto target = pick_get(call.app);
                    if (!target) return std::unexpected(ui_error("ui.err_generic"));
                    const bool dry = call.flag(0);
                    const auto ctx = call.service();
                    auto r = relocate_library_blocking(*ctx, call.env, *target, dry);
                    if (r && !dry) pick_done(call.app, *target);
                    return r;
                  }});
  rows.push_back({"wizard_state", RunKind::Blocking, {}, [](const CommandCall& call) -> CommandResult {
                    return nlohmann::ordered_json(wizard_state_blocking(*call.service(), call.env));
                  }});
  rows.push_back({"set_library_alert", RunKind::Inline, {{"active", ArgKind::Bool}, {"lang", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    const bool active = call.flag(0);
                    const std::string language = tray_language(call.text(1));
                    if (const auto main = call.app.window(framework::kMainWindow)) {
                      (void)main->set_badge_label(active ? std::optional<std::string>("!") : std::nullopt);
                      (void)main->set_title(active ? "Tolvane · " + lookup_text(language, "ui.library_missing_title")
                                                   : std::string("Tolvane"));
                    }
                    if (active) {
                      show_main_window(call.app);
                      if (const auto main = call.app.window(framework::kMainWindow)) {
                        (void)main->request_user_attention();
                      }
                    }
                    return nullptr;
                  }});
}

}  // namespace tolvane::shell
