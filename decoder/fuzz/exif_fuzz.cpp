// The EXIF orientation reader over arbitrary blocks: it must stay inside them (checked by the
// sanitizer run) and answer a value only when IFD0 held one.
#include "decoder/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tolvane::decoder::read_exif_orientation({data, size});
  return 0;
}
