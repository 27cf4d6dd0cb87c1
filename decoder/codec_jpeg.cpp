// JPEG through the classic libjpeg API: scanlines stream straight to the sink, the memory manager is
// capped at the allocation limit, and a progressive file may not have more than kMaxScans scans
// (each scan re-runs the whole coefficient pass, so a crafted file could otherwise spin for long).
#include <cstdio>  // jpeglib.h needs FILE
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/codec.h"
#include "decoder/exif.h"
#include "decoder/orientation.h"

namespace tolvane::decoder {
namespace {

constexpr int kMaxScans = 500;
constexpr std::size_t kStripRows = 16;

struct ErrorBridge {
  jpeg_error_mgr mgr;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  std::string message;
  std::span<const std::uint8_t> exif;  // the first Exif APP1 segment's body, inside the payload
  std::span<const std::uint8_t> payload;
  const PayloadReader* reader = nullptr;  // the payload's, where it has one
};

class JpegDecoder final : public FormatDecoder {
 public:
  JpegDecoder(std::span<const std::uint8_t> payload, const PayloadReader* reader) : payload_(payload) {
    bridge_.payload = payload;
    bridge_.reader = reader;
    cinfo_.err = jpeg_std_error(&bridge_.mgr);
    bridge_.mgr.error_exit = &JpegDecoder::on_error_exit;
    bridge_.mgr.emit_message = &JpegDecoder::on_emit_message;
    bridge_.progress.progress_monitor = &JpegDecoder::on_progress;
    cinfo_.client_data = &bridge_;
  }
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  DecodeResult<ImageHeader> prepare() override {
    if (setjmp(bridge_.jump)) return decode_failed(bridge_.message);
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    cinfo_.client_data = &bridge_;
    cinfo_.progress = &bridge_.progress;
    cinfo_.mem->max_memory_to_use = static_cast<long>(kMaxAllocation);
    jpeg_mem_src(&cinfo_, payload_.data(), static_cast<unsigned long>(payload_.size()));
    jpeg_set_marker_processor(&cinfo_, JPEG_APP0 + 1, &JpegDecoder::on_app1);
    jpeg_read_header(&cinfo_, TRUE);

    header_.width = cinfo_.image_width;
    header_.height = cinfo_.image_height;
    if (!bridge_.exif.empty()) {
      if (auto o = read_exif_orientation(bridge_.exif)) header_.orientation = normalize_orientation(*o);
    }
    switch (cinfo_.jpeg_color_space) {
      case JCS_GRAYSCALE:
        cinfo_.out_color_space = JCS_GRAYSCALE;
        header_.type = PixelType::L8;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        cinfo_.out_color_space = JCS_CMYK;
        cmyk_ = true;
        header_.type = PixelType::Rgb8;
        break;
      default:
        cinfo_.out_color_space = JCS_RGB;
        header_.type = PixelType::Rgb8;
        break;
    }
    return header_;
  }

  DecodeResult<void> decode(RowSink& sink) override {
    if (setjmp(bridge_.jump)) return decode_failed(bridge_.message);
    // libjpeg-turbo makes RGBA itself (the same colour conversion, alpha 255) straight into a sink
    // that keeps RGBA rows.
    in_place_ = !cmyk_ && sink.rgba_row_at(0) != nullptr;
    if (in_place_) cinfo_.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != header_.width || cinfo_.output_height != header_.height) {
      return decode_failed("JPEG output size differs from its header");
    }
    const std::size_t stride = std::size_t{header_.width} * static_cast<std::size_t>(cinfo_.output_components);
    // Several rows per call: libjpeg then runs its row loop itself instead of returning per row.
    if (!in_place_) rows_.resize(stride * kStripRows);
    if (cmyk_) rgb_.resize(std::size_t{header_.width} * 3);
    JSAMPROW strip[kStripRows];
    while (cinfo_.output_scanline < cinfo_.output_height) {
      const std::uint32_t first = cinfo_.output_scanline;
      const JDIMENSION want = std::min<JDIMENSION>(kStripRows, cinfo_.output_height - first);
      for (JDIMENSION i = 0; i < want; ++i) {
        strip[i] = in_place_ ? sink.rgba_row_at(first + i) : rows_.data() + i * stride;
      }
      const JDIMENSION got = jpeg_read_scanlines(&cinfo_, strip, want);
      if (got == 0) return decode_failed("JPEG scanline not delivered");
      for (JDIMENSION i = 0; i < got; ++i) {
        if (in_place_) {
          sink.put_row(first + i, nullptr);
        } else if (cmyk_) {
          cmyk_to_rgb(strip[i], rgb_.data(), header_.width, cinfo_.saw_Adobe_marker != 0);
          sink.put_row(first + i, rgb_.data());
        } else {
          sink.put_row(first + i, strip[i]);
        }
      }
    }
    return {};
  }

 private:
  // Adobe writers store CMYK inverted (0 is full ink); others store it plain.
  static void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t n, bool inverted) {
    for (std::uint32_t i = 0; i < n; ++i, in += 4, out += 3) {
      const unsigned k = inverted ? in[3] : 255u - in[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned v = inverted ? in[c] : 255u - in[c];
        out[c] = static_cast<std::uint8_t>((v * k + 127) / 255);
      }
    }
  }

