#include "shell/update/relaunch.h"

#include <cstdio>

#include "framework/launch/launch.h"
#include "shell/link/service_host.h"
#include "shell/process/shell_threads.h"

namespace tolvane::shell {

MakeWay make_way_of(const framework::App& app) {
  // The end begins before the claim goes, as a quit's does.
  return {[app] {
            (void)begin_shell_end();
            app.release_single_instance();
          },
          [app] { app.exit(0); }};
}

bool relaunch_process(const std::optional<std::filesystem::path>& exe, const std::vector<std::string>& args,
                      const std::function<void()>& release_lock, const std::function<void()>& end_app) {
  // The relaunch is this shell's end. When another end began first (the user's quit), no new shell
  // appears after it; once this one began, a quit has nothing left to stop.
  if (!begin_shell_end()) return false;
  if (release_lock) release_lock();
  if (exe) {
    if (auto started = framework::launch_detached(*exe, args); !started) {
      std::fprintf(stderr, "failed to restart the app: %s\n", started.error().c_str());
    }
  } else {
    std::fprintf(stderr, "failed to restart the app: the executable's path is unknown\n");
  }
  if (!end_app) framework::end_process_now(0);
  end_app();
  return true;
}

std::expected<nlohmann::json, std::string> relaunch_shell(const framework::App& app) {
  std::optional<std::filesystem::path> exe;
  if (auto path = current_exe()) exe = *path;
  // The builder's record when the start-up gave one, else the system's record of this process.
  const auto recorded = app.args().empty() ? framework::process_arguments() : app.args();
  const std::vector<std::string> args(recorded.empty() ? recorded.end() : recorded.begin() + 1, recorded.end());
  const auto way = make_way_of(app);
  if (!relaunch_process(exe, args, way.release_claim, way.end_app)) {
    return std::unexpected(quit_cancelled("relaunch"));
  }
  // The page is never answered after the new shell started: the answer waits for this one's end,
  // which comes right after.
  wait_for_shell_end();
  return std::unexpected("the application is ending for the new shell");
}

}  // namespace tolvane::shell
