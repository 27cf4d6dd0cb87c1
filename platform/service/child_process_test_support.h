// Test support: real child processes. A copy of this test program started with
// TOLVANE_TEST_SLEEPER=1 in its environment sleeps until it is killed (the check runs before any
// test), so tests get real processes of a program file they choose.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvane::platform::testing {

inline constexpr const char* kSleeperEnv = "TOLVANE_TEST_SLEEPER";

// Copies this test program to `stem` (with ".exe" on Windows); the copy's path.
[[nodiscard]] std::filesystem::path copy_test_program(const std::filesystem::path& stem);
// Starts a sleeping copy; `new_session` puts it in a session of its own (host only).
[[nodiscard]] std::uint32_t start_sleeper(const std::filesystem::path& program, bool new_session = false);
// Host only: starts a sleeping copy whose main thread ends at once while another thread sleeps on
// (the process runs, its main thread a zombie); the copy's pid once its main thread has ended.
[[nodiscard]] std::uint32_t start_sleeper_without_main_thread(const std::filesystem::path& program);
// True while the process has not ended.
[[nodiscard]] bool process_running(std::uint32_t pid);
// Ends the process if it still runs and collects it.
void end_process(std::uint32_t pid);

}  // namespace tolvane::platform::testing
