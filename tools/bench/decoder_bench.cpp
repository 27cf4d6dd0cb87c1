// tvx-decoder speed and memory, as ratios against peers measured in the same run:
//  - in process (Google Benchmark, median of repetitions): the streaming path (rows straight into the
//    block sums) against the buffered reference path (decode whole, then shrink), and a full
//    libjpeg decode / a libheif decode-only run where the format has one;
//  - per process (fork/exec, median wall time, peak RSS from wait4): the real tvx-decoder binary
//    against the same peers, vipsthumbnail making the same 1024-edge thumbnail (written in libvips'
//    own raw format, so no encoder is timed) and, for the tiny image, /bin/true (a process that does
//    nothing).
// Images are generated locally at start-up.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "decoder/convert.h"
#include "decoder/decode.h"
#include "decoder/shrink.h"
#include "decoder/testing/encoders.h"

namespace {

using namespace tolvane::decoder;
using testing::Bytes;
namespace fs = std::filesystem;

constexpr std::uint32_t kEdge = 1024;

struct Case {
  std::string name;
  std::string ext;
  std::string peer;  // "libjpeg", "libheif" or ""
  Bytes file;
  fs::path path;
};

// Smooth light and colour with a little grain: compresses like a photo, unlike pure noise.
DecodedImage photo_like(std::uint32_t w, std::uint32_t h, PixelType type) {
  DecodedImage img = DecodedImage::blank(w, h, type);
  const unsigned ch = channels(type);
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const std::uint32_t grain = (seed >> 24) & 7;
      for (unsigned c = 0; c < ch; ++c) {
        const std::uint32_t v = (x * (120 + 40 * c) / w + y * (90 + 30 * c) / h + ((x / 97 + y / 61) % 5) * 9 + grain) & 0xFF;
        const std::size_t i = (std::size_t{y} * w + x) * ch + c;
        if (is_16bit(type)) {
          const std::uint16_t v16 = static_cast<std::uint16_t>(v * 257 + grain * 17);
          std::memcpy(img.pixels.data() + i * 2, &v16, 2);
        } else {
          img.pixels[i] = static_cast<std::uint8_t>(v);
        }
      }
    }
  }
  return img;
}

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- the measured operations (used in process and in the child processes) ----

std::size_t run_stream(const Bytes& file, const std::string& ext) {
  auto img = decode_to_fit(file, ext, kEdge);
  return img ? convert_to_rgba(*img).size() : 0;
}

std::size_t run_buffered(const Bytes& file, const std::string& ext) {
  auto img = decode_image(file, ext);
  if (!img) return 0;
  if (img->width > kEdge || img->height > kEdge) *img = shrink_to_fit(*img, kEdge);
  return convert_to_rgba(*img).size();
}

// What djpeg does for a full decode: every scanline, one row buffer, nothing kept.
std::size_t run_libjpeg(const Bytes& file) {
  jpeg_decompress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&c, TRUE);
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  std::vector<std::uint8_t> row(std::size_t{c.output_width} * c.output_components);
  std::size_t sum = 0;
  while (c.output_scanline < c.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&c, &r, 1);
    sum += row[0];
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  return sum;
}

std::size_t run_libheif(const Bytes& file) {
  heif_context* ctx = heif_context_alloc();
  heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr);
  heif_image_handle* h = nullptr;
  heif_context_get_primary_image_handle(ctx, &h);
  heif_image* img = nullptr;
  heif_decode_image(h, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  int stride = 0;
  const std::size_t first = img != nullptr ? heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride)[0] : 0;
  heif_image_release(img);
  heif_image_handle_release(h);
  heif_context_free(ctx);
  return first;
}

int child_main(const std::string& mode, const fs::path& path, const std::string& ext) {
  const Bytes file = read_all(path);
  std::size_t r = 0;
  if (mode == "stream") r = run_stream(file, ext);
  if (mode == "buffered") r = run_buffered(file, ext);
  if (mode == "libjpeg") r = run_libjpeg(file);
  if (mode == "libheif") r = run_libheif(file);
  return r == 0 && mode != "idle" && mode != "libjpeg" && mode != "libheif" ? 1 : 0;
}

// ---- process measurements ----

struct ProcessFigure {
  double median_ms = 0;
  double peak_rss_mb = 0;
  bool ok = true;  // every run exited 0: a peer that failed did not do the work it is compared on
};

