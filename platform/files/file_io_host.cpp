#include "platform/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/host/host_util.h"

namespace tolvane::platform {

namespace {

std::int32_t last_code() { return host::win32_from_errno(errno); }

std::optional<std::int32_t> write_and_sync(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return last_code();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> write_with_flags(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                             int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno == ENOENT ? kErrorFileNotFound : last_code();
  host::UniqueFd owner(fd);
  return write_and_sync(fd, bytes);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::int32_t> read_whole_file(const std::filesystem::path& path) {
  return read_file_tail(path, ~0ull);
}

std::expected<std::vector<std::uint8_t>, std::int32_t> read_file_tail(const std::filesystem::path& path,
                                                                      std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == ENOENT ? kErrorFileNotFound : last_code());
  host::UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_code());
  if (S_ISDIR(st.st_mode)) return std::unexpected(5);  // as Windows refuses a folder
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (S_ISREG(st.st_mode) && total > max_bytes &&
      ::lseek(fd, static_cast<off_t>(total - max_bytes), SEEK_SET) < 0) {
    return std::unexpected(last_code());
  }
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, max_bytes - out.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_code());
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::optional<std::int32_t> rewrite_existing_file(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  return write_with_flags(path, bytes, O_TRUNC);
}

std::optional<std::int32_t> write_file_flushed(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  return write_with_flags(path, bytes, O_CREAT | O_TRUNC);
}

std::optional<std::int32_t> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return last_code();
  return std::nullopt;
}

std::optional<std::int32_t> delete_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? kErrorFileNotFound : last_code();
  return std::nullopt;
}

std::optional<std::int32_t> remove_empty_folder(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) return errno == ENOENT ? kErrorFileNotFound : last_code();
  return std::nullopt;
}

std::optional<std::int32_t> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return host::win32_from_errno(ec.value());
  return std::nullopt;
}

std::expected<std::string, std::int32_t> final_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(host::win32_from_errno(ec.value()));
  return resolved.string();
}

}  // namespace tolvane::platform
