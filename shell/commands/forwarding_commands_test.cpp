/*
 * Checks the forwarding commands from both ends: the method map is read out of the page's own
 * source, and the request lines are read from the journal of the harness's service. Each command
 * in that map is invoked with the arguments in forwarded_cases and must produce the exact line
 * expected there. Further tests cover how results and failures come back to the page, and what
 * status adds in service mode.
 */
#include "shell/commands/forwarding_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "shell/testing/command_test_support.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::CommandHarness;

// The page's own map of service methods to the commands that forward them (web/src/lib/daemon.ts).
std::map<std::string, std::string> page_method_map() {
  // The path is a macro set by the build. If the file or the map's opening text is not found,
  // body_at is npos and substr throws, so the test fails instead of passing on an empty map.
  std::ifstream in(TOLVANE_DAEMON_TS);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const auto open = text.find("DAEMON_METHODS");
  // Searched from the map's name onwards, so that a similar literal earlier in the file is not
  // taken for it.
  const auto body_at = text.find("Object.create(null) as Record<string, string>, {", open);
  const auto body_end = text.find("})", body_at);
  const std::string body = text.substr(body_at, body_end - body_at);
  std::map<std::string, std::string> out;
  // The key's quotes are optional, as a name without a dot needs none in TypeScript; the value
  // must be in single quotes. 'pairing.start': 'daemon_pairing_start' gives the pair pairing.start
  // and daemon_pairing_start.
  const std::regex entry(R"(['"]?([a-z_.]+)['"]?\s*:\s*'([a-z_]+)')");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
    out[(*it)[1]] = (*it)[2];
  }
  return out;
}

// For each command: the page's arguments, and the params the service must receive.
struct Forwarded {
  json args;
  json params;
};
// Keyed by command. Optional texts the page leaves out are expected as null, as in
// daemon_pairing_confirm, where accept alone becomes four members. The status case expects a null
// disk_encryption because the harness starts outside service mode.
const std::map<std::string, Forwarded>& forwarded_cases() {
  static const std::map<std::string, Forwarded> cases = {
      {"daemon_status", {json::object(), {{"disk_encryption", nullptr}, {"shell_version", nullptr}}}},
      {"daemon_low_space_ack", {json::object(), json::object()}},
      {"daemon_library_recheck", {json::object(), json::object()}},
      {"daemon_pairing_start", {json::object(), json::object()}},
      {"daemon_pairing_stop", {json::object(), json::object()}},
      {"daemon_pairing_pending", {json::object(), json::object()}},
      {"daemon_pairing_confirm",
       {{{"accept", false}}, {{"accept", false}, {"code", nullptr}, {"device_name", nullptr}, {"node_id", nullptr}}}},
      {"daemon_devices_list", {{{"include_departed", true}}, {{"include_departed", true}}}},
      {"daemon_device_watermarks", {json::object(), json::object()}},
      {"daemon_device_revoke", {{{"node_id", "n-1"}}, {{"node_id", "n-1"}}}},
      {"daemon_device_rename", {{{"node_id", "n-1"}, {"name", "Mum"}}, {{"name", "Mum"}, {"node_id", "n-1"}}}},
      {"daemon_device_folder", {{{"node_id", "n-1"}}, {{"node_id", "n-1"}}}},
      {"daemon_audit_list", {{{"limit", 20}, {"visibility", "user"}}, {{"limit", 20}, {"visibility", "user"}}}},
      {"daemon_timeline_page", {{{"cursor", nullptr}, {"limit", 60}}, {{"cursor", nullptr}, {"limit", 60}}}},
      {"daemon_thumb_get", {{{"hash", "abc"}, {"size", 256}}, {{"hash", "abc"}, {"size", 256}}}},
      {"daemon_asset_original", {{{"hash", "abc"}}, {{"hash", "abc"}}}},
      {"daemon_asset_path", {{{"hash", "abc"}}, {{"hash", "abc"}}}},
  };
  return cases;
}

