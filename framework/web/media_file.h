// The file system half of the media origin: canonical paths, the identity of a regular file, and
// opening exactly that file without following a link. Host: device and inode; Windows: volume
// serial and file index, a reparse point opened as itself.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tolvane::framework::media_file {

using Identity = std::pair<unsigned long long, unsigned long long>;

// The path with links resolved, in the platform's one canonical form (platform::final_path_text);
// empty when it does not resolve.
[[nodiscard]] std::string canonical(const std::string& path);
// Nothing unless the path names a regular file.
[[nodiscard]] std::optional<Identity> regular_file_identity(const std::string& path);

struct Opened {
  int fd = -1;  // a C runtime descriptor; the caller owns it
  unsigned long long size = 0;
};
// Opens the path without following a link; nothing unless it is still the regular file `identity`.
[[nodiscard]] std::optional<Opened> open_identical(const std::string& path, const Identity& identity);

}  // namespace tolvane::framework::media_file
