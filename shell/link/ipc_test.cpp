// The service link against the real stand-in service, in a fresh host root per test (on Windows,
// over a pipe of the test's own).
#include "shell/link/ipc.h"
#include "shell/service/daemon_call.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <gtest/gtest.h>

#include "platform/win/win32_errors.h"
#include "shell/process/child_process.h"
#include "shell/testing/standin_fixture.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {
namespace {

using testing::StandinFixture;

// Each call here leaves two lines in the journal: daemon_call_blocking first probes the service
// with "status" and sends the caller's method only after that answer. The id repeats the method
// name. nlohmann::json keeps object members sorted by key, so the order in which the parameters
// are filled in below does not reach the wire.
TEST(ServiceLink, WritesExactRequestLinesWithSortedMembers) {
  StandinFixture f;
  f.start_daemon();
  nlohmann::json params = nlohmann::json::object();
  params["node_id"] = "5e4d";
  params["accept"] = false;
  params["device_name"] = nullptr;
  params["code"] = nullptr;
  (void)daemon_call_blocking(*f.ctx, "pairing.confirm", params);
  (void)daemon_call_blocking(*f.ctx, "timeline.page", {{"limit", 60}, {"cursor", nullptr}});
  // Null parameters are expected as explicit nulls: a link that dropped them would fail here on
  // "code", "device_name" and "cursor". The whole journal is compared, so an extra or repeated
  // probe fails too.
  EXPECT_EQ(f.journal(), (std::vector<std::string>{
                             R"({"id":"status","method":"status","params":{}})",
                             R"({"id":"pairing.confirm","method":"pairing.confirm","params":{"accept":false,"code":null,"device_name":null,"node_id":"5e4d"}})",
                             R"({"id":"status","method":"status","params":{}})",
                             R"({"id":"timeline.page","method":"timeline.page","params":{"cursor":null,"limit":60}})",
                         }));
}

TEST(ServiceLink, RelaysTheServicesResultsUnchanged) {
  StandinFixture f;
  f.start_daemon();
  const auto page = daemon_call_blocking(*f.ctx, "timeline.page", {{"cursor", nullptr}, {"limit", 5}});
  ASSERT_TRUE(page.has_value()) << page.error();
  // Asserted rather than expected, because the first item is indexed below to get a hash for the
  // thumbnail request.
  ASSERT_EQ((*page)["items"].size(), 5u);
  EXPECT_EQ((*page)["next"], "5");
  const auto hash = (*page)["items"][0]["hash"].get<std::string>();
  const auto thumb = daemon_call_blocking(*f.ctx, "thumb.get", {{"hash", hash}, {"size", 256}});
  ASSERT_TRUE(thumb.has_value()) << thumb.error();
  // Base64 splits FF D8 FF into the six-bit values 63, 61, 35 and 63, which are the characters
  // "/", "9", "j" and "/".
  EXPECT_TRUE((*thumb)["jpeg_base64"].get<std::string>().starts_with("/9j/")) << "a JPEG starts with FF D8 FF";
  const auto devices = daemon_call_blocking(*f.ctx, "devices.list", {{"include_departed", true}});
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ((*devices)["devices"].size(), 3u);
  // A null result is still a success: the expected holds a JSON null, which differs from holding
  // an error text.
  EXPECT_EQ(daemon_call_blocking(*f.ctx, "pairing.stop", nlohmann::json::object()), nlohmann::json(nullptr));
}

TEST(ServiceLink, TurnsEveryAnswerFormIntoItsResultOrText) {
  struct Case {
    std::string name;
    nlohmann::json fault;
    // Holds either the result or the error text, so that a single comparison below checks both
    // which side came back and what it contains.
    std::expected<nlohmann::json, std::string> want;
  };
  std::vector<Case> cases = {
      {"ok without result is null", {{"do", "reply"}, {"line", R"({"ok":true})"}}, nlohmann::json(nullptr)},
      {"ok with result", {{"do", "reply"}, {"line", R"({"id":"x.y","ok":true,"result":{"b":[1,2]}})"}},
       nlohmann::json{{"b", {1, 2}}}},
      {"blanks and a carriage return around the line", {{"do", "reply"}, {"line", "  {\"ok\":true,\"result\":2} \r"}},
       nlohmann::json(2)},
      {"ok as a string is a failure", {{"do", "reply"}, {"line", R"({"ok":"true","result":1})"}},
       std::unexpected(ui_error("ui.err_generic", {{"reason", ""}}))},
      {"a line that is not an object", {{"do", "reply"}, {"line", "[true]"}},
       std::unexpected(ui_error("ui.err_generic", {{"reason", ""}}))},
      {"unknown reason", {{"do", "error"}, {"reason", "quota_exceeded"}, {"code", 9}},
       std::unexpected(ui_error("ui.err_generic", {{"reason", "quota_exceeded"}}))},
      {"ui_error passed through",
       {{"do", "error"}, {"reason", "x"}, {"params", {{"ui_error", R"({"key":"ui.err_set_library","params":{}})"}}}},
       std::unexpected(std::string(R"({"key":"ui.err_set_library","params":{}})"))},
      {"invalid UTF-8", {{"do", "reply"}, {"hex", "7b226f6b223a747275652c22726573756c74223a22ff227d"}},
       std::unexpected(ui_error("ui.err_read_response", {{"err", "stream did not contain valid UTF-8"}}))},
  };
  // Adds one case for each row of the table that map_daemon_error searches, so a reason added
  // there is tried here without touching this test. The reason must come back under the row's own
  // key, with the reason itself as parameter.
  for (const auto& row : DAEMON_REASON_KEYS) {
    cases.push_back({"reason " + std::string(row.reason),
                     {{"do", "error"}, {"reason", row.reason}, {"code", 7}},
                     std::unexpected(ui_error(row.key, {{"reason", row.reason}}))});
  }
  // The answers' forms are tried, not the request's deadline: some thirty requests, each of which a
  // loaded two-core machine under Wine has answered past the shortened one, keep its full length.
  auto timings = testing::fast_timings();
  // Timings::real() multiplies by scale_num and divides by scale_den, so this cancels the divisor
  // for this one field. At a scale of 1/50, 10 s becomes 500 s nominal and 10 s real. Timeout
  // texts would then name the larger nominal value, but no case here expects one.
  timings.request_timeout *= timings.scale_den;
  StandinFixture f(timings);
  f.start_daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault is tied to the method "x.y", so the "status" probe that precedes the call is still
    // answered normally and the case reaches the answer under test. One service serves all the
    // cases; only its script changes between them.
    f.faults({{"x.y", c.fault}});
    EXPECT_EQ(daemon_call_blocking(*f.ctx, "x.y", nlohmann::json::object()), c.want);
  }
}

