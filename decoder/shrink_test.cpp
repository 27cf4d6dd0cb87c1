#include "decoder/shrink.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decoder/convert.h"
#include "decoder/orientation.h"
#include "decoder/testing/compare.h"
#include "decoder/testing/encoders.h"

namespace tolvane::decoder {
namespace {

using testing::pattern;

TEST(FitSize, KeepsAspectAndRoundsHalvesAway) {
  struct Case {
    const char* name;
    std::uint32_t w, h, edge;
    Size want;
  } cases[] = {
      {"landscape", 3000, 2000, 1000, {1000, 667}},
      {"thin line", 1000, 1, 10, {10, 1}},
      {"portrait", 3000, 4000, 1000, {750, 1000}},
      {"large photo to 1024", 4096, 3000, 1024, {1024, 750}},
      {"raised to one", 5000, 2, 100, {100, 1}},
      {"half rounds up", 3, 1, 2, {2, 1}},  // 1 × 2/3 = 0.67 → 1
      {"exact half away from zero", 4, 2, 1, {1, 1}},  // 2 × 0.25 = 0.5 → 1
      {"square", 5, 5, 2, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_size(c.w, c.h, c.edge), c.want);
  }
}

TEST(RoundHalfAway, HalvesGoAwayFromZeroAsStdRoundSays) {
  // Expected values written out: some C runtimes (Wine's among them) round the double just below
  // one half up.
  const double below_half = std::nextafter(0.5, 0.0);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v, want;
  } cases[] = {{0.0, 0.0},
               {-0.0, -0.0},
               {0.5, 1.0},
               {below_half, 0.0},
               {1.5, 2.0},
               {2.5, 3.0},
               {std::nextafter(2.5, 0.0), 2.0},
               {666.6666666666666, 667.0},
               {-0.5, -1.0},
               {-2.5, -3.0},
               {-below_half, -0.0},
               {4503599627370495.5, 4503599627370496.0},
               {9007199254740993.0, 9007199254740993.0},
               {1e300, 1e300},
               {-1e300, -1e300},
               {inf, inf},
               {-inf, -inf},
               {std::numeric_limits<double>::denorm_min(), 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(round_half_away(c.v), c.want);
    EXPECT_EQ(std::signbit(round_half_away(c.v)), std::signbit(c.want));
  }
  EXPECT_TRUE(std::isnan(round_half_away(std::numeric_limits<double>::quiet_NaN())));
  // Every side the shrink can ask for, at every edge step of 7: x × r with r = edge / longer side.
  for (std::uint32_t edge = 1; edge <= 4096; edge += 7) {
    for (std::uint32_t side : {edge + 1, 3000u, 4097u, 65535u}) {
      const double r = static_cast<double>(edge) / side;
      for (std::uint32_t v = 1; v <= side; v += side / 97 + 1) {
        ASSERT_EQ(round_half_away(v * r), std::round(v * r)) << v << " x " << edge << "/" << side;
      }
    }
  }
}

// The block edges written out with every float rounding forced through memory, so that no fused
// multiply-add can sneak in: an oracle independent of how shrink.cpp is compiled.
std::vector<Span> spans_oracle(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> out;
  volatile float ratio = static_cast<float>(source) / static_cast<float>(target);
  for (std::uint32_t i = 0; i < target; ++i) {
    volatile float start = static_cast<float>(i) * ratio;
    volatile float end_raw = start + ratio;
    float left = std::ceil(start);
    if (left > static_cast<float>(source - 1)) left = static_cast<float>(source - 1);
    float right = std::ceil(end_raw);
    if (right < left) right = left;
    if (right > static_cast<float>(source)) right = static_cast<float>(source);
    out.push_back({static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(right)});
  }
  return out;
}

TEST(BlockSpans, MatchTheSinglePrecisionFormulaExactly) {
  int overlapping = 0;
  for (std::uint32_t source : {7u, 13u, 100u, 333u, 1000u, 3000u, 4032u, 6000u, 65535u}) {
    for (std::uint32_t target : {1u, 2u, 3u, 7u, 10u, 97u, 255u, 667u, 1024u}) {
      if (target > source) continue;
      SCOPED_TRACE(std::to_string(source) + " -> " + std::to_string(target));
      const auto spans = block_spans(source, target);
      ASSERT_EQ(spans, spans_oracle(source, target));
      for (std::size_t i = 0; i < spans.size(); ++i) {
        EXPECT_LT(spans[i].begin, spans[i].end);
        if (i > 0 && spans[i].begin < spans[i - 1].end) ++overlapping;
      }
      EXPECT_EQ(spans.back().end, source);
    }
  }
  // The single-precision edges really do overlap for some ratios: a block then shares its first
  // source pixel with the block before it, and both averages count that pixel.
  EXPECT_GT(overlapping, 0);
}

TEST(ShrinkToFit, AveragesEachBlockWithRounding) {
  struct Case {
    const char* name;
    DecodedImage in;
    std::uint32_t edge;
    DecodedImage want;
  } cases[] = {
      {"2x2 rgba to one pixel", {2, 2, PixelType::Rgba8, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 255}}, 1,
       {1, 1, PixelType::Rgba8, {64, 64, 64, 64}}},
      {"rounds halves up", {2, 1, PixelType::L8, {1, 2}}, 1, {1, 1, PixelType::L8, {2}}},
      {"4x1 grey to 2", {4, 1, PixelType::L8, {10, 20, 30, 41}}, 2, {2, 1, PixelType::L8, {15, 36}}},
      {"alpha averaged without weighting", {2, 1, PixelType::La8, {200, 0, 0, 255}}, 1,
       {1, 1, PixelType::La8, {100, 128}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shrink_to_fit(c.in, c.edge), c.want);
  }
}

TEST(ShrinkToFit, SixteenBitSamplesAreAveragedBeforeReduction) {
  DecodedImage img = DecodedImage::blank(2, 1, PixelType::L16);
  const std::uint16_t v[2] = {65535, 0};
  std::memcpy(img.pixels.data(), v, 4);
  const DecodedImage out = shrink_to_fit(img, 1);
  std::uint16_t got;
  std::memcpy(&got, out.pixels.data(), 2);
  EXPECT_EQ(got, 32768);  // (65535 + 1) / 2
}

// The streaming sink against the plain path: orientation first, then the reference shrink (and the
// conversion, for the sink that makes RGBA cells).
TEST(ShrinkSink, EqualsOrientThenShrinkForEveryOrientationAndType) {
  struct Shape {
    std::uint32_t w, h, edge;
  } shapes[] = {{37, 23, 10}, {23, 37, 9}, {64, 3, 5}, {100, 100, 33}, {9, 200, 7}, {61, 47, 1},
                {5, 1200, 2}, {1200, 5, 3}};  // the last two: blocks too tall for 16-bit column sums
  const PixelType types[] = {PixelType::L8, PixelType::La8, PixelType::Rgb8, PixelType::Rgba8, PixelType::L16,
                             PixelType::Rgba16};
  for (const Shape& s : shapes) {
    for (PixelType t : types) {
      const DecodedImage src = pattern(s.w, s.h, t, s.w * 31 + s.h);
      for (std::uint8_t o = 1; o <= 8; ++o) {
        SCOPED_TRACE(testing::shape(src) + " orientation " + std::to_string(o) + " edge " + std::to_string(s.edge));
        const DecodedImage want = shrink_to_fit(apply_orientation(src, o), s.edge);
        // Rows in a scrambled order, as interlaced and bottom-up formats deliver them.
        auto put_rows = [&](ShrinkSink& sink) {
          std::vector<std::uint32_t> order;
          for (std::uint32_t y = 0; y < s.h; y += 2) order.push_back(y);
          for (std::uint32_t y = 1; y < s.h; y += 2) order.push_back(s.h - y);
          std::vector<bool> seen(s.h, false);
          for (std::uint32_t y : order) {
            if (y < s.h && !seen[y]) {
              seen[y] = true;
              sink.put_row(y, src.pixels.data() + y * src.row_bytes());
            }
          }
          for (std::uint32_t y = 0; y < s.h; ++y) {
            if (!seen[y]) sink.put_row(y, src.pixels.data() + y * src.row_bytes());
          }
        };
        ShrinkSink sink(s.w, s.h, t, o, s.edge);
        put_rows(sink);
        EXPECT_EQ(sink.finish(), want);
        ShrinkSink rgba_sink(s.w, s.h, t, o, s.edge, ShrinkOutput::Rgba);
        put_rows(rgba_sink);
        const RgbaImage rgba = rgba_sink.finish_rgba();
        EXPECT_EQ(rgba.width, want.width);
        EXPECT_EQ(rgba.height, want.height);
        EXPECT_EQ(std::vector<std::uint8_t>(rgba.pixels.begin(), rgba.pixels.end()), convert_to_rgba(want));
      }
    }
  }
}

TEST(Reciprocal, GivesTheQuotientOfADivisionForEvery32BitDividend) {
  // Dividends just below, at and above multiples of n, and at the top of the range, where a
  // reciprocal that is a little short or long first shows.
  std::vector<std::uint32_t> divisors;
  for (std::uint32_t n = 2; n < 3000; ++n) divisors.push_back(n);
  for (std::uint32_t n : {4095u, 4096u, 65535u, 65536u, 65537u, 16'777'215u, 2'147'483'647u, 2'147'483'648u,
                          4'294'967'294u, 4'294'967'295u}) {
    divisors.push_back(n);
  }
  for (std::uint32_t n : divisors) {
    const Reciprocal r(n);
    const std::uint32_t top = 0xFFFFFFFFu;
    for (std::uint32_t v : {0u, 1u, n - 1, n, n + 1, top, top - 1, top - top % n, top - top % n - 1}) {
      ASSERT_EQ(r.divide(v), v / n) << v << " / " << n;
    }
    for (std::uint64_t k = 1; k * n < top; k = k * 3 + 1) {
      const auto m = static_cast<std::uint32_t>(k * n);
      for (std::uint32_t v : {m - 1, m, m + 1}) ASSERT_EQ(r.divide(v), v / n) << v << " / " << n;
    }
  }
}

TEST(ShrinkSink, WideBlocksUseWideSums) {
  // One output pixel from 65535 × 2 samples of 65535: the sums pass 32 bits.
  DecodedImage src = DecodedImage::blank(65535, 2, PixelType::L16);
  std::fill(src.pixels.begin(), src.pixels.end(), 0xFF);
  ShrinkSink sink(65535, 2, PixelType::L16, 1, 1);
  for (std::uint32_t y = 0; y < 2; ++y) sink.put_row(y, src.pixels.data() + y * src.row_bytes());
  EXPECT_EQ(sink.finish(), shrink_to_fit(src, 1));
}

}  // namespace
}  // namespace tolvane::decoder
