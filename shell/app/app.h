// The program's start (`run`) and the handlers that live for the whole run: a second launch, a
// close request on a window, bringing the main window forward.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/context.h"

namespace tolvane::shell {

// The exit code of a start that stops: a failed context build, a failed framework start or run.
inline constexpr int kStartFailedExitCode = 101;

struct RunOptions {
  std::shared_ptr<framework::Backend> backend;
  std::function<framework::AssetTable()> assets;
  // The body of the context thread; it throws when the build fails.
  std::function<framework::AppContext(framework::AssetTable)> build_context;
  // The native message box shown before the framework runs.
  std::function<void(const std::string& title, const std::string& text)> message_box;
  // Where the single-instance socket lives; empty: the framework's default.
  std::string single_instance_dir;
};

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

void show_main_window(const framework::App& app);
void handle_second_instance(const framework::App& app, const std::vector<std::string>& args, const std::string& cwd);
void handle_window_event(const framework::App& app, const framework::Window& window, framework::WindowEvent& event);

// Starts a thread nobody joins; a failure to start one stops the process ("failed to spawn thread").
void spawn_detached(std::function<void()> body);
// Writes `message` and a line feed to the error stream and ends the process with exit code 101.
[[noreturn]] void stop_process(const std::string& message);

// The embedded page (generated at build time).
framework::AssetTable embedded_asset_table();

}  // namespace tolvane::shell
