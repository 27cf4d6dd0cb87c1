// The two primitives minisign verification rests on, from libsodium in every build (on Windows the
// static library tools/winlibs builds). When libsodium cannot start they answer an error, never a
// verdict.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "framework/update/minisign.h"

namespace tolvane::framework::minisign {

// Whether `signature` is the Ed25519 signature of `message` under `key`.
[[nodiscard]] Result<bool> ed25519_verify(const std::array<std::uint8_t, 64>& signature,
                                          std::span<const std::uint8_t> message,
                                          const std::array<std::uint8_t, 32>& key);
[[nodiscard]] Result<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> message);

}  // namespace tolvane::framework::minisign
