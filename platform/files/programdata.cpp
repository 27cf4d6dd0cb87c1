/*
 * Keeps a one-word run state in a file and loads data files that may be sealed. A state file that
 * exists is rewritten in place; the first write goes through a temporary file beside it. A sealed
 * read checks the header, strips it and passes the rest to protect_data, with the request's label
 * as entropy. protect_data checks the sizes and hands the work to the backend in detail.
 */
#include "platform/files/programdata.h"
#include "platform/win/win32_errors.h"

#include <cstdio>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace {

// The span points into the string's own storage, so that storage must outlive every use of it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// The whole trimmed text must equal one word, letter case included: "running\n" is Running, while
// "Running" and an empty file are Unknown.
WantedState read_wanted_state(const std::filesystem::path& path) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return WantedState::Unknown;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!is_valid_utf8(text)) return WantedState::Unknown;
  const auto word = trim_unicode_space(text);
  if (word == "running") return WantedState::Running;
  if (word == "stopped") return WantedState::Stopped;
  return WantedState::Unknown;
}

std::filesystem::path wanted_state_temp_path(const std::filesystem::path& path) {
  auto tmp = path;
  tmp.replace_extension("tmp");
  return tmp;
}

Result<void> write_wanted_state(const std::filesystem::path& path, bool running) {
  const auto bytes = as_bytes(running ? "running" : "stopped");
  std::error_code ec;
  // An error while looking counts as no regular file and leads to the first-write path instead of
  // throwing.
  if (std::filesystem::is_regular_file(path, ec)) {
    if (auto e = rewrite_existing_file(path, bytes)) return fail_os("write_wanted_state", *e);
    return {};
  }
  if (path.has_parent_path()) {
    if (auto e = create_folders(path.parent_path())) return fail_os("create_wanted_state_dir", *e);
  }
  const auto tmp = wanted_state_temp_path(path);
  if (auto e = write_file_flushed(tmp, bytes)) {
    // The caller gets the write's error; a failed clean-up must not take its place.
    [[maybe_unused]] auto ignored = delete_file(tmp);
    return fail_os("write_wanted_state", *e);
  }
  // The temporary file stays when this fails: the next write replaces it.
  if (auto e = replace_file(tmp, path)) return fail_os("replace_wanted_state", *e);
  return {};
}

Result<std::optional<std::vector<std::uint8_t>>> read_programdata_blob(const ProgramDataRead& request) {
  auto bytes = read_whole_file(request.path);
  if (!bytes) {
    if (bytes.error() == kErrorFileNotFound || bytes.error() == kErrorPathNotFound) {
      return std::optional<std::vector<std::uint8_t>>{};
    }
    return fail_os("read_programdata_blob", bytes.error());
  }
  if (!request.sealed) return std::optional(std::move(*bytes));
  // The size test comes first so that the comparison stays inside a short file: one of 5 bytes has
  // no header and counts as plain.
  const bool has_header =
      bytes->size() >= kProtectedHeader.size() &&
      std::equal(kProtectedHeader.begin(), kProtectedHeader.end(), bytes->begin(),
                 [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  if (has_header) {
    const std::span<const std::uint8_t> sealed(bytes->data() + kProtectedHeader.size(),
                                               bytes->size() - kProtectedHeader.size());
    auto plain = protect_data(false, sealed, as_bytes(request.label));
    if (plain) return std::optional(std::move(*plain));
    // A blob that fails to unseal stays on disk. The message names its folder, which is empty text
    // when the path has no parent.
    const std::string dir = request.path.has_parent_path() ? path_display(request.path.parent_path()) : std::string();
    return fail("unseal_programdata_blob",
                request.label + "无法解密（" + path_display(request.path) + "）：" + plain.error().message +
                    "。若这份数据来自另一台电脑或已损坏：以管理员身份停止 Tolvane 服务，删除 " + dir +
                    " 下的 identity.key 与 pairings.json，再启动服务；之后按新设备生成身份，已配对的手机需要重新扫码配对");
  }
  // Plain data where sealed data belongs is never used: it is removed.
  if (auto e = delete_file(request.path)) return fail_os("remove_legacy_plaintext", *e);
  std::fprintf(stderr, "INFO platform::windows_programdata: 已删除旧的明文%s: %s\n", request.label.c_str(),
               path_display(request.path).c_str());
  // Reached only once the deletion has succeeded; the caller sees the same result as for a missing
  // file.
  return std::optional<std::vector<std::uint8_t>>{};
}

std::expected<std::vector<std::uint8_t>, OsError> protect_data(bool protect, std::span<const std::uint8_t> data,
                                                              std::span<const std::uint8_t> entropy) {
  if (data.size() > UINT32_MAX || entropy.size() > UINT32_MAX) {
    // Refused before the system is asked: its text, without a system code.
    return std::unexpected(OsError{kNotFromTheSystem, "内容过大"});
  }
  return detail::protect_data_impl(protect, data, entropy);
}

}  // namespace tolvane::platform
