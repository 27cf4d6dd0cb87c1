// The media origin's reading of the path an address names (outside input: the page may ask with
// any address). The input's first byte picks the path style, the rest is the address's path. What
// comes out is an absolute path of that style without a "." or ".." component, so it can only ever
// equal a granted path's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/web/media_scheme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tf = tolvane::framework;
  if (size == 0) return 0;
  const tf::PathStyle style = (data[0] & 1) != 0 ? tf::PathStyle::Windows : tf::PathStyle::Posix;
  const std::string_view address(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string path = tf::media_request_path(address, style);
  if (path.empty()) return 0;
  const char separator = style == tf::PathStyle::Windows ? '\\' : '/';
  if (path.find('\0') != std::string::npos) std::abort();
  if (style == tf::PathStyle::Posix && path.front() != '/') std::abort();
  if (style == tf::PathStyle::Windows && path.find('/') != std::string::npos) std::abort();
  // No component is "." or "..".
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find(separator, start);
    const std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "." || part == "..") std::abort();
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
