#include "platform/thread_name.h"

#include <windows.h>

#include "platform/path_text.h"

namespace tolvane::platform {

void set_current_thread_name(const char* name) {
  const auto wide = utf8_to_utf16(name);
  SetThreadDescription(GetCurrentThread(), reinterpret_cast<const wchar_t*>(wide.c_str()));
}

}  // namespace tolvane::platform
