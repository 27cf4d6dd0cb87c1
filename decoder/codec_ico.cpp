// ICO, written here: the directory picks one entry (highest bit depth, then largest area, the last
// of equal entries), which is either a PNG or a DIB.
#include <cstring>

#include "decoder/codec.h"

namespace tolvane::decoder {
namespace {

class IcoDecoder final : public FormatDecoder {
 public:
  explicit IcoDecoder(std::span<const std::uint8_t> payload) : payload_(payload) {}

  DecodeResult<ImageHeader> prepare() override {
    const auto d = payload_;
    auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8); };
    auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (d.size() < 6) return decode_failed("ICO directory is truncated");
    if (u16(0) != 0 || (u16(2) != 1 && u16(2) != 2)) return decode_failed("not an ICO directory");
    const std::uint32_t count = u16(4);
    if (count == 0) return decode_failed("ICO file has no images");
    // Dividing the bytes after the 6-byte header avoids a product: two entries need 38 bytes, and
    // (38 - 6) / 16 is 2. Past this check, reads inside a listed entry stay in bounds.
    if ((d.size() - 6) / 16 < count) return decode_failed("ICO directory is truncated");

    std::size_t best = 0;
    std::uint64_t best_depth = 0, best_area = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t e = 6 + std::size_t{i} * 16;
      // A side is stored in one byte, so 0 stands for 256.
      const std::uint64_t w = d[e] == 0 ? 256 : d[e];
      const std::uint64_t h = d[e + 1] == 0 ? 256 : d[e + 1];
      const std::uint64_t depth = u16(e + 6);
      // Depth outranks area, so a 32-bit 16x16 entry beats an 8-bit 256x256 one.
      if (i == 0 || depth > best_depth || (depth == best_depth && w * h >= best_area)) {
        best = e;
        best_depth = depth;
        best_area = w * h;
      }
    }
    const std::uint64_t size = u32(best + 8);
    const std::uint64_t offset = u32(best + 12);
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (offset > d.size() || d.size() - offset < size) return decode_failed("ICO image lies outside the file");
    const auto image = d.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The signature, not the directory, decides the format; the size test keeps memcmp within a
    // short image.
    if (image.size() >= sizeof kPng && std::memcmp(image.data(), kPng, sizeof kPng) == 0) {
      inner_ = make_png_decoder(image);
    } else {
      inner_ = make_ico_dib_decoder(image);
    }
    auto header = inner_->prepare();
    // An embedded PNG may carry its own Exif orientation, which its prepare reports; it is
    // overridden here, so the icon is delivered unturned.
    if (header) header->orientation = 1;
    return header;
  }

  // Needs a successful prepare first, since inner_ is null until then.
  DecodeResult<void> decode(RowSink& sink) override { return inner_->decode(sink); }

 private:
  std::span<const std::uint8_t> payload_;
  std::unique_ptr<FormatDecoder> inner_;
};

}  // namespace

std::unique_ptr<FormatDecoder> make_ico_decoder(std::span<const std::uint8_t> payload) {
  return std::make_unique<IcoDecoder>(payload);
}

}  // namespace tolvane::decoder
