// The worker's standard streams as raw bytes, and the process-wide guards it runs under.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/protocol.h"

namespace tolvane::decoder {

// Standard input, read unbuffered and untranslated (binary on Windows).
class StdInput final : public ByteInput {
 public:
  bool read_exact(std::uint8_t* out, std::size_t n) override;
  // A regular file's bytes are mapped read-only in place (Linux): the payload is then neither
  // copied nor given pages of its own, and pages the decoder skips (metadata) are never read.
  std::unique_ptr<LentBytes> lend(std::size_t n) override;
};

// Standard output: small pieces are gathered, large ones written straight from the caller's buffer.
// A reader that went away is a failed write, never a signal.
class StdOutput final : public ByteOutput {
 public:
  bool write(const std::uint8_t* data, std::size_t n) override;
  bool flush() override;

 private:
  bool write_all(const std::uint8_t* data, std::size_t n);
  std::vector<std::uint8_t> pending_;
};

// The most memory the worker process may take: beyond it an allocation fails and the process ends
// abnormally. libheif sizes its buffers from what the file declares, so this is the only bound on
// a hostile HEIF stream.
inline constexpr std::uint64_t kProcessMemoryCap = 4ull << 30;

// Caps the process's memory (address space here, the job object's commit limit on Windows) and
// makes a closed output pipe an error instead of a signal. Returns false when the cap could not
// be set; the worker runs anyway.
bool guard_process(std::uint64_t memory_cap);

}  // namespace tolvane::decoder
