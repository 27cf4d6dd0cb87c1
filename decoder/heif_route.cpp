/*
 * Turns a HEIF payload into packed RGB or RGBA pixels, or into an error text built from libheif's
 * codes. Both entry points go through with_heif_plane, which loads the library, checks the
 * declared size, decodes, and lends the finished plane to a callback. The callback then shrinks,
 * packs or converts it, and for_each_row bounds-checks each row on all of these paths. The plane
 * belongs to libheif and is released when with_heif_plane returns, so a callback must copy out
 * whatever it keeps.
 */
#include "decoder/heif_route.h"

#include "decoder/heif_library.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <type_traits>

#include "decoder/codec.h"
#include "decoder/convert.h"
#include "decoder/decode.h"
#include "decoder/shrink.h"

namespace tolvane::decoder {
namespace {

// Code 0, libheif's success value, has no name here and reads as Unknown, like a number added by a
// newer library.
std::string_view code_name(int code) {
  switch (code) {
    case 1: return "InputDoesNotExist";
    case 2: return "InvalidInput";
    case 3: return "UnsupportedFileType";
    case 4: return "UnsupportedFeature";
    case 5: return "UsageError";
    case 6: return "MemoryAllocationError";
    case 7: return "DecoderPluginError";
    case 8: return "EncoderPluginError";
    case 9: return "EncodingError";
    case 10: return "ColorProfileDoesNotExist";
    case 11: return "PluginLoadingError";
    case 12: return "ContextCreateFailed";
    default: return "Unknown";
  }
}

struct SubcodeName {
  int value;
  std::string_view name;
};

// Numbered as libheif numbers them; newer libheif releases added some of these values.
constexpr SubcodeName kSubcodes[] = {
    {0, "Unspecified"},
    {100, "EndOfData"},
    {101, "InvalidBoxSize"},
    {102, "NoFtypBox"},
    {103, "NoIdatBox"},
    {104, "NoMetaBox"},
    {105, "NoHdlrBox"},
    {106, "NoHvccBox"},
    {107, "NoPitmBox"},
    {108, "NoIpcoBox"},
    {109, "NoIpmaBox"},
    {110, "NoIlocBox"},
    {111, "NoIinfBox"},
    {112, "NoIprpBox"},
    {113, "NoIrefBox"},
    {114, "NoPictHandler"},
    {115, "IpmaBoxReferencesNonExistingProperty"},
    {116, "NoPropertiesAssignedToItem"},
    {117, "NoItemData"},
    {118, "InvalidGridData"},
    {119, "MissingGridImages"},
    {120, "InvalidCleanAperture"},
    {121, "InvalidOverlayData"},
    {122, "OverlayImageOutsideOfCanvas"},
    {123, "AuxiliaryImageTypeUnspecified"},
    {124, "NoOrInvalidPrimaryItem"},
    {125, "NoInfeBox"},
    {126, "UnknownColorProfileType"},
    {127, "WrongTileImageChromaFormat"},
    {128, "InvalidFractionalNumber"},
    {129, "InvalidImageSize"},
    {130, "InvalidPixiBox"},
    {131, "NoAv1cBox"},
    {132, "WrongTileImagePixelDepth"},
    {133, "UnknownNclxColorPrimaries"},
    {134, "UnknownNclxTransferCharacteristics"},
    {135, "UnknownNclxMatrixCoefficients"},
    {136, "InvalidRegionData"},
    {1000, "SecurityLimitExceeded"},
    {2000, "NonExistingItemReferenced"},
    {2001, "NullPointerArgument"},
    {2002, "NonExistingImageChannelReferenced"},
    {2003, "UnsupportedPluginVersion"},
    {2004, "UnsupportedWriterVersion"},
    {2005, "UnsupportedParameter"},
    {2006, "InvalidParameterValue"},
    {2007, "InvalidProperty"},
    {2008, "ItemReferenceCycle"},
    {3000, "UnsupportedCodec"},
    {3001, "UnsupportedImageType"},
    {3002, "UnsupportedDataVersion"},
    {3003, "UnsupportedColorConversion"},
    {3004, "UnsupportedItemConstructionMethod"},
    {3005, "UnsupportedHeaderCompressionMethod"},
    {4000, "UnsupportedBitDepth"},
    {5000, "CannotWriteOutputData"},
    {5001, "EncoderInitialization"},
    {5002, "EncoderEncoding"},
    {5003, "EncoderCleanup"},
    {5004, "TooManyRegions"},
    {6000, "PluginLoadingError"},
    {6001, "PluginIsNotLoaded"},
    {6002, "CannotReadPluginDirectory"},
};

// A number outside the table still gives a usable message, so a newer libheif cannot make error
// reporting fail.
std::string_view subcode_name(int subcode) {
  for (const SubcodeName& s : kSubcodes) {
    if (s.value == subcode) return s.name;
  }
  return "Unknown";
}

// libheif names a refused allocation MemoryAllocationError only in some places: elsewhere the
// image plane it could not allocate surfaces later as another fault (a tile's wrong pixel depth, an
// unsupported colour conversion). The C library's ENOMEM, cleared before the library is called,
// tells them apart. Its security limits share the code but keep their own text.
std::unexpected<DecodeError> heif_failed(const heif_error& e) {
  // errno is tested first and wins over whatever libheif reports: with ENOMEM set, even a wrong
  // tile pixel depth (code 2, sub-code 132) becomes the memory limit text.
  if (errno == ENOMEM ||
      (e.code == heif_error_Memory_allocation_error && e.subcode != heif_suberror_Security_limit_exceeded)) {
    return decode_failed(kMemoryLimitText);
  }
  // A string_view must not be built from a null pointer, so a missing message becomes an empty
  // one.
  return decode_failed(heif_error_text(e.code, e.subcode, e.message != nullptr ? e.message : ""));
}

// The three deleters carry the function table because libheif is not linked in: its release
// functions are known only at run time. The table lives in a static, so it outlasts every handle.
struct ContextFree {
  const HeifLibrary* lib;
  void operator()(heif_context* c) const { lib->context_free(c); }
};
struct HandleRelease {
  const HeifLibrary* lib;
  void operator()(heif_image_handle* h) const { lib->handle_release(h); }
};
struct ImageRelease {
  const HeifLibrary* lib;
  void operator()(heif_image* i) const { lib->image_release(i); }
};

}  // namespace

// The space after the bracket stays even when the message is empty: (12, 0, "") gives
// "ContextCreateFailed (Unspecified) ".
std::string heif_error_text(int code, int subcode, std::string_view message) {
  std::string text(code_name(code));
  text += " (";
  text += subcode_name(subcode);
  text += ") ";
  text += message;
  return text;
}

namespace {

// Hands each row of w × 3 bytes to `emit` after checking that it lies inside the plane's data. A
// plane without pixels is no picture: an image of 0 × 0 would be answered as a success.
template <class Emit>
DecodeResult<void> for_each_row(const std::uint8_t* plane, std::uint64_t plane_bytes, std::int64_t stride,
                                std::int64_t width, std::int64_t height, Emit&& emit) {
  // A negative stride would become a huge unsigned offset below. A stride shorter than a row is
  // let through, since the check on each row still keeps the reads in bounds.
  if (width <= 0 || height <= 0 || stride < 0) return decode_failed("plane size mismatch");
  const std::uint64_t row = static_cast<std::uint64_t>(width) * 3;
  for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(height); ++y) {
    const std::uint64_t start = y * static_cast<std::uint64_t>(stride);
    // Compared by subtraction so that start + row cannot wrap. With 13 bytes, stride 8 and width
    // 2, row 1 starts at 8 and has 5 bytes left of the 6 it needs. Row 0 has been emitted by then,
    // so callers must drop their partial result on failure.
    if (start > plane_bytes || plane_bytes - start < row) return decode_failed("plane shorter than its declared size");
    emit(static_cast<std::uint32_t>(y), plane + start, row);
  }
  return {};
}

}  // namespace

