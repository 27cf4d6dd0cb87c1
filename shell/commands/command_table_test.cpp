/*
 * Holds the command table to the permission list and to its run kinds, then checks what the
 * dispatcher promises its callers. Refused arguments and names are driven through CommandHarness,
 * while the concurrency test calls app_invoke_handler directly with resolvers of its own, so that
 * it can count the answers to each call. The drive-encryption cache is tested apart from any
 * command, with its clock and its query passed in, so ten minutes pass by adding to a variable.
 * Each test that needs a harness or a cache builds its own.
 */
#include "shell/commands/command_table.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "config/permissions.h"
#include "shell/testing/command_test_support.h"
#include "shell/commands/forwarding_commands.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::CommandHarness;

// The five counts add up to the 54 rows (11 + 17 + 2 + 21 + 3). A command that is added, removed
// or moved to another run kind needs its count changed here too.
TEST(CommandTable, HoldsTheFiftyFourCommandsWithTheirRunKinds) {
  std::vector<std::string_view> names;
  std::map<RunKind, int> kinds;
  for (const auto& row : command_table()) {
    names.push_back(row.name);
    ++kinds[row.run];
    // Compared by address: the lookup must hand back the table's own row, and a name listed twice
    // would fail for one of its two rows.
    EXPECT_EQ(find_command(row.name), &row) << row.name;
  }
  // Vector equality covers the order as well as the names, so a row out of place fails even when
  // no name is missing.
  EXPECT_EQ(names, std::vector<std::string_view>(config::kCommands.begin(), config::kCommands.end()));
  EXPECT_EQ(kinds[RunKind::Inline], 11);
  EXPECT_EQ(kinds[RunKind::Forward], 17);
  EXPECT_EQ(kinds[RunKind::Async], 2);
  EXPECT_EQ(kinds[RunKind::Blocking], 21);
  EXPECT_EQ(kinds[RunKind::AsyncBlocking], 3);
  EXPECT_EQ(find_command("stop_daemon")->worker_key, "ui.err_stop_thread");
  EXPECT_EQ(find_command("restart_daemon_process")->worker_key, "ui.err_restart");
  // Near misses: another case at the same length, a trailing space, a letter too few or too many,
  // and the empty name. None may fall back to a similar row.
  for (std::string_view unknown : {"Daemon_status", "daemon_status ", "power_hin", "xxxxxxxxxxxxxxxxxxxxxxxxx",
                                   "resume_after_failed_updatex", ""}) {
    EXPECT_EQ(find_command(unknown), nullptr) << unknown;
  }
}

