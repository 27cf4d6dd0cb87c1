#include "platform/files/file_io.h"

#include <windows.h>

#include <algorithm>

#include "platform/win/win_handles.h"
#include "platform/files/win_paths.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

std::int32_t last_code() { return static_cast<std::int32_t>(GetLastError()); }

std::optional<std::int32_t> write_and_flush(HANDLE h, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return last_code();
    if (n == 0) return ERROR_WRITE_FAULT;
    done += n;
  }
  if (!FlushFileBuffers(h)) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> write_with(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                       DWORD disposition) {
  win::UniqueFileHandle h(CreateFileW(win::opening_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return last_code();
  return write_and_flush(h.get(), bytes);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::int32_t> read_whole_file(const std::filesystem::path& path) {
  return read_file_tail(path, ~0ull);
}

std::expected<std::vector<std::uint8_t>, std::int32_t> read_file_tail(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes) {
  // Others may read, write, replace and delete the file while it is read: the service rewrites
  // its files by renaming a new one over them.
  win::UniqueFileHandle h(CreateFileW(win::opening_path(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return std::unexpected(last_code());
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h.get(), &size)) return std::unexpected(last_code());
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  if (total > max_bytes) {
    LARGE_INTEGER start{};
    start.QuadPart = static_cast<LONGLONG>(total - max_bytes);
    if (!SetFilePointerEx(h.get(), start, nullptr, FILE_BEGIN)) return std::unexpected(last_code());
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (out.size() < max_bytes) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(sizeof buf, max_bytes - out.size()));
    if (!ReadFile(h.get(), buf, want, &n, nullptr)) return std::unexpected(last_code());
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::optional<std::int32_t> rewrite_existing_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  return write_with(path, bytes, TRUNCATE_EXISTING);
}

std::optional<std::int32_t> write_file_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_with(path, bytes, CREATE_ALWAYS);
}

std::optional<std::int32_t> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!MoveFileExW(win::opening_path(from).c_str(), win::opening_path(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return last_code();
  }
  return std::nullopt;
}

std::optional<std::int32_t> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Neither MOVEFILE_COPY_ALLOWED nor MOVEFILE_REPLACE_EXISTING.
  if (!MoveFileExW(win::opening_path(from).c_str(), win::opening_path(to).c_str(), 0)) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> delete_file(const std::filesystem::path& path) {
  if (!DeleteFileW(win::opening_path(path).c_str())) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> remove_empty_folder(const std::filesystem::path& path) {
  if (!RemoveDirectoryW(win::opening_path(path).c_str())) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> create_folders(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  const DWORD attributes = GetFileAttributesW(win::opening_path(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? std::nullopt : std::optional<std::int32_t>(ERROR_ALREADY_EXISTS);
  }
  // Only a missing parent is created first; a file in its place is left for CreateDirectoryW to
  // report in its own words.
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path && GetFileAttributesW(win::opening_path(parent).c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (auto e = create_folders(parent)) return e;
  }
  if (!CreateDirectoryW(win::opening_path(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return last_code();
  return std::nullopt;
}

std::expected<std::string, std::int32_t> final_path_text(const std::filesystem::path& path) {
  // No access asked for: the handle only names the object, so a file others hold open still resolves.
  const win::UniqueFileHandle file(CreateFileW(win::opening_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::unexpected(last_code());
  std::wstring name(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetFinalPathNameByHandleW(file.get(), name.data(), static_cast<DWORD>(name.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(last_code());
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n + 1);
  }
  if (name.starts_with(L"\\\\?\\UNC\\")) {
    name = L"\\\\" + name.substr(8);
  } else if (name.starts_with(L"\\\\?\\")) {
    name.erase(0, 4);
  }
  auto text = win::to_utf8_strict(name);
  if (!text) return std::unexpected(static_cast<std::int32_t>(ERROR_NO_UNICODE_TRANSLATION));
  return std::move(*text);
}

}  // namespace tolvane::platform
