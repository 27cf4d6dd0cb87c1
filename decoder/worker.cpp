#include "decoder/worker.h"

#include <memory>
#include <new>
#include <optional>

#include "decoder/codec.h"
#include "decoder/decode.h"

namespace tolvane::decoder {

namespace {

// The answer to one request; none when the input ended before the payload did.
std::optional<DecodeResponse> answer(ByteInput& in, const DecodeRequest& request) {
  const auto len = static_cast<std::size_t>(request.payload_len);
  // Lent in place where the input allows, else read into one buffer. Not zero-filled: a caller
  // that declares 256 MiB and sends less costs only what arrived.
  std::unique_ptr<LentBytes> lent = in.lend(len);
  std::unique_ptr<std::uint8_t[]> read;
  std::span<const std::uint8_t> payload;
  if (lent) {
    payload = lent->bytes();
  } else {
    read = std::make_unique_for_overwrite<std::uint8_t[]>(len == 0 ? 1 : len);
    if (len > 0 && !in.read_exact(read.get(), len)) return std::nullopt;
    payload = {read.get(), len};
  }

  DecodeResponse response;
  // The rows stream into the shrink while the payload is still read, so the payload is released
  // once the shrunk image exists rather than before shrinking; the pixels are the same.
  auto image = decode_to_rgba(payload, request.ext, request.max_edge, lent.get());
  if (image) {
    lent.reset();
    read.reset();
    response.width = image->width;
    response.height = image->height;
    response.rgba = std::move(image->pixels);
  } else {
    response.status = image.error().status;
    response.message = std::move(image.error().message);
  }
  return response;
}

// Passes everything on and remembers whether any of it was taken: once part of an answer has gone
// out, no other answer can follow it.
class WatchedOutput final : public ByteOutput {
 public:
  explicit WatchedOutput(ByteOutput& out) : out_(out) {}
  bool write(const std::uint8_t* data, std::size_t n) override {
    const bool ok = out_.write(data, n);
    taken_ = taken_ || (ok && n > 0);
    return ok;
  }
  bool flush() override { return out_.flush(); }
  [[nodiscard]] bool taken() const { return taken_; }

 private:
  ByteOutput& out_;
  bool taken_ = false;
};

int respond(ByteOutput& out, const DecodeResponse& response) { return write_response(out, response) ? 0 : 2; }

}  // namespace

int run_worker(ByteInput& in, ByteOutput& out) {
  const auto request = read_request(in);
  if (!request) return 2;
  WatchedOutput watched(out);
  try {
    const std::optional<DecodeResponse> response = answer(in, *request);
    return response ? respond(watched, *response) : 2;
  } catch (const std::bad_alloc&) {
    // Past the process's memory cap an allocation fails, wherever the pass is, writing the answer
    // included: everything taken for this image is given back on the way here, and the caller
    // gets the answer the limits promise, not a dead worker. After part of an answer the run ends
    // as an answer that cannot be written does.
    if (watched.taken()) return 2;
  }
  DecodeResponse limit;
  limit.status = DecodeStatus::DecodeFailed;
  try {
    limit.message = kMemoryLimitText;
    return respond(out, limit);
  } catch (const std::bad_alloc&) {
    return 2;
  }
}

}  // namespace tolvane::decoder