DecodeResult<DecodedImage> pack_rgb_plane(const std::uint8_t* plane, std::uint64_t plane_bytes, std::int64_t stride,
                                          std::int64_t width, std::int64_t height) {
  DecodedImage img;
  img.type = PixelType::Rgb8;
  if (width > 0 && height > 0) {
    // Capped at the plane's own length, so that a false width or height cannot reserve more memory
    // than the data could justify.
    img.pixels.reserve(static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(width) * 3 * static_cast<std::uint64_t>(height), plane_bytes)));
  }
  // Only the row bytes are appended, which is what removes the padding: 2 pixels at stride 8 keep
  // 6 bytes and skip 2.
  auto rows = for_each_row(plane, plane_bytes, stride, width, height,
                           [&](std::uint32_t, const std::uint8_t* r, std::uint64_t n) {
                             img.pixels.insert(img.pixels.end(), r, r + n);
                           });
  if (!rows) return std::unexpected(std::move(rows.error()));
  const std::uint64_t w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
  // Dividing first keeps the second product from wrapping. The result must hold at least width × 3
  // × height bytes, or later code would read past its end.
  if ((h != 0 && w * 3 > std::numeric_limits<std::uint64_t>::max() / h) || w * 3 * h > img.pixels.size()) {
    return decode_failed("plane size mismatch");
  }
  img.width = static_cast<std::uint32_t>(w);
  img.height = static_cast<std::uint32_t>(h);
  return img;
}

