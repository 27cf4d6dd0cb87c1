/*
 * Decides which commands and URLs a page may use, and builds the text sent to the page.
 * `find_grant` chooses a grant by command, window label and origin. `scope_admits` compares a URL
 * with patterns as plain text and does not normalize it, so dot segments and letter case have to
 * be settled with `normalize_url` beforehand. The event and channel functions produce JSON text,
 * which `deliver_script` wraps in a script. Nothing here keeps state between calls.
 */
#include "framework/web/bridge.h"

#include <cctype>
#include <vector>

namespace tolvane::framework {

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

bool label_matches(std::string_view pattern, std::string_view label) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == label;
  const std::string_view head = pattern.substr(0, star);
  const std::string_view rest = pattern.substr(star + 1);
  if (!label.starts_with(head)) return false;
  // Tries the rest of the pattern at each position, the end included, so a star may stand for
  // nothing: `main-*` matches `main-`. For `a*c` and `abc`, the rest `c` fails against `bc` and
  // then matches `c`.
  for (std::size_t i = head.size(); i <= label.size(); ++i) {
    if (label_matches(rest, label.substr(i))) return true;
  }
  return false;
}

bool url_pattern_matches(std::string_view pattern, std::string_view url) {
  // Only a star at the end is a wildcard, and it runs across slashes; elsewhere it is an ordinary
  // character, unlike in `label_matches`.
  if (pattern.ends_with('*')) return url.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == url;
}

// The first grant that fits wins, and null means not allowed. The pointer leads into
// `permissions`, so it is good only while that set lives unchanged.
const CommandGrant* find_grant(const PermissionSet& permissions, std::string_view command,
                               std::string_view label, std::string_view origin,
                               std::string_view page_origin) {
  const auto it = permissions.capability.find(std::string(command));
  if (it == permissions.capability.end()) return nullptr;
  for (const CommandGrant& grant : it->second) {
    // Skips this grant only; a later one for the same command may still fit.
    if (grant.local_origin_only && origin != page_origin) continue;
    for (const auto& pattern : grant.windows) {
      if (label_matches(pattern, label)) return &grant;
    }
  }
  return nullptr;
}

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for negative values, which a plain `char` can hold for bytes above
  // 0x7F.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A path segment that a browser treats as "." or "..", percent-encoded dots included.
int dot_segment(std::string_view segment) {
  const std::string s = lower_ascii(segment);
  if (s == "." || s == "%2e") return 1;
  if (s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e") return 2;
  return 0;
}

}  // namespace

std::string normalize_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // A backslash ends the host too, as browsers read it as a slash in web addresses.
  const auto authority_end = rest.find_first_of("/\\?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const auto tail_at = rest.find_first_of("?#");
  std::string path(rest.substr(0, tail_at));
  const std::string_view tail = tail_at == std::string_view::npos ? std::string_view() : rest.substr(tail_at);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> kept;
  bool trailing_slash = false;
  std::size_t at = 0;
  while (at < path.size()) {
    // Every segment follows a "/".
    const std::size_t start = at + 1;
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    const int dots = dot_segment(segment);
    // The last segment decides. `/a/b/..` ends in a dot segment and gives `/a/`. For `/a/` the
    // last segment is empty and is kept, which yields the slash by itself.
    trailing_slash = dots != 0 || end < path.size();
    // A ".." with nothing left to remove is dropped, so a path cannot climb above the root.
    if (dots == 2 && !kept.empty()) kept.pop_back();
    if (dots == 0) kept.emplace_back(segment);
    at = end;
  }
  std::string out = lower_ascii(url.substr(0, scheme_end)) + "://" + lower_ascii(authority);
  for (const auto& segment : kept) out += "/" + segment;
  if (trailing_slash || (!path.empty() && kept.empty())) out += "/";
  out += tail;
  return out;
}

bool scope_admits(const UrlScope& scope, std::string_view url) {
  // Deny goes first, so it wins over a matching allow; an empty allow list admits nothing.
  for (const auto& d : scope.deny) {
    if (url_pattern_matches(d, url)) return false;
  }
  for (const auto& a : scope.allow) {
    if (url_pattern_matches(a, url)) return true;
  }
  return false;
}

std::string event_message(std::string_view event, long long listener, const nlohmann::json& payload) {
  return event_message_json(event, listener, payload.dump());
}

std::string event_message_json(std::string_view event, long long listener, std::string_view payload_json) {
  // Built as text: the payload's members must reach the page in the order they were written.
  return R"({"t":"event","event":)" + nlohmann::json(event).dump() + R"(,"id":)" + std::to_string(listener) +
         R"(,"payload":)" + std::string(payload_json) + "}";
}

std::string channel_message(long long channel, long long index, const nlohmann::json& msg) {
  return channel_message_json(channel, index, msg.dump());
}

std::string channel_message_json(long long channel, long long index, std::string_view msg_json) {
  return R"({"t":"chan","id":)" + std::to_string(channel) + R"(,"i":)" + std::to_string(index) + R"(,"msg":)" +
         std::string(msg_json) + "}";
}

std::string channel_end_message(long long channel, long long index) {
  // The ordered type keeps the members as written; the plain one would sort them by name.
  nlohmann::ordered_json m;
  m["t"] = "chan";
  m["id"] = channel;
  m["i"] = index;
  m["end"] = true;
  return m.dump();
}

std::string deliver_script(std::string_view message) {
  // JSON text is a valid JS expression except for U+2028/9 in old engines; dump() escapes none of
  // them, so they are escaped here to keep the script parseable everywhere.
  std::string safe;
  safe.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message.substr(i, 3) == "\xE2\x80\xA8") {
      safe += "\\u2028";
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
    } else if (message.substr(i, 3) == "\xE2\x80\xA9") {
      safe += "\\u2029";
      i += 2;
    } else {
      safe += message[i];
    }
  }
  // The guard makes the script do nothing on a page without `__tvIpc`.
  return "window.__tvIpc && window.__tvIpc.deliver(" + safe + ");";
}

std::optional<long long> channel_id_of(const nlohmann::json& value) {
  // Demands exactly one member, so `{"$channel":7}` gives 7, while an object with a further member
  // stays ordinary data.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto it = value.find("$channel");
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

}  // namespace tolvane::framework
