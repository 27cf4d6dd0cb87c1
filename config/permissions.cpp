/*
 * Fills three linked tables: the registry says which operations a definition allows or denies, the
 * capability table says which window may call an operation, and the scope table holds address
 * limits that a grant refers to by number. Both loops run over kCommands, so a command added there
 * gets its definitions and its grant together.
 */
#include "config/permissions.h"

namespace tolvane::config {

std::string permission_identifier(std::string_view prefix, std::string_view command) {
  // The prefix must bring its own hyphen: "deny-" with write_config gives "deny-write-config".
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

framework::PermissionSet build_permissions() {
  framework::PermissionSet set;
  auto& app = set.registry["app"];
  for (std::string_view command : kCommands) {
    app.push_back({permission_identifier("allow-", command), {std::string(command)}, {}});
    app.push_back({permission_identifier("deny-", command), {}, {std::string(command)}});
  }
  // The framework's own definitions for what the page may use of it. The message operation
  // serves plain messages and confirmations, so both dialog definitions grant it.
  set.registry["core:app"] = {{"allow-version", {"app:version"}, {}}};
  set.registry["core:event"] = {{"allow-listen", {"event:listen"}, {}}, {"allow-unlisten", {"event:unlisten"}, {}}};
  set.registry["core:window"] = {{"allow-start-dragging", {"window:start_dragging"}, {}}};
  set.registry["dialog"] = {{"allow-message", {"dialog:message"}, {}}, {"allow-ask", {"dialog:message"}, {}}};
  set.registry["opener"] = {{"allow-open-url", {"opener:open_url"}, {}}};
  set.registry["updater"] = {{"allow-check", {"updater:check"}, {}}};

  // Shared by every operation without a scope: window `main`, local origin only.
  const framework::CommandGrant plain{{"main"}, true, std::nullopt};
  for (std::string_view command : kCommands) set.capability[std::string(command)].push_back(plain);
  set.capability["app:version"].push_back(plain);
  set.capability["event:listen"].push_back(plain);
  set.capability["event:unlisten"].push_back(plain);
  // One grant for each of the two dialog definitions, allow-message and allow-ask, that name this
  // operation.
  set.capability["dialog:message"] = {plain, plain};
  // The last value is the key into set.scopes filled below; the two numbers must change together.
  set.capability["opener:open_url"].push_back({{"main"}, true, 1});
  set.capability["updater:check"].push_back(plain);
  set.capability["window:start_dragging"].push_back(plain);

  set.scopes[1] = framework::UrlScope{{std::string(kReleasesPage) + "/*"}, {}};
  return set;
}

}  // namespace tolvane::config
