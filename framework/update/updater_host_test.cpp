/*
 * Exercises `Updater::check` against an HTTPS server on this machine, whose certificate comes from
 * an authority made for the test. Each test builds one `Fixture`, sets the server's routes, then
 * walks a table of cases and builds a fresh updater for each. A route has to be set before the
 * check that asks for it. The cases end at the offer or the error text; no package is downloaded.
 */
#include "framework/update/updater.h"

#include <gtest/gtest.h>

#include "framework/update/minisign_test_support.h"
#include "framework/update/update_server_test_support.h"
#include "framework/update/updater_test_support.h"

namespace tolvane::framework {
namespace {

using testing::manifest;
using testing::Route;
using testing::simple_newer;

// The order of the members matters: the authority is made in `dir`, and the server takes both.
// Destruction runs in reverse, so the folder outlives the server.
struct Fixture {
  testing::TempDir dir;
  testing::TestCa ca = testing::make_test_ca(dir.path(), "trusted");
  testing::UpdateServer server{dir.path(), ca};
  minisign::TestKeyPair key = minisign::TestKeyPair::generate();

  // An empty `ca_file` means the fixture's own authority; a case names another file to make the
  // server's certificate fail.
  Updater updater(std::vector<std::string> endpoints, const std::string& ca_file = {}) const {
    UpdaterSettings settings;
    settings.endpoints = std::move(endpoints);
    settings.pubkey = key.public_key_setting();
    auto u = Updater::create(settings, "0.5.0", simple_newer);
    EXPECT_TRUE(u) << u.error();
    u->set_test_ca_file(ca_file.empty() ? ca.ca_pem.string() : ca_file);
    return *u;
  }
};

// Never drops a step, so a case's result depends on its endpoints alone.
const KeepWaiting kAlways = [] { return true; };

TEST(UpdaterCheck, TriesTheEndpointsInOrder) {
  Fixture f;
  f.server.set_route("/m.json", Route{.body = manifest("0.6.0", f.server.url("/p.exe"))});
  f.server.set_route("/broken.json", Route{.body = "{not json"});
  // Port 1 on the loopback address: nothing listens there.
  const std::string down = "https://127.0.0.1:1/m.json";
  struct Case {
    std::string_view name;
    std::vector<std::string> endpoints;
    bool offered;
  } cases[] = {
      {"first down, second used", {down, f.server.url("/m.json")}, true},
      {"first answers 404, second used", {f.server.url("/missing.json"), f.server.url("/m.json")}, true},
      {"first not a manifest, second used", {f.server.url("/broken.json"), f.server.url("/m.json")}, true},
      {"every endpoint down", {down, f.server.url("/missing.json")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.updater(c.endpoints).check(kAlways);
    if (c.offered) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->version, "0.6.0");
      EXPECT_EQ((*r)->url, f.server.url("/p.exe"));
    } else {
      ASSERT_FALSE(r);
      // The failing case tries the closed port first and the 404 second. Finding "404" shows that
      // the last endpoint's failure is the one reported.
      EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
    }
  }
}

TEST(UpdaterCheck, RefusesWhatIsNotHttpsOrNotTrusted) {
  Fixture f;
  // The server never uses this authority. An updater given its file has no ground to accept the
  // server's certificate.
  const testing::TestCa other = testing::make_test_ca(f.dir.path(), "other");
  f.server.set_route("/m.json", Route{.body = manifest("0.6.0", f.server.url("/p.exe"))});
  f.server.set_route("/to-http", Route{.status = 302, .location = "http://127.0.0.1:" +
                                                                   std::to_string(f.server.port()) + "/m.json"});
  f.server.set_route("/to-https", Route{.status = 302, .location = f.server.url("/m.json")});
  f.server.set_route("/big.json", Route{.body = std::string(kManifestMaxBytes + 1, ' ')});
  // A chunked body carries no Content-Length, so the cap has to hold on the bytes as they arrive,
  // not only on an announced size.
  f.server.set_route("/big-chunked.json",
                     Route{.body = std::string(kManifestMaxBytes + 1, ' '), .chunked = true, .chunk = 4096});
  struct Case {
    std::string_view name;
    std::string endpoint;
    std::string ca_file;
    std::string_view error;  // empty: an offer
  } cases[] = {
      {"https redirect followed", f.server.url("/to-https"), "", ""},
      {"http redirect refused", f.server.url("/to-http"), "", "http"},
      {"plain http endpoint refused", "http://127.0.0.1:" + std::to_string(f.server.port()) + "/m.json", "", "http"},
      {"certificate from another authority", f.server.url("/m.json"), other.ca_pem.string(), "certificate"},
      {"manifest over its cap", f.server.url("/big.json"), "", "size limit"},
      {"chunked manifest over its cap", f.server.url("/big-chunked.json"), "", "size limit"},
      {"a test build reaches only this machine", "https://updates.example.invalid/m.json", "",
       "no host but this machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.updater({c.endpoint}, c.ca_file).check(kAlways);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(*r);
    } else {
      // The text is checked too, so that a case cannot pass by failing for some other reason, such
      // as a connection that was refused.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

}  // namespace
}  // namespace tolvane::framework
