// The table of small fixtures, one or more per format and variant, with the pixels each must
// decode to (in the decoder's own pixel type, before any shrink).
#pragma once

#include <string>
#include <vector>

#include "decoder/testing/encoders.h"

namespace tolvane::decoder::testing {

struct Fixture {
  std::string name;
  std::string ext;
  Bytes file;
  DecodedImage want;
  int tolerance = 0;  // largest sample difference allowed (lossy formats)
};

[[nodiscard]] const std::vector<Fixture>& fixtures();

}  // namespace tolvane::decoder::testing
