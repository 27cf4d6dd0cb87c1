/*
 * Tests the minisign parsers and verify against signatures made with freshly generated keys, a
 * fixed key setting and the minisign program itself. Tampered inputs are built by replacing one
 * line of a valid file, so a refusal can be traced to that line. Some edits still parse and must
 * fail in verify with a given error; others must already fail in the parser. The last test
 * exchanges files with the program through a temporary folder.
 */
#include "framework/minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/minisign_test_support.h"
#include "framework/update_server_test_support.h"

namespace tolvane::framework::minisign {
namespace {

// Only a view: the string behind `s` must outlive the verify call that reads it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `n` (from 0) of a signature file.
std::string with_line(const std::string& file, std::size_t n, const std::string& line) {
  std::istringstream in(file);
  std::string out, l;
  // getline drops the LF and it is added back to each line, so the result ends in LF even if
  // `file` did not. An `n` past the last line changes nothing.
  for (std::size_t i = 0; std::getline(in, l); ++i) out += (i == n ? line : l) + "\n";
  return out;
}
std::string line_of(const std::string& file, std::size_t n) {
  std::istringstream in(file);
  std::string l;
  for (std::size_t i = 0; std::getline(in, l) && i < n; ++i) {
  }
  return l;
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryTampering) {
  const auto key = TestKeyPair::generate();
  const auto other = TestKeyPair::generate();
  const std::string message = "MZ an installer package";
  for (const auto algorithm : {Algorithm::Legacy, Algorithm::Prehashed}) {
    SCOPED_TRACE(algorithm == Algorithm::Legacy ? "legacy" : "prehashed");
    const std::string good = key.sign(message, algorithm, "timestamp:1 file:setup.exe");
    std::string flipped_message = message;
    // Changes one bit and keeps the length, so only the content can give the change away.
    flipped_message[3] ^= 0x01;
    // The other key's signature carrying this key's id: only the signature itself can tell.
    const std::string forged = other.sign(message, algorithm, "timestamp:1 file:setup.exe", &key.pub.key_id);
    // `error` is a part of the expected text, since the message for a foreign key also holds both
    // key ids. The comment and global signature cases leave the package signature valid, so they
    // reach verify's last check.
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
      // The tampering in these cases keeps the file well formed, so parsing has to succeed and the
      // refusal has to come from verify.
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
  auto raw = *base64_decode(sig_line);
  std::string unknown_algorithm = raw;
  // The tag becomes "Ex", which is neither "Ed" nor "ED", while the length stays right, so the
  // algorithm check is the one that refuses.
  unknown_algorithm[1] = 'x';
  // Each text breaks one rule of the format. For "three lines" the search starts before the final
  // LF, finds the LF that ends line three and keeps the text up to it. The short cases miss by one
  // byte: 73 instead of 74 for the signature line, 63 instead of 64 for the global one.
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
  // The unedited text must parse, or the refusals above would prove nothing about the edits.
  EXPECT_TRUE(parse_signature(good));
  EXPECT_TRUE(decode_signature(TestKeyPair::encode(good)));

  const std::string pub = key.public_key_file();
  // A key line decodes to 42 bytes: 41 fails on length, while "XX" with 40 more has the right
  // length and fails on the tag alone.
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
  // The id is printed last byte first, so its stored bytes start with FD and end with 88.
  EXPECT_EQ(key_id_text(key->key_id), "886BC3D9BC75B0FD");
}

// The minisign program as the independent oracle, both ways: its signatures verify here, and the
// test helper's signatures verify there.
TEST(Minisign, AgreesWithTheMinisignProgram) {
  const std::string program = TOLVANE_MINISIGN;
  if (program.empty()) GTEST_SKIP() << "minisign is not installed (tools/bootstrap.sh installs it)";
  testing::TempDir dir;
  const auto p = [&](const char* f) { return (dir.path() / f).string(); };
  // -W makes a key without a password, so neither this run nor the signing below stops to ask for
  // one.
  ASSERT_EQ(testing::run_program({program, "-G", "-W", "-p", p("k.pub"), "-s", p("k.key")}), 0);
  const std::string package = "MZ" + std::string(70000, 'p');
  // The unnamed stream closes at the end of the statement, so the package is fully on disk before
  // the program reads it.
  std::ofstream(p("setup.exe"), std::ios::binary) << package;
  std::ifstream pub_in(p("k.pub"));
  const std::string pub_text((std::istreambuf_iterator<char>(pub_in)), {});
  auto pub = parse_public_key(pub_text);
  ASSERT_TRUE(pub) << pub.error();

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> sign = {program, "-S", "-s", p("k.key"), "-m", p("setup.exe"), "-x", p("s.minisig"),
                                     "-t", "release 0.12.0"};
    // Without -l the program signs the hash of the package, with it the package itself; both
    // passes write the same signature file.
    if (legacy) sign.push_back("-l");
    ASSERT_EQ(testing::run_program(sign), 0);
    std::ifstream sig_in(p("s.minisig"));
    const std::string sig_text((std::istreambuf_iterator<char>(sig_in)), {});
    auto sig = parse_signature(sig_text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "release 0.12.0");
    EXPECT_TRUE(verify(*pub, *sig, bytes_of(package)));
    std::string flipped = package;
    flipped[5000] ^= 0x10;
    EXPECT_FALSE(verify(*pub, *sig, bytes_of(flipped)));
  }

  // The other direction: key and signatures come from the test helper, and the program's exit code
  // is the verdict, 0 for a signature it accepts.
  const auto key = TestKeyPair::generate();
  std::ofstream(p("ours.pub")) << key.public_key_file();
  for (const auto algorithm : {Algorithm::Prehashed, Algorithm::Legacy}) {
    std::ofstream(p("ours.minisig")) << key.sign(package, algorithm, "made by the test helper");
    EXPECT_EQ(testing::run_program({program, "-V", "-p", p("ours.pub"), "-m", p("setup.exe"), "-x",
                                    p("ours.minisig")}),
              0);
  }
  // The comment changes from "a" to "b" under an untouched package signature, so the program has
  // only the global signature to refuse it by.
  std::ofstream(p("ours.minisig")) << with_line(key.sign(package, Algorithm::Prehashed, "a"), 2, "trusted comment: b");
  EXPECT_NE(testing::run_program({program, "-V", "-p", p("ours.pub"), "-m", p("setup.exe"), "-x", p("ours.minisig")}),
            0);
}

}  // namespace
}  // namespace tolvane::framework::minisign
