// GIF through giflib's record-level API: the records are read only up to the first image, whose
// lines go to the sink one by one; later frames are never touched.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/codec.h"

namespace tolvane::decoder {
namespace {

// giflib has no text for some failures (its error field can stay 0).
std::string gif_error_text(int code) {
  // Uses the shared text so that giflib running out of memory reads the same as a decoder going
  // over the allocation limit.
  if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return kMemoryLimitText;
  const char* text = GifErrorString(code);
  return text != nullptr ? text : "GIF decoding failed (error " + std::to_string(code) + ")";
}

// prepare() opens the giflib handle and decode() continues reading from it, so the order matters
// and an object decodes one image once.
class GifDecoder final : public FormatDecoder {
 public:
  explicit GifDecoder(std::span<const std::uint8_t> payload) : payload_(payload) {}
  ~GifDecoder() override {
    // The handle is null when prepare() was not called or could not open the data.
    if (gif_ != nullptr) DGifCloseFile(gif_, nullptr);
  }

  DecodeResult<ImageHeader> prepare() override {
    int err = 0;
    // giflib keeps `this` as UserData for on_read, so the object must stay at its address while
    // the handle is open.
    gif_ = DGifOpen(this, &GifDecoder::on_read, &err);
    if (gif_ == nullptr) return decode_failed(gif_error_text(err));
    // The size is that of the logical screen, not of the first frame, which may cover only part of
    // it.
    return ImageHeader{static_cast<std::uint32_t>(std::max(gif_->SWidth, 0)),
                       static_cast<std::uint32_t>(std::max(gif_->SHeight, 0)), PixelType::Rgba8, 1};
  }

  DecodeResult<void> decode(RowSink& sink) override {
    // This constant is -1, which no pixel index equals, so a file without a transparent colour
    // stays opaque.
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return library_error();
      if (type == TERMINATE_RECORD_TYPE) return decode_failed("GIF file has no image");
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* ext = nullptr;
        if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return library_error();
        // ext[0] is the length of the block and its data starts at ext + 1; a graphics control
        // block needs four bytes. If several precede the image, the last one that parses decides.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
          GraphicsControlBlock gcb{};
          if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        // All remaining sub-blocks must be consumed, until giflib returns null, or the next record
        // type would be read from the middle of the extension.
        while (ext != nullptr) {
          if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return library_error();
        }
        continue;
      }
      if (type == IMAGE_DESC_RECORD_TYPE) return decode_first_frame(sink, transparent);
    }
  }

 private:
  DecodeResult<void> decode_first_frame(RowSink& sink, int transparent) {
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return library_error();
    const GifImageDesc& d = gif_->Image;
    // The frame's own colour table takes precedence over the global one.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif_->SColorMap;
    if (map == nullptr) return decode_failed("GIF image has no colour table");
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) return decode_failed("GIF frame has a bad size");
    const std::uint32_t w = static_cast<std::uint32_t>(std::max(gif_->SWidth, 0));
    const std::uint32_t h = static_cast<std::uint32_t>(std::max(gif_->SHeight, 0));
    const std::uint32_t fw = static_cast<std::uint32_t>(d.Width);
    const std::uint32_t fh = static_cast<std::uint32_t>(d.Height);
    const std::uint32_t left = static_cast<std::uint32_t>(d.Left);
    const std::uint32_t top = static_cast<std::uint32_t>(d.Top);

    std::vector<GifPixelType> line(fw);
    std::vector<std::uint8_t> row(std::size_t{w} * 4, 0);
    std::vector<bool> done(h, false);
    // Adam-style interlace of GIF: rows 0, 8, ..; 4, 12, ..; 2, 6, ..; 1, 3, ..
    static constexpr std::uint32_t kStart[] = {0, 4, 2, 1};
    // For a frame of 10 interlaced rows the passes give 0, 8; then 4; then 2, 6; then 1, 3, 5, 7,
    // 9.
    static constexpr std::uint32_t kStep[] = {8, 8, 4, 2};
    const int passes = d.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint32_t start = d.Interlace ? kStart[pass] : 0;
      const std::uint32_t step = d.Interlace ? kStep[pass] : 1;
      for (std::uint32_t fy = start; fy < fh; fy += step) {
        // Read even when the row lies below the canvas: giflib returns lines in sequence, so each
        // has to be taken to reach the next.
        if (DGifGetLine(gif_, line.data(), d.Width) == GIF_ERROR) return library_error();
        const std::uint32_t y = top + fy;
        if (y >= h) continue;
        std::fill(row.begin(), row.end(), 0);
        // Clips at the right edge: a frame 10 wide at left 2 on a canvas 8 wide uses columns 0 to
        // 5 of the line.
        for (std::uint32_t fx = 0; fx < fw && left + fx < w; ++fx) {
          const int index = line[fx];
          std::uint8_t* px = row.data() + std::size_t{left + fx} * 4;
          if (index == transparent) continue;
          // An index beyond the colour table leaves the colour at zero and becomes opaque black.
          if (index < map->ColorCount) {
            px[0] = map->Colors[index].Red;
            px[1] = map->Colors[index].Green;
            px[2] = map->Colors[index].Blue;
          }
          px[3] = 255;
        }
        sink.put_row(y, row.data());
        done[y] = true;
      }
    }
    // The canvas outside the first frame stays transparent.
    std::fill(row.begin(), row.end(), 0);
    // Rows the frame did not reach are sent blank, so the sink gets every row of the canvas.
    for (std::uint32_t y = 0; y < h; ++y) {
      if (!done[y]) sink.put_row(y, row.data());
    }
    return {};
  }

  std::unexpected<DecodeError> library_error() const { return decode_failed(gif_error_text(gif_->Error)); }

  static int on_read(GifFileType* gif, GifByteType* out, int n) {
    auto* self = static_cast<GifDecoder*>(gif->UserData);
    const std::size_t left = self->payload_.size() - self->offset_;
    // The copy is capped at what remains, so offset_ never passes the end. At the end of the
    // payload giflib gets fewer bytes than it asked for and reports the failed read itself.
    const std::size_t take = std::min<std::size_t>(left, static_cast<std::size_t>(std::max(n, 0)));
    if (take > 0) std::memcpy(out, self->payload_.data() + self->offset_, take);
    self->offset_ += take;
    return static_cast<int>(take);
  }

  std::span<const std::uint8_t> payload_;
  std::size_t offset_ = 0;
  GifFileType* gif_ = nullptr;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_gif_decoder(std::span<const std::uint8_t> payload) {
  return std::make_unique<GifDecoder>(payload);
}

}  // namespace tolvane::decoder
