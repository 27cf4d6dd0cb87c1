// Small image helpers of the stand-in service: synthetic photos, their encoding as JPEG or PNG, and
// thumbnails decoded back from the files on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::standin {

struct Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// A landscape-like picture: sky, hills and a sun, coloured by `seed`.
[[nodiscard]] Rgb synthetic_photo(int width, int height, std::uint32_t seed);
[[nodiscard]] std::string encode_jpeg(const Rgb& image, int quality);
[[nodiscard]] std::string encode_png(const Rgb& image);
// Decodes a JPEG or PNG file (by its signature); none when it is neither or broken.
[[nodiscard]] std::optional<Rgb> decode_file(const std::filesystem::path& path);
// Box-filtered so the longer edge is at most `edge`.
[[nodiscard]] Rgb shrink_to_fit(const Rgb& image, int edge);
[[nodiscard]] std::string base64(std::string_view bytes);

}  // namespace tolvane::standin
