// Built with -ffp-contract=off: the block edges must round after the multiply and again after the
// add, exactly as written, or a fused multiply-add would move block boundaries.
#include "decoder/shrink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "decoder/convert.h"
#include "decoder/orientation.h"

namespace tolvane::decoder {

// std::round, written out: the decoder then needs nothing of the maths library at start-up
// (x86-64 has no rounding instruction before SSE4.1, so std::round is a call into it).
double round_half_away(double x) {
  if (std::signbit(x)) return -round_half_away(-x);
  if (!(x < 4503599627370496.0)) return x;  // 2^52 and above are whole numbers; NaN stays NaN
  const double whole = static_cast<double>(static_cast<std::uint64_t>(x));
  return x - whole >= 0.5 ? whole + 1 : whole;  // the difference is exact
}

Size fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t edge) {
  const double r = std::min(static_cast<double>(edge) / width, static_cast<double>(edge) / height);
  auto side = [r](std::uint32_t v) {
    const double s = round_half_away(static_cast<double>(v) * r);
    return s < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(s);
  };
  return {side(width), side(height)};
}

std::vector<Span> block_spans(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> spans(target);
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float last = static_cast<float>(source - 1);
  for (std::uint32_t i = 0; i < target; ++i) {
    const float start = static_cast<float>(i) * ratio;
    const float first = std::min(std::ceil(start), last);
    float end = std::ceil(start + ratio);
    end = std::clamp(end, first, static_cast<float>(source));
    spans[i] = {static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(end)};
  }
  return spans;
}

namespace {

template <class S>
void shrink_reference(const DecodedImage& in, DecodedImage& out, const std::vector<Span>& xs,
                      const std::vector<Span>& ys) {
  const unsigned ch = channels(in.type);
  const S* src = reinterpret_cast<const S*>(in.pixels.data());
  S* dst = reinterpret_cast<S*>(out.pixels.data());
  const std::size_t stride = std::size_t{in.width} * ch;
  std::uint64_t sum[4];
  for (std::uint32_t by = 0; by < out.height; ++by) {
    const Span ry = ys[by];
    for (std::uint32_t bx = 0; bx < out.width; ++bx) {
      const Span rx = xs[bx];
      std::fill(std::begin(sum), std::end(sum), 0);
      for (std::uint32_t y = ry.begin; y < ry.end; ++y) {
        const S* p = src + y * stride + std::size_t{rx.begin} * ch;
        for (std::uint32_t x = rx.begin; x < rx.end; ++x) {
          for (unsigned c = 0; c < ch; ++c) sum[c] += *p++;
        }
      }
      const std::uint64_t n = std::uint64_t{rx.end - rx.begin} * (ry.end - ry.begin);
      S* o = dst + (std::size_t{by} * out.width + bx) * ch;
      for (unsigned c = 0; c < ch; ++c) o[c] = n == 0 ? S{0} : static_cast<S>((sum[c] + n / 2) / n);
    }
  }
}

// For each input coordinate along one axis, the run of blocks that contain it.
struct Cover {
  std::uint32_t first;
  std::uint32_t count;
};
std::vector<Cover> covers_of(const std::vector<Span>& spans, std::uint32_t source) {
  std::vector<Cover> cov(source, Cover{0, 0});
  for (std::uint32_t b = 0; b < spans.size(); ++b) {
    for (std::uint32_t i = spans[b].begin; i < spans[b].end; ++i) {
      if (cov[i].count == 0) cov[i].first = b;
      ++cov[i].count;
    }
  }
  return cov;
}

std::uint32_t longest(const std::vector<Span>& spans) {
  std::uint32_t m = 0;
  for (const Span& s : spans) m = std::max(m, s.end - s.begin);
  return m;
}

}  // namespace

