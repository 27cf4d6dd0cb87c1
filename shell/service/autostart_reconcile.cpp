/*
 * Brings the service program's autostart registration into line with the program beside the
 * running shell. The check compares the registered target with that path and rewrites it where it
 * differs; the reconcile around it decides whether a check is due, registers a missing one when
 * the service is wanted, and prints repairs and failed repairs. A user's stop is looked at first
 * and leads to removal instead of repair. The registration is reached through `AutostartOps`,
 * whose default set is bound to the platform layer.
 */
#include "shell/service/autostart_reconcile.h"

#include <ostream>
#include <system_error>

#include "platform/files/path_text.h"
#include "platform/service/autostart.h"
#include "platform/desktop/shell_integration.h"
#include "shell/service/daemon_cli.h"
#include "shell/service/service_marks.h"

namespace tolvane::shell {

AutostartOps default_autostart_ops(platform::StopFlag stop) {
  return AutostartOps{
      [](const std::filesystem::path& program) { return platform::exe_in_install_location_for_reconcile(program); },
      [](const std::filesystem::path& program) -> platform::Result<AutostartCheck> {
        auto target = platform::read_autostart_target();
        if (!target) return std::unexpected(target.error());
        switch (platform::compare_autostart_target(*target, program)) {
          case platform::TargetMatch::Missing: return AutostartCheck::Missing;
          case platform::TargetMatch::Same: return AutostartCheck::Consistent;
          case platform::TargetMatch::Different: return AutostartCheck::Differs;
          case platform::TargetMatch::Unreadable: return AutostartCheck::Unreadable;
        }
        // Reached only by a value outside the four cases; taken as unreadable, it leads to a
        // rewrite.
        return AutostartCheck::Unreadable;
      },
      [stop](const std::filesystem::path& program) { return platform::reregister_autostart(program, stop); },
      [stop](const std::filesystem::path& program) { return platform::register_autostart(program, stop); },
      [stop] { return platform::remove_autostart(stop); },
      [] { return platform::query_autostart_registered(); },
  };
}

platform::Result<AutostartCheck> check_autostart_registration(const AutostartOps& ops,
                                                              const std::filesystem::path& program) {
  // Outside the install location the registration is neither read nor written, so a copy run from
  // elsewhere leaves the installed one's entry alone.
  if (!ops.in_install_location(program)) return AutostartCheck::NotApplicable;
  auto match = ops.compare_target(program);
  if (!match) return match;
  switch (*match) {
    case AutostartCheck::Differs:
    case AutostartCheck::Unreadable:
    case AutostartCheck::OtherVersion:
      if (auto rewritten = ops.reregister(program); !rewritten) return std::unexpected(rewritten.error());
      // Gives back what was found before the rewrite, so that the caller can name the cause:
      // Differs here means that the rewrite has already succeeded.
      return match;
    default:
      return match;
  }
}

void reconcile_autostart(const ServiceContext& ctx, const AutostartOps& ops, std::ostream& err) {
  auto exe = ctx.host.current_exe();
  if (!exe || exe->parent_path().empty()) return;
  const auto program = exe->parent_path() / platform::path_from_utf8(kServiceProgramFile);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(program, ec)) return;
  const ServiceMarks marks = load_service_marks(ctx);
  const std::string shown = platform::path_display(program);
  if (is_user_stopped(ctx, marks)) {
    auto registered = ops.query_registered();
    // A failed query counts as nothing registered: no removal is tried and no line is printed.
    if (registered && *registered) {
      if (auto removed = ops.remove(); !removed) {
        err << "#957: 用户停过服务，但撤销残留的开机自启登记失败: " << removed.error().to_string() << "\n";
      }
    }
    return;
  }
  auto check = check_autostart_registration(ops, program);
  if (!check) {
    err << "#604: 开机自启登记对账失败: " << check.error().to_string() << "\n";
    return;
  }
  // The check has already rewritten the registration for Differs, Unreadable and OtherVersion, and
  // a failed rewrite returned above; only Missing still needs a write here.
  switch (*check) {
    case AutostartCheck::Missing:
      if (!resident_wanted(ctx, marks)) return;
      if (auto done = ops.register_program(program); done) {
        err << "#877: 开机自启登记缺失——已补登记为 " << shown << "\n";
      } else {
        err << "#877: 开机自启登记缺失，补登记失败: " << done.error().to_string() << "\n";
      }
      return;
    case AutostartCheck::Consistent:
    case AutostartCheck::NotApplicable:
      return;
    case AutostartCheck::Differs:
      err << "#604: 开机自启登记与当前安装不一致——已重写为 " << shown << "\n";
      return;
    case AutostartCheck::Unreadable:
      err << "#726: 开机自启登记文件读不出（已损坏）——已重写为 " << shown << "\n";
      return;
    case AutostartCheck::OtherVersion:
      err << "#1046: 开机自启登记内容不是本版本的——已按本版本重写为 " << shown << "\n";
      return;
  }
}

}  // namespace tolvane::shell
