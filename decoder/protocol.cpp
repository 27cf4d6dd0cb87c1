/*
 * Reads the request header and writes the response, passing numbers through little-endian helpers
 * that do not depend on the host's byte order. read_request takes one field at a time and checks
 * it before reading the next, so a rejected request leaves the rest of the input unread.
 * write_response sends a header, then either the pixels or a shortened message, and flushes last.
 */
#include "decoder/protocol.h"

#include <cstring>

namespace tolvane::decoder {
namespace {

// Starts at the highest byte and shifts it up, so bytes 00 04 00 00 give 1024. n may be at most 8,
// the width of the result.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

template <class T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Decodes each character to its code point, because the lead byte alone cannot rule out every bad
// form. E5 9B BE gives 5, then 0x15B, then 0x56FE, which is valid. Empty text is valid.
bool is_valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      n = 1, cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 2, cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 3, cp = b & 0x07u;
    } else {
      return false;
    }
    // i is below the size here, so the subtraction cannot wrap; a character cut off by the end of
    // the text is rejected before its missing bytes are read.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + k] & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::expected<DecodeRequest, RequestFailure> read_request(ByteInput& in) {
  std::uint8_t buf[8];
  if (!in.read_exact(buf, 4)) return std::unexpected(RequestFailure::Input);
  if (std::memcmp(buf, "TVDQ", 4) != 0) return std::unexpected(RequestFailure::Magic);
  if (!in.read_exact(buf, 2)) return std::unexpected(RequestFailure::Input);
  if (buf[0] != 1 || buf[1] != 1) return std::unexpected(RequestFailure::VersionOrKind);
  DecodeRequest req;
  if (!in.read_exact(buf, 4)) return std::unexpected(RequestFailure::Input);
  req.max_edge = static_cast<std::uint32_t>(le(buf, 4));
  if (req.max_edge < 1 || req.max_edge > kMaxEdge) return std::unexpected(RequestFailure::MaxEdge);
  if (!in.read_exact(buf, 1)) return std::unexpected(RequestFailure::Input);
  const std::size_t ext_len = buf[0];
  // Must come before the read below, as ext has room for only kMaxExtLen bytes.
  if (ext_len > kMaxExtLen) return std::unexpected(RequestFailure::ExtLen);
  std::uint8_t ext[kMaxExtLen];
  if (ext_len > 0 && !in.read_exact(ext, ext_len)) return std::unexpected(RequestFailure::Input);
  if (!is_valid_utf8({ext, ext_len})) return std::unexpected(RequestFailure::ExtNotUtf8);
  req.ext.assign(reinterpret_cast<const char*>(ext), ext_len);
  if (!in.read_exact(buf, 8)) return std::unexpected(RequestFailure::Input);
  req.payload_len = le(buf, 8);
  if (req.payload_len > kMaxPayload) return std::unexpected(RequestFailure::PayloadLen);
  return req;
}

// Steps back while the first byte left out is a continuation byte. With a two-byte character at
// 511, byte 512 is its second half, so the cut moves to 511. A message that fits is kept whole,
// with no check of its last character.
std::size_t message_cut(std::string_view message) {
  std::size_t n = std::min(message.size(), kMaxMessage);
  while (n > 0 && n < message.size() && (static_cast<std::uint8_t>(message[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool write_response(ByteOutput& out, const DecodeResponse& r) {
  std::vector<std::uint8_t> head = {'T', 'V', 'D', 'R', 1, static_cast<std::uint8_t>(r.status)};
  if (r.status == DecodeStatus::Ok) {
    put_le(head, r.width);
    put_le(head, r.height);
    put_le(head, static_cast<std::uint64_t>(r.rgba.size()));
    if (!out.write(head.data(), head.size())) return false;
    if (!r.rgba.empty() && !out.write(r.rgba.data(), r.rgba.size())) return false;
  } else {
    const std::size_t n = message_cut(r.message);
    // The length field has 16 bits; message_cut keeps n within 512, so the cast loses nothing.
    put_le(head, static_cast<std::uint16_t>(n));
    head.insert(head.end(), r.message.begin(), r.message.begin() + static_cast<std::ptrdiff_t>(n));
    if (!out.write(head.data(), head.size())) return false;
  }
  return out.flush();
}

}  // namespace tolvane::decoder