DecodedImage shrink_to_fit(const DecodedImage& image, std::uint32_t edge) {
  const Size t = fit_size(image.width, image.height, edge);
  DecodedImage out = DecodedImage::blank(t.width, t.height, image.type);
  const auto xs = block_spans(image.width, t.width);
  const auto ys = block_spans(image.height, t.height);
  if (is_16bit(image.type)) {
    shrink_reference<std::uint16_t>(image, out, xs, ys);
  } else {
    shrink_reference<std::uint8_t>(image, out, xs, ys);
  }
  return out;
}

class ShrinkSink::Impl {
 public:
  virtual ~Impl() = default;
  virtual void put_row(std::uint32_t y, const std::uint8_t* row) = 0;
  virtual DecodedImage finish() = 0;
  virtual RgbaImage finish_rgba() = 0;
};

namespace {

// The row loop of the streaming shrink: widening adds that vectorise. A block's first row is
// copied rather than added, so its column sums never need clearing.
template <class Col, class S>
void add_row(Col* col, const S* row, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) col[i] = static_cast<Col>(col[i] + row[i]);
}
template <class Col, class S>
void start_row(Col* col, const S* row, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) col[i] = static_cast<Col>(row[i]);
}

// Four lanes of a sum type as one vector value (the GCC vector extension, which Clang has too).
template <class A>
struct FourLanes;
template <>
struct FourLanes<std::uint16_t> {
  typedef std::uint16_t type __attribute__((vector_size(8)));
};
template <>
struct FourLanes<std::uint32_t> {
  typedef std::uint32_t type __attribute__((vector_size(16)));
};
template <>
struct FourLanes<std::uint64_t> {
  typedef std::uint64_t type __attribute__((vector_size(32)));
};

// S is the sample type, A the accumulator (32 bits whenever the largest block cannot overflow it,
// which halves the memory of the sums for ordinary photos), C the channel count.
// Col holds the per-column sums of one open block: 16 bits when a block's height of samples fits,
// which halves the widening work of the row loop.
template <class S, class A, unsigned C, class Col>
class ShrinkAccumulator final : public ShrinkSink::Impl {
 public:
  ShrinkAccumulator(std::uint32_t w, std::uint32_t h, PixelType type, std::uint8_t o, Size target,
                    std::vector<Span> xs, std::vector<Span> ys, ShrinkOutput output)
      : transposed_(swaps_sides(o)), target_(target), xs_(std::move(xs)), ys_(std::move(ys)),
        rgba_out_(output == ShrinkOutput::Rgba) {
    // Every cell is stored exactly once, so the RGBA answer needs no clearing first.
    if (rgba_out_) {
      rgba_.resize(std::size_t{target.width} * target.height * 4);
    } else {
      out_ = DecodedImage::blank(target.width, target.height, type);
    }
    // A stored row runs along the output's x axis, or along its y axis when the sides swap; it may
    // run backwards. Each block along it is a range of stored columns.
    const Point origin = orient_point(o, w, h, 0, 0);
    const bool backwards = transposed_ ? origin.y != 0 : origin.x != 0;
    const std::vector<Span>& along = transposed_ ? ys_ : xs_;
    for (std::uint32_t b = 0; b < along.size(); ++b) {
      const Span s = along[b];
      const std::uint32_t len = s.end - s.begin;
      auto known = std::find(lengths_.begin(), lengths_.end(), len);
      if (known == lengths_.end()) known = lengths_.insert(lengths_.end(), len);
      const auto length_class = static_cast<std::uint32_t>(known - lengths_.begin());
      row_blocks_.push_back(backwards ? RowBlock{b, w - s.end, w - s.begin, length_class}
                                      : RowBlock{b, s.begin, s.end, length_class});
    }
    row_len_ = std::size_t{w} * C;
    const std::vector<Span>& across = transposed_ ? xs_ : ys_;
    for (const Span& sp : across) needed_.push_back(sp.end - sp.begin);
    seen_.assign(across.size(), 0);
    done_.assign(across.size(), false);
    const auto fixed = covers_of(across, h);
    per_row_.resize(h);
    for (std::uint32_t y = 0; y < h; ++y) {
      const Point p = orient_point(o, w, h, 0, y);
      per_row_[y] = fixed[transposed_ ? p.x : p.y];
    }
  }