// One table per argument kind, through the real bridge: a bad argument is refused, naming it,
// before the body runs (so before anything reaches the service).
TEST(CommandArgs, EachKindAcceptsOnlyItsOwnJsonType) {
  CommandHarness h;
  struct Case {
    std::string_view name;
    std::string command;
    json args;
    std::string refused_key;  // empty: accepted
  } cases[] = {
      {"text absent", "pair_qr_svg", json::object(), "text"},
      {"text null", "pair_qr_svg", {{"text", nullptr}}, "text"},
      {"text number", "pair_qr_svg", {{"text", 5}}, "text"},
      {"text", "pair_qr_svg", {{"text", "hello"}}, ""},
      {"optional text number", "daemon_timeline_page", {{"cursor", 5}, {"limit", 60}}, "cursor"},
      {"optional text absent", "daemon_timeline_page", {{"limit", 60}}, ""},
      {"optional text null", "daemon_timeline_page", {{"cursor", nullptr}, {"limit", 60}}, ""},
      {"u32 negative", "daemon_thumb_get", {{"hash", "h"}, {"size", -1}}, "size"},
      {"u32 too large", "daemon_thumb_get", {{"hash", "h"}, {"size", 4294967296ULL}}, "size"},
      {"u32 fraction", "daemon_thumb_get", {{"hash", "h"}, {"size", 256.5}}, "size"},
      {"u32 whole float", "daemon_thumb_get", {{"hash", "h"}, {"size", 256.0}}, "size"},
      {"u32 digits", "daemon_thumb_get", {{"hash", "h"}, {"size", "256"}}, "size"},
      {"u32 null", "daemon_thumb_get", {{"hash", "h"}, {"size", nullptr}}, "size"},
      {"u32 absent", "daemon_thumb_get", {{"hash", "h"}}, "size"},
      {"u32 zero", "daemon_thumb_get", {{"hash", "h"}, {"size", 0}}, ""},
      {"u32 max", "daemon_thumb_get", {{"hash", "h"}, {"size", 4294967295ULL}}, ""},
      {"first bad argument named", "daemon_thumb_get", {{"hash", 1}, {"size", -1}}, "hash"},
      {"bool as text", "daemon_devices_list", {{"include_departed", "true"}}, "include_departed"},
      {"bool as 1", "daemon_devices_list", {{"include_departed", 1}}, "include_departed"},
      {"bool as 0", "daemon_devices_list", {{"include_departed", 0}}, "include_departed"},
      {"bool null", "daemon_devices_list", {{"include_departed", nullptr}}, "include_departed"},
      {"bool true", "daemon_devices_list", {{"include_departed", true}}, ""},
      {"bool false", "daemon_devices_list", {{"include_departed", false}}, ""},
      {"camel-case name", "relocate_library", {{"dry_run", true}}, "dryRun"},
      {"channel number", "update_download", {{"expected_version", "1.0.0"}, {"on_event", 5}}, "on_event"},
      {"channel", "update_download", {{"expected_version", "1.0.0"}, {"on_event", {{"$channel", 3}}}}, ""},
      {"no arguments: the first in order", "set_library_alert", json::object(), "active"},
      {"members it does not name are ignored", "platform_ux", {{"app", 5}, {"x", nullptr}}, ""},
  };
  // An accepted case only has to get past the argument check; the command itself may still fail
  // for another reason. The u32 cases sit on both sides of the range: 4294967295 (2^32 - 1) passes
  // and 4294967296 does not, and 256.0 is refused because a float is no integer even when it is
  // whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a request made by an accepted case is not blamed on the
    // refused one after it.
    h.clear_journal();
    const auto a = h.invoke(c.command, c.args);
    if (c.refused_key.empty()) {
      EXPECT_FALSE(a.error().starts_with("invalid args")) << a.body;
      continue;
    }
    EXPECT_EQ(a.status, 400);
    // The key is the first bad argument in the row's order: with both hash and size wrong, hash is
    // named. For relocate_library it is the row's own spelling, dryRun, that counts as missing
    // when the page sends dry_run.
    EXPECT_TRUE(a.error().starts_with("invalid args `" + c.refused_key + "` for command `" + c.command + "`: "))
        << a.body;
    EXPECT_TRUE(h.journal().empty()) << "the service was reached";
  }
  EXPECT_EQ(h.invoke("pair_qr_svg").error(),
            "invalid args `text` for command `pair_qr_svg`: command pair_qr_svg missing required key text");
  // The refused alert touched no window.
  EXPECT_EQ(h.backend->window_state("main")->title, "Tolvane");
}

TEST(CommandDispatch, UnknownAndUngrantedNamesAreRefusedAsTheFrameworkWordsIt) {
  // The names handed to the harness pass the permission check, so their refusal comes from the
  // command lookup. shutdown_machine is not among them and gets the ACL's wording instead.
  CommandHarness h({"daemon_Status", "power_hint ", "reveal", "no_such_command_named_25x"});
  for (const std::string name : {"daemon_Status", "power_hint ", "reveal", "no_such_command_named_25x"}) {
    SCOPED_TRACE(name);
    const auto a = h.invoke(name);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "Command " + name + " not found");
  }
  const auto a = h.invoke("shutdown_machine");
  EXPECT_EQ(a.error(), "Command shutdown_machine not allowed by ACL");
}

