// The program's start (`run`) and the handlers that live for the whole run: a second launch, a
// close request on a window, bringing the main window forward.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/app/app.h"
#include "framework/app/backend.h"
#include "framework/core/context.h"
#include "shell/link/timings.h"
#include "shell/process/shell_threads.h"

namespace tolvane::shell {


struct RunOptions {
  std::shared_ptr<framework::Backend> backend;
  std::function<framework::AssetTable()> assets;
  // The body of the context thread; it throws when the build fails.
  std::function<framework::AppContext(framework::AssetTable)> build_context;
  // The native message box shown before the framework runs, or when the start fails.
  std::function<void(const std::string& title, const std::string& text)> message_box;
  // Where the single-instance socket lives; empty: the framework's default.
  std::string single_instance_dir;
  // Ends the process when the shell's threads do not end within the quit's bound.
  std::function<void(int code)> leave_process = [](int code) { shell::leave_process(code); };
  // The real waits of the run's end.
  Timings timings = Timings::standard();
};

// The message box of a start that neither handed over to a running instance nor became it: title
// and text in `language`, saying what the user can do.
[[nodiscard]] std::pair<std::string, std::string> start_failure_message(
    std::string_view language, const framework::SingleInstance::ClaimFailure& failure);

// The message box of a start that failed past the claim, at `step` (none: before the framework
// ran), with the failure's own words as the reason.
[[nodiscard]] std::pair<std::string, std::string> start_failure_message(std::string_view language,
                                                                        std::optional<framework::StartStep> step,
                                                                        const std::string& reason);

// The options of the shipped program: the system's backend, the embedded page, the configuration.
[[nodiscard]] RunOptions default_run_options();
// The window system's backend: GTK on Linux, Win32 with WebView2 on Windows.
[[nodiscard]] std::shared_ptr<framework::Backend> default_backend();

// Gate, migration report, framework configuration, context build on an 8 MiB thread, then the
// event loop. Answers the process exit code.
[[nodiscard]] int run(RunOptions options);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it; nothing when the
// build failed (its one-line message is on the error stream by then).
[[nodiscard]] std::optional<framework::AppContext> build_context_on_thread(
    framework::AssetTable assets, const std::function<framework::AppContext(framework::AssetTable)>& body);



// The embedded page (generated at build time).
framework::AssetTable embedded_asset_table();

}  // namespace tolvane::shell
