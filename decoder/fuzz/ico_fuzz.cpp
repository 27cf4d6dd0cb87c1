/*
 * Fuzzes the ICO decoder alone, bypassing format detection and the worker.
 */
#include "decoder/fuzz/codec_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvane::decoder::fuzzing::run_decoder(tolvane::decoder::make_ico_decoder({data, size}));
  return 0;
}
