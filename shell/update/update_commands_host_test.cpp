/*
 * Runs the update flow end to end against a local update server that offers signed packages built
 * on the spot. A fixture publishes a manifest and a package, runs the download command body and
 * records the events it sends. A verified package lands in the shared pending slot, which the
 * install step later empties, so many tests follow that slot through success and failure. Other
 * tests drive the command through a headless application, the size limit and the deadline wrapper
 * on their own, and the install step with an installer that really starts.
 */
#include "shell/update/update_commands.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "framework/headless/headless_backend.h"
#include "framework/instance/single_instance.h"
#include "framework/update/minisign_test_support.h"
#include "framework/update/update_server_test_support.h"
#include "platform/update/pe_test_support.h"
#include "shell/link/ui_error.h"
#include "shell/testing/test_util.h"

namespace tolvane::shell {
namespace {

using framework::minisign::Algorithm;
using framework::minisign::TestKeyPair;
using framework::testing::Route;

// The running version that offers are compared with. Against 0.11.1 the tests use 0.12.0 as newer,
// 0.11.1 as equal and 0.9.9 as older; the last holds only if 9 and 11 are compared as numbers,
// since as text 0.9.9 would sort higher.
constexpr std::string_view kShellVersion = "0.11.1";

// Pads the image with filler to `size`. The `std::max` keeps the resize from cutting off an image
// that is already longer. Tests that expect a contentLength of 20000 rely on the unpadded image
// being no longer than that.
std::string installer_package(std::u16string_view version, std::size_t size = 20000) {
  auto image = platform::pe_test::installer_with_version(version);
  image.resize(std::max(size, image.size()), 0x5A);
  return std::string(image.begin(), image.end());
}

std::string manifest(const std::string& version, const std::string& url, const std::string& signature_file) {
  return nlohmann::json{{"version", version},
                        {"notes", "notes"},
                        {"pub_date", "2026-12-01T00:00:00Z"},
                        {"platforms",
                         {{"windows-x86_64", {{"url", url}, {"signature", TestKeyPair::encode(signature_file)}}}}}}
      .dump();
}

// Member order matters: the CA is written into `dir`, and the server needs both, so they are built
// in this order and destroyed in reverse, the server before its folder. `pending` is shared with
// each flow made here, which lets a test see what a command kept or dropped.
struct UpdateFixture {
  framework::testing::TempDir dir;
  framework::testing::TestCa ca = framework::testing::make_test_ca(dir.path(), "trusted");
  framework::testing::UpdateServer server{dir.path(), ca};
  TestKeyPair key = TestKeyPair::generate();
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();
  std::vector<std::string> events;
  std::chrono::milliseconds download_deadline = kUpdateDownloadDeadline;

  // The manifest at /m.json offering `version` at /p.exe with `signature_file`, and the package.
  void publish(const std::string& version, const std::string& package, const std::string& signature_file,
               Route package_route = {}) {
    // The package's address goes into the manifest, so both routes must come from the same server.
    // A later call overwrites both routes, which is how a test changes the offer between two
    // checks. The caller's route sets only how the package is sent, because its body is replaced
    // below.
    server.set_route("/m.json", Route{.body = manifest(version, server.url("/p.exe"), signature_file)});
    package_route.body = package;
    server.set_route("/p.exe", package_route);
  }
  // Signs exactly the bytes that are served, so the signature matches. A test that needs a
  // mismatch calls `publish` itself with a signature made over something else.
  void publish_signed(const std::string& version, const std::string& package, Route package_route = {}) {
    publish(version, package, key.sign(package, Algorithm::Prehashed, "timestamp:1"), package_route);
  }

