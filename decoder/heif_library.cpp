/*
 * Fills a table of libheif function pointers on first use and gives later callers the same table.
 * heif_library runs load once through a static local; load opens the library, has bind look up one
 * symbol at a time, and calls heif_init only when the whole table is filled.
 */
#include "decoder/heif_library.h"

namespace tolvane::decoder {
namespace {

template <class Fn>
bool bind(void* lib, const char* name, Fn& out, std::string& error) {
  out = reinterpret_cast<Fn>(heif_symbol(lib, name));
  if (out == nullptr) error = std::string("libheif has no ") + name;
  return out != nullptr;
}

struct Loaded {
  HeifLibrary api{};
  std::string error;
  bool ok = false;
};

Loaded load() {
  Loaded l;
  void* lib = open_heif_library(l.error);
  if (lib == nullptr) return l;
  HeifLibrary& a = l.api;
  // The chain stops at the first missing symbol, so the error names that one and the entries after
  // it stay null.
  l.ok = bind(lib, "heif_init", a.init, l.error) && bind(lib, "heif_context_alloc", a.context_alloc, l.error) &&
         bind(lib, "heif_context_free", a.context_free, l.error) &&
         bind(lib, "heif_context_read_from_memory_without_copy", a.read_from_memory_without_copy, l.error) &&
         bind(lib, "heif_context_get_primary_image_handle", a.get_primary_image_handle, l.error) &&
         bind(lib, "heif_image_handle_get_width", a.handle_get_width, l.error) &&
         bind(lib, "heif_image_handle_get_height", a.handle_get_height, l.error) &&
         bind(lib, "heif_image_handle_release", a.handle_release, l.error) &&
         bind(lib, "heif_decode_image", a.decode_image, l.error) &&
         bind(lib, "heif_image_release", a.image_release, l.error) &&
         bind(lib, "heif_image_get_plane_readonly", a.get_plane_readonly, l.error) &&
         bind(lib, "heif_image_get_width", a.image_get_width, l.error) &&
         bind(lib, "heif_image_get_height", a.image_get_height, l.error);
  // Plugins are registered by heif_init; one image per process, so it is never undone.
  if (l.ok) a.init(nullptr);
  return l;
}

}  // namespace

const HeifLibrary* heif_library(std::string& error) {
  // A failed load is kept as well: later calls report the same reason and nothing is tried again.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    error = loaded.error;
    return nullptr;
  }
  return &loaded.api;
}

}  // namespace tolvane::decoder