  // The rows of one block along the fixed axis (an output row, or an output column when the sides
  // swap) are added column by column, a loop over the whole row that vectorises; once its last row
  // has come, its columns are summed per output cell and the cells are final. Rows that come out of
  // order beyond a few open blocks are added to whole-image sums instead, which exist only then.
  // Integer sums do not depend on the order, so every path gives the same result.
  void put_row(std::uint32_t y, const std::uint8_t* bytes) override {
    const Cover fixed = per_row_[y];
    const S* row = reinterpret_cast<const S*>(bytes);
    for (std::uint32_t k = 0; k < fixed.count; ++k) {
      const std::uint32_t fb = fixed.first + k;
      Open* open = find_open(fb);
      if (open == nullptr && open_.size() < kMaxOpen) {
        open = &open_.emplace_back(Open{fb, take_buffer()});
        start_row(open->columns.data(), row, row_len_);
      } else if (open == nullptr) {
        add_to_sums(fb, row);
      } else {
        add_row(open->columns.data(), row, row_len_);
      }
      if (++seen_[fb] == needed_[fb] && open != nullptr) close(*open);
    }
  }

  DecodedImage finish() override {
    complete();
    return std::move(out_);
  }
  RgbaImage finish_rgba() override {
    complete();
    return RgbaImage{target_.width, target_.height, std::move(rgba_)};
  }

 private:
  static constexpr std::size_t kMaxOpen = 4;
  // Sums past the end of the column and whole-image sums, which add_lanes may read.
  static constexpr std::size_t kLanePad = 4 - 1;

  void complete() {
    while (!open_.empty()) close(open_.back());
    for (std::uint32_t fb = 0; fb < done_.size(); ++fb) {
      if (!done_[fb]) store_block(fb, nullptr);
    }
  }

  struct RowBlock {
    std::size_t block;
    std::uint32_t begin, end;    // stored columns
    std::uint32_t length_class;  // index of end - begin in lengths_
  };
  // A block's pixel count, and its reciprocal where that gives the quotients; `always` when it
  // gives them for every total the block can reach (no sum of its samples passes 32 bits).
  struct Divisor {
    std::uint64_t n;
    std::optional<Reciprocal> reciprocal;
    bool always;
  };
  using Columns = std::vector<Col, UninitializedAllocator<Col>>;
  struct Open {
    std::uint32_t fixed_block;
    Columns columns;  // per stored column and channel
  };

