// The single-instance listener's parser of what a connecting process sends: the hand-over line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "framework/instance/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto handed = tolvane::framework::SingleInstance::parse_hand_over(text)) {
    // What was read goes out again as a later start would send it.
    (void)tolvane::framework::SingleInstance::hand_over_message(handed->args, handed->cwd, handed->until_unix_ms);
    (void)tolvane::framework::SingleInstance::sender_waits(*handed, 0);
  }
  return 0;
}