TEST(ServiceLink, AnAnswerThatIsNotJsonNamesTheReadersMessage) {
  struct Case {
    std::string_view name;
    nlohmann::json fault;
  } cases[] = {
      {"a line that is not JSON", {{"do", "invalid"}}},
      {"closed without a line", {{"do", "close"}}},
  };
  StandinFixture f;
  f.start_daemon();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.faults({{"x.y", c.fault}});
    const auto got = daemon_call_blocking(*f.ctx, "x.y", nlohmann::json::object());
    // Must stop the test on failure, since reading error() of an expected that holds a value is
    // undefined behaviour.
    ASSERT_FALSE(got.has_value());
    // The error text is itself a JSON object with a key and parameters, so it is parsed before its
    // members are compared.
    const auto e = nlohmann::json::parse(got.error());
    EXPECT_EQ(e["key"], "ui.err_not_json");
    // Only a fragment of the JSON library's message is matched, as the rest of it varies with the
    // input and the position. A connection closed without a line must give the same kind of
    // message as a malformed line.
    EXPECT_NE(e["params"]["err"].get<std::string>().find("parse error"), std::string::npos);
  }
}

TEST(ServiceLink, SilencePastTheDeadlineGivesThePlainTimeoutText) {
  StandinFixture f;
  f.start_daemon();
  // Only "x.y" is silent. The probe before it succeeds, so the timeout text names "x.y" and not
  // "status".
  f.faults({{"x.y", {{"do", "silence"}}}});
  // The text names the nominal request_timeout, 10'000 ms or 10 whole seconds, even when the scale
  // makes the real wait shorter.
  EXPECT_EQ(daemon_call_blocking(*f.ctx, "x.y", nlohmann::json::object()),
            std::unexpected(std::string("ipc timeout: x.y > 10s")));
  // The stuck thread does not hold up the next request.
  EXPECT_TRUE(daemon_call_blocking(*f.ctx, "status", nlohmann::json::object()).has_value());
  auto ep = find_live_daemon(*f.ctx);
  ASSERT_TRUE(ep.has_value());
  // Calls the lower layer directly with its own nominal limit of 1'000 ms, hence "1s" in the text.
  EXPECT_EQ(ipc_request(*f.ctx, *ep, "x.y", nlohmann::json::object(), f.ctx->timings.quick_probe_timeout),
            std::unexpected(std::string("ipc timeout: x.y > 1s")));
  const auto lines = testing::read_lines(f.log());
  // Of the two timeouts above only the first is logged: daemon_call_blocking writes the line,
  // while ipc_request just returns its error. The successful "status" call leaves no line either.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" event=call_failed method=x.y err=ipc timeout: x.y > 10s")) << lines[0];
}

