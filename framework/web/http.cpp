/*
 * Takes addresses apart, converts percent escapes and reads response bodies for the local schemes.
 * Splitting leaves the path encoded and decoding is a separate later step, so an encoded "?" or
 * "#" does not cut the path short.
 */
#include "framework/web/http.h"

#include <cctype>

namespace tolvane::framework {

// The first match wins when a name repeats; the pointer is valid only while headers stays
// unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &v;
  }
  return nullptr;
}

FileSegment::FileSegment(int fd, unsigned long long offset, unsigned long long length)
    : fd_(fd), offset_(offset), length_(length) {}

bool HttpResponse::read_body(std::string& out) const {
  if (!file) {
    out = body;
    return true;
  }
  out.assign(file->length(), '\0');
  unsigned long long done = 0;
  while (done < file->length()) {
    const long long n = file->read_at(done, out.data() + done, file->length() - done);
    // A zero here means the file ended before the promised length, which counts as failure; out
    // then still holds zero bytes in its tail.
    if (n <= 0) return false;
    done += static_cast<unsigned long long>(n);
  }
  return true;
}

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    parts.path = std::string(url);
    return parts;
  }
  parts.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const auto slash = rest.find_first_of("/?#");
  parts.host = std::string(rest.substr(0, slash));
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  path = path.substr(0, path.find_first_of("?#"));
  parts.path = path.empty() ? "/" : std::string(path);
  return parts;
}

std::string url_origin(std::string_view url) {
  const UrlParts p = split_url(url);
  if (p.scheme.empty()) return {};
  return p.scheme + "://" + p.host;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the "%", so a trailing "%4" is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 127 valid for isalnum and as table indexes: byte 0xC3
  // becomes "%C3".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tolvane::framework
