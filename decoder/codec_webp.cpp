// WebP through libwebp and its demuxer: the first frame of an animation, placed on a transparent
// canvas. libwebp decodes a frame into one buffer, which is held until its rows are delivered.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/codec.h"
#include "decoder/exif.h"
#include "decoder/orientation.h"

namespace tolvane::decoder {
namespace {

// Gives the out-of-memory status the shared kMemoryLimitText, as the JPEG and PNG decoders do for
// a refused allocation, and other codes a fixed text.
std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return kMemoryLimitText;
    case VP8_STATUS_INVALID_PARAM: return "invalid WebP decoding parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "corrupt WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "WebP decoding suspended";
    case VP8_STATUS_USER_ABORT: return "WebP decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "WebP data ends early";
    default: return "WebP decoding failed";
  }
}

// prepare opens the container and keeps the first frame's iterator; decode later reads the
// compressed bytes through it. The demuxer works on the payload without copying it, so those bytes
// must outlive this object.
class WebpDecoder final : public FormatDecoder {
 public:
  explicit WebpDecoder(std::span<const std::uint8_t> payload) : payload_(payload) {}
  ~WebpDecoder() override {
    // The iterator has to be released before the demuxer it came from is deleted.
    if (have_frame_) WebPDemuxReleaseIterator(&frame_);
    WebPDemuxDelete(demux_);
  }

  DecodeResult<ImageHeader> prepare() override {
    const WebPData data{payload_.data(), payload_.size()};
    demux_ = WebPDemux(&data);
    if (demux_ == nullptr) return decode_failed("invalid or incomplete WebP container");
    const std::uint32_t flags = WebPDemuxGetI(demux_, WEBP_FF_FORMAT_FLAGS);
    // Frames are numbered from 1; 0 would ask for the last one.
    if (WebPDemuxGetFrame(demux_, 1, &frame_) == 0) return decode_failed("WebP file has no image");
    have_frame_ = true;
    // An animation's first frame may cover only part of the canvas, so RGBA is chosen even when
    // the frame itself is opaque, to leave the rest transparent.
    const bool alpha = (flags & (ALPHA_FLAG | ANIMATION_FLAG)) != 0 || frame_.has_alpha != 0;
    ImageHeader h;
    h.width = WebPDemuxGetI(demux_, WEBP_FF_CANVAS_WIDTH);
    h.height = WebPDemuxGetI(demux_, WEBP_FF_CANVAS_HEIGHT);
    h.type = alpha ? PixelType::Rgba8 : PixelType::Rgb8;
    WebPChunkIterator exif;
    if (WebPDemuxGetChunk(demux_, "EXIF", 1, &exif) != 0) {
      if (auto o = read_exif_orientation({exif.chunk.bytes, exif.chunk.size})) h.orientation = normalize_orientation(*o);
      WebPDemuxReleaseChunkIterator(&exif);
    }
    header_ = h;
    return h;
  }

  DecodeResult<void> decode(RowSink& sink) override {
    const unsigned bpp = bytes_per_pixel(header_.type);
    const std::uint32_t fw = static_cast<std::uint32_t>(frame_.width);
    const std::uint32_t fh = static_cast<std::uint32_t>(frame_.height);
    const std::size_t frame_stride = std::size_t{fw} * bpp;
    // The frame's size is checked before its buffer is allocated: a 100x50 RGBA frame has a stride
    // of 400 and takes 20000 bytes.
    if (auto ok = check_allocation(std::uint64_t{frame_stride} * fh); !ok) return ok;
    ByteBuffer frame(frame_stride * fh);

    WebPDecoderConfig config;
    if (WebPInitDecoderConfig(&config) == 0) return decode_failed("libwebp version mismatch");
    const VP8StatusCode got = WebPGetFeatures(frame_.fragment.bytes, frame_.fragment.size, &config.input);
    if (got != VP8_STATUS_OK) return decode_failed(status_text(got));
    // The buffer was sized from the container's frame, so a bitstream that states another size is
    // refused before any pixel is written.
    if (static_cast<std::uint32_t>(config.input.width) != fw || static_cast<std::uint32_t>(config.input.height) != fh) {
      return decode_failed("WebP frame size differs from its bitstream");
    }
    // Filtering and output run on a second thread; the pixels are the same.
    config.options.use_threads = 1;
    config.output.colorspace = bpp == 4 ? MODE_RGBA : MODE_RGB;
    // libwebp writes straight into frame, which stays owned here; WebPFreeDecBuffer below does not
    // free it.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = frame.data();
    config.output.u.RGBA.stride = static_cast<int>(frame_stride);
    config.output.u.RGBA.size = frame.size();
    const VP8StatusCode st = WebPDecode(frame_.fragment.bytes, frame_.fragment.size, &config);
    // Called before the status is looked at, so that a failed decode is cleaned up too.
    WebPFreeDecBuffer(&config.output);
    if (st != VP8_STATUS_OK) return decode_failed(status_text(st));

    const std::uint32_t left = static_cast<std::uint32_t>(frame_.x_offset);
    const std::uint32_t top = static_cast<std::uint32_t>(frame_.y_offset);
    const bool covers = left == 0 && top == 0 && fw == header_.width && fh == header_.height;
    if (covers) {
      for (std::uint32_t y = 0; y < fh; ++y) sink.put_row(y, frame.data() + y * frame_stride);
      return {};
    }
    std::vector<std::uint8_t> row(std::size_t{header_.width} * bpp);
    for (std::uint32_t y = 0; y < header_.height; ++y) {
      // Clearing removes the previous row's pixels and leaves everything outside the frame at
      // zero.
      std::fill(row.begin(), row.end(), 0);
      // y >= top comes first so that y - top cannot wrap. A frame running past the right edge is
      // clipped: with a canvas 100 wide, left 80 and fw 40, 20 pixels are copied, in RGBA 80 bytes
      // starting at byte 320.
      if (y >= top && y - top < fh && left < header_.width) {
        const std::size_t n = std::size_t{std::min(fw, header_.width - left)} * bpp;
        std::memcpy(row.data() + std::size_t{left} * bpp, frame.data() + (y - top) * frame_stride, n);
      }
      sink.put_row(y, row.data());
    }
    return {};
  }

 private:
  std::span<const std::uint8_t> payload_;
  WebPDemuxer* demux_ = nullptr;
  WebPIterator frame_{};
  bool have_frame_ = false;
  ImageHeader header_;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_webp_decoder(std::span<const std::uint8_t> payload) {
  return std::make_unique<WebpDecoder>(payload);
}

}  // namespace tolvane::decoder
