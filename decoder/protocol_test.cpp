/*
 * Pins the wire format from both sides, using in-memory input and output. The request tests build
 * headers byte by byte and check which rule rejects them and how far reading went. The response
 * tests compare the written bytes, the cut of long messages and the result when the output fails.
 */
#include "decoder/protocol.h"

#include <gtest/gtest.h>

#include "decoder/fuzz/fuzz_support.h"

namespace tolvane::decoder {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a header without using the code under test. Its length is 19 bytes plus the ext: 6 of
// head, 4 of edge, 1 of ext length and 8 of payload length. Passing another head replaces the
// magic, version and kind together.
Bytes request(std::uint32_t edge, std::string_view ext, std::uint64_t len, Bytes head = {'T', 'V', 'D', 'Q', 1, 1}) {
  Bytes b = std::move(head);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(edge >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(ext.size()));
  b.insert(b.end(), ext.begin(), ext.end());
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  return b;
}

Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

TEST(ReadRequest, ChecksEachFieldInWireOrder) {
  // The consumed counts show where reading stopped: 4 after the magic, 6 after version and kind,
  // 10 after the edge, 11 after the ext length. A bad ext is read first and then rejected, so two
  // bytes of it give 13.
  struct Case {
    const char* name;
    Bytes in;
    std::optional<RequestFailure> failure;
    std::size_t consumed;  // bytes read before stopping (not checked when the input ran out)
  } cases[] = {
      {"valid", request(1024, "jpg", 5), std::nullopt, 22},
      {"edge 1", request(1, "png", 0), std::nullopt, 22},
      {"edge 4096", request(4096, "png", 0), std::nullopt, 22},
      {"edge 0", request(0, "png", 0), RequestFailure::MaxEdge, 10},
      {"edge 4097", request(4097, "png", 0), RequestFailure::MaxEdge, 10},
      {"ext of 16", request(8, std::string(16, 'x'), 0), std::nullopt, 35},
      {"ext of 17 stops before the ext", request(8, std::string(17, 'x'), 0), RequestFailure::ExtLen, 11},
      {"empty ext", request(8, "", 0), std::nullopt, 19},
      {"ext not UTF-8", request(8, "\xff\xfe", 0), RequestFailure::ExtNotUtf8, 13},
      {"ext overlong UTF-8", request(8, "\xc0\xaf", 0), RequestFailure::ExtNotUtf8, 13},
      {"ext surrogate", request(8, "\xed\xa0\x80", 0), RequestFailure::ExtNotUtf8, 14},
      {"ext multibyte UTF-8", request(8, "\xe5\x9b\xbe", 0), std::nullopt, 22},
      {"payload 256 MiB", request(8, "png", 268435456), std::nullopt, 22},
      {"payload one over", request(8, "png", 268435457), RequestFailure::PayloadLen, 22},
      {"magic off by one byte", request(8, "png", 0, {'T', 'V', 'D', 'R', 1, 1}), RequestFailure::Magic, 4},
      {"version 2", request(8, "png", 0, {'T', 'V', 'D', 'Q', 2, 1}), RequestFailure::VersionOrKind, 6},
      {"kind 0", request(8, "png", 0, {'T', 'V', 'D', 'Q', 1, 0}), RequestFailure::VersionOrKind, 6},
      {"empty input", {}, RequestFailure::Input, 0},
      {"ends inside max_edge", Bytes{'T', 'V', 'D', 'Q', 1, 1, 8, 0}, RequestFailure::Input, 0},
      {"ends inside ext", Bytes{'T', 'V', 'D', 'Q', 1, 1, 8, 0, 0, 0, 3, 'p'}, RequestFailure::Input, 0},
      {"ends inside payload_len", without_last(request(8, "png", 0)), RequestFailure::Input, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.in;
    in.push_back(0xAB);  // a byte after the request that must never be read
    const bool runs_out = c.failure == RequestFailure::Input;
    // Cases that should run out get only their own bytes; with the extra byte included, a header
    // one byte short would be completed by it.
    fuzzing::MemoryInput input(in.data(), c.in.size() + (runs_out ? 0 : 1));
    const auto got = read_request(input);
    if (c.failure) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.failure);
    } else {
      ASSERT_TRUE(got.has_value());
    }
    if (runs_out) continue;
    std::uint8_t rest[64];
    std::size_t left = 0;
    while (input.read_exact(rest, 1)) ++left;
    // Counts what was consumed from what is left. For an edge of 0, the 22 bytes and the extra one
    // make 23; 13 are left, so 10 were read.
    EXPECT_EQ(c.in.size() + 1 - left, c.consumed);
  }
}

