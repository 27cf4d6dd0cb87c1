#include "framework/web/media_scheme.h"

#include <charconv>

#include "framework/web/media_file.h"
#include "framework/web/http.h"

namespace tolvane::framework {

namespace {

using media_file::canonical;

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

}  // namespace

std::string MediaScope::grant(const std::string& canonical_path) {
  if (canonical_path.empty() || canonical(canonical_path) != canonical_path) {
    return "not a canonical path: " + canonical_path;
  }
  const auto identity = media_file::regular_file_identity(canonical_path);
  if (!identity) return "not a regular file: " + canonical_path;
  std::lock_guard lock(mutex_);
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
    if (suffix == 0 || size == 0) return RangeParse::Unsatisfiable;
    first = suffix >= size ? 0 : size - suffix;
    last = size - 1;
  } else {
    if (!parse_number(a, first)) return RangeParse::None;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_number(b, last) || last < first) return RangeParse::None;
      if (last >= size) last = size == 0 ? 0 : size - 1;
    }
    if (first >= size) return RangeParse::Unsatisfiable;
  }
  out = {first, last};
  return RangeParse::Range;
}

RangeParse media_part(std::string_view header, unsigned long long size, ByteRange& out) {
  const RangeParse kind = parse_range(header, size, out);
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
  const std::string p = ascii_lower(path);
  for (const auto& k : kKinds) {
    if (p.ends_with(k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

HttpResponse serve_media_request(const MediaScope& scope, const SchemeRequest& request) {
  HttpResponse response;
  if (request.method != "GET") {
    response.status = 405;
    response.headers.emplace_back("Allow", "GET");
    return response;
  }
  // The path as the page encoded it, resolved now: what it names at this moment is what counts.
  std::string named = percent_decode(std::string_view(split_url(request.url).path).substr(1));
  if (!named.starts_with('/')) named.insert(named.begin(), '/');
  const std::string path = canonical(named);
  const auto identity = path.empty() ? std::nullopt : scope.granted_identity(path);
  if (!identity) {
    response.status = 403;
    return response;
  }
  const auto opened = media_file::open_identical(path, *identity);
  if (!opened) {
    response.status = 403;
    return response;
  }
  // Owns the descriptor until the answer takes it over.
  FileSegment whole(opened->fd, 0, opened->size);
  const auto size = opened->size;
  ByteRange range{0, size == 0 ? 0 : size - 1};
  const auto it = request.headers.find("range");
  const RangeParse kind = it == request.headers.end() ? RangeParse::None : media_part(it->second, size, range);
  if (kind == RangeParse::Unsatisfiable) {
    response.status = 416;
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }
  const unsigned long long length = size == 0 ? 0 : range.last - range.first + 1;
  response.file = std::make_shared<FileSegment>(whole.release(), range.first, length);
  response.content_type = media_type_for(path);
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (kind == RangeParse::Range) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" +
                                                       std::to_string(size));
  }
  return response;
}

}  // namespace tolvane::framework
