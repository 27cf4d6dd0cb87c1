// The update commands: their rows, argument rules and run kinds. The bodies of the download, the
// install, the failure record and the relaunch come with the update flow; until then each answers
// that it is not wired. PLUG IN: replace the functions in the block marked below.
#include "shell/commands/command_table.h"

namespace tolvane::shell {

namespace {

// ---- update bodies: plug in here ----------------------------------------------------------------
// Args: `expected_version` (text 0), `on_event` (channel 1). Runs in the task itself.
CommandResult update_download(const CommandCall&) { return not_wired("update_download"); }
// Runs in the task itself; ends the process once the installer started.
CommandResult update_install(const CommandCall&) { return not_wired("update_install"); }
// The `UpdateFailureState` object.
CommandResult update_failure_state(const CommandCall&) { return not_wired("update_failure_state"); }
// Arg: `message` (text 0); a catalog key (inline).
CommandResult update_failure_key(const CommandCall&) { return not_wired("update_failure_key"); }
CommandResult clear_update_failure(const CommandCall&) { return not_wired("clear_update_failure"); }
CommandResult relaunch_shell(const CommandCall&) { return not_wired("relaunch_shell"); }
// ---- end of the update bodies -------------------------------------------------------------------

}  // namespace

void add_update_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"update_download", RunKind::Async,
                  {{"expected_version", ArgKind::Text}, {"on_event", ArgKind::Channel}}, update_download});
  rows.push_back({"update_install", RunKind::Async, {}, update_install});
  rows.push_back({"update_failure_state", RunKind::Blocking, {}, update_failure_state});
  rows.push_back({"update_failure_key", RunKind::Inline, {{"message", ArgKind::Text}}, update_failure_key});
  rows.push_back({"clear_update_failure", RunKind::Blocking, {}, clear_update_failure});
  rows.push_back({"relaunch_shell", RunKind::Blocking, {}, relaunch_shell});
  // No newer shell is ever staged on this platform.
  rows.push_back({"pending_shell_version", RunKind::Blocking, {},
                  [](const CommandCall&) -> CommandResult { return nullptr; }});
}

}  // namespace tolvane::shell
