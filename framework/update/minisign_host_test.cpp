/*
 * Signs one package with the minisign program and checks the result with this library, then signs
 * with the test helper and has the program judge it. The program works on files, so keys, package
 * and signatures pass through a temporary directory. The package is on disk and in memory with the
 * same bytes, and both directions use it.
 */
#include "framework/update/minisign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "framework/update/minisign_test_support.h"
#include "framework/update/update_server_test_support.h"

namespace tolvane::framework::minisign {
namespace {

// The minisign program as the independent oracle, run by the test, both ways: its signatures verify
// here, and the test helper's signatures verify there. (minisign_test.cpp keeps signatures it made, for
// the builds that cannot run it.)
TEST(Minisign, AgreesWithTheMinisignProgram) {
  const std::string program = TOLVANE_MINISIGN;
  if (program.empty()) GTEST_SKIP() << "minisign is not installed (tools/bootstrap.sh installs it)";
  testing::TempDir dir;
  const auto p = [&](const char* f) { return (dir.path() / f).string(); };
  // -W makes a key without a password, so neither this run nor the signing below stops at a
  // prompt.
  ASSERT_EQ(testing::run_program({program, "-G", "-W", "-p", p("k.pub"), "-s", p("k.key")}), 0);
  const std::string package = "MZ" + std::string(70000, 'p');
  std::ofstream(p("setup.exe"), std::ios::binary) << package;
  std::ifstream pub_in(p("k.pub"));
  const std::string pub_text((std::istreambuf_iterator<char>(pub_in)), {});
  auto pub = parse_public_key(pub_text);
  ASSERT_TRUE(pub) << pub.error();

  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> sign = {program, "-S", "-s", p("k.key"), "-m", p("setup.exe"), "-x", p("s.minisig"),
                                     "-t", "release 0.12.0"};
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
    // Byte 5000 is a 'p' (0x70) and becomes 0x60; the length stays 70002, so only the content can
    // cause the refusal.
    flipped[5000] ^= 0x10;
    EXPECT_FALSE(verify(*pub, *sig, bytes_of(flipped)));
  }

  const auto key = TestKeyPair::generate();
  // The stream is a temporary: it is closed at the end of the statement, so the file is complete
  // before the program opens it.
  std::ofstream(p("ours.pub")) << key.public_key_file();
  for (const auto algorithm : {Algorithm::Prehashed, Algorithm::Legacy}) {
    std::ofstream(p("ours.minisig")) << key.sign(package, algorithm, "made by the test helper");
    EXPECT_EQ(testing::run_program({program, "-V", "-p", p("ours.pub"), "-m", p("setup.exe"), "-x",
                                    p("ours.minisig")}),
              0);
  }
  // The message signature still holds here. The global signature covers comment "a" while the file
  // now says "b", so the program has to refuse for the comment alone.
  std::ofstream(p("ours.minisig")) << with_line(key.sign(package, Algorithm::Prehashed, "a"), 2, "trusted comment: b");
  EXPECT_NE(testing::run_program({program, "-V", "-p", p("ours.pub"), "-m", p("setup.exe"), "-x", p("ours.minisig")}),
            0);
}

}  // namespace
}  // namespace tolvane::framework::minisign
