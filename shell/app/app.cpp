#include "shell/app/app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/thread_name.h"
#include "shell/app/app_seams.h"
#include "shell/commands/library_commands.h"
#include "shell/service/service_state.h"
#include "shell/window/main_window.h"
#include "shell/process/shell_threads.h"
#include "shell/window/language.h"
#include "shell/app/setup.h"
#include "shell/window/tray.h"

namespace tolvane::shell {

namespace {

// Through pthreads on both systems: mingw-w64's posix thread model brings winpthreads, which gives
// a thread the stack asked for, where std::thread would get the linker's reserve on Windows.
constexpr std::size_t kContextStackBytes = 0x800000;

struct ContextJob {
  framework::AssetTable assets;
  const std::function<framework::AppContext(framework::AssetTable)>* body;
  std::optional<framework::AppContext> context;
  std::string error;
};

void* context_thread(void* data) {
  // Named from inside, so the name is in place before the build begins.
  platform::set_current_thread_name("app-context");
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = (*job->body)(std::move(job->assets));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// A windowed program's error stream reaches nobody: the forced end goes to the service log too, where
// a user's report brings it. A rewrite of the library's rules under way is waited for (the end
// holds off until every whole write is done), and the log says what the process waits for.
void log_forced_end(const framework::App& app) {
  const auto manager = app.state<ServiceStateManager>();
  const int resets = library_rules_resets_under_way();
  if (resets > 0) std::fprintf(stderr, "退出前等照片库的权限改完（%d 处）\n", resets);
  if (!manager) return;
  const auto at = manager->clock().unix_ms();
  manager->append_log(fmt::format("at_ms={} event=forced_end threads={}", at, live_shell_threads()));
  if (resets > 0) manager->append_log(fmt::format("at_ms={} event=quit_waits for=library_rules count={}", at, resets));
}

}  // namespace

std::optional<framework::AppContext> build_context_on_thread(
    framework::AssetTable assets, const std::function<framework::AppContext(framework::AssetTable)>& body) {
  ContextJob job{std::move(assets), &body, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStackBytes) != 0 ||
      pthread_create(&thread, &attr, context_thread, &job) != 0) {
    stop_process("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "生成的应用上下文在创建时失败：%s\n", job.error.c_str());
    return std::nullopt;
  }
  return std::move(job.context);
}

namespace {

std::string fill(std::string_view text, std::string_view name, const std::string& value) {
  std::string out(text);
  if (const auto at = out.find(name); at != std::string::npos) out.replace(at, name.size(), value);
  return out;
}

}  // namespace

std::pair<std::string, std::string> start_failure_message(std::string_view language,
                                                          const framework::SingleInstance::ClaimFailure& failure) {
  using Kind = framework::SingleInstance::ClaimFailure::Kind;
  std::string text;
  switch (failure.kind) {
    case Kind::NotResponding:
      text = shell_text(language, ShellText::StartFailedNotResponding);
      break;
    case Kind::Unreachable:
      text = shell_text(language, ShellText::StartFailedUnreachable);
      break;
    case Kind::Folder:
      text = fill(shell_text(language, ShellText::StartFailedFolder), "{folder}", failure.folder);
      break;
    case Kind::NameHeld:
      text = shell_text(language, ShellText::StartFailedNameHeld);
      break;
    case Kind::Other:
      text = fill(shell_text(language, ShellText::StartFailedOther), "{reason}", failure.text);
      break;
  }
  return {std::string(shell_text(language, ShellText::StartFailedTitle)), text};
}

std::pair<std::string, std::string> start_failure_message(std::string_view language,
                                                          std::optional<framework::StartStep> step,
                                                          const std::string& reason) {
  ShellText which = ShellText::StartFailedOther;
  if (step) {
    switch (*step) {
      case framework::StartStep::WindowSystem:
        which = ShellText::StartFailedWindowSystem;
        break;
      case framework::StartStep::Setup:
        which = ShellText::StartFailedSetup;
        break;
      case framework::StartStep::Window:
        which = ShellText::StartFailedWindow;
        break;
    }
  }
  return {std::string(shell_text(language, ShellText::StartFailedTitle)),
          fill(shell_text(language, which), "{reason}", reason)};
}

int run(RunOptions options) {
  auto& platform = startup_platform();
  if (auto exe = platform.current_exe()) {
    if (!platform.exe_in_install_location(*exe)) {
      const std::string language = ui_language();
      options.message_box(lookup_text(language, "ui.install_location_required_title"),
                          lookup_text(language, "ui.install_location_required_win"));
      return 0;
    }
  }
  if (auto report = platform.migrate_legacy_data_dir()) std::fprintf(stderr, "%s\n", report->c_str());

  auto& core = shell_core();
  open_shell_threads();
  framework::AppBuilder builder;
  builder.single_instance = framework::SingleInstanceSettings{options.single_instance_dir};
  builder.on_second_instance = handle_second_instance;
  builder.dialogs = true;
  builder.opener = true;
  builder.updater = true;
  builder.update_check = core.update_check;
  // The framework's own blocking workers (dialogs, the update check) are the shell's threads too:
  // they end, and let go of the application, before run() returns.
  builder.spawn_worker = spawn_shell_thread;
  builder.invoke_handler = core.invoke_handler;
  builder.setup = setup_app;
  builder.window_event_handlers.push_back(handle_window_event);
  // The end begins before the claim goes (however the loop ended): a relaunch from now on starts
  // nothing, while a launch from the user starts a shell of its own instead of handing over to
  // this one, which has no window any more.
  builder.on_loop_ended = [](const framework::App&) { (void)begin_shell_end(); };
  framework::App app(options.backend, std::move(builder));

  auto context = build_context_on_thread(options.assets(), options.build_context);
  if (!context) {
    // The Windows program has no console: a start that opens nothing says why where it is seen.
    const std::string language = ui_language();
    const auto [title, text] = start_failure_message(
        language, std::nullopt, language == "zh" ? "无法生成应用配置" : "its configuration could not be built");
    options.message_box(title, text);
    return kStartFailedExitCode;
  }
  // The program's own image, which the Windows build carries as the executable's icon resource.
  for (auto& window : context->windows) window.icon_png = std::string(tray_icon_png());

  auto result = app.run(std::move(*context));
  // A start that failed ran no loop: its end begins here. Then the shell's own threads end, each at
  // its next safe point, before the process does.
  (void)begin_shell_end();
  app.release_single_instance();
  // A failed start says why before it waits for the threads: one of them may be inside a call into
  // the service manager (the start-up reconcile's first work), and the process then ends without it.
  if (!result) {
    std::fprintf(stderr, "应用无法运行：%s\n", result.error().c_str());
    const auto [title, text] = app.claim_failure()
                                   ? start_failure_message(ui_language(), *app.claim_failure())
                                   : start_failure_message(ui_language(), app.failed_step(), result.error());
    options.message_box(title, text);
  }
  const int code = result ? *result : kStartFailedExitCode;
  if (!end_shell_threads_within(options.timings.real(options.timings.quit_bound))) {
    // A call into the service manager can hold its thread for half a minute (a service busy in
    // its control handler): the process, already gone from the screen, does not wait for it.
    std::fprintf(stderr, "退出时仍有线程在等系统调用，不再等它们\n");
    log_forced_end(app);
    options.leave_process(code);
    end_shell_threads();
  }
  return code;
}

}  // namespace tolvane::shell