// Driven from the page's map: a table row that sends another method, or other params, fails.
TEST(ForwardingCommands, SendExactlyTheRequestLineOfThePagesMethod) {
  const auto map = page_method_map();
  // The loop below runs over this map, so an entry the pattern missed would otherwise go untested
  // without a sign.
  ASSERT_EQ(map.size(), 17u);
  CommandHarness h;
  h.start_daemon();
  for (const auto& [method, command] : map) {
    SCOPED_TRACE(command);
    const auto c = forwarded_cases().find(command);
    ASSERT_NE(c, forwarded_cases().end()) << "no case for " << command;
    // Without this, a line left by an earlier command could satisfy the search below.
    h.clear_journal();
    (void)h.invoke(command, c->second.args);
    // Compared as text, so member order counts: json sorts its keys, and the request's id is the
    // method name. For daemon_device_folder the line is
    // {"id":"device.folder","method":"device.folder","params":{"node_id":"n-1"}}.
    const std::string expected = json({{"id", method}, {"method", method}, {"params", c->second.params}}).dump();
    const auto lines = h.journal();
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
        << "expected " << expected << "\ngot:\n"
        << ::testing::PrintToString(lines);
  }
}

TEST(ForwardingCommands, AnswerTheServicesResultOrItsFailure) {
  CommandHarness h;
  // No service: the discovery failure, one call_failed line, no request line.
  auto a = h.invoke("daemon_device_revoke", {{"node_id", "n-1"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.error().starts_with("{\"key\":\"ui.err_")) << a.body;
  EXPECT_TRUE(h.journal().empty());
  const auto log = testing::read_lines(h.log());
  // A single line: the failure is logged once, however many layers it passes on its way to the
  // page.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("event=call_failed method=device.revoke"), std::string::npos) << log[0];

  h.start_daemon();
  a = h.invoke("daemon_timeline_page", {{"limit", 2}});
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(a.value["items"].size(), 2u);
  // The service's refusal as its UiError.
  h.faults({{"pairing.confirm", {{"do", "error"}, {"reason", "pair_code_wrong"}, {"code", 403}}}});
  a = h.invoke("daemon_pairing_confirm", {{"accept", true}, {"node_id", "x"}, {"code", "1"}});
  // The service's reason pair_code_wrong reaches the page as the key ui.err_pair_code_wrong.
  EXPECT_EQ(json::parse(a.error())["key"], "ui.err_pair_code_wrong") << a.body;
  // {"ok":true} without a result answers null.
  h.faults({{"low_space.ack", {{"do", "reply"}, {"line", R"({"id":"low_space.ack","ok":true})"}}}});
  a = h.invoke("daemon_low_space_ack");
  EXPECT_TRUE(a.ok());
  EXPECT_EQ(a.body, "null");
}

TEST(ForwardingCommands, StatusCarriesTheCachedDriveEncryptionInServiceModeOnly) {
  CommandHarness h;
  h.start_daemon();
  (void)h.invoke("daemon_status", {{"shell_version", "0.11.1"}});
  // The call above ran outside service mode, where the drive is not queried.
  EXPECT_EQ(h.encryption_queries.load(), 0);
  // From here on the host reports a wanted-state path, which is what switches daemon_status to
  // service mode.
  h.machine.wanted_state_path = h.root.path() / "wanted-state";
  // Drops the first request, which carried a null disk_encryption, so only the two below are
  // counted.
  h.clear_journal();
  for (int i = 0; i < 2; ++i) (void)h.invoke("daemon_status", {{"shell_version", "0.11.1"}});
  // At most one, not exactly one: the cache belongs to the process, so a test that ran earlier in
  // it may already have filled the slot.
  EXPECT_LE(h.encryption_queries.load(), 1);
  const auto sent = h.requests("status");
  const json expected = {{"disk_encryption", "on"}, {"shell_version", "0.11.1"}};
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const json& r) { return r["params"] == expected; }), 2);
}

}  // namespace
}  // namespace tolvane::shell
