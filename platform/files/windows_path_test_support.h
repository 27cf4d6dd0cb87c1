// Test support: a Windows path (UTF-8 text) written with the separator of the platform the test
// runs on, so that its components (parent folder, file name) are the same ones there.
#pragma once

#include <filesystem>
#include <string>

#include "platform/files/path_text.h"

namespace tolvane::platform::testing {

inline std::filesystem::path native(std::string s) {
  if (std::filesystem::path::preferred_separator == '/') {
    for (auto& c : s) {
      if (c == '\\') c = '/';
    }
  }
  return path_from_utf8(s);
}

}  // namespace tolvane::platform::testing
