#include "shell/update/relaunch.h"

#include <cstdio>

#include "framework/launch.h"
#include "shell/link/service_host.h"

namespace tolvane::shell {

void relaunch_process(const std::optional<std::filesystem::path>& exe, const std::vector<std::string>& args,
                      const std::function<void()>& release_lock) {
  if (release_lock) release_lock();
  if (exe) {
    if (auto started = framework::launch_detached(*exe, args); !started) {
      std::fprintf(stderr, "failed to restart the app: %s\n", started.error().c_str());
    }
  } else {
    std::fprintf(stderr, "failed to restart the app: the executable's path is unknown\n");
  }
  framework::end_process_now(0);
}

void relaunch_shell(const framework::App& app) {
  std::optional<std::filesystem::path> exe;
  if (auto path = current_exe()) exe = *path;
  // The builder's record when the start-up gave one, else the system's record of this process.
  const auto recorded = app.args().empty() ? framework::process_arguments() : app.args();
  const std::vector<std::string> args(recorded.empty() ? recorded.end() : recorded.begin() + 1, recorded.end());
  relaunch_process(exe, args, [app] { app.release_single_instance(); });
}

}  // namespace tolvane::shell
