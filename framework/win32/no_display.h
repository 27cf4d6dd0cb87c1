// Test support for the Windows build: whether a test that makes a window can run here.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/test_support.h"

namespace tolvane::framework {

// Why no window can be made here, or nothing when one can. Wine draws windows through a display
// driver, which it loads only once it reached the X server that DISPLAY names; without one loaded
// (no DISPLAY, or no server there) its every window creation fails, and sets no error code. Only
// that skips a test: any other failure to make a window is the test's failure.
inline std::optional<std::string> no_display_here() {
  if (!platform::testing::running_under_wine()) return std::nullopt;
  if (GetModuleHandleW(L"winex11.drv") != nullptr || GetModuleHandleW(L"winewayland.drv") != nullptr) {
    return std::nullopt;
  }
  const auto display = platform::testing::get_env("DISPLAY");
  if (!display) return "Wine runs without a display (DISPLAY is not set)";
  return "Wine reached no X server at DISPLAY " + *display;
}

}  // namespace tolvane::framework
