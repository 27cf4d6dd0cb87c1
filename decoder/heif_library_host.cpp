/*
 * Opens libheif through the POSIX dynamic loader, with its undefined symbols resolved at once and
 * kept out of global scope.
 */
#include <dlfcn.h>

#include "decoder/heif_library.h"

namespace tolvane::decoder {

void* open_heif_library(std::string& error) {
  void* lib = dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) error = dlerror();
  return lib;
}

void* heif_symbol(void* library, const char* name) { return dlsym(library, name); }

}  // namespace tolvane::decoder