namespace {

// Decodes the primary image and gives its interleaved plane (bytes, stride × height long) to
// `finish`, while libheif still holds it.
template <class T, class Finish>
DecodeResult<T> with_heif_plane(std::span<const std::uint8_t> payload, Finish&& finish) {
  std::string load_error;
  const HeifLibrary* lib = heif_library(load_error);
  if (lib == nullptr) return decode_failed(heif_error_text(heif_error_Plugin_loading_error, 0, load_error));
  // Cleared after the library is loaded, because loading may leave its own errno behind, which
  // heif_failed would then take for a refused allocation.
  errno = 0;
  std::unique_ptr<heif_context, ContextFree> ctx(lib->context_alloc(), ContextFree{lib});
  // No heif_error exists at this point, so the text is made from code 12, ContextCreateFailed.
  if (!ctx) return decode_failed(heif_error_text(12, 0, ""));
  heif_error err = lib->read_from_memory_without_copy(ctx.get(), payload.data(), payload.size(), nullptr);
  if (err.code != heif_error_Ok) return heif_failed(err);

  heif_image_handle* raw_handle = nullptr;
  err = lib->get_primary_image_handle(ctx.get(), &raw_handle);
  // Owned before the error is checked, so that every return path releases it; unique_ptr skips its
  // deleter for null.
  std::unique_ptr<heif_image_handle, HandleRelease> handle(raw_handle, HandleRelease{lib});
  if (err.code != heif_error_Ok) return heif_failed(err);
  // Negative sides are clamped to 0 before the cast, which would otherwise turn -1 into a number
  // near 2^64.
  const std::uint64_t w = static_cast<std::uint64_t>(std::max(lib->handle_get_width(handle.get()), 0));
  const std::uint64_t h = static_cast<std::uint64_t>(std::max(lib->handle_get_height(handle.get()), 0));
  // Checked on the declared size, before decode_image allocates any planes. Both sides come from
  // an int, so the product fits 64 bits. A picture exactly at the limit passes: 12000 × 10000 is
  // 120000000 pixels and is decoded, one more row is refused.
  if (w * h > kMaxPixels) {
    return std::unexpected(DecodeError{DecodeStatus::TooLarge, pixel_limit_message(w, h)});
  }

  heif_image* raw_image = nullptr;
  // Interleaved RGB is requested whatever the file stores; the width × 3 row length in
  // for_each_row depends on it.
  err = lib->decode_image(handle.get(), &raw_image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  std::unique_ptr<heif_image, ImageRelease> image(raw_image, ImageRelease{lib});
  if (err.code != heif_error_Ok) return heif_failed(err);

  int stride = 0;
  const std::uint8_t* plane = lib->get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr) return decode_failed("no interleaved RGB plane");
  // The sides are read again from the decoded image, not the handle, because they have to describe
  // the plane that is about to be walked.
  const int pw = lib->image_get_width(image.get(), heif_channel_interleaved);
  const int ph = lib->image_get_height(image.get(), heif_channel_interleaved);
  const std::uint64_t bytes = static_cast<std::uint64_t>(std::max(stride, 0)) * static_cast<std::uint64_t>(std::max(ph, 0));
  return finish(plane, bytes, stride, pw, ph);
}

// A side equal to the edge does not count: 64 × 48 shrinks for edge 63 but not for 64. Sides of
// zero or less answer false, which sends them down the unshrunk path, where they are refused as a
// plane size mismatch.
bool over_edge(int pw, int ph, std::uint32_t edge) {
  return pw > 0 && ph > 0 && (static_cast<std::uint32_t>(pw) > edge || static_cast<std::uint32_t>(ph) > edge);
}

// Rows go straight from libheif's plane into the sink: no packed copy.
DecodeResult<void> put_plane_rows(RowSink& sink, const std::uint8_t* plane, std::uint64_t bytes, int stride, int pw,
                                  int ph) {
  return for_each_row(plane, bytes, stride, pw, ph,
                      [&](std::uint32_t y, const std::uint8_t* r, std::uint64_t) { sink.put_row(y, r); });
}

// Call it only after over_edge said yes: that proves both sides positive, so the casts to unsigned
// keep their values.
template <class T>
DecodeResult<T> shrink_plane(const std::uint8_t* plane, std::uint64_t bytes, int stride, int pw, int ph,
                             std::uint32_t edge) {
  constexpr bool rgba = std::is_same_v<T, RgbaImage>;
  ShrinkSink sink(static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph), PixelType::Rgb8, 1, edge,
                  rgba ? ShrinkOutput::Rgba : ShrinkOutput::OwnType);
  // finish is reached only when each row has been delivered; on a short plane the half-filled sink
  // is dropped.
  if (auto rows = put_plane_rows(sink, plane, bytes, stride, pw, ph); !rows) {
    return std::unexpected(std::move(rows.error()));
  }
  // Chosen at compile time, because the two calls give different result types and only one of them
  // converts to T.
  if constexpr (rgba) {
    return sink.finish_rgba();
  } else {
    return sink.finish();
  }
}

}  // namespace

