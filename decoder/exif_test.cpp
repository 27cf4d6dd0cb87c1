/*
 * Feeds read_exif_orientation a generated block that is changed by one or two bytes or cut short
 * per case, so that each refusal has a single cause.
 */
#include "decoder/exif.h"

#include <gtest/gtest.h>

#include "decoder/testing/encoders.h"

namespace tolvane::decoder {
namespace {

using testing::Bytes;
using testing::exif_orientation;

// Works on its own copy, so le stays intact for the other cases; at() throws if an offset is
// outside the block.
Bytes patched(Bytes b, std::size_t at, std::uint8_t v) {
  b.at(at) = v;
  return b;
}

TEST(ExifOrientation, ReadsIfd0AndRefusesWhatItCannotRead) {
  const Bytes le = exif_orientation(6, false, true);
  // Offsets inside the block (after the 6-byte prefix): IFD0 at 8; entry 1 at 10, entry 2 at 22.
  struct Case {
    const char* name;
    Bytes block;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"little endian with prefix", le, 6},
      {"big endian with prefix", exif_orientation(3, true, true), 3},
      {"raw TIFF without prefix", exif_orientation(8, false, false), 8},
      {"value out of range is still read", exif_orientation(9, true, false), 9},
      {"LONG type", patched(le, 6 + 22 + 2, 4), 6},  // the value field then holds 6 and zero padding
      {"ASCII type", patched(le, 6 + 22 + 2, 2), std::nullopt},
      {"count of two", patched(le, 6 + 22 + 4, 2), std::nullopt},
      {"tag missing", patched(le, 6 + 22, 0x13), std::nullopt},
      {"bad byte order", patched(le, 6, 'X'), std::nullopt},
      {"bad magic", patched(le, 6 + 2, 43), std::nullopt},
      {"IFD offset past the end", patched(le, 6 + 4, 200), std::nullopt},
      {"entry count past the end, tag found first", patched(le, 6 + 8, 200), 6},
      {"entry count past the end, no tag", patched(patched(le, 6 + 8, 200), 6 + 22, 0x13), std::nullopt},
      {"cut inside the tag", Bytes(le.begin(), le.begin() + 6 + 30), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"prefix only", Bytes{'E', 'x', 'i', 'f', 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_exif_orientation(c.block), c.want);
  }
}

}  // namespace
}  // namespace tolvane::decoder