TEST(ServiceLink, NoServiceIsReportedAndLoggedWithoutARequest) {
  StandinFixture f;
  // The fixture's service is never started, so the probe finds no pipe and the revoke request is
  // never sent.
  const auto got = daemon_call_blocking(*f.ctx, "device.revoke", {{"node_id", "7f3a"}});
  // The system's own text for a missing pipe (Wine words it differently from Windows).
  const auto missing = platform::os_error_from_code(platform::kErrorFileNotFound).to_string();
  // Errors nest as text: the connect error is a complete ui_error string, which then becomes the
  // "err" parameter of the outer one. A reader of the outer error has to parse twice to reach the
  // system's message.
  const auto connect = ui_error("ui.err_connect", {{"err", missing}});
  EXPECT_EQ(got, std::unexpected(ui_error("ui.err_daemon_unresponsive", {{"path", f.pipe_name()}, {"err", connect}})));
  EXPECT_TRUE(f.journal().empty());
  const auto lines = testing::read_lines(f.log());
  ASSERT_EQ(lines.size(), 1u);
  // Matches the log line only up to the outer key, since what follows holds the pipe's name and
  // the system's own wording.
  EXPECT_NE(lines[0].find(" event=call_failed method=device.revoke err={\"key\":\"ui.err_daemon_unresponsive\""),
            std::string::npos)
      << lines[0];
}

