// The start-up reconcile of the service program's autostart registration. The registration itself
// belongs to the platform layer; it is reached through `AutostartOps` so the decisions can be
// driven by tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>

#include "platform/platform_error.h"
#include "shell/link/service_host.h"

namespace tolvane::shell {

enum class AutostartCheck : std::uint8_t {
  Missing = 0,
  Consistent = 1,
  Differs = 2,
  Unreadable = 3,
  OtherVersion = 4,
  NotApplicable = 5,
};

struct AutostartOps {
  // The folder of `program` is the recorded install location.
  std::function<bool(const std::filesystem::path& program)> in_install_location;
  // The registered target read and compared with `program`: Missing, Consistent, Differs or Unreadable.
  std::function<platform::Result<AutostartCheck>(const std::filesystem::path& program)> compare_target;
  std::function<platform::Result<void>(const std::filesystem::path& program)> reregister;
  std::function<platform::Result<void>(const std::filesystem::path& program)> register_program;
  std::function<platform::Result<void>()> remove;
  std::function<platform::Result<bool>()> query_registered;
};

// The platform layer's registration of the service program; its waits end once `stop` is set.
[[nodiscard]] AutostartOps default_autostart_ops(platform::StopFlag stop);

// May rewrite a registration that differs or cannot be read.
[[nodiscard]] platform::Result<AutostartCheck> check_autostart_registration(const AutostartOps& ops,
                                                                            const std::filesystem::path& program);
// Run once at start-up; every outcome is a line on `err`, nothing fails.
void reconcile_autostart(const ServiceContext& ctx, const AutostartOps& ops, std::ostream& err);

}  // namespace tolvane::shell
