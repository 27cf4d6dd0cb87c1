// The service link's line reader: the time to read one line against its length, read in the 8 KiB
// slices a pipe delivers. Linear is the goal (a rescan per read made a 64 MiB line take seconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "shell/link/ipc.h"

namespace {

using tolvane::shell::Deadline;
using tolvane::shell::IpcStream;
using tolvane::shell::StreamError;

class SlicedStream final : public IpcStream {
 public:
  explicit SlicedStream(const std::string& bytes) : bytes_(bytes) {}
  std::expected<void, StreamError> write_all(std::string_view, Deadline) override { return {}; }

 protected:
  std::expected<std::size_t, StreamError> read_some_impl(std::span<char> buffer, Deadline) override {
    const auto n = std::min({buffer.size(), bytes_.size() - at_, std::size_t{8192}});
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  const std::string& bytes_;
  std::size_t at_ = 0;
};

void BM_ReadOneLongLine(benchmark::State& state) {
  const std::string line = std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\n";
  for (auto _ : state) {
    SlicedStream stream(line);
    auto got = stream.read_line(Deadline::max());
    benchmark::DoNotOptimize(got);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadOneLongLine)->RangeMultiplier(4)->Range(64 << 10, 16 << 20)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