TEST(ServiceLink, ChecksWhoIsAtTheOtherEnd) {
  struct Case {
    std::string_view name;
    std::string squatter_sid;  // the stand-in runs as this user when set
    std::string pipe_file;     // a host-root file that scripts the pipe
    std::string want_key;      // of the `err` inside "ui.err_daemon_unresponsive"
  } cases[] = {
      {"a server of another user is not ours", "S-1-5-21-1-2-3-1009", "", "ui.err_daemon_not_ours"},
      {"access denied: another account's service", "", ".deny", "ui.err_daemon_other_account"},
      {"a pipe that stays busy gives up at the deadline", "", ".busy", ""},
  };
#ifdef _WIN32
  GTEST_SKIP() << "the pipe's owner, a busy pipe and a refused one are scripted through host-root files; "
                  "a Windows pipe has no such switches";
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives it its own host root, so a ".deny" or ".busy" file from
    // one case cannot affect the next.
    StandinFixture f;
    if (!c.squatter_sid.empty()) {
      // Both variables are set before the spawn, because the child takes its environment at that
      // moment. The pipe name makes the other user's process serve the very pipe this shell will
      // look for.
      platform::testing::set_env("TVX_STANDIN_PIPE", f.pipe_name());
      platform::testing::set_env("TOLVANE_HOST_USER_SID", c.squatter_sid);
    }
    auto child = ChildProcess::spawn(Command{f.program(), {}}, ChildOutput::Null);
    // Cleared straight after the spawn and before the assertion, so that this process does not
    // take itself for the other user when it checks the owner, and a failed spawn leaves nothing
    // set for later tests.
    platform::testing::set_env("TOLVANE_HOST_USER_SID", std::nullopt);
    platform::testing::set_env("TVX_STANDIN_PIPE", std::nullopt);
    ASSERT_TRUE(child.has_value());
    f.daemon.emplace(std::move(*child));
    // Without this wait the look-up could run before the pipe exists and report a missing pipe
    // instead of the case's own error.
    ASSERT_TRUE(StandinFixture::eventually([&] { return std::filesystem::exists(f.root.path() / "pipes" / f.pipe_name()); }));
    // An empty file named after the pipe plus the suffix is enough. It is written once the service
    // is up and before the shell looks for it.
    if (!c.pipe_file.empty()) testing::write_file(f.root.path() / "pipes" / (f.pipe_name() + c.pipe_file), "");
    const auto got = find_live_daemon(*f.ctx);
    ASSERT_FALSE(got.has_value());
    // Every member is looked up before it is read: an answer of another shape fails this case with
    // the text it had, never by aborting the program (and leaving its host root behind).
    const auto outer = nlohmann::json::parse(got.error(), nullptr, false);
    ASSERT_TRUE(outer.is_object()) << got.error();
    EXPECT_EQ(outer.value("key", ""), "ui.err_daemon_unresponsive") << outer;
    const auto err = outer.value(nlohmann::json::json_pointer("/params/err"), std::string());
    // An empty want_key marks the busy pipe, whose inner error is the plain timeout text and not
    // JSON, so it is compared as it stands.
    if (c.want_key.empty()) {
      EXPECT_EQ(err, "ipc timeout: status > 10s") << outer;
    } else {
      // The inner error is JSON text stored in a string, so it needs a parse of its own. With
      // exceptions off, bad text yields a discarded value, which is_object() rejects.
      const auto inner = nlohmann::json::parse(err, nullptr, false);
      ASSERT_TRUE(inner.is_object()) << outer;
      ASSERT_EQ(inner.value("key", ""), c.want_key) << inner;
      if (c.want_key == "ui.err_daemon_not_ours") {
        EXPECT_EQ(inner.value(nlohmann::json::json_pointer("/params/path"), std::string()), f.pipe_name()) << inner;
        EXPECT_NE(inner.value(nlohmann::json::json_pointer("/params/reason"), std::string()).find(c.squatter_sid),
                  std::string::npos)
            << inner;
      }
    }
    EXPECT_TRUE(f.journal().empty()) << "nothing was sent";
  }
}

// The request thread's busy-pipe loop and its caller's deadline end at about the same time; on a
// busy machine either may be seen first, and the answer must not depend on which.
TEST(ServiceLink, APipeBusyUntilTheDeadlineIsATimeoutWhicheverSideGivesUpFirst) {
#ifdef _WIN32
  GTEST_SKIP() << "a busy pipe is scripted through a host-root file";
#endif
  StandinFixture f;
  f.start_daemon();
  testing::write_file(f.root.path() / "pipes" / (f.pipe_name() + ".busy"), "");
  // Built by hand, because find_live_daemon would send its own probe into the busy pipe. The
  // exchange takes the nominal timeout and the deadline separately: the text below says "10s"
  // although no time is left to wait.
  const DaemonEndpoint ep = PipeEndpoint{f.pipe_name()};
  // The thread's own deadline is already past: its loop gives up before any caller could.
  EXPECT_EQ(ipc_exchange(ep, request_line(ep, "status", nlohmann::json::object()), "status",
                         f.ctx->timings.request_timeout, std::chrono::steady_clock::now()),
            std::unexpected(std::string("ipc timeout: status > 10s")));
  EXPECT_TRUE(f.journal().empty()) << "nothing was sent";
}

