// A misbehaving service against the shell core: deeply nested lines, an over-long line, a flood
// of events and a handshake that never comes. The shell (this process) goes on, and the state
// stays true to what the service does.
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "shell/link/ipc.h"
#include "shell/service/daemon_call.h"
#include "shell/service/monitor.h"
#include "shell/link/service_input.h"
#include "shell/testing/standin_fixture.h"

namespace tolvane::shell {
namespace {

using testing::MonitorRun;
using testing::StandinFixture;

std::vector<nlohmann::json> state_payloads(const StandinFixture& f) {
  std::vector<nlohmann::json> out;
  for (const auto& p : f.sink.payloads("service-state")) out.push_back(nlohmann::json::parse(p));
  return out;
}

bool last_state_is(const StandinFixture& f, std::string_view state, std::string_view reason_prefix) {
  const auto s = state_payloads(f);
  return !s.empty() && s.back()["state"] == state && s.back()["reason"].is_string() &&
         s.back()["reason"].get<std::string>().starts_with(reason_prefix);
}

std::string key_of(const std::string& ui_error_text) {
  return nlohmann::json::parse(ui_error_text).value("key", "");
}

nlohmann::json subscribe_then(nlohmann::json lines) {
  return {{"events.subscribe", {{"do", "events"}, {"lines", std::move(lines)}, {"then", "close"}}}};
}

TEST(ServiceFaults, AnswersAndEventsNestedTooDeepAreRefused) {
  StandinFixture f;
  f.start_daemon();
  f.faults({{"timeline.page", {{"do", "reply"}, {"nest", 100'000}}}});
  const auto answer = daemon_call_blocking(*f.ctx, "timeline.page", nlohmann::json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "ui.err_not_json");
  EXPECT_NE(answer.error().find("nested deeper"), std::string::npos);

  f.faults(subscribe_then({R"({"event":"first"})", {{"nest", 100'000}}, R"({"event":"never"})"}));
  {
    MonitorRun run(f);
    ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "unreachable", "事件不是 JSON"); }));
    f.faults(nlohmann::json::object());
    ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "running", "event stream open"); }));
    EXPECT_EQ(f.sink.payloads("daemon-event"), std::vector<std::string>{R"({"event":"first"})"});
  }
}

TEST(ServiceFaults, AnOverLongLineIsRefusedAndEndsTheStream) {
  // The service writes 16 MiB before the line is known to be too long: the request waits for
  // that, never for its deadline, which a loaded machine has reached first.
  auto timings = testing::scaled(4);
  timings.request_timeout = std::chrono::minutes(10);
  StandinFixture f(timings);
  f.start_daemon();
  f.faults({{"timeline.page", {{"do", "reply"}, {"fill", kServiceLineMax + 4096}}}});
  const auto answer = daemon_call_blocking(*f.ctx, "timeline.page", nlohmann::json::object());
  ASSERT_FALSE(answer);
  EXPECT_EQ(key_of(answer.error()), "ui.err_not_json");
  EXPECT_NE(answer.error().find("line longer than"), std::string::npos);

  f.faults(subscribe_then({{{"fill", kServiceLineMax + 4096}}, R"({"event":"never"})"}));
  {
    MonitorRun run(f);
    // Reading the 16 MiB line is the monitor's own work: a sanitizer build on a loaded machine
    // takes minutes over it.
    const auto patient = std::chrono::seconds(60) * (testing::kSlack * testing::load_slack());
    ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "unreachable", "事件不是 JSON: line longer"); },
                                           patient));
    f.faults(nlohmann::json::object());
    ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "running", "event stream open"); }));
    EXPECT_TRUE(f.sink.payloads("daemon-event").empty());
  }
}

TEST(ServiceFaults, AFloodOfEventsIsRelayedWhileRequestsAreAnswered) {
  StandinFixture f;
  f.start_daemon();
  constexpr int kFlood = 50'000;
  f.faults({{"events.subscribe",
             {{"do", "events"},
              {"lines", {{{"line", R"({"event":"activity.appended"})"}, {"repeat", kFlood}}}},
              {"then", "hold"}}}});
  MonitorRun run(f);
  ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "running", "event stream open"); }));
  // The page's requests go on their own connections and are answered during the flood.
  EXPECT_TRUE(daemon_call_blocking(*f.ctx, "status", nlohmann::json::object()));
  // Waited for as long as the events keep coming: a loaded machine relays them slower than any
  // fixed bound, and a relay that stopped fails.
  for (std::size_t seen = 0;;) {
    const auto before = seen;
    if (StandinFixture::eventually(
            [&] { return (seen = f.sink.count("daemon-event")) == static_cast<std::size_t>(kFlood); },
            std::chrono::seconds(30))) {
      break;
    }
    ASSERT_GT(seen, before) << "the relay stopped at " << seen << " events";
  }
  EXPECT_TRUE(last_state_is(f, "running", "event stream open"));
}

TEST(ServiceFaults, ASilentHandshakeEndsAtTheRequestDeadline) {
  StandinFixture f;
  f.start_daemon();
  f.faults({{"events.subscribe", {{"do", "silence"}}}});
  MonitorRun run(f);
  ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "unreachable", "读取握手响应失败"); }));
  // The monitor is free again: once the service answers, the state follows it.
  f.faults(nlohmann::json::object());
  ASSERT_TRUE(StandinFixture::eventually([&] { return last_state_is(f, "running", "event stream open"); }));
}

