// The media origin: serves a file only when its canonical path was granted. The address is
// re-resolved on every request, so a link swapped after the grant reaches nothing new; the file is
// opened without following a link and must be the very file (device and inode) that was granted,
// so a swap between the check and the open reaches nothing either.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "framework/web/http.h"

namespace tolvane::framework {

class MediaScope {
 public:
  // Grants exactly the file at `canonical_path` for the rest of the run. The caller resolves
  // the path first; a path that is not its own canonical form is refused with an error text.
  [[nodiscard]] std::string grant(const std::string& canonical_path);
  [[nodiscard]] bool is_granted(const std::string& canonical_path) const;
  // The device and inode the path named when it was granted.
  [[nodiscard]] std::optional<std::pair<unsigned long long, unsigned long long>> granted_identity(
      const std::string& canonical_path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> granted_;
};

// GET only (405 otherwise); 403 unless the address names a granted regular file after links are
// followed; a "Range: bytes=..." header gives 206 with Content-Range and at most kMediaPartMax
// bytes (media_part), an unsatisfiable one 416; a request without a Range gets the whole file.
[[nodiscard]] HttpResponse serve_media_request(const MediaScope& scope, const SchemeRequest& request);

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
