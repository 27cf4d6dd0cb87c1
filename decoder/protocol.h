// The worker's wire format: one request on standard input, one response on standard output, both
// little-endian and unpadded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/image.h"

namespace tolvane::decoder {

inline constexpr std::uint32_t kMaxEdge = 4096;
inline constexpr std::size_t kMaxExtLen = 16;
inline constexpr std::uint64_t kMaxPayload = 268'435'456;
inline constexpr std::size_t kMaxMessage = 512;

// Bytes an input lends in place of a copy of them; given back when destroyed. Their reader reads
// them without touching the lent pages.
class LentBytes : public PayloadReader {
 public:
  [[nodiscard]] virtual std::span<const std::uint8_t> bytes() const = 0;
};

class ByteInput {
 public:
  virtual ~ByteInput() = default;
  // Exactly n bytes, or false on an input error or an end of input before n bytes.
  [[nodiscard]] virtual bool read_exact(std::uint8_t* out, std::size_t n) = 0;
  // The next n bytes where the input can lend them without copying (a file that holds them all);
  // the input then stands after them, as after read_exact. nullptr, with nothing consumed, where
  // it cannot: the caller reads them instead.
  [[nodiscard]] virtual std::unique_ptr<LentBytes> lend(std::size_t) { return nullptr; }
};

class ByteOutput {
 public:
  virtual ~ByteOutput() = default;
  [[nodiscard]] virtual bool write(const std::uint8_t* data, std::size_t n) = 0;
  [[nodiscard]] virtual bool flush() = 0;
};

struct DecodeRequest {
  std::string ext;
  std::uint64_t payload_len = 0;
  std::uint32_t max_edge = 0;
};

// Which rule rejected a request; the worker treats them all alike.
enum class RequestFailure { Input, Magic, VersionOrKind, MaxEdge, ExtLen, ExtNotUtf8, PayloadLen };

// Reads the fields in order and stops at the first failed rule; the payload is not read.
[[nodiscard]] std::expected<DecodeRequest, RequestFailure> read_request(ByteInput& in);

struct DecodeResponse {
  DecodeStatus status = DecodeStatus::Ok;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  ByteBuffer rgba;                 // Ok: width × height × 4 bytes
  std::string message;             // DecodeFailed / TooLarge
};

// How many bytes of `message` are sent: at most 512, never ending inside a UTF-8 character.
[[nodiscard]] std::size_t message_cut(std::string_view message);

// Writes the response (pixels straight from its buffer) and flushes; false at the first failed
// write or flush.
[[nodiscard]] bool write_response(ByteOutput& out, const DecodeResponse& response);

[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> text);

}  // namespace tolvane::decoder