  std::size_t cell_of(std::size_t fb, std::size_t along) const {
    return transposed_ ? along * target_.width + fb : fb * target_.width + along;
  }
  // The mean of one channel's total over a block.
  static S mean_of(A total, const Divisor& d) {
    if (d.always) return static_cast<S>(d.reciprocal->divide(static_cast<std::uint32_t>(total + d.n / 2)));
    if (d.n == 0) return S{0};
    const std::uint64_t v = std::uint64_t{total} + d.n / 2;
    if (v <= 0xFFFFFFFFu && d.reciprocal) return static_cast<S>(d.reciprocal->divide(static_cast<std::uint32_t>(v)));
    return static_cast<S>(v / d.n);
  }
  // A cell's channel totals, a lane each, kept in a register. As an array of C on the stack,
  // written lane by lane and read whole by the vectorised adds, every cell waited on its own stores
  // (more than half of the shrink's time for RGBA sources).
  using Lanes = typename FourLanes<A>::type;
  // Adds one pixel's sums: four are read whatever C is (the buffers read here have kLanePad more)
  // and the lanes past C cleared.
  template <class T>
  static void add_lanes(Lanes& total, const T* p) {
    typename FourLanes<T>::type v;
    std::memcpy(&v, p, sizeof v);
    Lanes wide = __builtin_convertvector(v, Lanes);
    if constexpr (C < 4) wide &= Lanes{A{0} - 1, C > 1 ? A{0} - 1 : 0, C > 2 ? A{0} - 1 : 0, 0};
    total += wide;
  }
  // The cells of fixed block fb, from its column sums (nullptr when it never had an open block) and
  // the whole-image sums of rows that came out of order. The loop reads only locals: the cells are
  // written through byte pointers, which may alias any member, so members would be read anew for
  // every cell.
  void store_block(std::uint32_t fb, const Col* columns) {
    prepare_divisors(fb);
    const Divisor* const divisors = divisors_.data();
    const RowBlock* const blocks = row_blocks_.data();
    const std::size_t count = row_blocks_.size();
    const A* const sums = sums_.empty() ? nullptr : sums_.data();
    const std::size_t first = transposed_ ? fb : std::size_t{fb} * target_.width;
    const std::size_t step = transposed_ ? target_.width : 1;
    std::uint8_t* const rgba = rgba_out_ ? rgba_.data() : nullptr;
    S* const own = rgba_out_ ? nullptr : reinterpret_cast<S*>(out_.pixels.data());
    for (std::size_t i = 0; i < count; ++i) {
      const RowBlock rb = blocks[i];
      const std::size_t cell = first + rb.block * step;
      Lanes total{};
      if (sums != nullptr) add_lanes(total, sums + cell * C);
      if (columns != nullptr) {
        const Col* p = columns + std::size_t{rb.begin} * C;
        for (std::uint32_t x = rb.begin; x < rb.end; ++x, p += C) add_lanes(total, p);
      }
      const Divisor& d = divisors[rb.length_class];
      S mean[C];
      for (unsigned c = 0; c < C; ++c) mean[c] = mean_of(total[c], d);
      if (rgba != nullptr) {
        convert_pixels_to_rgba<S, C>(mean, rgba + cell * 4, 1);
      } else {
        std::copy_n(mean, C, own + cell * C);
      }
    }
    done_[fb] = true;
  }
  // The cells of one fixed block differ only in their row block's length, and the block edges
  // round a fixed ratio, so there are a few lengths: one reciprocal each (making one costs a
  // 64-bit divide) serves the whole block.
  void prepare_divisors(std::uint32_t fb) {
    divisors_.clear();
    for (std::uint32_t len : lengths_) {
      const std::uint64_t n = std::uint64_t{needed_[fb]} * len;
      const bool exact = n > 1 && n <= 0xFFFFFFFFu;
      const bool always = exact && n * std::numeric_limits<S>::max() + n / 2 <= 0xFFFFFFFFu;
      divisors_.push_back({n, exact ? std::optional(Reciprocal(static_cast<std::uint32_t>(n))) : std::nullopt, always});
    }
  }
  Open* find_open(std::uint32_t fb) {
    for (Open& o : open_) {
      if (o.fixed_block == fb) return &o;
    }
    return nullptr;
  }
  Columns take_buffer() {
    if (spare_.empty()) {
      Columns b(row_len_ + kLanePad);
      std::fill_n(b.data() + row_len_, kLanePad, Col{0});
      return b;
    }
    Columns b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  template <class T>
  void block_sums(const T* row, const RowBlock& rb, A* sum) const {
    const T* p = row + std::size_t{rb.begin} * C;
    for (std::uint32_t x = rb.begin; x < rb.end; ++x, p += C) {
      for (unsigned c = 0; c < C; ++c) sum[c] += p[c];
    }
  }
  void add_to_sums(std::uint32_t fb, const S* row) {
    if (sums_.empty()) sums_.assign(std::size_t{target_.width} * target_.height * C + kLanePad, 0);
    for (const RowBlock& rb : row_blocks_) block_sums(row, rb, sums_.data() + cell_of(fb, rb.block) * C);
  }
  void close(Open& o) {
    store_block(o.fixed_block, o.columns.data());
    spare_.push_back(std::move(o.columns));
    open_.erase(open_.begin() + (&o - open_.data()));
  }

  bool transposed_;
  Size target_;
  std::vector<Span> xs_, ys_;
  bool rgba_out_;
  DecodedImage out_;  // OwnType
  ByteBuffer rgba_;   // Rgba
  std::vector<RowBlock> row_blocks_;
  std::vector<Cover> per_row_;
  std::size_t row_len_ = 0;
  std::vector<std::uint32_t> needed_, seen_;  // rows per fixed block, and rows already added
  std::vector<bool> done_;
  std::vector<Open> open_;
  std::vector<Columns> spare_;
  std::vector<A> sums_;  // whole-image sums, only for rows that found no open block
  std::vector<std::uint32_t> lengths_;  // the distinct lengths of the row blocks
  std::vector<Divisor> divisors_;       // per length, for the fixed block being stored
};

template <class S, class A, class Col>
std::unique_ptr<ShrinkSink::Impl> make_for_channels(std::uint32_t w, std::uint32_t h, PixelType type, std::uint8_t o,
                                                    Size t, std::vector<Span> xs, std::vector<Span> ys,
                                                    ShrinkOutput out) {
  auto make = [&]<unsigned C>() -> std::unique_ptr<ShrinkSink::Impl> {
    return std::make_unique<ShrinkAccumulator<S, A, C, Col>>(w, h, type, o, t, std::move(xs), std::move(ys), out);
  };
  switch (channels(type)) {
    case 1: return make.template operator()<1>();
    case 2: return make.template operator()<2>();
    case 3: return make.template operator()<3>();
    default: return make.template operator()<4>();
  }
}

template <class S>
std::unique_ptr<ShrinkSink::Impl> make_accumulator(std::uint32_t w, std::uint32_t h, PixelType type, std::uint8_t o,
                                                   Size t, std::vector<Span> xs, std::vector<Span> ys,
                                                   ShrinkOutput out) {
  const std::uint64_t block = std::uint64_t{longest(xs)} * longest(ys);
  // The open blocks run along the fixed axis: the output's rows, or its columns when sides swap.
  const std::uint64_t column = swaps_sides(o) ? longest(xs) : longest(ys);
  if constexpr (sizeof(S) == 1) {
    if (column * std::numeric_limits<S>::max() <= std::numeric_limits<std::uint16_t>::max() &&
        block * std::numeric_limits<S>::max() <= std::numeric_limits<std::uint32_t>::max()) {
      return make_for_channels<S, std::uint32_t, std::uint16_t>(w, h, type, o, t, std::move(xs), std::move(ys), out);
    }
  }
  if (block * std::numeric_limits<S>::max() <= std::numeric_limits<std::uint32_t>::max()) {
    return make_for_channels<S, std::uint32_t, std::uint32_t>(w, h, type, o, t, std::move(xs), std::move(ys), out);
  }
  return make_for_channels<S, std::uint64_t, std::uint64_t>(w, h, type, o, t, std::move(xs), std::move(ys), out);
}

}  // namespace

