// libheif, loaded when the first HEIF payload arrives rather than at process start: libheif pulls
// in its codec libraries, whose loading would otherwise dominate the run for a small JPEG or PNG.
#pragma once

#include <libheif/heif.h>

#include <string>

namespace tolvane::decoder {

struct HeifLibrary {
  decltype(&heif_init) init;
  decltype(&heif_context_alloc) context_alloc;
  decltype(&heif_context_free) context_free;
  decltype(&heif_context_read_from_memory_without_copy) read_from_memory_without_copy;
  decltype(&heif_context_get_primary_image_handle) get_primary_image_handle;
  decltype(&heif_image_handle_get_width) handle_get_width;
  decltype(&heif_image_handle_get_height) handle_get_height;
  decltype(&heif_image_handle_release) handle_release;
  decltype(&heif_decode_image) decode_image;
  decltype(&heif_image_release) image_release;
  decltype(&heif_image_get_plane_readonly) get_plane_readonly;
  decltype(&heif_image_get_width) image_get_width;
  decltype(&heif_image_get_height) image_get_height;
};

// The loaded library (loaded and initialised once per process), or nullptr with the loader's
// reason in `error`.
[[nodiscard]] const HeifLibrary* heif_library(std::string& error);

// Platform part: opens the shared library and finds one symbol. Both return nullptr on failure.
[[nodiscard]] void* open_heif_library(std::string& error);
[[nodiscard]] void* heif_symbol(void* library, const char* name);

}  // namespace tolvane::decoder
