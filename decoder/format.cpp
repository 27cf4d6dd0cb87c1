/*
 * Decides which image format a payload has. choose_format compares the first bytes with a table of
 * signatures and falls back to the extension table when none matches. takes_heif_route stands
 * apart from both and looks at the extension alone.
 */
#include "decoder/format.h"

#include <algorithm>
#include <string>

namespace tolvane::decoder {
namespace {

struct Signature {
  std::string_view bytes;
  ImageFormat format;
  std::string_view skip = {};  // '?' marks a byte that is not compared
};

using namespace std::string_view_literals;

// The sv suffix keeps the zero bytes. A plain literal would end at its first zero, which would
// leave the Ico entry empty, and an empty signature matches every payload.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, ImageFormat::Png},
    {"\xff\xd8\xff"sv, ImageFormat::Jpeg},
    {"GIF89a"sv, ImageFormat::Gif},
    {"GIF87a"sv, ImageFormat::Gif},
    {"RIFF\0\0\0\0WEBP"sv, ImageFormat::WebP, "    ????"sv},
    {"MM\x00*"sv, ImageFormat::Tiff},
    {"II*\x00"sv, ImageFormat::Tiff},
    {"DDS "sv, ImageFormat::Dds},
    {"BM"sv, ImageFormat::Bmp},
    {"\x00\x00\x01\x00"sv, ImageFormat::Ico},
    {"#?RADIANCE"sv, ImageFormat::Hdr},
    {"\x00\x00\0\0ftypavif"sv, ImageFormat::Avif, "  ??"sv},
    {"\x76\x2f\x31\x01"sv, ImageFormat::OpenExr},
    {"qoif"sv, ImageFormat::Qoi},
    {"P1"sv, ImageFormat::Pnm},
    {"P2"sv, ImageFormat::Pnm},
    {"P3"sv, ImageFormat::Pnm},
    {"P4"sv, ImageFormat::Pnm},
    {"P5"sv, ImageFormat::Pnm},
    {"P6"sv, ImageFormat::Pnm},
    {"P7"sv, ImageFormat::Pnm},
    {"farbfeld"sv, ImageFormat::Farbfeld},
};

bool matches(std::span<const std::uint8_t> head, const Signature& sig) {
  if (head.size() < sig.bytes.size()) return false;
  for (std::size_t i = 0; i < sig.bytes.size(); ++i) {
    // The mask may be shorter than the signature, and bytes beyond its end are compared. For WebP
    // it skips bytes 4 to 7, while WEBP at 8 to 11 must match.
    const bool skipped = i < sig.skip.size() && sig.skip[i] == '?';
    // Where char is signed, '\x89' is -119 and would never equal the byte 137 without the cast.
    if (!skipped && head[i] != static_cast<std::uint8_t>(sig.bytes[i])) return false;
  }
  return true;
}

struct Extension {
  std::string_view ext;
  ImageFormat format;
};

// Entries must be in lower case without a dot, because the lookup lowers only the letters of its
// input.
constexpr Extension kExtensions[] = {
    {"png", ImageFormat::Png},   {"apng", ImageFormat::Png},     {"jpg", ImageFormat::Jpeg},
    {"jpeg", ImageFormat::Jpeg}, {"jfif", ImageFormat::Jpeg},    {"gif", ImageFormat::Gif},
    {"webp", ImageFormat::WebP}, {"tif", ImageFormat::Tiff},     {"tiff", ImageFormat::Tiff},
    {"tga", ImageFormat::Tga},   {"dds", ImageFormat::Dds},      {"bmp", ImageFormat::Bmp},
    {"ico", ImageFormat::Ico},   {"hdr", ImageFormat::Hdr},      {"exr", ImageFormat::OpenExr},
    {"pbm", ImageFormat::Pnm},   {"pam", ImageFormat::Pnm},      {"ppm", ImageFormat::Pnm},
    {"pgm", ImageFormat::Pnm},   {"pnm", ImageFormat::Pnm},      {"ff", ImageFormat::Farbfeld},
    {"avif", ImageFormat::Avif}, {"qoi", ImageFormat::Qoi},
};

}  // namespace

// These names become part of the error text for unsupported formats, which tests compare exactly.
std::string_view format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Tga: return "Tga";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Farbfeld: return "Farbfeld";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Qoi: return "Qoi";
  }
  // Reached only by a value outside the enumerators. As the switch has no default, compilers can
  // warn when a new format lacks a name.
  return "Unknown";
}

std::optional<ImageFormat> format_from_content(std::span<const std::uint8_t> payload) {
  // The longest signature has 12 bytes, so 16 are enough; one longer than 16 could never match. A
  // shorter payload is used as it is.
  const auto head = payload.first(std::min<std::size_t>(payload.size(), 16));
  for (const Signature& s : kSignatures) {
    if (matches(head, s)) return s.format;
  }
  return std::nullopt;
}

std::optional<ImageFormat> format_from_extension(std::string_view ext) {
  std::string lower(ext);
  // Only A to Z are changed, so the result does not depend on the locale and other bytes pass
  // through.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const Extension& e : kExtensions) {
    if (lower == e.ext) return e.format;
  }
  return std::nullopt;
}

std::optional<ImageFormat> choose_format(std::span<const std::uint8_t> payload, std::string_view ext) {
  // A PNG named jpg is therefore decoded as PNG.
  if (auto f = format_from_content(payload)) return f;
  return format_from_extension(ext);
}

// The comparison is exact, so HEIC in capitals returns false and goes on to choose_format.
bool takes_heif_route(std::string_view ext) { return ext == "heic" || ext == "heif"; }

}  // namespace tolvane::decoder
