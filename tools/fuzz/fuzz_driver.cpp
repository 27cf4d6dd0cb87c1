// A small deterministic mutational fuzz driver for LLVMFuzzerTestOneInput targets: it runs every
// seed file as it is, then mutated variants (bit flips, byte sets, inserts, deletes, splices,
// interesting integers) for a fixed number of iterations. The seed of the random stream is fixed so
// a failure reproduces; the failing input is written to "fuzz-crash-<name>" before each call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void mutate(Bytes& b, const std::vector<Bytes>& seeds, Rng& rng) {
  static constexpr std::uint32_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                                   0x10000, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  const int rounds = 1 + static_cast<int>(rng.below(4));
  for (int r = 0; r < rounds; ++r) {
    switch (rng.below(7)) {
      case 0:
        if (!b.empty()) b[rng.below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (!b.empty()) b[rng.below(b.size())] = static_cast<std::uint8_t>(rng.next());
        break;
      case 2:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng.below(b.size() + 1)),
                 static_cast<std::uint8_t>(rng.next()));
        break;
      case 3:
        if (!b.empty()) {
          const std::size_t at = rng.below(b.size());
          const std::size_t n = 1 + rng.below(std::min<std::size_t>(16, b.size() - at));
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4:
        if (b.size() >= 4) {
          const std::uint32_t v = kInteresting[rng.below(std::size(kInteresting))];
          const std::size_t at = rng.below(b.size() - 3);
          const int width = 1 << rng.below(3);
          for (int i = 0; i < width && at + static_cast<std::size_t>(i) < b.size(); ++i) {
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
          }
        }
        break;
      case 5:
        if (!seeds.empty()) {
          const Bytes& other = seeds[rng.below(seeds.size())];
          if (!other.empty()) {
            const std::size_t from = rng.below(other.size());
            const std::size_t n = 1 + rng.below(other.size() - from);
            const std::size_t at = rng.below(b.size() + 1);
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                     other.begin() + static_cast<std::ptrdiff_t>(from + n));
          }
        }
        break;
      default:
        if (b.size() > 1) b.resize(rng.below(b.size()));
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  long iterations = 20000;
  std::vector<Bytes> seeds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--iterations=", 0) == 0) {
      iterations = std::stol(arg.substr(13));
      continue;
    }
    const std::filesystem::path p(arg);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p)) {
        if (e.is_regular_file()) seeds.push_back(read_file(e.path()));
      }
    } else if (std::filesystem::is_regular_file(p)) {
      seeds.push_back(read_file(p));
    }
  }
  if (seeds.empty()) seeds.push_back({});
  const std::string crash_name = "fuzz-crash-" + std::filesystem::path(argv[0]).filename().string();

  // One descriptor for the whole run, rewritten in place: what a crash leaves in the file is kept by the
  // system after the process dies. Truncating and closing the file for every input instead made the
  // file system write each one out to disk before the next, which cost more than the inputs themselves.
  const int crash_file = ::open(crash_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (crash_file < 0) {
    std::perror(crash_name.c_str());
    return 2;
  }
  auto run = [&](const Bytes& input) {
    const auto size = static_cast<off_t>(input.size());
    if (::pwrite(crash_file, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size()) ||
        ::ftruncate(crash_file, size) != 0) {
      std::perror(crash_name.c_str());
      std::exit(2);
    }
    LLVMFuzzerTestOneInput(input.data(), input.size());
  };
  for (const auto& s : seeds) run(s);
  Rng rng;
  for (long i = 0; i < iterations; ++i) {
    Bytes b = seeds[rng.below(seeds.size())];
    mutate(b, seeds, rng);
    run(b);
  }
  ::close(crash_file);
  std::remove(crash_name.c_str());
  std::printf("fuzz: %zu seeds, %ld mutated inputs, no failure\n", seeds.size(), iterations);
  return 0;
}
