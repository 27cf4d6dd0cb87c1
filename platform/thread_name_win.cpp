#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win/win_strings.h"

namespace tolvane::platform {

void set_current_thread_name(const char* name) {
  // Looked up at run time: older systems lack the call, and the name is only a convenience.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  set(GetCurrentThread(), win::to_wide(name).c_str());
}

}  // namespace tolvane::platform
