// Sets up the host root ($TOLVANE_HOST_ROOT) as an installed per-user copy of the shell in the
// given folder, for a user whose profile ($USERPROFILE, else C:\Users\demo) has a Pictures folder,
// and registers the service program's scheduled task, which runs it as an install does (should it
// not run, the task is started as a logon would).
//   tvx-demo-host <shell folder> <library folder>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/service/autostart.h"
#include "standin/installed_copy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tvx-demo-host <shell folder> <library folder>\n");
    return 2;
  }
  // The demo's user has a profile with a Pictures folder, as every Windows account does.
  const char* profile = std::getenv("USERPROFILE");
  if (auto made = tolvane::standin::make_user_profile(profile != nullptr && *profile != '\0' ? profile : "C:\\Users\\demo");
      !made) {
    std::fprintf(stderr, "tvx-demo-host: %s\n", made.error().to_string().c_str());
    return 1;
  }
  const std::filesystem::path shell_dir = std::filesystem::absolute(argv[1]);
  if (auto installed = tolvane::standin::install_per_user_copy(shell_dir, std::filesystem::absolute(argv[2]));
      !installed) {
    std::fprintf(stderr, "tvx-demo-host: %s\n", installed.error().to_string().c_str());
    return 1;
  }
  auto started = tolvane::platform::start_resident(false);
  if (!started) {
    std::fprintf(stderr, "tvx-demo-host: %s\n", started.error().to_string().c_str());
    return 1;
  }
  // Registering the task runs it, as an install does, so the service is usually up by now.
  using Tag = tolvane::platform::StartOutcome::Tag;
  switch (started->tag) {
    case Tag::AlreadyRunning:
      std::printf("tvx-demo-host: the service is running (pid %u); registering its scheduled task started it\n",
                  started->pid);
      return 0;
    case Tag::Started:
      std::printf("tvx-demo-host: the service started through its scheduled task (pid %u)\n", started->pid);
      return 0;
    case Tag::NotRegistered:
      std::fprintf(stderr, "tvx-demo-host: the service's scheduled task is not registered; nothing was started\n");
      return 1;
    case Tag::Unsupported:
      break;
  }
  std::fprintf(stderr, "tvx-demo-host: this host cannot start the service through its scheduled task\n");
  return 1;
}
