/*
 * Wraps libsodium's signature check and hash. Both go through one shared start step first, so
 * neither reaches the library until it has started.
 */
#include "framework/update/minisign_crypto.h"

#include <sodium.h>

#include <mutex>

namespace tolvane::framework::minisign {
namespace {

Result<> start_sodium() {
  static std::once_flag once;
  static bool started = false;
  // sodium_init answers 1 when the library is already running, so only a negative value is a
  // failure. The outcome is kept, and later calls do not try again.
  std::call_once(once, [] { started = sodium_init() >= 0; });
  if (!started) return std::unexpected(std::string("sodium_init failed"));
  return {};
}

}  // namespace

Result<bool> ed25519_verify(const std::array<std::uint8_t, 64>& signature, std::span<const std::uint8_t> message,
                            const std::array<std::uint8_t, 32>& key) {
  if (auto started = start_sodium(); !started) return std::unexpected(started.error());
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

Result<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> message) {
  if (auto started = start_sodium(); !started) return std::unexpected(started.error());
  std::array<std::uint8_t, 64> hash{};
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
  return hash;
}

}  // namespace tolvane::framework::minisign
