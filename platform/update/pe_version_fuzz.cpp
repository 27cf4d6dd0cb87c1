// Any bytes: the installer check must answer (accept or refuse with a text), never crash or read
// out of bounds.
#include <cstdint>
#include <span>

#include "platform/update/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto verdict = tolvane::platform::check_installer_version(std::span(data, size), "1.3.9");
  if (verdict.kind == tolvane::platform::InstallerVerdict::Kind::Rejected && verdict.reason.empty()) __builtin_trap();
  return 0;
}
