// The updater's tests that need no network: settings, the install command line, the manifest's shape
// and the signature check. They build for every backend (under Wine too); updater_host_test.cpp
// has the ones that talk to an HTTPS server.
#include "framework/update/updater.h"

#include <gtest/gtest.h>

#include "framework/update/minisign_test_support.h"
#include "framework/update/updater_test_support.h"

namespace tolvane::framework {
namespace {

using testing::manifest;
using testing::simple_newer;

TEST(UpdaterCheck, RefusesBadSettings) {
  UpdaterSettings settings;
  settings.pubkey = minisign::TestKeyPair::generate().public_key_setting();
  EXPECT_FALSE(Updater::create(settings, "0.5.0", simple_newer));
  settings.endpoints = {"https://127.0.0.1:1/m.json"};
  settings.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(Updater::create(settings, "0.5.0", simple_newer));
}

TEST(UpdaterInstall, NamesTheInstallModeOnTheCommandLine) {
  EXPECT_EQ(Updater::installer_args(""), (std::vector<std::string>{"/UPDATE", "/MODE=passive"}));
  EXPECT_EQ(Updater::installer_args("quiet"), (std::vector<std::string>{"/UPDATE", "/MODE=quiet"}));
}

TEST(UpdateManifest, ParsesTheStaticShapeAndRefusesTheRest) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"whole", manifest("0.6.0", "https://h/p.exe"), ""},
      {"notes and date absent",
       R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})", ""},
      {"no version", R"({"platforms":{}})", "no `version`"},
      {"version not a text", R"({"version":1,"platforms":{}})", "not a text"},
      {"no entry for this platform",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", "no package"},
      {"package over http", manifest("0.6.0", "http://h/p.exe"), "not https"},
      {"no signature", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/p"}}})",
       "no `signature`"},
      {"deep nesting", R"({"version":"1.0.0","x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "nested too deeply"},
      {"brackets inside a text do not count", R"({"version":"1.0.0","notes":")" + std::string(40, '[') +
                                                  R"(","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})",
       ""},
      {"truncated", manifest("0.6.0", "https://h/p.exe").substr(0, 40), "not a JSON object"},
      {"not an object", "[]", "not a JSON object"},
      {"over the size cap", std::string(kManifestMaxBytes + 1, ' '), "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// What the Windows build could not do before it had libsodium: a package is accepted only with the
// signature its configured key made over exactly these bytes.
TEST(UpdaterVerify, AcceptsOnlyThePackageTheKeySigned) {
  const auto key = minisign::TestKeyPair::generate();
  const auto other = minisign::TestKeyPair::generate();
  UpdaterSettings settings;
  settings.endpoints = {"https://127.0.0.1:1/m.json"};
  settings.pubkey = key.public_key_setting();
  auto updater = Updater::create(settings, "0.5.0", simple_newer);
  ASSERT_TRUE(updater) << updater.error();
  const std::string package = "MZ" + std::string(200000, 'p');
  std::string flipped = package;
  flipped[150000] ^= 0x04;
  const auto signed_by = [&](const minisign::TestKeyPair& k, minisign::Algorithm algorithm) {
    return minisign::TestKeyPair::encode(k.sign(package, algorithm, "timestamp:1 file:setup.exe"));
  };
  struct Case {
    std::string_view name;
    std::string signature;
    std::string package;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"signed by the key", signed_by(key, minisign::Algorithm::Prehashed), package, ""},
      {"signed by the key, legacy form", signed_by(key, minisign::Algorithm::Legacy), package, ""},
      {"one bit of the package changed", signed_by(key, minisign::Algorithm::Prehashed), flipped,
       "failed signature verification"},
      {"signed by another key", signed_by(other, minisign::Algorithm::Prehashed), package,
       "failed signature verification"},
      {"signature not base64", "%%%", package, "update signature is invalid"},
      {"no signature", "", package, "update signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer{.version = "0.6.0", .url = "https://127.0.0.1:1/p.exe", .signature = c.signature};
    auto r = updater->verify(offer, minisign::bytes_of(c.package));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace tolvane::framework
