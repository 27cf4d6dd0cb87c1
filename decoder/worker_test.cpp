/*
 * Drives run_worker inside the test process, with the request in memory and the response collected
 * in memory or refused by an output that throws. The responses are checked at byte level: a
 * six-byte start whose last byte is the status, then width, height, byte count and RGBA pixels for
 * a picture, or a two-byte length and a text for a failure. A return of 0 means a complete answer
 * was written, even one that reports a failure.
 */
#include "decoder/worker.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "decoder/fuzz/fuzz_support.h"
#include "decoder/testing/encoders.h"

namespace tolvane::decoder {
namespace {

using testing::Bytes;

using testing::worker_request;

// Reads four bytes, lowest first; the caller makes sure that `at + 3` lies inside `b`. The top
// byte is widened before its shift, as a promoted int would overflow for values from 128 up.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(RunWorker, ScalesOnlyWhenASideIsOverTheEdge) {
  const DecodedImage flat{4096, 3000, PixelType::L8, std::vector<std::uint8_t>(4096 * 3000, 77)};
  const Bytes png = testing::encode_png(flat);
  struct Case {
    // The longer side becomes the edge and the other keeps the ratio: 3000 * 1024 / 4096 = 750,
    // and 3000 * 3000 / 4096 = 2197.27, which gives 2197.
    std::uint32_t edge, w, h;
  } cases[] = {{4096, 4096, 3000}, {1024, 1024, 750}, {3000, 3000, 2197}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.edge);
    const Bytes in = worker_request(c.edge, "png", png);
    fuzzing::MemoryInput input(in.data(), in.size());
    fuzzing::MemoryOutput out;
    ASSERT_EQ(run_worker(input, out), 0);
    ASSERT_GE(out.bytes.size(), 22u);
    EXPECT_EQ(out.bytes[5], 0);
    EXPECT_EQ(u32_at(out.bytes, 6), c.w);
    EXPECT_EQ(u32_at(out.bytes, 10), c.h);
    // The pixels start at 22: six bytes of start, two sides of four bytes and a count of eight.
    // Grey 77 becomes 77, 77, 77, 255.
    EXPECT_EQ(out.bytes.size(), 22u + std::size_t{c.w} * c.h * 4);
    EXPECT_EQ(out.bytes[22], 77);
    EXPECT_EQ(out.bytes[25], 255);
  }
}

TEST(RunWorker, LimitFailuresAreAnswersWithStatusTwo) {
  const Bytes png = testing::png_with_size(testing::encode_png(testing::pattern(4, 4, PixelType::Rgb8)), 12000, 10001);
  const Bytes in = worker_request(64, "png", png);
  fuzzing::MemoryInput input(in.data(), in.size());
  fuzzing::MemoryOutput out;
  ASSERT_EQ(run_worker(input, out), 0);
  const std::string msg = "12000x10001 = 120012000 pixels exceeds the 120000000-pixel limit";
  Bytes want = {'T', 'V', 'D', 'R', 1, 2, static_cast<std::uint8_t>(msg.size()), 0};
  want.insert(want.end(), msg.begin(), msg.end());
  EXPECT_EQ(out.bytes, want);
}

// An output whose writes from number `first` (counted from 1) run out of memory, `count` of them;
// the others are kept.
class OutputOutOfMemory final : public ByteOutput {
 public:
  OutputOutOfMemory(int first, int count) : first_(first), count_(count) {}
  bool write(const std::uint8_t* d, std::size_t n) override {
    ++writes_;
    // Throws before anything is stored, so a failed write leaves no bytes behind. With first 2 and
    // count 1, write 1 is kept and write 2 throws.
    if (writes_ >= first_ && writes_ < first_ + count_) throw std::bad_alloc();
    bytes.insert(bytes.end(), d, d + n);
    return true;
  }
  bool flush() override { return true; }
  Bytes bytes;

 private:
  int first_, count_;
  int writes_ = 0;
};

TEST(RunWorker, MemoryThatRunsOutWhileAnsweringIsTheMemoryLimit) {
  const Bytes in = worker_request(2, "png", testing::encode_png(testing::pattern(2, 2, PixelType::Rgb8)));
  const std::string text = "Memory limit exceeded";
  Bytes limit = {'T', 'V', 'D', 'R', 1, 1, static_cast<std::uint8_t>(text.size()), 0};
  limit.insert(limit.end(), text.begin(), text.end());
  const Bytes head = {'T', 'V', 'D', 'R', 1, 0, 2, 0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    int first, count;  // the writes that run out of memory
    int code;
    Bytes out;
  } cases[] = {
      // Nothing has gone out yet: the answer the limits promise takes its place.
      {"the first write", 1, 1, 0, limit},
      // The head has gone out; nothing may follow it, and the run ends as an unwritable answer does.
      {"the pixels after the head", 2, 1, 2, head},
      {"the memory-limit answer too", 1, 2, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fuzzing::MemoryInput input(in.data(), in.size());
    OutputOutOfMemory out(c.first, c.count);
    EXPECT_EQ(run_worker(input, out), c.code);
    EXPECT_EQ(out.bytes, c.out);
  }
}

}  // namespace
}  // namespace tolvane::decoder
