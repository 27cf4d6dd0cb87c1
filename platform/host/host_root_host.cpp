/*
 * Maps Windows facilities onto plain files below one root folder. Paths, registry values and
 * settings are resolved through root(), which reads the environment on each call, so a test can
 * switch hosts within one process. Settings and faults are likewise looked up on disk each time
 * and take effect at the next call. Without a root, file() fails, and the settings and fault
 * checks built on it answer as if nothing were there.
 */
#include "platform/host/host_root.h"
#include "platform/win/win32_errors.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/host/host_util.h"
#include "platform/text.h"

namespace tolvane::platform::host {

namespace {

// FNV-1a, seeded, over the upper-cased name: stable sub-authorities for a virtual account.
std::uint32_t name_hash(std::string_view name, std::uint32_t seed) {
  // The seed changes the starting value, so one name gives a different hash for each seed; the
  // unsigned arithmetic wraps at 32 bits by design.
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : name) {
    const char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    h = (h ^ static_cast<unsigned char>(u)) * 16777619u;
  }
  return h;
}

// Accepts "C:" and "C:\x" but not "C:x", which Windows resolves against the drive's current
// folder, nor "CC:\x".
bool is_drive_path(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' &&
         (s.size() == 2 || s[2] == '\\' || s[2] == '/');
}

}  // namespace

std::optional<std::filesystem::path> root() {
  const char* value = std::getenv(kHostRootEnv);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

Result<std::filesystem::path> file(std::string_view relative) {
  auto r = root();
  if (!r) return fail("host_root", "TOLVANE_HOST_ROOT 未设置");
  return *r / std::filesystem::path(relative);
}

std::filesystem::path map_windows_path(std::string_view windows_path) {
  std::string_view s = windows_path;
  if (s.starts_with("\\\\?\\") || s.starts_with("//?/")) s.remove_prefix(4);
  std::string rest;
  // Skips the letter, the colon and one separator: "c:/Users/me" leaves "Users/me", while "C:" and
  // "C:\" leave nothing and map to the drive folder itself.
  if (is_drive_path(s)) rest = s.size() > 3 ? std::string(s.substr(3)) : std::string();
  else rest = std::string(s);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (!is_drive_path(s)) return std::filesystem::path(rest);
  const char drive = static_cast<char>(s[0] >= 'a' ? s[0] - 32 : s[0]);
  const auto r = root();
  std::filesystem::path base = r ? *r / std::string(1, drive) : std::filesystem::path(std::string(1, drive) + ":");
  return rest.empty() ? base : base / rest;
}

std::string to_windows_path(const std::filesystem::path& path) {
  const auto r = root();
  if (r) {
    // Purely lexical, so the path need not exist. A path outside the root starts with ".." here
    // and falls through to its own form.
    const auto rel = path.lexically_relative(*r);
    const auto first = rel.empty() ? std::string() : rel.begin()->string();
    if (first.size() == 1 && first[0] >= 'A' && first[0] <= 'Z') {
      std::string out = first + ":";
      auto it = rel.begin();
      for (++it; it != rel.end(); ++it) out.append("\\").append(it->string());
      // A bare drive needs its backslash: "C:" alone means the current folder on that drive.
      if (out.size() == 2) out += "\\";
      return out;
    }
  }
  return path.string();
}

Result<std::filesystem::path> registry_value_file(std::string_view hive, std::string_view key,
                                                  std::string_view value_name) {
  auto base = file("registry");
  if (!base) return base;
  std::filesystem::path p = *base / std::string(hive);
  size_t start = 0;
  while (start <= key.size()) {
    const auto end = key.find('\\', start);
    const auto part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty parts are skipped, so leading, trailing or doubled backslashes in a key name the same
    // folder.
    if (!part.empty()) p /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return p / std::string(value_name);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  // Tests the input stream, not s: inserting an empty buffer sets the fail bit of s, yet an empty
  // file must give empty text, not none.
  if (in.bad()) return std::nullopt;
  return s.str();
}

Result<void> write_text(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("host_write", path.string() + ": " + ec.message());
  auto tmp = path;
  // The temporary file sits beside the target so that the rename stays on one file system and
  // readers see the old content or the new; the process id keeps two processes from sharing it.
  tmp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Flushed before the rename, so that a full disk is noticed while the old file is still in
    // place.
    if (!out.flush()) return fail("host_write", tmp.string() + ": write failed");
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return fail("host_write", path.string() + ": rename failed");
  }
  return {};
}

std::optional<std::string> read_setting(std::string_view relative) {
  auto p = file(relative);
  if (!p) return std::nullopt;
  auto text = read_text(*p);
  if (!text) return std::nullopt;
  return std::string(trim_unicode_space(*text));
}

void hang_while_service_calls_hang() {
  if (!has_file("faults/service-calls-hang")) return;
  // Written before the wait begins, so a test can wait for this file and know that the call is
  // blocked.
  if (auto seen = file("faults/service-calls-hang.seen")) (void)write_text(*seen, "");
  while (has_file("faults/service-calls-hang")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool has_file(std::string_view relative) {
  auto p = file(relative);
  std::error_code ec;
  return p && std::filesystem::exists(*p, ec);
}

Result<Identity> process_identity() {
  if (has_file("accounts/token-denied")) return fail_os("OpenProcessToken", kErrorAccessDenied);
  Identity id{std::string(kDefaultUserSid), 1};
  // A service identity wins outright: the accounts files are not consulted, and the session is 0,
  // where Windows runs services, unless the environment gives a valid number.
  if (const char* sid = std::getenv(kHostUserSidEnv); sid != nullptr && *sid != '\0') {
    id.user_sid = sid;
    id.session = 0;
    if (const char* s = std::getenv(kHostSessionEnv)) {
      if (auto n = parse_u32(s)) id.session = *n;
    }
    return id;
  }
  if (auto sid = read_setting("accounts/user"); sid && !sid->empty()) id.user_sid = *sid;
  if (auto s = read_setting("accounts/session")) {
    if (auto n = parse_u32(*s)) id.session = *n;
  }
  return id;
}

std::string virtual_service_sid(std::string_view service) {
  std::string out = "S-1-5-80";
  // Five hashes of the same name under different seeds follow the prefix, so a service gets the
  // same SID on each run, whatever the case of its ASCII letters.
  for (std::uint32_t i = 0; i < 5; ++i) out.append("-").append(std::to_string(name_hash(service, i * 0x9E3779B9u)));
  return out;
}

}  // namespace tolvane::platform::host
