/*
 * Answers on Windows for the Ed25519 check and the 64-byte BLAKE2b hash: both functions ignore
 * their input and return the same error text, so a caller gets an error and never a verdict.
 */
#include "framework/minisign_crypto.h"

namespace tolvane::framework::minisign {
namespace {

constexpr std::string_view kNotBuilt =
    "update signatures cannot be checked: this Windows build has no Ed25519 or BLAKE2b (libsodium is not built for "
    "Windows)";

}  // namespace

Result<bool> ed25519_verify(const std::array<std::uint8_t, 64>&, std::span<const std::uint8_t>,
                            const std::array<std::uint8_t, 32>&) {
  return std::unexpected(std::string(kNotBuilt));
}

Result<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t>) {
  return std::unexpected(std::string(kNotBuilt));
}

}  // namespace tolvane::framework::minisign
