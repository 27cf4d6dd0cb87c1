/*
 * Finds the orientation value in a TIFF block by checking the byte order and the magic number,
 * then walking the entries of the first directory. TiffReader does all the reads after the byte
 * order is known and gives nullopt past the end, which ends the search.
 */
#include "decoder/exif.h"

#include <cstring>

namespace tolvane::decoder {
namespace {

class TiffReader {
 public:
  TiffReader(std::span<const std::uint8_t> data, bool big_endian) : data_(data), big_(big_endian) {}

  std::optional<std::uint32_t> u16(std::size_t at) const {
    // Comparing at with the size first keeps the subtraction from wrapping.
    if (at > data_.size() || data_.size() - at < 2) return std::nullopt;
    const std::uint32_t a = data_[at], b = data_[at + 1];
    return big_ ? (a << 8 | b) : (b << 8 | a);
  }
  std::optional<std::uint32_t> u32(std::size_t at) const {
    // The halves swap places with the byte order: little-endian 06 00 00 00 gives lo = 6 from the
    // first pair and hi = 0 from the second.
    const auto hi = u16(big_ ? at : at + 2);
    const auto lo = u16(big_ ? at + 2 : at);
    if (!hi || !lo) return std::nullopt;
    return *hi << 16 | *lo;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool big_;
};

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kTypeShort = 3;
constexpr std::uint32_t kTypeLong = 4;

}  // namespace

std::optional<std::uint32_t> read_exif_orientation(std::span<const std::uint8_t> exif) {
  static constexpr std::uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
  if (exif.size() >= sizeof kExifHeader && std::memcmp(exif.data(), kExifHeader, sizeof kExifHeader) == 0) {
    exif = exif.subspan(sizeof kExifHeader);
  }
  if (exif.size() < 8) return std::nullopt;
  bool big;
  if (exif[0] == 'I' && exif[1] == 'I') {
    big = false;
  } else if (exif[0] == 'M' && exif[1] == 'M') {
    big = true;
  } else {
    return std::nullopt;
  }
  const TiffReader r(exif, big);
  if (r.u16(2) != 42u) return std::nullopt;
  const auto ifd = r.u32(4);
  if (!ifd) return std::nullopt;
  const auto count = r.u16(*ifd);
  if (!count) return std::nullopt;
  // The count is at most 65535 and each entry is checked, so the loop is bounded by the block.
  for (std::uint32_t i = 0; i < *count; ++i) {
    // Entries are 12 bytes each after the 2-byte count, so with the directory at 8 they start at
    // 10, 22 and so on.
    const std::size_t entry = std::size_t{*ifd} + 2 + std::size_t{i} * 12;
    const auto tag = r.u16(entry);
    if (!tag) return std::nullopt;
    if (*tag != kOrientationTag) continue;
    const auto type = r.u16(entry + 2);
    const auto n = r.u32(entry + 4);
    if (!type || !n || *n != 1) return std::nullopt;
    // A SHORT fills the first two bytes of the value field in either byte order. The value is
    // returned without a range check, so callers must handle numbers such as 9.
    if (*type == kTypeShort) return r.u16(entry + 8);
    if (*type == kTypeLong) return r.u32(entry + 8);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tolvane::decoder
