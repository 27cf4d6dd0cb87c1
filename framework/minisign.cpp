/*
 * Turns minisign key and signature texts into raw bytes and checks a package against them with
 * libsodium. The decode functions unwrap a whole file held in one further layer of base64 and pass
 * it to the matching parser, which checks line count, prefixes and decoded sizes before copying a
 * field. verify then compares key ids, checks the package signature and, last, the signature over
 * the trusted comment.
 */
#include "framework/minisign.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tolvane::framework::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Below zero only when the library cannot start; every later call then fails to verify.
    if (sodium_init() < 0) return;
  });
}

// Lines split at LF with a CR before it dropped; a final LF ends the last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so they last only as long as the caller's text. Empty text gives
  // no lines; "a\n\n" gives two, the second empty, so an extra blank line at the end breaks the
  // parsers' exact line counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
  // Reads N bytes whatever the length of `from`; the parsers compare the decoded size first.
  std::memcpy(to.data(), from.data(), N);
}

// Base64 of a text of at most `max_text` bytes, then that text's parser.
template <class T>
Result<T> decode_then_parse(std::string_view base64_text, std::size_t max_text, const std::string& what,
                            Result<T> (*parse)(std::string_view)) {
  // Base64 spends 4 characters on 3 bytes, so twice the limit leaves room for a text that fits and
  // bounds the allocation made before decoding. The parser applies the exact limit.
  if (base64_text.size() > max_text * 2) return std::unexpected(what + " text is too long");
  const auto text = base64_decode(base64_text);
  if (!text) return std::unexpected(what + " is not base64");
  return parse(*text);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // Three bytes for each 4 characters plus a spare group: 152 characters reserve 38 * 3 + 3 = 117
  // bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given `end`, libsodium stops at the first foreign character without failing, so the comparison
  // with the text's end is what refuses trailing characters, a line break included.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  init_sodium();
  // The library's length counts a closing NUL: 3 bytes give 5, which strlen cuts to 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Last byte first: an id stored as FD ... 88 reads "88...FD".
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
  // 42 bytes: a two-letter tag, the key id from offset 2 and the key from offset 10.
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
  // The tags differ only in the case of the second letter: "Ed" signs the message itself, "ED" its
  // 64-byte hash.
  if (raw->starts_with("Ed")) {
    sig.algorithm = Algorithm::Legacy;
  } else if (raw->starts_with("ED")) {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return std::unexpected("signature algorithm is not supported");
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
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
  init_sodium();
  // The id is a label anyone can copy, so a match proves nothing; a mismatch just gives a clearer
  // error than the signature check below.
  if (key.key_id != sig.key_id) {
    return std::unexpected("signature was made with key " + key_id_text(sig.key_id) + ", not the trusted key " +
                           key_id_text(key.key_id));
  }
  int signed_ok = -1;
  if (sig.algorithm == Algorithm::Prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    signed_ok = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    signed_ok = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(), key.key.data());
  }
  if (signed_ok != 0) return std::unexpected("signature does not match the package");
  // The global signature covers the 64 signature bytes followed directly by the comment without
  // its prefix, which ties the comment to this package. Until this check passes,
  // `sig.trusted_comment` is unproven.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected("trusted comment signature does not match");
  }
  return {};
}

}  // namespace tolvane::framework::minisign
