// The command bridge's portable rules: who may invoke what, and the texts the page receives.
//
// Invoke: POST <ipc origin>/<command> with the JSON argument object as body; 200 answers the JSON
// result, 400 the JSON string of the error text. Push: the page's __tvIpc.deliver(<json>) gets
// {"t":"event","event":..,"id":<listener>,"payload":..}, {"t":"chan","id":..,"i":n,"msg":..} and
// {"t":"chan","id":..,"i":n,"end":true}, in one FIFO order.
//
// Framework operations and their arguments:
//   app:version            {}                                  -> version text
//   event:listen           {"event": name, "id"?: listener}    -> listener id (the page's, or a new one)
//   event:unlisten         {"event": name, "id": listener}     -> null
//   dialog:message         {"message", "title"?, "kind"?: "info"|"warning"|"error",
//                           "confirm"?: bool, "buttons"?: {"ok"?, "cancel"?}}
//                                                              -> label of the pressed button
//   opener:open_url        {"url"}                             -> null (scope-checked)
//   updater:check          {"timeout_ms"?}                     -> null or {"version", ...}
//   window:start_dragging  {}                                  -> null
// A channel argument is the object {"$channel": <id>} that the page made for its handler.
// A media address is <asset origin>/ followed by the percent-encoded absolute path.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "framework/core/context.h"

namespace tolvane::framework {

inline constexpr std::string_view kMainWindow = "main";

// The framework's own operations that a capability can grant.
inline constexpr std::string_view kFrameworkOperations[] = {
    "app:version",      "event:listen",  "event:unlisten",         "dialog:message",
    "opener:open_url",  "updater:check", "window:start_dragging",
};

[[nodiscard]] std::string not_allowed_text(std::string_view command);

// A window label pattern: "*" matches any run of characters.
[[nodiscard]] bool label_matches(std::string_view pattern, std::string_view label);
// A scope pattern: a trailing "*" matches any rest; otherwise the text must be equal.
[[nodiscard]] bool url_pattern_matches(std::string_view pattern, std::string_view url);

// The grant that admits `command` from the window `label` whose page has `origin`, or nothing.
// `page_origin` is the application's own page origin.
[[nodiscard]] const CommandGrant* find_grant(const PermissionSet& permissions, std::string_view command,
                                             std::string_view label, std::string_view origin,
                                             std::string_view page_origin);

// `url` with a lower-case scheme and host, backslashes in the path as slashes and its dot segments
// (also percent-encoded ones) removed; empty when it has no "scheme://" form.
[[nodiscard]] std::string normalize_url(std::string_view url);

// Whether a scope entry admits `url`: no deny rule matches and an allow rule does.
[[nodiscard]] bool scope_admits(const UrlScope& scope, std::string_view url);

[[nodiscard]] std::string event_message(std::string_view event, long long listener,
                                        const nlohmann::json& payload);
// The same with a payload that is already JSON text, taken as it stands.
[[nodiscard]] std::string event_message_json(std::string_view event, long long listener, std::string_view payload_json);
[[nodiscard]] std::string channel_message(long long channel, long long index, const nlohmann::json& msg);
// The same with a message that is already JSON text, taken as it stands.
[[nodiscard]] std::string channel_message_json(long long channel, long long index, std::string_view msg_json);
[[nodiscard]] std::string channel_end_message(long long channel, long long index);
[[nodiscard]] std::string deliver_script(std::string_view message);

// The channel id inside a channel argument value, or nothing when the value is not one.
[[nodiscard]] std::optional<long long> channel_id_of(const nlohmann::json& value);

}  // namespace tolvane::framework
