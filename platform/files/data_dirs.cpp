#include "platform/files/data_dirs.h"

#include <system_error>

#include "platform/text.h"
#include "platform/win/win32_errors.h"

namespace tolvane::platform {

namespace {

std::filesystem::path env_or_dot(const char* name) {
  return detail::env_path(name, true).value_or(std::filesystem::path("."));
}

std::filesystem::path utf8_path(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

std::filesystem::path legacy_data_dir() { return env_or_dot("APPDATA") / utf8_path(kLegacyFolderName); }

std::filesystem::path local_data_dir() { return env_or_dot("LOCALAPPDATA") / utf8_path(kAppIdentifier); }

std::filesystem::path shell_data_dir() {
  auto legacy = legacy_data_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(legacy, ec) && !ec) return legacy;
  return local_data_dir();
}

std::filesystem::path programdata_dir() {
  auto base = detail::env_path("ProgramData", false);
  if (!base) base = detail::system_path(kProgramDataDefault);
  return *base / utf8_path(kMachineFolderName);
}

DaemonLogFiles daemon_log_files(const std::filesystem::path& data_dir) {
  const auto logs = data_dir / "logs";
  return {logs / "daemon.log", logs / "daemon.err", std::nullopt, false};
}

std::optional<std::filesystem::path> pictures_dir() {
  const auto units = detail::pictures_known_folder();
  if (!units) return std::nullopt;
  const auto text = utf16_to_utf8_strict(*units);
  if (!text || text->empty()) return std::nullopt;
  return detail::system_path(*text);
}

std::optional<std::string> first_language_name(std::u16string_view multi_sz) {
  const auto nul = multi_sz.find(u'\0');
  const auto first = nul == std::u16string_view::npos ? multi_sz : multi_sz.substr(0, nul);
  auto text = utf16_to_utf8_strict(first);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::optional<std::string> preferred_ui_language() {
  const auto buffer = detail::preferred_ui_languages_buffer();
  if (!buffer) return std::nullopt;
  return first_language_name(*buffer);
}

bool is_file_locked_error(std::int32_t code) { return code == kErrorAccessDenied || code == kErrorSharingViolation; }

bool is_junk_file_name(const std::filesystem::path& name) {
  // Compared on the native units: replacing ill-formed sequences never touches these ASCII marks.
  const auto& s = name.native();
  using Char = std::filesystem::path::value_type;
  const std::basic_string<Char> ds_store = {'.', 'D', 'S', '_', 'S', 't', 'o', 'r', 'e'};
  return s == ds_store || (s.size() >= 2 && s[0] == Char('.') && s[1] == Char('_'));
}

}  // namespace tolvane::platform
