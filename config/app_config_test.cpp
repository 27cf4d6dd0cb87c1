/*
 * Pins the constants and rules of the configuration: the permission tables, the assembled record
 * and the version parser. The permission tests call build_permissions directly, while the record
 * tests go through build_app_context, once with the built-in version and then with versions passed
 * in to reach the failure path. Table-driven cases carry a SCOPED_TRACE so that a failure names
 * its entry. Adding a command or an operation means updating the counts here as well.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/permissions.h"

namespace tolvane::config {
namespace {

// Sorted order plus a set of 54 distinct names rules out duplicates, and two definitions for each
// command give the 108 entries.
TEST(Permissions, TwoDefinitionsPerCommandByTheNamingRule) {
  EXPECT_TRUE(std::is_sorted(kCommands.begin(), kCommands.end()));
  EXPECT_EQ(std::set<std::string_view>(kCommands.begin(), kCommands.end()).size(), 54u);
  const auto set = build_permissions();
  const auto& app = set.registry.at("app");
  ASSERT_EQ(app.size(), 108u);
  struct Case {
    std::string_view id;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
  } cases[] = {
      {"allow-daemon-timeline-page", {"daemon_timeline_page"}, {}},
      {"deny-daemon-timeline-page", {}, {"daemon_timeline_page"}},
      {"allow-allow-media-scope", {"allow_media_scope"}, {}},
      {"allow-set-library-dir", {"set_library_dir"}, {}},
      {"deny-write-config", {}, {"write_config"}},
  };
  // The case "allow-allow-media-scope" shows that the prefix is added even when the command
  // already begins with "allow".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto it = std::find_if(app.begin(), app.end(), [&](const auto& p) { return p.identifier == c.id; });
    // Asserted rather than expected, since the lines below dereference the iterator.
    ASSERT_NE(it, app.end());
    EXPECT_EQ(it->allow, c.allow);
    EXPECT_EQ(it->deny, c.deny);
  }
}

// The total of 61 is the 54 commands plus the seven operations listed below, so an extra grant
// under another name changes the size and fails the test.
TEST(Permissions, MainIsGrantedTheCommandsAndSevenOperationsOnly) {
  const auto set = build_permissions();
  ASSERT_EQ(set.capability.size(), 61u);
  for (std::string_view command : kCommands) {
    SCOPED_TRACE(command);
    ASSERT_TRUE(set.capability.contains(std::string(command)));
    const auto& grants = set.capability.at(std::string(command));
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].local_origin_only);
    EXPECT_FALSE(grants[0].scope);
  }
  struct Op {
    std::string name;
    std::size_t grants;
    std::optional<int> scope;
  } ops[] = {{"app:version", 1, {}},    {"event:listen", 1, {}},  {"event:unlisten", 1, {}},
             {"dialog:message", 2, {}}, {"opener:open_url", 1, 1}, {"updater:check", 1, {}},
             {"window:start_dragging", 1, {}}};
  // Two grants are expected for dialog:message, one for each dialog definition, and only
  // opener:open_url refers to a scope. The scope is compared on the first grant.
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    ASSERT_TRUE(set.capability.contains(op.name));
    EXPECT_EQ(set.capability.at(op.name).size(), op.grants);
    EXPECT_EQ(set.capability.at(op.name)[0].scope, op.scope);
  }
  // Scope 1 is the number held by the opener's grant, so it has to exist and admit only addresses
  // below the releases page.
  ASSERT_TRUE(set.scopes.contains(1));
  EXPECT_EQ(set.scopes.at(1).allow, std::vector<std::string>{std::string(kReleasesPage) + "/*"});
  EXPECT_TRUE(set.scopes.at(1).deny.empty());
}

TEST(AppConfig, PolicyWindowAndIdentity) {
  const auto c = build_app_context({});
  EXPECT_EQ(c.product_name, "Tolvane");
  EXPECT_EQ(c.version, "0.11.1");
  EXPECT_EQ(c.identifier, "com.quenby.tolvane.desktop");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(1140, 720, 920, 600));
  EXPECT_TRUE(w.resizable && w.maximizable && w.visible && w.decorations && !w.zoom_hotkeys);
  std::string policy;
  // Directives are joined in the order the container yields them, so the expected text fixes that
  // order as well as the sources.
  for (const auto& [d, sources] : c.security.csp) {
    policy += (policy.empty() ? "" : "; ") + d;
    for (const auto& s : sources) policy += " " + s;
  }
  EXPECT_EQ(policy,
            "base-uri 'self'; connect-src ipc: http://ipc.localhost; default-src 'self'; font-src 'self'; "
            "form-action 'none'; frame-ancestors 'none'; img-src 'self' data: asset: http://asset.localhost; "
            "media-src 'self' asset: http://asset.localhost; object-src 'none'; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(c.security.csp_modification_exempt, std::vector<std::string>{"style-src"});
  EXPECT_TRUE(c.security.freeze_prototype);
  EXPECT_TRUE(c.media_scope.empty());
  // Only the length of the key is compared, which catches a cut or extended constant but not a
  // changed character.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  ASSERT_EQ(c.updater.endpoints.size(), 2u);
  for (const auto& e : c.updater.endpoints) EXPECT_TRUE(e.ends_with("/manifest-windows.json")) << e;
  EXPECT_TRUE(c.updater.endpoints[1].ends_with("/releases/latest/download/manifest-windows.json"));
}

TEST(AppConfig, UnparseableVersionFailsTheBuild) {
  // "0.11" has no patch number, so parsing gives nothing and the builder throws; the next line
  // shows that a pre-release suffix is accepted.
  EXPECT_THROW((void)build_app_context({}, "0.11"), std::runtime_error);
  EXPECT_NO_THROW((void)build_app_context({}, "0.12.0-test.1"));
}

// Refused cases leave the number fields at zero. The build part is accepted in the second case,
// but its text is not compared.
TEST(SemVer, ParsesStrictly) {
  struct Case {
    std::string_view text;
    bool ok;
    unsigned long long major, minor, patch;
    std::string_view pre;
  } cases[] = {
      {"0.11.1", true, 0, 11, 1, ""},
      {"1.2.3-rc.1+build.5", true, 1, 2, 3, "rc.1"},
      {"0.12.0-test.1", true, 0, 12, 0, "test.1"},
      {"01.2.3", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3-", false},
      {"1.2.3-01", false},
      {"1.2.x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    // A refused text yields an empty optional, so there is nothing to dereference below.
    if (!c.ok) continue;
    EXPECT_EQ(std::tuple(v->major, v->minor, v->patch), std::tuple(c.major, c.minor, c.patch));
    EXPECT_EQ(v->pre, c.pre);
  }
}

}  // namespace
}  // namespace tolvane::config