  static ErrorBridge& bridge_of(j_common_ptr cinfo) { return *static_cast<ErrorBridge*>(cinfo->client_data); }

  [[noreturn]] static void fail(j_common_ptr cinfo) {
    ErrorBridge& b = bridge_of(cinfo);
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE || cinfo->err->msg_code == JERR_OUT_OF_MEMORY) {
      // The first only when the coefficient arrays would pass max_memory_to_use; the second when
      // the process's memory cap refused one of libjpeg's own allocations.
      b.message = kMemoryLimitText;
    } else {
      char text[JMSG_LENGTH_MAX] = {};
      cinfo->err->format_message(cinfo, text);
      b.message = text;
    }
    std::longjmp(b.jump, 1);
  }
  static void on_error_exit(j_common_ptr cinfo) { fail(cinfo); }
  static void on_emit_message(j_common_ptr cinfo, int level) {
    // A file that ends early is refused rather than padded with grey.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) fail(cinfo);
    if (level < 0) ++cinfo->err->num_warnings;
  }
  // Editors write megabytes of XMP in dozens of APP1 segments; saving them all into libjpeg's pools
  // would copy every byte. The source is the payload in memory, so the first Exif segment is
  // looked at in place and every APP1 segment is skipped. Bytes past the end take the source's own
  // path (its end-of-file warning), as they would when saved. With a payload reader, the APP1
  // segments that directly follow are passed over here too (following_app1s).
  static boolean on_app1(j_decompress_ptr cinfo) {
    jpeg_source_mgr* src = cinfo->src;
    std::uint8_t len_bytes[2];
    for (std::uint8_t& b : len_bytes) {
      if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
      b = *src->next_input_byte++;
      --src->bytes_in_buffer;
    }
    const std::size_t length = std::size_t{len_bytes[0]} << 8 | len_bytes[1];
    // libjpeg passes over a length below 2 and reads on from there; so does this.
    const std::size_t body = length < 2 ? 0 : length - 2;
    ErrorBridge& b = bridge_of(reinterpret_cast<j_common_ptr>(cinfo));
    if (b.exif.empty() && body >= 6 && body <= src->bytes_in_buffer &&
        std::memcmp(src->next_input_byte, "Exif\0\0", 6) == 0) {
      b.exif = {src->next_input_byte, body};
    }
    std::size_t skip = body;
    const std::uint8_t* const at = src->next_input_byte;
    if (b.reader != nullptr && body <= src->bytes_in_buffer && at >= b.payload.data() &&
        at <= b.payload.data() + b.payload.size()) {
      skip += following_app1s(b, static_cast<std::size_t>(at - b.payload.data()) + body);
    }
    if (skip > 0) (*src->skip_input_data)(cinfo, static_cast<long>(skip));
    return TRUE;
  }
  // The bytes taken by the APP1 segments that start at payload offset `at` and follow each other
  // directly, their headers read through the payload reader, so that an editor's chain of XMP
  // segments (a hundred, 64 KiB apart) costs a few reads rather than a first touch of each of their
  // pages. libjpeg would hand each of them to on_app1 in turn, which would learn the same (the first
  // Exif segment). The chain ends at anything else: another marker, fill bytes, a length below 2, a
  // segment that passes the end of the payload, a failed read; libjpeg reads on from there.
  static std::size_t following_app1s(ErrorBridge& b, std::size_t at) {
    const std::size_t start = at;
    const std::size_t size = b.payload.size();
    while (size - at >= 4) {
      std::uint8_t head[10];  // the marker, the length word and the first six bytes of the body
      const std::size_t n = std::min(sizeof head, size - at);
      if (!b.reader->read_at(at, head, n) || head[0] != 0xFF || head[1] != JPEG_APP0 + 1) break;
      const std::size_t length = std::size_t{head[2]} << 8 | head[3];
      if (length < 2 || length - 2 > size - at - 4) break;
      if (b.exif.empty() && length - 2 >= 6 && std::memcmp(head + 4, "Exif\0\0", 6) == 0) {
        b.exif = b.payload.subspan(at + 4, length - 2);
      }
      at += 2 + length;
    }
    return at - start;
  }
  static void on_progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
      ErrorBridge& b = bridge_of(cinfo);
      b.message = "Progressive JPEG has more than 500 scans";
      std::longjmp(b.jump, 1);
    }
  }

  std::span<const std::uint8_t> payload_;
  jpeg_decompress_struct cinfo_{};
  ErrorBridge bridge_{};
  bool created_ = false;
  bool cmyk_ = false;
  bool in_place_ = false;
  ImageHeader header_;
  ByteBuffer rows_;
  ByteBuffer rgb_;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_jpeg_decoder(std::span<const std::uint8_t> payload,
                                                 const PayloadReader* reader) {
  return std::make_unique<JpegDecoder>(payload, reader);
}

}  // namespace tolvane::decoder
