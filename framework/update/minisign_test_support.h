// Tests only: key pairs made on the spot, minisign signature files made with them, and helpers that
// edit signature files line by line. Portable: the Windows tests use it too.
#pragma once

#include <sodium.h>

#include <sstream>
#include <span>
#include <string>
#include <string_view>

#include "framework/update/minisign.h"

namespace tolvane::framework::minisign {

// A key pair that can also write its public key and signatures in minisign's text forms. The parts
// are put together here by hand, apart from the base64 and key id printing, which come from the
// code under test.
struct TestKeyPair {
  PublicKey pub;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};

  static TestKeyPair generate() {
    if (sodium_init() < 0) return {};
    TestKeyPair k;
    crypto_sign_keypair(k.pub.key.data(), k.secret.data());
    // The id is random and not derived from the key, so two generated pairs differ in it and a
    // test can put one pair's id on another's signature.
    randombytes_buf(k.pub.key_id.data(), k.pub.key_id.size());
    return k;
  }

  [[nodiscard]] std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(pub.key_id.data()), pub.key_id.size());
    raw.append(reinterpret_cast<const char*>(pub.key.data()), pub.key.size());
    return "untrusted comment: minisign public key " + key_id_text(pub.key_id) + "\n" + encode(raw) + "\n";
  }
  [[nodiscard]] std::string public_key_setting() const { return encode(public_key_file()); }

  // The signature file of message; key_id replaces the key's own id when given.
  [[nodiscard]] std::string sign(std::string_view message, Algorithm algorithm, const std::string& trusted_comment,
                                 const KeyId* key_id = nullptr) const {
    std::array<std::uint8_t, 64> sig{};
    // The prehashed form signs the 64-byte hash instead of the message; the letters chosen below
    // must match this branch, since they tell a reader which of the two was signed.
    if (algorithm == Algorithm::Prehashed) {
      std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
      crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const std::uint8_t*>(message.data()),
                         message.size(), nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(message.data()),
                           message.size(), secret.data());
    }
    std::string line = algorithm == Algorithm::Prehashed ? "ED" : "Ed";
    const KeyId& id = key_id ? *key_id : pub.key_id;
    line.append(reinterpret_cast<const char*>(id.data()), id.size());
    line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The global signature covers the 64 raw signature bytes followed by the comment text, without
    // the "trusted comment: " prefix or the newline. This ties the comment to this one signature.
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const std::uint8_t*>(global_input.data()),
                         global_input.size(), secret.data());
    return "untrusted comment: signature from a test key\n" + encode(line) + "\ntrusted comment: " +
           trusted_comment + "\n" + base64_encode(global) + "\n";
  }

  static std::string encode(std::string_view bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
};

// The span only points into `s`, so the string behind it must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `n` (from 0) of a signature file.
inline std::string with_line(const std::string& file, std::size_t n, const std::string& line) {
  std::istringstream in(file);
  std::string out, l;
  // getline drops the newline and each line gets one back, so the result ends in a newline even if
  // the input did not. An `n` past the last line changes nothing.
  for (std::size_t i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return out;
}
// Line `n` (from 0) of a signature file.
inline std::string line_of(const std::string& file, std::size_t n) {
  std::istringstream in(file);
  std::string l;
  for (std::size_t i = 0; std::getline(in, l) && i < n; ++i) {
  }
  return l;
}

}  // namespace tolvane::framework::minisign
