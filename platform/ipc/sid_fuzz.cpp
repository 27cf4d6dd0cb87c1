// Any text as a SID string (the owner record is outside input): parsing never crashes, and what
// parses prints back to a text that parses to the same SID.
#include <cstdint>
#include <string_view>

#include "platform/ipc/sid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::platform;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sid = parse_sid_string(text);
  if (!sid) return 0;
  const auto printed = format_sid(*sid);
  if (!printed) __builtin_trap();
  const auto again = parse_sid_string(*printed);
  if (!again || again->bytes != sid->bytes) __builtin_trap();
  return 0;
}