ProcessFigure measure_process(const std::vector<std::string>& argv, const fs::path& stdin_path, int runs = 5) {
  std::vector<double> times;
  long peak_kb = 0;
  bool ok = true;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      const int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
      const int out = open("/dev/null", O_WRONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    peak_kb = std::max(peak_kb, usage.ru_maxrss);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], static_cast<double>(peak_kb) / 1024.0, ok};
}

fs::path find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string all = path;
  std::size_t at = 0;
  while (at <= all.size()) {
    const std::size_t end = std::min(all.find(':', at), all.size());
    const fs::path candidate = fs::path(all.substr(at, end - at)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

Bytes request_for(const Case& c) {
  Bytes b = {'T', 'V', 'D', 'Q', 1, 1};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(kEdge >> (8 * i)));
  b.push_back(static_cast<std::uint8_t>(c.ext.size()));
  b.insert(b.end(), c.ext.begin(), c.ext.end());
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(std::uint64_t{c.file.size()} >> (8 * i)));
  b.insert(b.end(), c.file.begin(), c.file.end());
  return b;
}

// Collects the median of each in-process benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

std::vector<Case> make_cases(const fs::path& dir) {
  std::vector<Case> cases;
  std::fprintf(stderr, "generating images...\n");
  const auto p24 = photo_like(6000, 4000, PixelType::Rgb8);
  cases.push_back({"jpeg-24MP-baseline", "jpg", "libjpeg", testing::encode_jpeg(p24, {.quality = 90}), {}});
  cases.push_back({"jpeg-24MP-progressive", "jpg", "libjpeg",
                   testing::encode_jpeg(p24, {.quality = 90, .progressive = true}), {}});
  const auto p12 = photo_like(4000, 3000, PixelType::Rgb8);
  cases.push_back({"png-12MP", "png", "", testing::encode_png(p12), {}});
  cases.push_back({"webp-12MP", "webp", "", testing::encode_lossy_webp(p12, 85), {}});
  cases.push_back({"heic-12MP", "heic", "libheif", testing::encode_heic(p12, 60), {}});
  cases.push_back({"png-16bit-6MP", "png", "", testing::encode_png(photo_like(3000, 2000, PixelType::Rgb16)), {}});
  cases.push_back({"png-tiny", "png", "", testing::encode_png(photo_like(16, 16, PixelType::Rgba8)), {}});
  for (Case& c : cases) {
    c.path = dir / (c.name + "." + c.ext);
    write_all(c.path, c.file);
    write_all(dir / (c.name + ".request"), request_for(c));
  }
  return cases;
}

}  // namespace