// Every invocation is answered exactly once, whatever its body does and whether a worker starts.
TEST(CommandDispatch, FiftyConcurrentInvocationsAreEachAnsweredOnce) {
  CommandHarness h;
  // notify_system thus fails on both paths: its body throws when a worker runs it, and otherwise
  // no worker starts.
  h.env.toast = [](std::string_view, std::string_view) { throw std::runtime_error("toast broke"); };
  std::atomic<int> spawned{0};
  // Copied out before the member is replaced; calling h.env.spawn from inside the new function
  // would call itself without end.
  auto real_spawn = h.env.spawn;
  h.env.spawn = [&](std::function<void()> task) {
    // Every fifth worker cannot start.
    if (++spawned % 5 == 0) return false;
    return real_spawn(std::move(task));
  };
  // The copy is taken after toast and spawn were replaced, as later changes to h.env would not
  // reach it.
  auto env = std::make_shared<const CommandEnv>(h.env);
  // Neither the atomic nor the promise can be copied, and the threads keep plain pointers to these
  // objects, so each one lives in its own unique_ptr and stays at one address.
  struct Call {
    std::string command;
    json args;
    std::atomic<int> answers{0};
    std::promise<std::pair<int, std::string>> done;
  };
  const std::pair<std::string, json> kinds[] = {
      {"platform_ux", json::object()},
      {"power_hint", json::object()},
      {"notify_system", {{"title", "t"}, {"body", "b"}}},
      {"disable_auto_sleep", json::object()},
      {"pair_qr_svg", {{"text", "bad \xff utf-8"}}},
  };
  std::vector<std::unique_ptr<Call>> calls;
  // Ten calls of each of the five kinds. Which of them meet a refused worker depends on the
  // threads' timing, so the checks below must hold either way.
  for (int i = 0; i < 50; ++i) {
    auto c = std::make_unique<Call>();
    c->command = kinds[i % 5].first;
    c->args = kinds[i % 5].second;
    calls.push_back(std::move(c));
  }
  std::vector<std::thread> threads;
  for (auto& c : calls) {
    threads.emplace_back([&, call = c.get()] {
      framework::Resolver resolver([call](framework::HttpResponse r) {
        // Only the first answer fulfils the promise. A second set_value would throw inside the
        // resolver; this way a repeated answer just raises the count, which is checked at the end.
        if (call->answers.fetch_add(1) == 0) call->done.set_value({r.status, r.body});
      });
      EXPECT_TRUE(app_invoke_handler(*h.app, framework::Invocation{"main", call->command, call->args, resolver}, env));
    });
  }
  // Joining ends the dispatching threads only. Bodies handed to a worker may still be running,
  // which is why each answer is waited for below.
  for (auto& t : threads) t.join();
  for (auto& c : calls) {
    auto f = c->done.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c->command;
    const auto [status, body] = f.get();
    SCOPED_TRACE(c->command + " " + body);
    if (c->command == "notify_system") {
      EXPECT_EQ(status, 400);
      // Parsed twice: the response body is a JSON string whose content is itself the JSON text of
      // the error.
      const auto err = json::parse(json::parse(body).get<std::string>());
      EXPECT_EQ(err["key"], "ui.err_worker_thread");
    }
    if (c->command == "platform_ux" || c->command == "pair_qr_svg") {
      EXPECT_EQ(status, 200);
    }
  }
  // Leaves a late second answer some time to arrive before the counts are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& c : calls) EXPECT_EQ(c->answers.load(), 1) << c->command;
}

TEST(DiskEncryptionCache, QueriesOncePerTenMinutesInServiceModeOnly) {
  DiskEncryptionCache cache;
  using Clock = DiskEncryptionCache::Clock;
  // The slot is filled at 3600 s. The later readings are 4199 (age 599, kept), 3499 (age -101,
  // kept), 4200 (age 600, queried again), 4800 (queried again, throws) and 4810 (age 10, the kept
  // "unknown").
  Clock::time_point now{std::chrono::hours(1)};
  int queries = 0;
  platform::DiskEncryption answer = platform::DiskEncryption::On;
  bool fail = false;
  const auto clock = [&] { return now; };
  const auto query = [&] {
    ++queries;
    if (fail) throw std::runtime_error("query thread ended");
    return answer;
  };
  EXPECT_EQ(cache.param(false, clock, query), std::nullopt);
  EXPECT_EQ(queries, 0);
  EXPECT_EQ(cache.param(true, clock, query), "on");
  // The answer changes while the slot is still young, so the "on" below can only come from the
  // slot.
  answer = platform::DiskEncryption::Off;
  now += std::chrono::seconds(599);
  EXPECT_EQ(cache.param(true, clock, query), "on");
  now -= std::chrono::seconds(700);  // a clock reading before the query counts as no time
  EXPECT_EQ(cache.param(true, clock, query), "on");
  EXPECT_EQ(queries, 1);
  now += std::chrono::seconds(701);
  EXPECT_EQ(cache.param(true, clock, query), "off");
  EXPECT_EQ(queries, 2);
  fail = true;
  now += std::chrono::seconds(600);
  EXPECT_EQ(cache.param(true, clock, query), "unknown");
  now += std::chrono::seconds(10);
  EXPECT_EQ(cache.param(true, clock, query), "unknown");
  EXPECT_EQ(queries, 3);
}

}  // namespace
}  // namespace tolvane::shell
