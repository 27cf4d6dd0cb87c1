#include "shell/link/timings.h"

#include <cstdlib>
#include <string_view>

#include "platform/env_text.h"

namespace tolvane::shell {

Timings Timings::standard() {
  Timings t;
#if defined(TOLVANE_TEST_HOOKS)
  // The process's own environment (on Windows the C runtime's copy misses later changes).
  if (const auto s = platform::env_text("TOLVANE_TEST_TIME_SCALE")) {
    const std::string_view v(*s);
    const auto slash = v.find('/');
    if (slash != std::string_view::npos) {
      const long long num = std::atoll(std::string(v.substr(0, slash)).c_str());
      const long long den = std::atoll(std::string(v.substr(slash + 1)).c_str());
      if (num > 0 && den > 0) {
        t.scale_num = num;
        t.scale_den = den;
      }
    }
  }
#endif
  return t;
}

}  // namespace tolvane::shell
