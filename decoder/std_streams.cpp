/*
 * Gathers small writes in pending_ and hands them to the platform's write_all, so the last pieces
 * go out only when flush is called.
 */
#include "decoder/std_streams.h"

namespace tolvane::decoder {
namespace {
constexpr std::size_t kGather = 64 * 1024;
}

bool StdOutput::write(const std::uint8_t* data, std::size_t n) {
  if (pending_.size() + n <= kGather) {
    pending_.insert(pending_.end(), data, data + n);
    return true;
  }
  // Gathered bytes go first, keeping output order.
  if (!pending_.empty()) {
    if (!write_all(pending_.data(), pending_.size())) return false;
    pending_.clear();
  }
  return write_all(data, n);
}

bool StdOutput::flush() {
  if (!pending_.empty()) {
    if (!write_all(pending_.data(), pending_.size())) return false;
    pending_.clear();
  }
  return true;
}

}  // namespace tolvane::decoder
