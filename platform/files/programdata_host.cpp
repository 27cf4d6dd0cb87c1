/*
 * Seals and opens data with libsodium's secretbox, under a key derived afresh on each call from
 * two stored key files and the caller's entropy. The sealed bytes do not say which key was used:
 * another account, host root or entropy yields another key, and opening then fails on the
 * authentication tag.
 */
#include "platform/files/programdata.h"
#include "platform/win/win32_errors.h"

#include <sodium.h>

#include <mutex>

#include "platform/host/host_root.h"

namespace tolvane::platform::detail {

namespace {

constexpr std::uint8_t kVersion = 1;

// A key file made on first use: 32 random bytes.
std::optional<std::vector<std::uint8_t>> key_file(std::string_view relative) {
  auto path = host::file(relative);
  if (!path) return std::nullopt;
  // A stored key is taken only at its exact length; otherwise a new one is generated and written
  // to the same path.
  if (auto text = host::read_text(*path); text && text->size() == crypto_generichash_KEYBYTES) {
    return std::vector<std::uint8_t>(text->begin(), text->end());
  }
  std::string key(crypto_generichash_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  if (!host::write_text(*path, key)) return std::nullopt;
  // Two first uses may race: whichever file landed is the key.
  auto text = host::read_text(*path);
  if (!text || text->size() != crypto_generichash_KEYBYTES) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// The sealing key: the account's key keyed over this computer's key and the entropy.
std::optional<std::vector<std::uint8_t>> sealing_key(std::span<const std::uint8_t> entropy) {
  const auto identity = host::process_identity();
  if (!identity) return std::nullopt;
  const auto account = key_file("accounts/keys/" + identity->user_sid);
  const auto machine = key_file("machine-key");
  if (!account || !machine) return std::nullopt;
  crypto_generichash_state state;
  // Sealing and unsealing must feed the hash in this same order to reach the same key. The machine
  // key has a fixed length, so the boundary between it and the entropy cannot shift.
  crypto_generichash_init(&state, account->data(), account->size(), crypto_secretbox_KEYBYTES);
  crypto_generichash_update(&state, machine->data(), machine->size());
  crypto_generichash_update(&state, entropy.data(), entropy.size());
  std::vector<std::uint8_t> key(crypto_secretbox_KEYBYTES);
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, OsError> protect_data_impl(bool protect, std::span<const std::uint8_t> data,
                                                                    std::span<const std::uint8_t> entropy) {
  static std::once_flag init;
  std::call_once(init, [] {
    if (sodium_init() < 0) std::abort();
  });
  const auto key = sealing_key(entropy);
  if (!key) return std::unexpected(os_error_from_code(kErrorFileNotFound));
  // Layout: version byte, nonce, secretbox(data).
  if (protect) {
    // Three data bytes give 1 + 24 + 16 + 3 = 44. A nonce must not repeat under one key, so each
    // sealing draws a random one and stores it for opening.
    std::vector<std::uint8_t> out(1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size());
    out[0] = kVersion;
    randombytes_buf(out.data() + 1, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + 1 + crypto_secretbox_NONCEBYTES, data.data(), data.size(), out.data() + 1,
                          key->data());
    return out;
  }
  // The shortest valid input is 41 bytes, an empty message. The size test guards data[0] and keeps
  // the subtractions below from wrapping.
  if (data.size() < 1 + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES || data[0] != kVersion) {
    return std::unexpected(os_error_from_code(kErrorInvalidData));
  }
  // The tag and the ciphertext together: 44 sealed bytes leave a body of 19 and an output of 3.
  const std::size_t body = data.size() - 1 - crypto_secretbox_NONCEBYTES;
  std::vector<std::uint8_t> out(body - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(out.data(), data.data() + 1 + crypto_secretbox_NONCEBYTES, body, data.data() + 1,
                                 key->data()) != 0) {
    return std::unexpected(os_error_from_code(kErrorInvalidData));
  }
  return out;
}

}  // namespace tolvane::platform::detail
