// minisign's parsers and verification with the primitives beneath them. Portable: built for every
// backend, so the Windows build checks its own libsodium under Wine; minisign_host_test.cpp runs the
// minisign program itself.
#include "framework/update/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/update/minisign_crypto.h"
#include "framework/update/minisign_test_support.h"

namespace tolvane::framework::minisign {
namespace {

// Two digits for each byte, high half first, so 0x0a gives "0a". They are lower-case because the
// results are compared as text with lower-case constants.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Reads digits in pairs, so "d75a" gives 0xd7, 0x5a. A last digit without a partner is dropped,
// and stoi throws on a pair that does not start with a hex digit.
std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The primitives against published answers (RFC 7693 appendix A and the hash of nothing; RFC 8032
// section 7.1, test 1), so a build's libsodium is checked against more than itself.
TEST(MinisignCrypto, AnswersThePublishedTestVectors) {
  auto abc = blake2b_512(bytes_of("abc"));
  ASSERT_TRUE(abc) << abc.error();
  EXPECT_EQ(hex(*abc),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  // A default span has no data pointer and size 0, so this also covers hashing without a buffer.
  auto empty = blake2b_512({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(hex(*empty),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419"
            "d25e1031afee585313896444934eb04b903a685b1448b755d56f701afe9be2ce");

  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> signature{};
  const auto key_bytes = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig_bytes = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
      "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // The sizes are settled before the copies, which write into fixed arrays without a bound of
  // their own: 64 digits must give 32 bytes, and 128 digits 64.
  ASSERT_EQ(key_bytes.size(), key.size());
  ASSERT_EQ(sig_bytes.size(), signature.size());
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  std::copy(sig_bytes.begin(), sig_bytes.end(), signature.begin());
  // The result has two levels: `good` tells whether libsodium could run, `*good` is the verdict.
  // Testing only the outer one would pass for a refused signature too. The signed message of this
  // vector is empty.
  auto good = ed25519_verify(signature, {}, key);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(*good);
  const std::uint8_t one_byte[] = {0x72};
  auto other_message = ed25519_verify(signature, one_byte, key);
  ASSERT_TRUE(other_message) << other_message.error();
  EXPECT_FALSE(*other_message);
  // One bit in the first half of the signature changes while key and message stay as they were, so
  // the verdict must turn on the signature bytes.
  signature[10] ^= 0x01;
  auto flipped = ed25519_verify(signature, {}, key);
  ASSERT_TRUE(flipped) << flipped.error();
  EXPECT_FALSE(*flipped);
}

// Runs the same six cases for both algorithms. Each case changes one thing and names the check
// that has to catch it, so a refusal for another reason fails the test.
TEST(Minisign, VerifiesBothFormsAndRefusesEveryTampering) {
  const auto key = TestKeyPair::generate();
  const auto other = TestKeyPair::generate();
  const std::string message = "MZ an installer package";
  for (const auto algorithm : {Algorithm::Legacy, Algorithm::Prehashed}) {
    SCOPED_TRACE(algorithm == Algorithm::Legacy ? "legacy" : "prehashed");
    const std::string good = key.sign(message, algorithm, "timestamp:1 file:setup.exe");
    std::string flipped_message = message;
    // Turns the 'a' (0x61) at index 3 into 0x60 and keeps the length.
    flipped_message[3] ^= 0x01;
    // The other key's signature carrying this key's id: only the signature itself can tell.
    const std::string forged = other.sign(message, algorithm, "timestamp:1 file:setup.exe", &key.pub.key_id);
    // `error` is a part of the expected message, not the whole of it. In the table, a signature
    // from `other` fails on its random key id, while `forged` passes the id check and has to fail
    // on the signature. The last case takes its fourth line from a signature of the same message
    // with the comment "other", so that line is well formed and made with the right key but covers
    // different text.
    struct Case {
      std::string_view name;
      std::string signature;
      std::string message;
      std::string_view error;  // empty: verifies
    } cases[] = {
        {"intact", good, message, ""},
        {"one byte of the package flipped", good, flipped_message, "signature does not match the package"},
        {"made with another key", other.sign(message, algorithm, "t"), message, "not the trusted key"},
        {"another key under this key's id", forged, message, "signature does not match the package"},
        {"trusted comment changed", with_line(good, 2, "trusted comment: timestamp:2 file:setup.exe"), message,
         "trusted comment signature does not match"},
        {"global signature of another comment",
         with_line(good, 3, line_of(key.sign(message, algorithm, "other"), 3)), message,
         "trusted comment signature does not match"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto sig = parse_signature(c.signature);
      // Even the tampered texts must parse: their form is intact, and the refusal belongs to
      // verify.
      ASSERT_TRUE(sig) << sig.error();
      EXPECT_EQ(sig->algorithm, algorithm);
      auto r = verify(key.pub, *sig, bytes_of(c.message));
      if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error();
      } else {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      }
    }
  }
}

TEST(Minisign, RefusesMalformedSignatureAndKeyTexts) {
  const auto key = TestKeyPair::generate();
  const std::string good = key.sign("x", Algorithm::Prehashed, "c");
  const std::string sig_line = line_of(good, 1);
  // The decoded line is 74 bytes: two algorithm letters, 8 of key id and 64 of signature. Index 1
  // is the second letter, so the edit below turns "ED" into "Ex" and leaves the length right.
  auto raw = *base64_decode(sig_line);
  std::string unknown_algorithm = raw;
  unknown_algorithm[1] = 'x';
  // Each text departs from the good file in one respect. For "three lines" the search starts at
  // size - 2 to step over the final newline; it finds the one that ends the third line, and + 1
  // keeps it. The length case puts 4096 characters after the comment prefix, so the file is over
  // the limit whatever else it holds.
  struct Case {
    std::string_view name;
    std::string text;
  } signatures[] = {
      {"empty", ""},
      {"three lines", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"no untrusted comment", with_line(good, 0, "comment: x")},
      {"no trusted comment", with_line(good, 2, "comment: c")},
      {"signature not base64", with_line(good, 1, "!!!!")},
      {"signature one byte short", with_line(good, 1, TestKeyPair::encode(raw.substr(0, raw.size() - 1)))},
      {"unknown algorithm", with_line(good, 1, TestKeyPair::encode(unknown_algorithm))},
      {"global signature short", with_line(good, 3, TestKeyPair::encode(std::string(63, 'a')))},
      {"over the length limit", with_line(good, 2, "trusted comment: " + std::string(kMaxSignatureText, 'c'))},
      {"five lines", good + "extra\n"},
  };
  for (const auto& c : signatures) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_signature(c.text));
  }
  // The unedited file must pass, or the refusals above could come from a fault they all share.
  EXPECT_TRUE(parse_signature(good));
  EXPECT_TRUE(decode_signature(TestKeyPair::encode(good)));

  const std::string pub = key.public_key_file();
  // A key line decodes to 42 bytes: "Ed", 8 of key id and 32 of key. The 41-byte row is one short;
  // the "XX" row has the full 42, so only its letters can be the reason.
  Case keys[] = {
      {"one line", line_of(pub, 0)},
      {"key not base64", with_line(pub, 1, "%%%")},
      {"key of the wrong length", with_line(pub, 1, TestKeyPair::encode(std::string(41, 'E')))},
      {"not an Ed key", with_line(pub, 1, TestKeyPair::encode("XX" + std::string(40, 'k')))},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_public_key(c.text));
  }
  // Goes through both layers: the setting is base64 of a file whose second line is base64 again.
  auto decoded = decode_public_key(key.public_key_setting());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->key, key.pub.key);
  EXPECT_EQ(decoded->key_id, key.pub.key_id);
}

TEST(Minisign, ShippedStandInKeyDecodes) {
  // The configured setting: a 152-character base64 text of a two-line public key file.
  const std::string setting =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODg2QkMzRDlCQzc1QjBGRApSV1Q5c0hXODJjTnJpQTBEVzhpekNLdzhuNnBjSEZ2RnRUYlgvSmZ5N0dZSEw1VE5jdXVvMHpJOAo=";
  auto key = decode_public_key(setting);
  ASSERT_TRUE(key) << key.error();
  // Eight bytes print as sixteen digits, starting from the last byte, because they hold a
  // little-endian number.
  EXPECT_EQ(key_id_text(key->key_id), "886BC3D9BC75B0FD");
}

// Signatures the minisign program made (minisign -G -W, then -S and -S -l over the package below) verify
// here: an oracle fixed in the source, so the Windows build checks its libsodium against it too.
TEST(Minisign, VerifiesWhatTheMinisignProgramSigned) {
  const std::string pub_text =
      "untrusted comment: minisign public key 2A39072FD22E7455\n"
      "RWRVdC7SLwc5KnYG5EuaI6/P5ZHpOtKJSdNuZRGE7MdUVd+TMfcYSmoB\n";
  const std::string package = "MZ" + std::string(3000, 'p');
  struct Case {
    std::string_view name;
    std::string signature;
    Algorithm algorithm;
    std::string_view trusted_comment;
  } cases[] = {
      {"prehashed",
       "untrusted comment: signature from minisign secret key\n"
       "RURVdC7SLwc5KjrUX7j2jE+KJ1i2qEgnSPbaS/t22cKhlPebRrUnnWpLgEp4Rk/HxKm1CoUic2pb0Q58HHGnBivedrA2JF7i9A0=\n"
       "trusted comment: release 0.12.0 prehashed\n"
       "jFnPDo9bJI5u8BPPJZ9zJUQ2NwPwnB1N5kz1we2AebfXvYLkrs0xB35xrq5Y6kHbubmFS+3+Z6T1EGsewi9jAg==\n",
       Algorithm::Prehashed, "release 0.12.0 prehashed"},
      {"legacy",
       "untrusted comment: signature from minisign secret key\n"
       "RWRVdC7SLwc5KpWVzWHSdGNy11Y4iFE182wO04cjQbSstvgz+ki7kiDUcu0DjAQkXOYSiUBdu1Ij9Jv6O2HTKyCNJQoYdvps9QY=\n"
       "trusted comment: release 0.12.0 legacy\n"
       "i/Z3FPu9D2dtRouo0dmMraY53S2Cfzhkiof3V7/WzLBMjBtdJCW2SewRQSG8gBEj6rrSZdlI8342mX2sUwyWDQ==\n",
       Algorithm::Legacy, "release 0.12.0 legacy"},
  };
  auto pub = parse_public_key(pub_text);
  ASSERT_TRUE(pub) << pub.error();
  // The id comes from the base64 line, and the program wrote the same number into the untrusted
  // comment above, so this checks byte order against the program's own printing.
  EXPECT_EQ(key_id_text(pub->key_id), "2A39072FD22E7455");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parse_signature(c.signature);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, c.algorithm);
    EXPECT_EQ(sig->trusted_comment, c.trusted_comment);
    auto r = verify(*pub, *sig, bytes_of(package));
    EXPECT_TRUE(r) << r.error();
    std::string flipped = package;
    // Index 1500 lies within the run of 'p' after "MZ", in a package of 3002 bytes.
    flipped[1500] ^= 0x10;
    EXPECT_FALSE(verify(*pub, *sig, bytes_of(flipped)));
    // Parsing does not check signatures, so the changed comment must get through here and be
    // refused by verify, whose global signature check covers it.
    auto changed = parse_signature(with_line(c.signature, 2, "trusted comment: release 9.0.0"));
    ASSERT_TRUE(changed);
    EXPECT_FALSE(verify(*pub, *changed, bytes_of(package)));
  }
}

}  // namespace
}  // namespace tolvane::framework::minisign