TEST(ReadRequest, KeepsTheFields) {
  const Bytes in = request(777, "heic", 123456789);
  fuzzing::MemoryInput input(in.data(), in.size());
  const auto got = read_request(input);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->max_edge, 777u);
  EXPECT_EQ(got->ext, "heic");
  EXPECT_EQ(got->payload_len, 123456789u);
}

TEST(MessageCut, NeverEndsInsideACharacter) {
  const std::string two_byte = "\xc3\xa9";  // é
  // The limit falls at 512, so the cases place a character before, across and up to it. The
  // three-byte one at 510 has its last byte at 512, and the cut steps back over two continuation
  // bytes to 510. In the last case no byte can start a character, so the loop runs down to 0.
  struct Case {
    const char* name;
    std::string msg;
    std::size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"short", "abc", 3},
      {"600 ascii", std::string(600, 'a'), 512},
      {"exactly 512", std::string(512, 'a'), 512},
      {"two-byte char at 511", std::string(511, 'a') + two_byte + "zz", 511},
      {"two-byte char at 510 fits", std::string(510, 'a') + two_byte + "zz", 512},
      {"three-byte char at 510", std::string(510, 'a') + "\xe5\x9b\xbe" + "z", 510},
      {"only continuation bytes stop at 0", std::string(600, '\x80'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_cut(c.msg), c.want);
  }
}

TEST(WriteResponse, WritesTheExactBytes) {
  // An Ok response has a 22-byte header before its pixels: magic, version, status, two 4-byte
  // sizes and an 8-byte pixel length. The others have 8 bytes, ending in a 2-byte message length,
  // before the text.
  struct Case {
    const char* name;
    DecodeResponse r;
    Bytes want;
  } cases[] = {
      {"ok 1x2", {DecodeStatus::Ok, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
       {'T', 'V', 'D', 'R', 1, 0, 1, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"failed", {DecodeStatus::DecodeFailed, 0, 0, {}, "bad"}, {'T', 'V', 'D', 'R', 1, 1, 3, 0, 'b', 'a', 'd'}},
      {"too large, empty message", {DecodeStatus::TooLarge, 0, 0, {}, ""}, {'T', 'V', 'D', 'R', 1, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fuzzing::MemoryOutput out;
    ASSERT_TRUE(write_response(out, c.r));
    EXPECT_EQ(out.bytes, c.want);
  }
}

TEST(WriteResponse, LongMessageIsCutTo512) {
  fuzzing::MemoryOutput out;
  ASSERT_TRUE(write_response(out, {DecodeStatus::DecodeFailed, 0, 0, {}, std::string(600, 'm')}));
  ASSERT_EQ(out.bytes.size(), 8u + 512u);
  // The length is stored low byte first, so 512 arrives as 0 and then 2.
  EXPECT_EQ(out.bytes[6] | out.bytes[7] << 8, 512);
}

// Accepts the given number of writes and refuses the next. A refused write takes left_ below zero,
// and from then on flush fails too.
class FailingOutput final : public ByteOutput {
 public:
  explicit FailingOutput(int ok_writes) : left_(ok_writes) {}
  bool write(const std::uint8_t*, std::size_t) override { return left_-- > 0; }
  bool flush() override { return left_ >= 0; }

 private:
  int left_;
};

TEST(WriteResponse, StopsAtTheFirstFailure) {
  // With 0 the header write is refused; with 1 the header passes and the pixel write is refused.
  for (int ok_writes : {0, 1}) {
    SCOPED_TRACE(ok_writes);
    FailingOutput out(ok_writes);
    EXPECT_FALSE(write_response(out, {DecodeStatus::Ok, 1, 1, {1, 2, 3, 4}, {}}));
  }
}

}  // namespace
}  // namespace tolvane::decoder