TEST(ServiceInput, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  } const cases[] = {
      {"[[1]]", 2, true},
      {"[[[1]]]", 2, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"(["[[[[[[", "\"[[[["])", 1, true},
      {std::string(100'000, '[') + std::string(100'000, ']'), kServiceJsonMaxDepth, false},
      {"]]]][", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(nesting_within(c.text, c.limit), c.within) << c.text.substr(0, 40);
  EXPECT_EQ(event_payload(R"(  {"z":1,"a":2} )" "\n"), R"({"z":1,"a":2})");
  EXPECT_FALSE(event_payload("{\"a\":"));
  EXPECT_FALSE(event_payload("1 2"));
}

// Lets `pass` readings through, then throws once.
class FailingClock final : public Clock {
 public:
  std::int64_t unix_ms() const override {
    if (armed_ && pass_-- == 0) {
      armed_ = false;
      throw std::runtime_error("clock failed");
    }
    return 1'000;
  }
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  void arm(int pass) {
    pass_ = pass;
    armed_ = true;
  }

 private:
  mutable std::atomic<bool> armed_{false};
  mutable std::atomic<int> pass_{0};
};

TEST(ServiceFaults, AFailedPublishPassesItsTurnOn) {
  testing::TempDir dir;
  FailingClock clock;
  testing::RecordingSink sink;
  auto manager = ServiceStateManager::create(ServiceState::Starting, dir.path() / "desktop.log",
                                             Timings::standard(), clock);
  clock.arm(1);  // the change is stored, then its log line fails
  EXPECT_ANY_THROW(manager->set_state(sink, ServiceState::Running, "event stream open"));
  auto later = std::async(std::launch::async, [&] { manager->set_state(sink, ServiceState::Unreachable, "lost"); });
  ASSERT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "later changes wait for good";
  EXPECT_EQ(manager->state(), ServiceState::Unreachable);
  EXPECT_EQ(sink.payloads("service-state").size(), 1u);
}

TEST(ServiceFaults, TheMonitorLogsAnExceptionAndGoesOn) {
  StandinFixture f;
  f.start_daemon();
  // The first question about the machine throws; the monitor reports it and keeps watching.
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto endpoint = f.ctx->host.daemon_endpoint;
  f.ctx->host.daemon_endpoint = [calls, endpoint]() -> std::optional<DaemonEndpoint> {
    if ((*calls)++ == 0) throw std::runtime_error("endpoint lookup failed");
    return endpoint();
  };
  std::ostringstream err;
  std::atomic<bool> stop{false};
  f.ctx->stop = &stop;
  std::thread monitor([&] { monitor_thread_body(*f.ctx, err); });
  const bool opened = StandinFixture::eventually([&] { return last_state_is(f, "running", "event stream open"); });
  stop = true;
  f.stop_daemon();
  monitor.join();
  EXPECT_TRUE(opened);
  EXPECT_NE(err.str().find("endpoint lookup failed"), std::string::npos) << err.str();
}

// A stream that hands out the script's chunks in order, then (when `endless`) more bytes forever.
class ScriptedStream final : public IpcStream {
 public:
  ScriptedStream(std::vector<std::string> chunks, bool endless) : chunks_(std::move(chunks)), endless_(endless) {}
  std::expected<void, StreamError> write_all(std::string_view, Deadline) override { return {}; }

 protected:
  std::expected<std::size_t, StreamError> read_some_impl(std::span<char> buffer, Deadline) override {
    std::string next;
    if (!chunks_.empty()) {
      next = std::move(chunks_.front());
      chunks_.erase(chunks_.begin());
    } else if (endless_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      next = "x";
    }
    const auto n = std::min(next.size(), buffer.size());
    std::copy_n(next.data(), n, buffer.data());
    return n;
  }

 private:
  std::vector<std::string> chunks_;
  bool endless_;
};

TEST(ServiceInput, ReadLineLimits) {
  // Lines split across reads, several in one read.
  ScriptedStream split({"{\"a\"", ":1}\n{}\n", "[]"}, false);
  EXPECT_EQ(split.read_line(Deadline::max()), "{\"a\":1}\n");
  EXPECT_EQ(split.read_line(Deadline::max()), "{}\n");
  EXPECT_EQ(split.read_line(Deadline::max()), "[]");
  EXPECT_EQ(split.read_line(Deadline::max()), "");

  // Exactly at the cap passes; one byte more is refused, also when its line feed came with it.
  std::vector<std::string> at_cap(kServiceLineMax / 8192, std::string(8192, 'x'));
  at_cap.push_back("\n");
  ScriptedStream fits(at_cap, false);
  EXPECT_EQ(fits.read_line(Deadline::max()).value_or("").size(), kServiceLineMax + 1);
  at_cap.back() = "x\n";
  ScriptedStream over(at_cap, false);
  const auto refused = over.read_line(Deadline::max());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StreamError::Kind::TooLong);

  // Data that keeps trickling in does not keep the read past its deadline.
  ScriptedStream trickle({}, true);
  const auto late = trickle.read_line(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, StreamError::Kind::TimedOut);
}

}  // namespace
}  // namespace tolvane::shell