DecodeResult<DecodedImage> decode_heif(std::span<const std::uint8_t> payload, std::optional<std::uint32_t> edge) {
  return with_heif_plane<DecodedImage>(
      payload, [&](const std::uint8_t* plane, std::uint64_t bytes, int stride, int pw, int ph) {
        // Without an edge, or when the picture already fits, the plane is packed at full size.
        if (edge && over_edge(pw, ph, *edge)) return shrink_plane<DecodedImage>(plane, bytes, stride, pw, ph, *edge);
        return pack_rgb_plane(plane, bytes, stride, pw, ph);
      });
}

DecodeResult<RgbaImage> decode_heif_rgba(std::span<const std::uint8_t> payload, std::uint32_t edge) {
  return with_heif_plane<RgbaImage>(
      payload,
      [&](const std::uint8_t* plane, std::uint64_t bytes, int stride, int pw, int ph) -> DecodeResult<RgbaImage> {
        if (over_edge(pw, ph, edge)) return shrink_plane<RgbaImage>(plane, bytes, stride, pw, ph, edge);
        // This has to come before the sink is built, as a negative side would be cast to a huge
        // one. A zero side passes here and is refused by for_each_row.
        if (pw < 0 || ph < 0) return decode_failed("plane size mismatch");
        RgbaSink sink(static_cast<std::uint32_t>(pw), static_cast<std::uint32_t>(ph), PixelType::Rgb8, 1);
        if (auto rows = put_plane_rows(sink, plane, bytes, stride, pw, ph); !rows) {
          return std::unexpected(std::move(rows.error()));
        }
        // Braced initialisers run left to right, so both sides are read before take empties the
        // sink.
        return RgbaImage{sink.width(), sink.height(), sink.take()};
      });
}

}  // namespace tolvane::decoder
