// Minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 hash) as update packages
// carry them: parsing the public key and signature texts, and verifying a message against both.
// Parsers take outside input: every text is bounded and every field checked before use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::framework::minisign {

template <class T = void>
using Result = std::expected<T, std::string>;

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Legacy,     // "Ed": the signature covers the message itself
  Prehashed,  // "ED": the signature covers the message's BLAKE2b-512 hash
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Longest accepted texts; longer input is refused before it is parsed.
inline constexpr std::size_t kMaxPublicKeyText = 1024;
inline constexpr std::size_t kMaxSignatureText = 4096;

// The two-line public key file: an untrusted comment, then base64 of "Ed", key id and key.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
// The configured form: the whole public key file in base64.
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view base64_text);
// The four-line signature file: untrusted comment, signature, trusted comment, global signature.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);
// The signature file in base64, as an update manifest carries it.
[[nodiscard]] Result<Signature> decode_signature(std::string_view base64_text);

// Checks the key id, the signature of the message and the global signature of the trusted comment.
[[nodiscard]] Result<> verify(const PublicKey& key, const Signature& signature,
                              std::span<const std::uint8_t> message);

// Standard base64 without line breaks; nothing when the text is not base64.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
// The key id as minisign prints it (upper-case hex of the little-endian number).
[[nodiscard]] std::string key_id_text(const KeyId& id);

}  // namespace tolvane::framework::minisign
