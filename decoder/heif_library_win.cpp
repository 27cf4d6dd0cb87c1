#include <windows.h>

#include "decoder/heif_library.h"

namespace tolvane::decoder {

void* open_heif_library(std::string& error) {
  // Only from the program's own folder, where the installer puts it beside tvx-decoder.exe.
  HMODULE lib = LoadLibraryExW(L"libheif.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (lib == nullptr) error = "LoadLibraryExW libheif.dll failed with error " + std::to_string(GetLastError());
  return reinterpret_cast<void*>(lib);
}

void* heif_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace tolvane::decoder