  // Builds a new updater on each call from the fixture's current key and server, with the test CA
  // set so that the local server's certificate is accepted. The version comparison is the
  // production one, so the tests cover it too.
  framework::Updater updater() const {
    framework::UpdaterSettings settings;
    settings.endpoints = {server.url("/m.json")};
    settings.pubkey = key.public_key_setting();
    auto u = framework::Updater::create(settings, std::string(kShellVersion), update_version_is_newer);
    u->set_test_ca_file(ca.ca_pem.string());
    return *u;
  }
  // Leaves `end_app` and the other install hooks unset. As an unset `end_app` ends the process
  // once an installer runs, `run_update_install` may be called with this flow only where it must
  // fail before that point.
  UpdateFlow flow() {
    UpdateFlow f;
    f.obtain_updater = [this]() -> std::expected<framework::Updater, std::string> { return updater(); };
    f.pending = pending;
    f.shell_version = std::string(kShellVersion);
    f.download_deadline = download_deadline;
    return f;
  }
  // Clears the events first, so they belong to the latest call alone. The deadline is read from
  // the fixture when the flow is made, so a test has to change it before calling this.
  std::expected<nlohmann::json, std::string> download(const std::string& expected_version) {
    events.clear();
    return run_update_download(flow(), expected_version, [this](const std::string& e) { events.push_back(e); });
  }
  // The events in order, each Progress folded into the running sum of its chunk lengths.
  std::string event_summary() const {
    std::string out;
    std::uint64_t sum = 0;
    for (const auto& e : events) {
      const auto j = nlohmann::json::parse(e);
      if (j["event"] == "Progress") {
        sum += j["data"]["chunkLength"].get<std::uint64_t>();
        continue;
      }
      // The sum is written just before the next event of another kind. Pieces of 4096, 4096, 4096,
      // 4096 and 3616 bytes thus become one "Progress:20000", and the result does not depend on
      // how the network split the body.
      if (sum) out += "Progress:" + std::to_string(sum) + " ";
      sum = 0;
      out += e + " ";
    }
    // Needed when the stream ends on a Progress, as it does when a download is stopped midway;
    // without it those bytes would be missing from the summary.
    if (sum) out += "Progress:" + std::to_string(sum) + " ";
    return out;
  }
};

TEST(UpdateDownload, ChecksDownloadsVerifiesAndKeepsThePackage) {
  UpdateFixture f;
  const auto package = installer_package(u"0.12.0");
  f.publish_signed("0.12.0", package, Route{.chunk = 4096});
  // Something kept earlier is dropped when the command starts.
  f.pending->update = DownloadedUpdate{"0.0.1", {1, 2, 3}, {}};
  auto r = f.download("0.12.0");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(f.event_summary(),
            R"({"event":"Started","data":{"contentLength":20000}} Progress:20000 {"event":"Finished"} )");
  ASSERT_TRUE(f.pending->update);
  EXPECT_EQ(f.pending->update->version, "0.12.0");
  EXPECT_EQ(std::string(f.pending->update->bytes.begin(), f.pending->update->bytes.end()), package);
}

TEST(UpdateDownload, FailuresAnswerTheirTextAndLeaveNothingKept) {
  const auto package = installer_package(u"0.12.0");
  const std::string finished = R"({"event":"Finished"})";
  // `error` is a function of the fixture and gives either the whole text or a part of it; how it
  // is compared depends on its first and last characters, in the loop below.
  struct Case {
    std::string_view name;
    std::function<void(UpdateFixture&)> arrange;
    std::string expected_version;
    std::function<std::string(UpdateFixture&)> error;
    std::string events;  // the event summary; "*" when not checked
  } cases[] = {
      {"no newer version: equal", [&](UpdateFixture& f) { f.publish_signed("0.11.1", package); }, "0.11.1",
       [](UpdateFixture&) { return ui_error("ui.err_update_none"); }, ""},
      {"no newer version: older", [&](UpdateFixture& f) { f.publish_signed("0.9.9", package); }, "0.9.9",
       [](UpdateFixture&) { return ui_error("ui.err_update_none"); }, ""},
      {"offer differs from the version shown by a leading letter",
       [&](UpdateFixture& f) { f.publish_signed("0.12.0", package); }, "v0.12.0",
       [](UpdateFixture&) { return ui_error("ui.err_update_version_changed", {{"found", "0.12.0"}, {"shown", "v0.12.0"}}); },
       ""},
      {"offer differs by trailing white space", [&](UpdateFixture& f) { f.publish_signed("0.12.0", package); }, "0.12.0 ",
       [](UpdateFixture&) { return ui_error("ui.err_update_version_changed", {{"found", "0.12.0"}, {"shown", "0.12.0 "}}); },
       ""},
      {"announced length over the limit",
       [&](UpdateFixture& f) {
         // One byte more than 256 MiB: 256 * 1024 * 1024 = 268,435,456. Only the announced length
         // is that large; the body is still the small package, so the refusal comes from the
         // announcement and not from bytes received.
         f.publish_signed("0.12.0", package, Route{.announce = std::optional<std::uint64_t>(268'435'457)});
       },
       "0.12.0", [](UpdateFixture&) { return std::string("update package exceeds the 256 MiB size limit; download aborted"); },
       "*"},
      {"one byte of the package flipped",
       [&](UpdateFixture& f) {
         // The length stays 20000 and only the content differs from what was signed. The expected
         // events therefore include the full Progress and Finished: the signature is checked after
         // the whole body has arrived, and Finished does not mean that the package was accepted.
         std::string flipped = package;
         flipped[9000] ^= 0x01;
         f.publish("0.12.0", flipped, f.key.sign(package, Algorithm::Prehashed, "timestamp:1"));
       },
       "0.12.0", [](UpdateFixture&) { return std::string("signature does not match the package"); },
       R"({"event":"Started","data":{"contentLength":20000}} Progress:20000 )" + finished + " "},
      {"signed with another key id",
       [&](UpdateFixture& f) {
         // The same key signs, but the signature carries a different key id, so the id alone has
         // to cause the refusal.
         const framework::minisign::KeyId other_id{1, 2, 3, 4, 5, 6, 7, 8};
         f.publish("0.12.0", package, f.key.sign(package, Algorithm::Legacy, "timestamp:1", &other_id));
       },
       "0.12.0", [](UpdateFixture&) { return std::string("not the trusted key"); }, "*"},
      {"trusted comment tampered",
       [&](UpdateFixture& f) {
         // The replacement has the same 11 characters in length, so the signature file keeps its
         // layout. The package's own signature still matches; only the second signature, which
         // covers the trusted comment, fails.
         std::string sig = f.key.sign(package, Algorithm::Prehashed, "timestamp:1");
         sig.replace(sig.find("timestamp:1"), 11, "timestamp:2");
         f.publish("0.12.0", package, sig);
       },
       "0.12.0", [](UpdateFixture&) { return std::string("trusted comment signature does not match"); }, "*"},
      {"installer not newer than the shell",
       [&](UpdateFixture& f) { f.publish_signed("0.12.0", installer_package(u"0.11.1")); }, "0.12.0",
       [](UpdateFixture&) { return std::string(R"({"key":"ui.err_update_publisher_rejected")"); }, "*"},
      {"server too slow for the deadline",
       [&](UpdateFixture& f) {
         // The server waits 5000 ms against a deadline of 1000 ms, so the deadline passes before a
         // response starts. That is why no Started event is expected, and why the text names 1 s.
         f.download_deadline = std::chrono::milliseconds(1000);
         f.publish_signed("0.12.0", package, Route{.chunk = 1000, .delay_ms = 5000});
       },
       "0.12.0", [](UpdateFixture&) { return std::string("update did not complete within 1 s; aborted"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    c.arrange(f);
    // A package from an earlier run is put in place for each case, so the later check proves that
    // even a command refused before downloading drops what was kept.
    f.pending->update = DownloadedUpdate{"0.0.1", {1}, {}};
    auto r = f.download(c.expected_version);
    ASSERT_FALSE(r);
    const auto expected = c.error(f);
    // Three ways to compare. An opening brace without a closing one is the start of a UI error
    // whose parameters are not checked; a complete UI error or a text starting with "update " must
    // match exactly; other texts only have to occur somewhere in the answer.
    if (expected.starts_with("{") && !expected.ends_with("}")) {
      EXPECT_TRUE(r.error().starts_with(expected)) << r.error();
    } else if (expected.starts_with("{") || expected.starts_with("update ")) {
      EXPECT_EQ(r.error(), expected);
    } else {
      EXPECT_NE(r.error().find(expected), std::string::npos) << r.error();
    }
    if (c.events != "*") {
      EXPECT_EQ(f.event_summary(), c.events);
    }
    EXPECT_FALSE(f.pending->update);
    // Uses the same pending slot through a new flow. As the slot is empty, the install has to
    // answer that nothing was downloaded, which shows that a failed download leaves nothing to
    // install.
    auto install = run_update_install(f.flow());
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), ui_error("ui.err_update_not_downloaded"));
  }
}

TEST(UpdateDownload, OverLimitStartsAndStopsWithoutFinishing) {
  UpdateFixture f;
  f.publish_signed("0.12.0", installer_package(u"0.12.0"),
                   Route{.announce = std::optional<std::uint64_t>(268'435'457), .chunk = 4096});
  auto r = f.download("0.12.0");
  ASSERT_FALSE(r);
  // Started and at least one Progress arrive although the announced length is already over the
  // limit: the stop comes with the first piece, not before it. The number of further events is
  // left open.
  ASSERT_GE(f.events.size(), 2u);
  EXPECT_EQ(f.events[0], R"({"event":"Started","data":{"contentLength":268435457}})");
  EXPECT_TRUE(f.events[1].starts_with(R"({"event":"Progress","data":{"chunkLength":)")) << f.events[1];
  EXPECT_EQ(f.events.back().find("Finished"), std::string::npos);
}

TEST(UpdateDownload, RefusesAVersionThatChangedAfterThePageSawIt) {
  UpdateFixture f;
  f.publish_signed("0.12.0", installer_package(u"0.12.0"));
  // Stands for the check whose result the page shows. The manifest is then replaced, so the
  // download's own check finds 0.12.1 while the page asked for 0.12.0, and it is refused before an
  // event is sent.
  auto seen = f.updater().check([] { return true; });
  ASSERT_TRUE(seen && *seen);
  f.publish_signed("0.12.1", installer_package(u"0.12.1"));
  auto r = f.download((*seen)->version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ui_error("ui.err_update_version_changed", {{"found", "0.12.1"}, {"shown", "0.12.0"}}));
  EXPECT_TRUE(f.events.empty());
}

// The command body as the table calls it: the application's updater (pointed at the test server by
// the test-build override), its slot, and the page's channel with the events in their order.
TEST(UpdateDownload, CommandBodySendsOrderedEventsOnThePageChannel) {
  UpdateFixture f;
  const auto package = installer_package(u"0.12.0");
  f.publish_signed("0.12.0", package);
  auto backend = std::make_shared<framework::HeadlessBackend>();
  framework::App app(backend, {});
  framework::AppContext context;
  context.version = std::string(kShellVersion);
  context.identifier = "com.example.update-test";
  context.windows.push_back(framework::WindowSettings{.label = "main"});
  ASSERT_TRUE(app.run(context));
  // The command finds its slot through the application, so the assertions below read `app.state`
  // and not the fixture's own `pending`.
  app.manage(std::make_shared<PendingUpdate>());
  auto overrides = std::make_shared<framework::UpdaterTestOverrides>();
  overrides->settings = framework::UpdaterSettings{{f.server.url("/m.json")}, f.key.public_key_setting(), ""};
  overrides->ca_file = f.ca.ca_pem.string();
  app.manage(overrides);

  // The page's own check, then the download of the version it showed.
  auto check = updater_check_operation()(app, 30'000);
  ASSERT_TRUE(check) << check.error();
  // The keys are in alphabetical order because `nlohmann::json` sorts them, so the text can be
  // compared whole. The package's address and signature are not part of what the page gets.
  EXPECT_EQ(check->dump(), R"({"notes":"notes","pub_date":"2026-12-01T00:00:00Z","version":"0.12.0"})");
  auto r = update_download(app, "0.12.0", framework::Channel(app, "main", 9));
  ASSERT_TRUE(r) << r.error();
  const auto delivered = backend->delivered("main");
  ASSERT_GE(delivered.size(), 3u);
  EXPECT_EQ(delivered.front(),
            R"({"t":"chan","id":9,"i":0,"msg":{"event":"Started","data":{"contentLength":20000}}})");
  // The messages are numbered from 0 without gaps, so the last index is the count minus one. With
  // five messages, Finished has to carry index 4.
  EXPECT_EQ(delivered.back(),
            R"({"t":"chan","id":9,"i":)" + std::to_string(delivered.size() - 1) + R"(,"msg":{"event":"Finished"}})");
  ASSERT_TRUE(app.state<PendingUpdate>()->update);
  EXPECT_EQ(app.state<PendingUpdate>()->update->version, "0.12.0");

  // A channel whose page is gone neither stops nor fails the download.
  auto gone = update_download(app, "0.12.0", framework::Channel(app, "closed-window", 3));
  EXPECT_TRUE(gone) << gone.error();
}

// The page's own check tells a server that does not answer apart from every other failure, so
// that the page can say the update server could not be reached.
TEST(UpdateCheck, AServerThatDoesNotAnswerIsToldApart) {
  // Bound but not listening: every connection to this port is refused for as long as it is held.
  const int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero here, so the system picks a free one, and `getsockname` below reads
  // back which. It is in network byte order, hence the `ntohs` when the address text is built.
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string refused = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/m.json";

  const auto package = installer_package(u"0.12.0");
  // Each case fills either `detail` or `text`. A filled `detail` means that the failure counts as
  // an unreachable server; an empty one means that the page gets the plain text.
  struct Case {
    std::string_view name;
    std::function<std::vector<std::string>(UpdateFixture&)> arrange;  // the endpoints
    std::uint64_t timeout_ms;
    std::string detail;  // the unreachable error's detail begins so; empty: a plain text
    std::string text;    // the plain text begins so
  } cases[] = {
      {"connection refused", [&](UpdateFixture&) { return std::vector{refused}; }, 30'000,
       "no update endpoint answered: ", ""},
      {"every endpoint refused or without a manifest",
       [&](UpdateFixture& f) { return std::vector{refused, f.server.url("/missing.json")}; }, 30'000,
       "no update endpoint answered: ", ""},
      {"no answer within the deadline",
       [&](UpdateFixture& f) {
         f.server.set_route("/m.json", Route{.body = "{}", .delay_ms = 5000});
         return std::vector{f.server.url("/m.json")};
       },
       1000, "update did not complete within 1 s; aborted", ""},
      {"answered with a version that is none",
       [&](UpdateFixture& f) {
         // One endpoint refuses, but the other answers with a manifest. A server was therefore
         // reached, and the failure has to stay a plain text even though its version is unusable.
         f.publish_signed("not-a-version", package);
         return std::vector{refused, f.server.url("/m.json")};
       },
       30'000, "", "update manifest version is invalid: "},
      {"no endpoint configured", [&](UpdateFixture&) { return std::vector<std::string>{}; }, 30'000, "",
       "updater has no endpoint configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateFixture f;
    auto backend = std::make_shared<framework::HeadlessBackend>();
    framework::App app(backend, {});
    framework::AppContext context;
    context.version = std::string(kShellVersion);
    context.identifier = "com.example.update-test";
    context.windows.push_back(framework::WindowSettings{.label = "main"});
    ASSERT_TRUE(app.run(context));
    auto overrides = std::make_shared<framework::UpdaterTestOverrides>();
    overrides->settings = framework::UpdaterSettings{c.arrange(f), f.key.public_key_setting(), ""};
    overrides->ca_file = f.ca.ca_pem.string();
    app.manage(overrides);

    auto check = updater_check_operation()(app, c.timeout_ms);
    ASSERT_FALSE(check);
    if (c.detail.empty()) {
      EXPECT_TRUE(check.error().starts_with(c.text)) << check.error();
      continue;
    }
    // Parsing without exceptions gives a discarded value for text that is not JSON. The next
    // assertion then fails and prints the raw answer, where a throw would lose it.
    const auto error = nlohmann::json::parse(check.error(), nullptr, false);
    ASSERT_TRUE(error.is_object()) << check.error();
    EXPECT_EQ(error.at("key"), "ui.err_update_unreachable");
    EXPECT_TRUE(error.at("params").at("detail").get<std::string>().starts_with(c.detail)) << check.error();
  }
  ::close(refusing);
}

// The guard at a small limit, through the real download: an exact fit passes, one byte more fails
// whether it arrives in a middle piece or in the last one, announced or chunked.
TEST(DownloadWithLimit, TheLimitIsInclusiveForEveryBodyShape) {
  UpdateFixture f;
  // Small enough to send real bodies on both sides of the limit. The case with 50,001 bytes in
  // chunks of 50,000 fills the limit exactly with the first chunk and passes it with a second
  // chunk of a single byte.
  constexpr std::uint64_t kLimit = 50'000;
  struct Case {
    std::string_view name;
    std::size_t size;
    Route route;
    bool passes;
  } cases[] = {
      {"exactly the limit, announced", kLimit, Route{.chunk = 4096}, true},
      {"exactly the limit, chunked", kLimit, Route{.chunked = true, .chunk = 4096}, true},
      {"one byte over, announced", kLimit + 1, Route{.chunk = 4096}, false},
      {"one byte over, chunked, in the last piece", kLimit + 1,
       Route{.chunked = true, .chunk = static_cast<std::size_t>(kLimit)}, false},
      {"far over, chunked", 4 * kLimit, Route{.chunked = true, .chunk = 4096}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain filler is enough, since `download_with_limit` is called directly and the checks on the
    // installer's content do not run.
    const std::string package(c.size, 'p');
    f.publish_signed("0.12.0", package, c.route);
    const auto updater = f.updater();
    auto offer = updater.check([] { return true; });
    ASSERT_TRUE(offer && *offer);
    f.events.clear();
    // The guard adds up the pieces it is fed, so each case gets its own; a shared one would start
    // with the bytes of the case before.
    auto guard = platform::UpdateSizeGuard::create(kLimit);
    auto r = download_with_limit(updater, **offer, guard, kUpdateDownloadDeadline, Timings{},
                                 [&](const std::string& e) { f.events.push_back(e); });
    if (c.passes) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->size(), c.size);
      EXPECT_EQ(f.events.back(), R"({"event":"Finished"})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, UpdateLimitError::Kind::TooLarge);
    }
    // A chunked response announces no length, so Started carries null. Started has to come first
    // in the failing cases too.
    EXPECT_EQ(f.events.front(), c.route.chunked ? R"({"event":"Started","data":{"contentLength":null}})"
                                                : R"({"event":"Started","data":{"contentLength":)" +
                                                      std::to_string(c.size) + "}}");
  }
}

TEST(UpdateLimitError, Texts) {
  EXPECT_EQ((UpdateLimitError{UpdateLimitError::Kind::TooLarge, {}, platform::kUpdatePackageMaxBytes, 0}).text(),
            "update package exceeds the 256 MiB size limit; download aborted");
  EXPECT_EQ((UpdateLimitError{UpdateLimitError::Kind::TimedOut, {}, 0,
                              Timings::whole_seconds(kUpdateDownloadDeadline)})
                .text(),
            "update did not complete within 3600 s; aborted");
  EXPECT_EQ((UpdateLimitError{UpdateLimitError::Kind::Updater, "as the updater says", 0, 0}).text(),
            "as the updater says");
}

TEST(WithUpdateTimeout, AnOperationThatCompletesWinsOverThePassedDeadline) {
  const UpdateStep<int> completes_late = [](const framework::KeepWaiting& keep_waiting) -> std::expected<int, std::string> {
    // Sleeping 30 ms passes the 1 ms deadline, and the `keep_waiting` call records that. The value
    // 7 must still come back, because the wrapper looks at the result before it looks at the
    // recorded timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)keep_waiting();
    return 7;
  };
  auto r = with_update_timeout(std::chrono::milliseconds(1), Timings{}, completes_late);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  const UpdateStep<int> stops = [](const framework::KeepWaiting& keep_waiting) -> std::expected<int, std::string> {
    while (keep_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::unexpected("dropped");
  };
  // The scale of 1/1000 turns the nominal 30 s into a wait of about 30 ms, while the text still
  // names 30 s. The operation's own error, "dropped", is replaced by the timeout.
  auto t = with_update_timeout(std::chrono::milliseconds(30'000), Timings{.scale_num = 1, .scale_den = 1000}, stops);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "update did not complete within 30 s; aborted");
}

// ---- install ----------------------------------------------------------------------------------

using testing::read_file;

// Has no server: the install works from the kept package, and the updater is needed for its key.
// `keep` fills the slot directly, without a download.
struct InstallFixture {
  framework::testing::TempDir dir;
  TestKeyPair key = TestKeyPair::generate();
  std::shared_ptr<PendingUpdate> pending = std::make_shared<PendingUpdate>();

  UpdateFlow flow() {
    UpdateFlow f;
    f.obtain_updater = [this]() -> std::expected<framework::Updater, std::string> {
      framework::UpdaterSettings settings;
      settings.endpoints = {"https://127.0.0.1:1/m.json"};
      settings.pubkey = key.public_key_setting();
      return framework::Updater::create(settings, std::string(kShellVersion), update_version_is_newer);
    };
    f.pending = pending;
    f.shell_version = std::string(kShellVersion);
    return f;
  }
  // Passing different values for the two arguments keeps a package whose signature does not match,
  // as if the bytes had changed after the download. The signature travels in the kept offer, which
  // is where the install finds it.
  void keep(const std::string& package, const std::string& signed_bytes) {
    framework::UpdateOffer offer{"0.12.0", "", "", "https://127.0.0.1:1/p.exe",
                                 TestKeyPair::encode(key.sign(signed_bytes, Algorithm::Prehashed, "t"))};
    pending->update = DownloadedUpdate{"0.12.0", {package.begin(), package.end()}, offer};
  }
};

TEST(UpdateInstall, StartsTheInstallerFromAPrivateFolderAndEndsTheShellAsAQuitDoes) {
  InstallFixture f;
  const auto record = f.dir.path() / "installer-record.json";
  const std::string installer = read_file(TOLVANE_STANDIN_INSTALLER);
  f.keep(installer, installer);
  ::setenv("TOLVANE_STANDIN_INSTALLER_RECORD", record.c_str(), 1);
  ::setenv("TMPDIR", f.dir.path().c_str(), 1);
  std::vector<std::string> steps;
  auto flow = f.flow();
  std::optional<std::uint32_t> installer_pid;
  flow.installer_started = [&](std::uint32_t pid) {
    steps.push_back("the pause names the installer");
    installer_pid = pid;
  };
  // `installer_started` has to come before this step: a shell opened once the claim is gone must
  // already find the installer's process id in the pause. The recorded steps below fix that order.
  flow.before_exit = [&] { steps.push_back("release the single instance"); };
  // The application's end, as the tray's quit asks for it: the process itself goes on here.
  flow.end_app = [&] { steps.push_back("end the application"); };
  const auto r = run_update_install(flow);
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(steps, (std::vector<std::string>{"the pause names the installer", "release the single instance",
                                             "end the application"}));
  EXPECT_FALSE(f.pending->update);

  // The installer runs on after the shell ended: wait for its record, boundedly.
  for (int i = 0; i < 250 && !std::filesystem::exists(record); ++i) {
    // At most 250 waits of 20 ms, so about 5 s, before the test gives up on the record.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto j = nlohmann::json::parse(read_file(record));
  EXPECT_EQ(j["args"], nlohmann::json::array({"/UPDATE", "/MODE=passive"}));
  EXPECT_EQ(j["pid"], installer_pid) << "the pid given is the installer's own";
  const std::filesystem::path program = j["program"].get<std::string>();
  EXPECT_EQ(program.filename(), "tolvane-0.12.0-setup.exe");
  // Two levels up is the temporary folder set through TMPDIR, so the installer lies in a folder of
  // its own. The mode check below requires that only the owner can enter that folder.
  EXPECT_EQ(program.parent_path().parent_path(), f.dir.path());
  struct stat st{};
  ASSERT_EQ(::stat(program.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(program), installer);
}

TEST(UpdateInstall, APackageIsGoneAfterAFailedAttempt) {
  struct Case {
    std::string_view name;
    std::string package;
    std::string signed_bytes;
    // The second case expects errno 8, ENOEXEC on Linux: the file is in place and the signature
    // matches, but the system cannot run a Windows program. This covers a failure after
    // verification, where the first case fails at verification.
    std::string_view error;
  } cases[] = {
      {"kept bytes no longer match their signature", "MZ changed", "MZ original", "signature does not match"},
      // A Windows installer cannot start on this host: the start itself fails.
      {"installer cannot start", installer_package(u"0.12.0"), installer_package(u"0.12.0"), "(os error 8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture f;
    const auto claims = f.dir.path() / "claims";
    std::filesystem::create_directories(claims);
    // The shell's single-instance claim, which the flow releases once the installer runs.
    auto claim = framework::SingleInstance::claim(claims.string(), "shell", {}, "/", nullptr);
    ASSERT_TRUE(claim && *claim) << (claim ? std::string("handed over") : claim.error().text);
    const auto temp = f.dir.path() / "temp";
    std::filesystem::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
    f.keep(c.package, c.signed_bytes);
    auto flow = f.flow();
    // Releases the claim for real instead of recording a step, so a hook that ran despite the
    // failed start would show up in the second claim below.
    flow.before_exit = [&] { claim->reset(); };
    auto r = run_update_install(flow);
    ::unsetenv("TMPDIR");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(f.pending->update);
    // The private folder went with the failed start.
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    // The shell still holds its claim: the next launch hands over to it instead of starting a
    // second shell.
    auto next = framework::SingleInstance::claim(claims.string(), "shell", {}, "/", nullptr);
    ASSERT_TRUE(next) << next.error();
    // A null pointer means that the launch was handed over to the holder of the claim. A non-null
    // one would mean that the claim had been free.
    EXPECT_EQ(*next, nullptr) << "the failed start released the claim";
    auto again = run_update_install(f.flow());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ui_error("ui.err_update_not_downloaded"));
  }
}

}  // namespace
}  // namespace tolvane::shell
