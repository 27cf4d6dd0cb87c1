/*
 * Answers page requests for granted files, whole or in part. The address becomes a plain path
 * text, which must match a grant; that path is then resolved, looked up again and opened against
 * the identity stored when it was granted. Failing any of these steps gives 403. Only then does
 * the Range header choose the bytes, which the response carries as a file segment rather than in
 * memory. The grants sit behind a mutex that is held for the map access alone, not during file
 * system calls.
 */
#include "framework/web/media_scheme.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "framework/web/media_file.h"
#include "framework/web/http.h"

namespace tolvane::framework {

namespace {

// The whole text must be digits: "12x" fails because parsing stops early, and a value too large
// for the type fails too. After a failure out may already have changed.
bool parse_number(std::string_view s, unsigned long long& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// `root` followed by the components of `rest` with "." dropped and ".." taking the one before it
// (never the root), joined by `separator`.
std::string lexical_path(std::string root, std::string_view rest, char separator) {
  // The views point into the caller's text, and nothing is copied until the join. With root "/",
  // "a/./b/../c" gives "/a/c".
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    const auto cut = rest.find(separator);
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = std::move(root);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Brings the drive, share and device spellings to one text that can equal a grant: "/C:/a/../b"
// becomes "C:\b" and "\\?\UNC\s\d\f" becomes "\\s\d\f". Other forms give an empty text.
std::string windows_request_path(std::string text) {
  // The address's own slash before a drive or a share's path.
  if (text.size() >= 3 && text[0] == '/' && (text[2] == ':' || ((text[1] == '\\' || text[1] == '/') && (text[2] == '\\' || text[2] == '/')))) {
    text.erase(0, 1);
  }
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  std::string_view t = text;
  bool share = false;
  // Tested before the shorter prefixes, which would also match and leave "UNC\" to be refused as
  // no drive. Each of these three is eight characters long.
  if (t.starts_with("\\\\?\\UNC\\") || t.starts_with("\\\\.\\UNC\\") || t.starts_with("\\??\\UNC\\")) {
    t.remove_prefix(8);
    share = true;
  } else if (t.starts_with("\\\\?\\") || t.starts_with("\\\\.\\") || t.starts_with("\\??\\")) {
    t.remove_prefix(4);
  } else if (t.starts_with("\\\\")) {
    t.remove_prefix(2);
    share = true;
  }
  if (share) {
    // "\\server\share" and then the path on the share: neither name may be empty or a dot.
    const auto server_end = t.find('\\');
    if (server_end == std::string_view::npos) return {};
    const auto share_end = t.find('\\', server_end + 1);
    const std::string_view server = t.substr(0, server_end);
    const std::string_view name = t.substr(server_end + 1, share_end == std::string_view::npos ? std::string_view::npos
                                                                                              : share_end - server_end - 1);
    if (server.empty() || name.empty() || server == "." || server == ".." || name == "." || name == "..") return {};
    const std::string root = "\\\\" + std::string(server) + "\\" + std::string(name);
    if (share_end == std::string_view::npos) return root;
    return lexical_path(root + "\\", t.substr(share_end + 1), '\\');
  }
  // The backslash is required, so "C:file", which depends on the drive's current folder, is
  // refused.
  const bool drive = t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' && t[2] == '\\';
  if (!drive) return {};
  return lexical_path(std::string(t.substr(0, 3)), t.substr(3), '\\');
}

}  // namespace

const MediaFiles& system_media_files() {
  static const MediaFiles files{
#ifdef _WIN32
      PathStyle::Windows,
#else
      PathStyle::Posix,
#endif
      media_file::canonical, media_file::regular_file_identity, media_file::open_identical};
  return files;
}

std::string media_request_path(std::string_view address_path, PathStyle style) {
  if (address_path.starts_with('/')) address_path.remove_prefix(1);
  // Decoded before dot segments are resolved, so an encoded ".." counts as one: "/a/%2e%2e/b"
  // gives "/b" in the Posix style.
  std::string text = percent_decode(address_path);
  // No file system path holds a NUL, and the calls that take one would read only up to it.
  if (text.find('\0') != std::string::npos) return {};
  if (style == PathStyle::Windows) return windows_request_path(std::move(text));
  return lexical_path("/", text, '/');
}

// Returns an empty text on success and the error otherwise. The path must resolve to itself,
// because serving looks grants up by their resolved text.
std::string MediaScope::grant(const std::string& canonical_path, const MediaFiles& files) {
  if (canonical_path.empty() || files.canonical(canonical_path) != canonical_path) {
    return "not a canonical path: " + canonical_path;
  }
  const auto identity = files.identity(canonical_path);
  if (!identity) return "not a regular file: " + canonical_path;
  std::lock_guard lock(mutex_);
  // Granting a path again replaces its identity, which is how a file recreated at that path
  // becomes servable again.
  granted_.insert_or_assign(canonical_path, *identity);
  return {};
}

bool MediaScope::is_granted(const std::string& canonical_path) const {
  std::lock_guard lock(mutex_);
  return granted_.contains(canonical_path);
}

std::optional<std::pair<unsigned long long, unsigned long long>> MediaScope::granted_identity(
    const std::string& canonical_path) const {
  std::lock_guard lock(mutex_);
  const auto it = granted_.find(canonical_path);
  if (it == granted_.end()) return std::nullopt;
  return it->second;
}

// Sets out only when it returns Range; both ends are inclusive. For a size of 1000, "bytes=-100"
// and "bytes=900-" both give 900 to 999. A malformed header gives None, which the caller treats as
// no range at all.
RangeParse parse_range(std::string_view header, unsigned long long size, ByteRange& out) {
  std::string h = trim(header);
  if (h.empty()) return RangeParse::None;
  if (ascii_lower(h.substr(0, 6)) != "bytes=") return RangeParse::None;
  std::string_view first_range = std::string_view(h).substr(6);
  // Several ranges would need a multipart answer; the first one serves a media element.
  first_range = first_range.substr(0, first_range.find(','));
  const std::string s = trim(first_range);
  const auto dash = s.find('-');
  if (dash == std::string::npos) return RangeParse::None;
  const std::string a = trim(std::string_view(s).substr(0, dash));
  const std::string b = trim(std::string_view(s).substr(dash + 1));
  unsigned long long first = 0, last = 0;
  if (a.empty()) {
    unsigned long long suffix = 0;
    if (!parse_number(b, suffix)) return RangeParse::None;
    // The size check also keeps size - 1 below from wrapping around.
    if (suffix == 0 || size == 0) return RangeParse::Unsatisfiable;
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!parse_number(a, first)) return RangeParse::None;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_number(b, last) || last < first) return RangeParse::None;
      // An end past the file is cut to it: with size 1000, "990-2000" gives 990 to 999.
      if (last >= size) last = size == 0 ? 0 : size - 1;
    }
    // In an empty file every start lands here, so the placeholder end of 0 is never handed out.
    if (first >= size) return RangeParse::Unsatisfiable;
  }
  out = {first, last};
  return RangeParse::Range;
}

