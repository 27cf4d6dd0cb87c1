#include "standin/host_paths.h"

#include <windows.h>

#include "platform/win/win_handles.h"

#include "platform/files/data_dirs.h"

namespace tolvane::standin {

// No host root on Windows: the stand-in's control files sit beside the service data it serves.
std::filesystem::path control_dir() { return platform::service_data_dir() / "standin"; }

bool process_gone(long long pid) {
  platform::win::UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  return WaitForSingleObject(h.get(), 0) == WAIT_OBJECT_0;
}

}  // namespace tolvane::standin