ShrinkSink::ShrinkSink(std::uint32_t stored_width, std::uint32_t stored_height, PixelType type,
                       std::uint8_t orientation, std::uint32_t edge, ShrinkOutput output) {
  const std::uint8_t o = normalize_orientation(orientation);
  const std::uint32_t ow = swaps_sides(o) ? stored_height : stored_width;
  const std::uint32_t oh = swaps_sides(o) ? stored_width : stored_height;
  const Size t = fit_size(ow, oh, edge);
  auto xs = block_spans(ow, t.width);
  auto ys = block_spans(oh, t.height);
  if (is_16bit(type)) {
    impl_ = make_accumulator<std::uint16_t>(stored_width, stored_height, type, o, t, std::move(xs), std::move(ys),
                                            output);
  } else {
    impl_ = make_accumulator<std::uint8_t>(stored_width, stored_height, type, o, t, std::move(xs), std::move(ys),
                                           output);
  }
}

ShrinkSink::~ShrinkSink() = default;

void ShrinkSink::put_row(std::uint32_t y, const std::uint8_t* row) { impl_->put_row(y, row); }

DecodedImage ShrinkSink::finish() { return impl_->finish(); }

RgbaImage ShrinkSink::finish_rgba() { return impl_->finish_rgba(); }

}  // namespace tolvane::decoder
