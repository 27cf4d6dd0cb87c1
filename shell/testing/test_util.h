// Small fixtures shared by the shell core's tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <expected>
#include <ostream>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/own_process.h"
#if defined(_WIN32)
#include "platform/test_support.h"
#endif
#include "shell/service/service_state.h"

// Readable failures for expected values in EXPECT_EQ.
namespace std {
template <class T, class E>
void PrintTo(const expected<T, E>& v, ostream* os) {
  if (v) {
    if constexpr (is_void_v<T>) {
      *os << "(ok)";
    } else {
      *os << ::testing::PrintToString(*v);
    }
  } else {
    *os << "unexpected(" << ::testing::PrintToString(v.error()) << ")";
  }
}
}  // namespace std

namespace tolvane::shell::testing {

// Sanitizer builds, and Windows builds under Wine, start programs several times slower: their shortened
// deadlines are 4x longer.
#if defined(TOLVANE_SLOW_BUILD)
inline constexpr std::int64_t kSlack = 4;
#else
inline constexpr std::int64_t kSlack = 1;
#endif

// A loaded machine (test programs run in parallel, other builds beside them) starts programs
// slower too: shortened deadlines grow with the load per core (up to 4x, and 8x in all with a slow
// build's slack), so that a deadline the test is not about never decides it.
inline std::int64_t load_slack() {
  double load = 0;
#if defined(__linux__)
  if (getloadavg(&load, 1) != 1) return 1;
#elif defined(_WIN32)
  // Windows keeps no load average. Under Wine the programs run on the Linux host, whose load slows
  // them as much, and its load average is on drive Z: as on the host.
  if (!platform::testing::running_under_wine()) return 1;
  std::ifstream loadavg(std::filesystem::path(L"Z:\\proc\\loadavg"));
  if (!(loadavg >> load)) return 1;
#else
  return 1;
#endif
  const double cores = std::max(1U, std::thread::hardware_concurrency());
  return std::clamp<std::int64_t>(static_cast<std::int64_t>(load / cores) + 1, 1, 4);
}

// Timings with every real wait divided by `den` (less the slack of a slow build or a loaded machine).
inline Timings scaled(std::int64_t den) {
  Timings t;
  t.scale_num = std::min<std::int64_t>(kSlack * load_slack(), 8);
  t.scale_den = den;
  return t;
}

using TempDir = platform::testing::TempDir;

class FakeClock final : public Clock {
 public:
  std::int64_t unix_ms() const override {
    std::lock_guard l(m_);
    return unix_ms_;
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    std::lock_guard l(m_);
    return mono_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard l(m_);
    unix_ms_ += d.count();
    mono_ += d;
  }
  void set_unix_ms(std::int64_t v) {
    std::lock_guard l(m_);
    unix_ms_ = v;
  }

 private:
  mutable std::mutex m_;
  std::int64_t unix_ms_ = 1'765'000'000'000;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard l(m_);
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  // Counted under the lock without copying: a test polling a flood must not hold up the emitter.
  [[nodiscard]] std::size_t count(std::string_view event) const {
    std::lock_guard l(m_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [&](const auto& e) { return e.first == event; }));
  }
  [[nodiscard]] std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard l(m_);
    std::vector<std::string> out;
    for (const auto& [e, p] : events_) {
      if (e == event) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace tolvane::shell::testing