RangeParse media_part(std::string_view header, unsigned long long size, ByteRange& out) {
  const RangeParse kind = parse_range(header, size, out);
  // As the ends are inclusive, a range of exactly kMediaPartMax bytes has a difference one smaller
  // and stays uncut.
  if (kind == RangeParse::Range && out.last - out.first >= kMediaPartMax) out.last = out.first + kMediaPartMax - 1;
  return kind;
}

std::string media_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},   {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".3gp", "video/3gpp"},
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".gif", "image/gif"},   {".webp", "image/webp"}, {".heic", "image/heic"},
      {".heif", "image/heif"},
  };
  // Lowered first, so "CLIP.MP4" matches ".mp4".
  const std::string p = ascii_lower(path);
  for (const auto& k : kKinds) {
    if (p.ends_with(k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

HttpResponse serve_media_request(const MediaScope& scope, const SchemeRequest& request, const MediaFiles& files) {
  HttpResponse response;
  if (request.method != "GET") {
    response.status = 405;
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  // The address's text must name a grant before any file system call: from here on only the granted
  // text is resolved and opened, never what the page wrote.
  const std::string named = media_request_path(split_url(request.url).path, files.style);
  if (named.empty() || !scope.is_granted(named)) {
    response.status = 403;
    return response;
  }
  // Resolved now: what the granted path names at this moment is what counts.
  const std::string path = files.canonical(named);
  // If the granted path has since become a link, its target needs a grant of its own, and the
  // target's identity is the one checked.
  const auto identity = path.empty() ? std::nullopt : scope.granted_identity(path);
  if (!identity) {
    response.status = 403;
    return response;
  }
  const auto opened = files.open(path, *identity);
  if (!opened) {
    response.status = 403;
    return response;
  }
  // Owns the descriptor until the answer takes it over.
  FileSegment whole(opened->fd, 0, opened->size);
  const auto size = opened->size;
  ByteRange range{0, size == 0 ? 0 : size - 1};
  const auto it = request.headers.find("range");
  // Without a usable header, range keeps the whole file set above and the status stays 200.
  const RangeParse kind = it == request.headers.end() ? RangeParse::None : media_part(it->second, size, range);
  // Returning here closes the file through the destructor of whole.
  if (kind == RangeParse::Unsatisfiable) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }
  // An empty file needs its own case, since its range of 0 to 0 would count as one byte.
  const unsigned long long length = size == 0 ? 0 : range.last - range.first + 1;
  // After release, whole holds -1 and closes nothing; the response's segment now owns the
  // descriptor.
  response.file = std::make_shared<FileSegment>(whole.release(), range.first, length);
  response.content_type = media_type_for(path);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (kind == RangeParse::Range) {
    response.status = 206;
    // Reports the range after any cut to kMediaPartMax, so the page can see where to ask for the
    // rest.
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" +
                                                       std::to_string(size));
  }
  return response;
}

}  // namespace tolvane::framework