TEST(ServiceLink, NoEndpointGivesNoDaemon) {
  StandinFixture f;
  // Having no endpoint at all differs from having one that does not answer: the error is
  // "ui.err_no_daemon", without the path and inner error that "ui.err_daemon_unresponsive"
  // carries.
  f.ctx->host.daemon_endpoint = [] { return std::optional<DaemonEndpoint>(); };
  EXPECT_EQ(find_live_daemon(*f.ctx), std::unexpected(ui_error("ui.err_no_daemon")));
}

#ifdef _WIN32
// The descriptions of this process's threads (looked up at run time, as the shell sets them).
std::vector<std::string> thread_names() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // The cast goes through a plain void function pointer because compilers may warn about a direct
  // cast between unrelated function types.
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  std::vector<std::string> names;
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (get == nullptr || snap == INVALID_HANDLE_VALUE) return names;
  THREADENTRY32 entry;
  // Thread32First fails unless the structure's size is filled in first.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry)) {
    // A thread snapshot covers the whole system whatever process id it was given, so other
    // processes' threads are filtered out here.
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    // A thread may have ended since the snapshot was taken; it is passed over.
    if (thread == nullptr) continue;
    PWSTR text = nullptr;
    if (SUCCEEDED(get(thread, &text)) && text != nullptr) {
      std::string name;
      // Cutting each wide character down to one byte keeps ASCII intact, which is enough for
      // comparing with "ipc-status".
      for (const wchar_t* c = text; *c != 0; ++c) name += static_cast<char>(*c);
      names.push_back(name);
      // The system allocates the description for the caller, who must release it with LocalFree.
      LocalFree(text);
    }
    CloseHandle(thread);
  }
  CloseHandle(snap);
  return names;
}
#else
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and ".."; the other entries are named after thread ids.
      if (e->d_name[0] == '.') continue;
      auto name = testing::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
      // The kernel ends the name with a newline, which would defeat the exact comparison. It also
      // cuts thread names at 15 characters; "ipc-status" has 10.
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}
#endif

TEST(ServiceLink, AHungServiceLeavesNoRequestThreadBehind) {
  if (platform::testing::running_under_wine()) {
    GTEST_SKIP() << "under Wine a few of the 200 concurrent requests to the silent service end otherwise "
                    "than by their time-out";
  }
  StandinFixture f;
  f.start_daemon();
  // Silencing "status" stops every call at its probe, so "devices.list" is never sent and both the
  // timeout text and the thread name mention "status".
  f.faults({{"status", {{"do", "silence"}}}});
  // The count is not tied to a fixture, so request threads left by earlier tests must be gone
  // before it can say anything about this one.
  ASSERT_TRUE(StandinFixture::eventually([] { return live_request_threads() == 0; }));
  constexpr int kCallers = 50, kEach = 4;
  std::atomic<int> timeouts{0};
  std::atomic<bool> named{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        const auto got = daemon_call_blocking(*f.ctx, "devices.list", {{"include_departed", true}});
        // Searched for rather than compared, since the probe's timeout text sits inside the outer
        // error.
        if (!got && got.error().find("ipc timeout: status > 10s") != std::string::npos) {
          ++timeouts;
        }
      }
    });
  }
  // Runs while the callers are still busy, because the named threads exist only during requests.
  // The outcome is checked after the joins: leaving the test early with joinable threads would
  // terminate the program.
  StandinFixture::eventually([&] {
    for (const auto& n : thread_names()) {
      if (n == "ipc-status") named = true;
    }
    return named.load();
  });
  for (auto& c : callers) c.join();
  EXPECT_TRUE(named.load()) << "request threads are named after their method";
  // 50 callers with 4 calls each must give exactly 200 timeouts; any other ending of a call lowers
  // the count.
  EXPECT_EQ(timeouts.load(), kCallers * kEach);
  // Every abandoned thread gives up by its own I/O deadline, a grace after its caller's: once the
  // last caller is back, none outlives that grace (the bound is only how long the test waits).
  ::testing::Test::RecordProperty("live_when_callers_returned", live_request_threads());
  EXPECT_TRUE(StandinFixture::eventually([] { return live_request_threads() == 0; }, std::chrono::seconds(30)))
      << live_request_threads() << " request threads still alive";
}

}  // namespace
}  // namespace tolvane::shell
