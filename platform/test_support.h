// Test-only helpers shared by the platform tests (and by other folders' tests): a scoped
// environment variable and a fresh host root per test. The backend parts live in
// test_support_host_test.cpp and test_support_win_test.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/platform_error.h"
#include "platform/timings.h"

namespace tolvane::platform::testing {

inline Deadline deadline_in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// The OS code an error carries, or -1 where it carries none.
inline std::int32_t os_code(const PlatformError& e) { return e.source() ? e.source()->code : -1; }

// Sets (or unsets, with none) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

void set_env(const std::string& name, const std::optional<std::string>& value);
[[nodiscard]] std::uint32_t current_process_id();
// Kills the programs that the host root's service manager records as running (host backend only).
void end_host_services(const std::filesystem::path& root);
// True when the Windows build runs under Wine (which stubs some of what Windows does).
[[nodiscard]] bool running_under_wine();
std::optional<std::string> get_env(const std::string& name);
// The size of a model-based property test in the normal test run: RapidCheck's parameters
// `params`, unless RC_PARAMS is set, which then decides alone. Each model's own file calls it from a
// static initialiser, so that no suite takes its size from another suite linked beside it.
inline bool default_model_params(const std::string& params) {
  if (!get_env("RC_PARAMS")) set_env("RC_PARAMS", params);
  return true;
}
// Windows only: the rules of an access-control list (a PACL) by SID string, each SID's access
// masks joined; an entry that is not an allow entry appears under "deny " followed by its SID.
[[nodiscard]] std::map<std::string, std::uint32_t> acl_grants(const void* acl);

// A fresh empty folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh host root for one test: TOLVANE_HOST_ROOT points at a new temporary folder for the scope.
// Programs that the host's service manager started in it are killed when it goes.
class HostRoot {
 public:
  HostRoot();
  ~HostRoot();
  HostRoot(const HostRoot&) = delete;
  HostRoot& operator=(const HostRoot&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return dir_.path(); }
  // Writes <root>/<relative> with the given content, creating folders.
  void write(const std::string& relative, const std::string& content) const;
  void remove(const std::string& relative) const;
  [[nodiscard]] std::optional<std::string> read(const std::string& relative) const;
  // Reads <root>/<relative> once another thread or process has finished a line in it, waiting at most 5 s.
  // A writer creates the file before it writes, so a plain read can find it empty.
  [[nodiscard]] std::optional<std::string> read_whole_line(const std::string& relative) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A clock that only moves when slept on (or advanced): a poll with a 10 s deadline runs in no time.
class FakeClock final : public Clock {
 public:
  Deadline now() override;
  void sleep_for(std::chrono::milliseconds duration) override;
  void advance(std::chrono::milliseconds duration) { sleep_for(duration); }
  // Total time slept so far.
  [[nodiscard]] std::chrono::milliseconds elapsed();

 private:
  std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
};

// Timings shrunk for tests against real processes: the same shape, a fraction of the waits.
[[nodiscard]] Timings short_timings();

}  // namespace tolvane::platform::testing