// The per-process figures, taken by a fresh, small process (the benchmark re-executes itself):
// a child forked from a process holding the generated images would report their pages as its own
// peak RSS.
int measure_main(const fs::path& dir) {
  struct Row {
    std::string name, ext, peer;
    double payload_mb;
  };
  std::vector<Row> rows;
  std::map<std::string, double> medians;
  {
    std::ifstream in(dir / "cases.txt");
    Row r;
    while (in >> r.name >> r.ext >> r.peer >> r.payload_mb) rows.push_back(r);
    std::ifstream m(dir / "medians.txt");
    std::string key;
    double v = 0;
    while (m >> key >> v) medians[key] = v;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path vips = find_on_path("vipsthumbnail");
  const ProcessFigure nothing = measure_process({"/bin/true"}, {}, 9);
  // "a / b" as time and RSS ratios of two process figures; "failed" when b did not run cleanly.
  auto ratio = [](const ProcessFigure& a, const ProcessFigure& b) {
    char text[48];
    if (!b.ok) return std::string("failed");
    std::snprintf(text, sizeof text, "%.2fx %.2fx", a.median_ms / b.median_ms, a.peak_rss_mb / b.peak_rss_mb);
    return std::string(text);
  };
  std::printf("\n== per process: median of 5 runs, peak RSS from wait4; edge %u\n", kEdge);
  std::printf("%-22s %7s | %8s %7s %9s | %-22s | %-13s | %-11s | %-13s | %s\n", "case", "payload", "worker", "RSS",
              "RSS-payl.", "worker / peer", "worker / vips", "stream/buf.", "", "in process: stream/buffered,");
  std::printf("%-22s %7s | %8s %7s %9s | %-22s | %-13s | %-11s | %-13s | %s\n", "", "MB", "ms", "MB", "MB",
              "(time, RSS)", "(time, RSS)", "(time, RSS)", "vips ms, MB", "stream/peer (time)");
  for (const Row& c : rows) {
    const fs::path file = dir / (c.name + "." + c.ext);
    const ProcessFigure worker = measure_process({TVX_DECODER_PATH}, dir / (c.name + ".request"));
    const ProcessFigure stream = measure_process({self, "--child", "stream", file.string(), c.ext}, {});
    const ProcessFigure buffered = measure_process({self, "--child", "buffered", file.string(), c.ext}, {});
    std::string peer_text = "-";
    if (c.peer != "-") {
      const ProcessFigure peer = measure_process({self, "--child", c.peer, file.string(), c.ext}, {});
      peer_text = c.peer + " " + ratio(worker, peer);
    }
    if (c.name == "png-tiny") peer_text = "/bin/true " + ratio(worker, nothing);
    std::string vips_text = "-", vips_figure = "-";
    if (!vips.empty()) {
      const ProcessFigure v = measure_process(
          {vips.string(), file.string(), "--size", std::to_string(kEdge), "-o", (dir / "vips-out.v").string()}, {});
      vips_text = ratio(worker, v);
      char text[48];
      std::snprintf(text, sizeof text, "%.1f %.1f", v.median_ms, v.peak_rss_mb);
      vips_figure = text;
    }
    const double in_stream = medians[c.name + "/stream"];
    char in_text[96];
    std::snprintf(in_text, sizeof in_text, "%.2fx", in_stream / medians[c.name + "/buffered"]);
    if (c.peer != "-") {
      std::snprintf(in_text + std::strlen(in_text), sizeof in_text - std::strlen(in_text), ", %.2fx",
                    in_stream / medians[c.name + "/" + c.peer]);
    }
    std::printf("%-22s %7.1f | %8.1f %7.1f %9.1f | %-22s | %-13s | %-11s | %-13s | %s%s\n", c.name.c_str(),
                c.payload_mb, worker.median_ms, worker.peak_rss_mb, worker.peak_rss_mb - c.payload_mb,
                peer_text.c_str(), vips_text.c_str(), ratio(stream, buffered).c_str(), vips_figure.c_str(), in_text,
                worker.ok ? "" : "  (worker failed)");
  }
  std::printf("/bin/true: %.2f ms, %.1f MB. vipsthumbnail: %s\n", nothing.median_ms, nothing.peak_rss_mb,
              vips.empty() ? "not installed, not measured" : vips.c_str());
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child") return child_main(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure_main(argv[2]);
  benchmark::Initialize(&argc, argv);

  const fs::path dir = fs::temp_directory_path() / ("tvx-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::vector<Case> cases = make_cases(dir);
    std::ofstream list(dir / "cases.txt");
    for (const Case& c : cases) {
      if (c.file.empty()) {
        std::fprintf(stderr, "%s: no encoder for this format here, skipped\n", c.name.c_str());
        continue;
      }
      list << c.name << ' ' << c.ext << ' ' << (c.peer.empty() ? "-" : c.peer) << ' '
           << static_cast<double>(c.file.size()) / (1 << 20) << '\n';
      const Case* cp = &c;
      auto reg = [&](const std::string& kind, auto fn) {
        benchmark::RegisterBenchmark((c.name + "/" + kind).c_str(), [cp, fn](benchmark::State& st) {
          for (auto _ : st) benchmark::DoNotOptimize(fn(*cp));
        })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Repetitions(5)
            ->ReportAggregatesOnly(true)
            ->Iterations(c.name == "png-tiny" ? 200 : 1);
      };
      reg("stream", [](const Case& k) { return run_stream(k.file, k.ext); });
      reg("buffered", [](const Case& k) { return run_buffered(k.file, k.ext); });
      if (c.peer == "libjpeg") reg("libjpeg", [](const Case& k) { return run_libjpeg(k.file); });
      if (c.peer == "libheif") reg("libheif", [](const Case& k) { return run_libheif(k.file); });
    }
    list.close();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::ofstream med(dir / "medians.txt");
    for (const auto& [k, v] : reporter.medians) med << k << ' ' << v << '\n';
  }
  std::fflush(stdout);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  execl(self.c_str(), self.c_str(), "--measure", dir.c_str(), static_cast<char*>(nullptr));
  return 1;
}
