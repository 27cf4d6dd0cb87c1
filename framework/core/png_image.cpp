/*
 * Turns PNG bytes into an RgbaImage with libpng's simplified API, handing libpng's own message
 * back as the error text.
 */
#include <png.h>

#include <cstring>

#include "framework/core/native_ui.h"

namespace tolvane::framework {

Result<RgbaImage> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::unexpected(std::string("not a PNG: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // The size follows the format set above: four bytes a pixel, so a 2 by 3 image takes 24.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("PNG does not decode: " + message);
  }
  return out;
}

}  // namespace tolvane::framework
