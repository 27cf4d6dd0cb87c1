// The update commands: their rows, argument rules and run kinds over the update flow's bodies.
#include "shell/commands/command_table.h"
#include "shell/service/lifecycle.h"
#include "shell/update/relaunch.h"
#include "shell/update/update_commands.h"
#include "shell/update/update_failure.h"

namespace tolvane::shell {

namespace {

// Each runs on a thread of its own (see the dispatcher), so the download's long wait blocks no one.
CommandResult update_download_body(const CommandCall& call) {
  return from_service(shell::update_download(call.app, call.text(0), std::get<framework::Channel>(call.args.at(1))));
}
// Ends the process once the installer started, which the update's pause then names; answers only
// a failure.
CommandResult update_install_body(const CommandCall& call) {
  const auto service = call.service();
  return from_service(shell::update_install(call.app, [service, &call](std::uint32_t pid) {
    if (service) with_lifecycle(*service, call.app, [pid](const Lifecycle& lc) { note_installer_started(lc, pid); });
  }));
}
CommandResult update_failure_state_body(const CommandCall&) { return shell::update_failure_state(); }
CommandResult update_failure_key_body(const CommandCall& call) {
  return nlohmann::ordered_json(std::string(shell::update_failure_key(call.text(0))));
}
CommandResult clear_update_failure_body(const CommandCall&) { return from_service(shell::clear_update_failure()); }
// Ends the shell as a quit does once the new one started; answers only when a quit came first.
CommandResult relaunch_shell_body(const CommandCall& call) { return from_service(shell::relaunch_shell(call.app)); }

}  // namespace

void add_update_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"update_download", RunKind::Async,
                  {{"expected_version", ArgKind::Text}, {"on_event", ArgKind::Channel}}, update_download_body});
  rows.push_back({"update_install", RunKind::Async, {}, update_install_body});
  rows.push_back({"update_failure_state", RunKind::Blocking, {}, update_failure_state_body});
  rows.push_back({"update_failure_key", RunKind::Inline, {{"message", ArgKind::Text}}, update_failure_key_body});
  rows.push_back({"clear_update_failure", RunKind::Blocking, {}, clear_update_failure_body});
  rows.push_back({"relaunch_shell", RunKind::Blocking, {}, relaunch_shell_body});
  // No newer shell is ever staged on this platform.
  rows.push_back({"pending_shell_version", RunKind::Blocking, {},
                  [](const CommandCall&) -> CommandResult { return nullptr; }});
}

}  // namespace tolvane::shell
