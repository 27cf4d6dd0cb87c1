// The media origin: serves a file only when its canonical path was granted. An address is first
// looked up among the grants by its text alone, so one that names nothing granted never reaches the
// file system (a share's path would have the system contact its server with the user's
// credentials). A granted path is re-resolved on every request, so a link swapped after the grant
// reaches nothing new; the file is opened without following a link and must be the very file
// (device and inode) that was granted, so a swap between the check and the open reaches nothing
// either.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "framework/web/http.h"
#include "framework/web/media_file.h"

namespace tolvane::framework {

// How the paths of a file system are written: "/a/b", or "C:\a\b" and a share's "\\server\share\b".
enum class PathStyle { Posix, Windows };

// The file system the media origin serves from: its path style and the calls that resolve, identify
// and open its files (media_file.h's in the program; a test puts its own in their place).
struct MediaFiles {
  PathStyle style = PathStyle::Posix;
  std::function<std::string(const std::string&)> canonical;
  std::function<std::optional<media_file::Identity>(const std::string&)> identity;
  std::function<std::optional<media_file::Opened>(const std::string&, const media_file::Identity&)> open;
};
[[nodiscard]] const MediaFiles& system_media_files();

// The path an address names, as text only: its path percent-decoded after the address's own
// slash, in the style's plain form ("." and ".." taken lexically, and for Windows the forward
// slashes, the "\\?\" and "\\.\" forms and the "\\?\UNC\" form of a share undone). Empty when it
// names no absolute path. It is only looked up among the grants; what is opened is the granted text.
[[nodiscard]] std::string media_request_path(std::string_view address_path, PathStyle style);

class MediaScope {
 public:
  // Grants exactly the file at `canonical_path` for the rest of the run. The caller resolves
  // the path first; a path that is not its own canonical form is refused with an error text.
  [[nodiscard]] std::string grant(const std::string& canonical_path, const MediaFiles& files = system_media_files());
  [[nodiscard]] bool is_granted(const std::string& canonical_path) const;
  // The device and inode the path named when it was granted.
  [[nodiscard]] std::optional<std::pair<unsigned long long, unsigned long long>> granted_identity(
      const std::string& canonical_path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> granted_;
};

// GET only (405 otherwise); 403 unless the address's text names a granted path and that path is
// still the granted regular file after links are followed; a "Range: bytes=..." header gives 206
// with Content-Range and at most kMediaPartMax bytes (media_part), an unsatisfiable one 416; a
// request without a Range gets the whole file. It may wait on the file system (a share's server
// that sleeps): callers serve it off the window's thread.
[[nodiscard]] HttpResponse serve_media_request(const MediaScope& scope, const SchemeRequest& request,
                                               const MediaFiles& files = system_media_files());

// The byte range [first, last] that a Range header asks of a file of `size` bytes.
struct ByteRange {
  unsigned long long first = 0;
  unsigned long long last = 0;
};
enum class RangeParse { None, Range, Unsatisfiable };
[[nodiscard]] RangeParse parse_range(std::string_view header, unsigned long long size, ByteRange& out);

// The most bytes one ranged answer carries. A video element's first request is "bytes=0-", and a
// web view may read an answer's whole body before it plays any of it (WebView2 does, on the one
// thread that reads every answer): a part of this size keeps that read short, and the element
// asks again for what follows.
inline constexpr unsigned long long kMediaPartMax = 4ull << 20;
// The part a Range header is answered with: the range it asks for, cut to kMediaPartMax bytes
// from its first byte.
[[nodiscard]] RangeParse media_part(std::string_view header, unsigned long long size, ByteRange& out);

[[nodiscard]] std::string media_type_for(std::string_view path);

}  // namespace tolvane::framework
