// The media origin's reading of a Range header (outside input: the page asks with any header it
// likes). The input's first line is the file's size in decimal, the rest the header's value. Every
// part answered lies inside the file and is at most one bounded part long.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/web/media_scheme.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tf = tolvane::framework;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  unsigned long long file_size = 5ull << 30;
  if (cut != std::string_view::npos) (void)std::from_chars(text.data(), text.data() + cut, file_size);
  const std::string_view header = cut == std::string_view::npos ? text : text.substr(cut + 1);
  tf::ByteRange part{};
  if (tf::media_part(header, file_size, part) == tf::RangeParse::Range) {
    if (part.first > part.last || part.last >= file_size || part.last - part.first >= tf::kMediaPartMax) std::abort();
  }
  tf::ByteRange whole{};
  (void)tf::parse_range(header, file_size, whole);
  return 0;
}
