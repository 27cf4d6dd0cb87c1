/*
 * Reads minisign keys and signatures and checks a message against them. The decode functions take
 * a whole key or signature file wrapped in one more layer of base64, unwrap it and pass it to the
 * matching parse function. There the second line is again base64, holding a two-letter tag, an
 * 8-byte key id and the key or signature. verify then needs equal key ids, a matching signature
 * over the message, and a matching second signature over the first one and the trusted comment.
 */
#include "framework/update/minisign.h"

#include "framework/update/minisign_crypto.h"

#include <cstring>
#include <vector>

namespace tolvane::framework::minisign {
namespace {

// A line with this prefix is required but its text is then dropped, as no signature covers it.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";


// Lines split at LF with a CR before it dropped; a final LF ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b", "a\n\n"
  // gives "a" and an empty line, and an empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Copies N bytes without looking at the size of from, so callers check the decoded length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
  std::memcpy(to.data(), from.data(), N);
}

// Base64 of a text of at most `max_text` bytes, then that text's parser.
template <class T>
Result<T> decode_then_parse(std::string_view base64_text, std::size_t max_text, const std::string& what,
                            Result<T> (*parse)(std::string_view)) {
  // Base64 lengthens a text by about a third, so twice the limit is a coarse bound that stops huge
  // input before decoding; the parser applies the exact limit to the result.
  if (base64_text.size() > max_text * 2) return std::unexpected(what + " text is too long");
  const auto text = base64_decode(base64_text);
  if (!text) return std::unexpected(what + " is not base64");
  return parse(*text);
}

}  // namespace

// Gathers six bits per character and emits a byte whenever eight are ready. In "TQ==" the values
// 19 and 16 give twelve bits: the byte 0x4D, then four zero bits that call for two '='. An empty
// text decodes to an empty string, not to a failure.
std::optional<std::string> base64_decode(std::string_view text) {
  // Padded, with nothing outside the alphabet and no stray bits in the last group.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Padding may stand only in the last two places, and the check below refuses a character
      // after it, as in "TQ=A".
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding != 0) return std::nullopt;
    const auto value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // Older bits fall off the top of the unsigned accumulator without effect, since at most the
    // lowest twelve are still read.
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so that different texts cannot decode to the same bytes: "TR=="
  // would also give 0x4D but leaves 0001 and is refused.
  if (bits >= 6 || (acc & ((1u << bits) - 1u)) != 0) return std::nullopt;
  if (padding != (bits == 4 ? 2u : bits == 2 ? 1u : 0u)) return std::nullopt;
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounded up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One byte left over gives two characters and "==", two give three and "="; with none left,
  // neither branch runs.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The id is stored with its lowest byte first and shown as a number, so the bytes 01 02 03 04 05
  // 06 07 08 print as 0807060504030201.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() > kMaxPublicKeyText) return std::unexpected("public key text is too long");
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("public key is not a minisign public key file");
  }
  const auto raw = base64_decode(lines[1]);
  // Tag, key id and key make exactly 42 bytes, which the fixed offsets below rely on.
  if (!raw || raw->size() != 2 + 8 + 32 || !raw->starts_with("Ed")) {
    return std::unexpected("public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<PublicKey> decode_public_key(std::string_view base64_text) {
  return decode_then_parse(base64_text, kMaxPublicKeyText, "public key", parse_public_key);
}

Result<Signature> parse_signature(std::string_view text) {
  if (text.size() > kMaxSignatureText) return std::unexpected("signature text is too long");
  const auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("signature is not a minisign signature file");
  }
  const auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 64) return std::unexpected("signature line has the wrong length");
  Signature sig;
  // The tags differ only in case: for "Ed" verify checks the message itself, for "ED" its
  // BLAKE2b-512 hash.
  if (raw->starts_with("Ed")) {
    sig.algorithm = Algorithm::Legacy;
  } else if (raw->starts_with("ED")) {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return std::unexpected("signature algorithm is not supported");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // Kept byte for byte without the prefix, because the global signature is checked over exactly
  // this text.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("global signature line has the wrong length");
  copy_into(sig.global_signature, *global);
  return sig;
}

Result<Signature> decode_signature(std::string_view base64_text) {
  return decode_then_parse(base64_text, kMaxSignatureText, "signature", parse_signature);
}

Result<> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> message) {
  // The id is only a label that lets the error name both keys; whether the signature holds is
  // decided by the checks below.
  if (key.key_id != sig.key_id) {
    return std::unexpected("signature was made with key " + key_id_text(sig.key_id) + ", not the trusted key " +
                           key_id_text(key.key_id));
  }
  // Holds two kinds of failure: an error means that the check could not be carried out, false that
  // it ran and did not match. Both must end verification, so both are tested.
  Result<bool> signed_ok = false;
  if (sig.algorithm == Algorithm::Prehashed) {
    const auto hash = blake2b_512(message);
    if (!hash) return std::unexpected(hash.error());
    signed_ok = ed25519_verify(sig.signature, *hash, key.key);
  } else {
    signed_ok = ed25519_verify(sig.signature, message, key.key);
  }
  if (!signed_ok) return std::unexpected(signed_ok.error());
  if (!*signed_ok) return std::unexpected("signature does not match the package");
  // The second signature covers the 64 raw signature bytes followed by the comment, which ties the
  // comment to this signature: one taken from another signature file does not match.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  const auto global_ok = ed25519_verify(sig.global_signature, global, key.key);
  if (!global_ok) return std::unexpected(global_ok.error());
  if (!*global_ok) return std::unexpected("trusted comment signature does not match");
  return {};
}

}  // namespace tolvane::framework::minisign
