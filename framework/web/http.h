// The request and answer of the framework's local schemes (page, bridge, media), independent of
// the web view that carries them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::framework {

struct SchemeRequest {
  std::string method;  // upper case, "GET" when the web view names none
  std::string url;     // the whole address, scheme included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string window_label;  // the window whose page made the request
  std::string page_url;      // the address of that page when it made the request
};

// An open file (a C runtime descriptor on both backends) and the byte range of it that a response carries, read only while it is sent,
// so a large video is never held in memory whole.
class FileSegment {
 public:
  FileSegment(int fd, unsigned long long offset, unsigned long long length);
  ~FileSegment();
  FileSegment(const FileSegment&) = delete;
  FileSegment& operator=(const FileSegment&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  // Hands the descriptor to the caller, who then closes it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  [[nodiscard]] unsigned long long offset() const { return offset_; }
  [[nodiscard]] unsigned long long length() const { return length_; }
  // Reads up to `size` bytes at `at` (relative to the segment); 0 at its end, -1 on an error.
  long long read_at(unsigned long long at, char* buffer, unsigned long long size) const;

 private:
  int fd_;
  unsigned long long offset_;
  unsigned long long length_;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this part of a file instead of `body`.
  std::shared_ptr<FileSegment> file;

  [[nodiscard]] const std::string* header(std::string_view name) const;
  // The whole body as text, reading the file part when there is one; false when that read fails.
  [[nodiscard]] bool read_body(std::string& out) const;
};

// The parts of an absolute address that the schemes need.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;  // still percent-encoded; "/" when absent
};
[[nodiscard]] UrlParts split_url(std::string_view url);
// "scheme://host" of an address; empty when the address has no "://".
[[nodiscard]] std::string url_origin(std::string_view url);
// Decodes %XX escapes; a malformed escape is kept as it stands.
[[nodiscard]] std::string percent_decode(std::string_view text);
// Encodes everything outside the unreserved set and "/".
[[nodiscard]] std::string percent_encode_path(std::string_view path);

}  // namespace tolvane::framework
