/*
 * Turns the text record of a failed update into a state for the page, deletes that record, and
 * picks the catalog key for a failure message. Reading goes from the folder through
 * read_update_failure to parse_update_failure, and the state leaves as JSON. Nothing is cached:
 * each query reads the file again. A record that cannot be read looks the same as none, while a
 * failed deletion is reported as text.
 */
#include "shell/update/update_failure.h"

#include <charconv>
#include <cstdint>

#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/platform_error.h"
#include "platform/service/service_mode.h"
#include "platform/text.h"

namespace tolvane::shell {
namespace {

constexpr std::string_view kInstallFailed = "install-failed";
constexpr std::string_view kVersionKey = "version=";
constexpr std::string_view kServiceKey = "service=";
constexpr std::string_view kOsErrorPrefix = "(os error ";

// An optional sign and one or more digits, within 32 bits.
std::optional<std::int32_t> parse_i32(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so one plus is dropped here. The test for a minus
  // behind it keeps "+-32" from passing as -32.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the whole text: "32a" stops at the a and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::ordered_json UpdateFailureState::to_json() const {
  nlohmann::ordered_json j;
  j["failed"] = failed;
  j["service_restored"] = service_restored;
  j["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  return j;
}

UpdateFailureState parse_update_failure(std::string_view text) {
  UpdateFailureState state;
  // The whole text is checked before any line is read, so one bad byte in a later line also leaves
  // failed false.
  if (!platform::is_valid_utf8(text)) return state;
  bool first = true;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Without a line feed, substr(0, npos) above took all that was left, and the empty text ends
    // the loop.
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = platform::trim_unicode_space(line);
    if (first) {
      first = false;
      // Later lines are read even when this one does not match, so version can be set while failed
      // is false.
      state.failed = line == kInstallFailed;
      continue;
    }
    if (line.starts_with(kVersionKey)) {
      const auto value = platform::trim_unicode_space(line.substr(kVersionKey.size()));
      // An empty value keeps an earlier version, whereas an empty service value below sets its
      // flag back to false.
      if (!value.empty()) state.version = std::string(value);
    } else if (line.starts_with(kServiceKey)) {
      state.service_restored = platform::trim_unicode_space(line.substr(kServiceKey.size())) == "1";
    }
  }
  return state;
}

UpdateFailureState read_update_failure(const std::filesystem::path& folder) {
  auto bytes = platform::read_whole_file(folder / platform::path_from_utf8(kUpdateFailedFileName));
  if (!bytes) return {};
  return parse_update_failure(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> remove_update_failure_mark(const std::filesystem::path& folder) {
  const auto code = platform::delete_file(folder / platform::path_from_utf8(kUpdateFailedFileName));
  // 2 and 3 are the Windows codes for file not found and path not found, so a missing folder
  // counts as success too.
  if (!code || *code == 2 || *code == 3) return {};
  return std::unexpected(platform::os_error_from_code(*code).to_string());
}

std::string_view update_failure_key(std::string_view message) {
  constexpr std::string_view kGeneral = "ui.update_failed";
  std::string_view rest = message;
  // Only the end is trimmed; the white space test is the Unicode one of the record reader.
  const auto trimmed_both = platform::trim_unicode_space(rest);
  // The trimmed view's offset in the message plus its length is the end without trailing space:
  // for "  x) " that is 2 + 2 = 4, which keeps the leading blanks.
  rest = rest.substr(0, static_cast<std::size_t>(trimmed_both.data() - rest.data()) + trimmed_both.size());
  if (!rest.ends_with(')')) return kGeneral;
  rest.remove_suffix(1);
  // The last prefix counts, so a message that quotes an earlier error is judged by its final code.
  const auto at = rest.rfind(kOsErrorPrefix);
  if (at == std::string_view::npos) return kGeneral;
  const auto code = parse_i32(rest.substr(at + kOsErrorPrefix.size()));
  if (!code || !platform::is_file_locked_error(*code)) return kGeneral;
  return "ui.update_failed_file_locked";
}

nlohmann::ordered_json update_failure_state() {
  return read_update_failure(platform::service_data_dir()).to_json();
}

std::expected<nlohmann::json, std::string> clear_update_failure() {
  if (auto r = remove_update_failure_mark(platform::service_data_dir()); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace tolvane::shell
