// tvx-decoder speed and memory, as ratios against peers measured in the same run:
//  - in process (Google Benchmark, median of repetitions): the streaming path (rows straight into the
//    block sums) against the buffered reference path (decode whole, then shrink), and a full
//    libjpeg decode / a libheif decode-only run where the format has one;
//  - per process (fork/exec; the worker and its peers run one after another, round after round, in
//    an order shuffled afresh each round, so they meet the same load; median wall and CPU time, peak
//    RSS from wait4): the real tvx-decoder binary against the same peers, the command-line decoders
//    of the same libraries decoding the whole image (djpeg, dwebp), vipsthumbnail making the same
//    thumbnail (written in libvips' own raw format, so no encoder is timed) and, for the tiny image,
//    /bin/true (a process that does nothing).
// Images are generated locally at start-up; the photographs come from Debian's wallpaper package,
// fetched once into a cache outside the repository (see photo_source), and are skipped when it
// cannot be fetched.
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
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "decoder/convert.h"
#include "decoder/decode.h"
#include "decoder/protocol.h"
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
  std::string peer;  // in process and as a child: "libjpeg", "libheif" or ""
  Bytes file;
  fs::path path;
  std::uint32_t edge = kEdge;
  // The case of the same image without what this one adds: its worker runs in the same rounds, and
  // the ratio of the two is printed below the row.
  std::string without = {};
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

std::size_t run_stream(const Bytes& file, const std::string& ext, std::uint32_t edge) {
  auto img = decode_to_fit(file, ext, edge);
  return img ? convert_to_rgba(*img).size() : 0;
}

std::size_t run_buffered(const Bytes& file, const std::string& ext, std::uint32_t edge) {
  auto img = decode_image(file, ext);
  if (!img) return 0;
  if (img->width > edge || img->height > edge) *img = shrink_to_fit(*img, edge);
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

int child_main(const std::string& mode, const fs::path& path, const std::string& ext, std::uint32_t edge) {
  const Bytes file = read_all(path);
  std::size_t r = 0;
  if (mode == "stream") r = run_stream(file, ext, edge);
  if (mode == "buffered") r = run_buffered(file, ext, edge);
  if (mode == "libjpeg") r = run_libjpeg(file);
  if (mode == "libheif") r = run_libheif(file);
  return r == 0 && mode != "idle" && mode != "libjpeg" && mode != "libheif" ? 1 : 0;
}

// ---- process measurements ----

struct ProcessFigure {
  double median_ms = 0;
  double median_cpu_ms = 0;  // user + system time: steadier than wall time on a loaded machine
  double peak_rss_mb = 0;
  bool ok = true;  // every run exited 0: a peer that failed did not do the work it is compared on
};

// Rounds per case: enough for a steady median on a machine shared with builds.
constexpr int kRounds = 15;
constexpr int kTinyRounds = 61;

struct Command {
  std::vector<std::string> argv;
  fs::path stdin_path;
};

// Runs the commands one after another, round after round, so that the worker and its peers meet the
// same load on a shared machine; medians per command. Each round runs them in an order of its own (the
// same orders in every run): a command that runs right after a heavy peer (vipsthumbnail, a whole
// decode) finds the processor's caches taken by it and pays up to a millisecond for that, the whole
// difference for a process of 4 ms. In a fixed order the worker always came right after the same
// peer; shuffled, every command comes after each of the others as often.
std::vector<ProcessFigure> measure_together(const std::vector<Command>& commands, int rounds) {
  std::vector<std::vector<double>> wall(commands.size()), cpu(commands.size());
  std::vector<ProcessFigure> figures(commands.size());
  std::vector<std::size_t> order(commands.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 shuffler(20261215);
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const std::size_t i : order) {
      const Command& c = commands[i];
      const auto start = std::chrono::steady_clock::now();
      const pid_t pid = fork();
      if (pid == 0) {
        const int in = open(c.stdin_path.empty() ? "/dev/null" : c.stdin_path.c_str(), O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
      }
      int status = 0;
      rusage usage{};
      wait4(pid, &status, 0, &usage);
      wall[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
      cpu[i].push_back(ms(usage.ru_utime) + ms(usage.ru_stime));
      figures[i].peak_rss_mb = std::max(figures[i].peak_rss_mb, static_cast<double>(usage.ru_maxrss) / 1024.0);
      figures[i].ok = figures[i].ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    figures[i].median_ms = median(wall[i]);
    figures[i].median_cpu_ms = median(cpu[i]);
  }
  return figures;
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
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(c.edge >> (8 * i)));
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

// Runs a tool with its output discarded; true when it exited 0.
bool run_tool(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    const int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A real photograph (a forest path, 2560 x 1600, baseline JPEG) from Debian's
// plasma-workspace-wallpapers, fetched with apt-get into ~/.cache/tolvane-bench on the first run.
fs::path photo_source() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path cache = (xdg != nullptr && *xdg != 0 ? fs::path(xdg) : fs::path(home != nullptr ? home : "/tmp") / ".cache") /
                         "tolvane-bench";
  const fs::path root = cache / "wallpapers";
  const fs::path photo = root / "usr/share/wallpapers/Path/contents/images/2560x1600.jpg";
  if (fs::exists(photo)) return photo;
  std::fprintf(stderr, "fetching plasma-workspace-wallpapers into %s...\n", cache.c_str());
  fs::create_directories(cache);
  if (!run_tool({"apt-get", "download", "-q", "plasma-workspace-wallpapers"}, cache)) return {};
  for (const auto& e : fs::directory_iterator(cache)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("plasma-workspace-wallpapers_") && name.ends_with(".deb")) {
      const bool unpacked = run_tool({"dpkg-deb", "-x", e.path().string(), root.string()});
      fs::remove(e.path());
      if (!unpacked) return {};
    }
  }
  return fs::exists(photo) ? photo : fs::path{};
}

// Bilinear enlargement by 3/2: 2560 x 1600 becomes 3840 x 2400 (9.2 MP), the size of a phone photo.
DecodedImage enlarge(const DecodedImage& in) {
  const std::uint32_t w = in.width * 3 / 2, h = in.height * 3 / 2;
  DecodedImage out = DecodedImage::blank(w, h, PixelType::Rgb8);
  for (std::uint32_t y = 0; y < h; ++y) {
    const float sy = std::min(static_cast<float>(y) * 2 / 3, static_cast<float>(in.height - 1));
    const std::uint32_t y0 = static_cast<std::uint32_t>(sy), y1 = std::min(y0 + 1, in.height - 1);
    const float fy = sy - static_cast<float>(y0);
    for (std::uint32_t x = 0; x < w; ++x) {
      const float sx = std::min(static_cast<float>(x) * 2 / 3, static_cast<float>(in.width - 1));
      const std::uint32_t x0 = static_cast<std::uint32_t>(sx), x1 = std::min(x0 + 1, in.width - 1);
      const float fx = sx - static_cast<float>(x0);
      for (unsigned c = 0; c < 3; ++c) {
        auto at = [&](std::uint32_t xx, std::uint32_t yy) {
          return static_cast<float>(in.pixels[(std::size_t{yy} * in.width + xx) * 3 + c]);
        };
        const float v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        out.pixels[(std::size_t{y} * w + x) * 3 + c] = static_cast<std::uint8_t>(v + 0.5f);
      }
    }
  }
  return out;
}

// What a photo editor leaves in a file: an Exif segment, then about 7 MB of XMP in 110 APP1 segments.
Bytes with_xmp(Bytes jpeg) {
  static constexpr char kNs[] = "http://ns.adobe.com/xap/1.0/";
  Bytes segments;
  for (int i = 0; i < 110; ++i) {
    Bytes body(kNs, kNs + sizeof kNs);  // with its terminating zero
    std::string xml = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description history=\"";
    while (xml.size() < 65000) xml += "saved 2026-01-01T12:00:00 by an editor; ";
    xml += "\"/></rdf:RDF></x:xmpmeta>";
    body.insert(body.end(), xml.begin(), xml.end());
    const std::size_t len = body.size() + 2;
    segments.insert(segments.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
    segments.insert(segments.end(), body.begin(), body.end());
  }
  // After SOI and the segments the encoder wrote first (JFIF, Exif).
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && (jpeg[at + 1] == 0xE0 || jpeg[at + 1] == 0xE1)) {
    at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
  }
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(at), segments.begin(), segments.end());
  return jpeg;
}

void add_photo_cases(std::vector<Case>& cases, const fs::path& dir) {
  const fs::path source = photo_source();
  if (source.empty()) {
    std::fprintf(stderr, "plasma-workspace-wallpapers could not be fetched: the photo cases are skipped\n");
    return;
  }
  auto decoded = decode_image(read_all(source), "jpg");
  if (!decoded || decoded->type != PixelType::Rgb8) {
    std::fprintf(stderr, "%s did not decode as RGB: the photo cases are skipped\n", source.c_str());
    return;
  }
  const DecodedImage photo = enlarge(*decoded);
  const Bytes exif = testing::exif_orientation(1);
  const Bytes j420 = testing::encode_jpeg(photo, {.quality = 90, .exif = exif});
  cases.push_back({"photo-jpeg-420", "jpg", "libjpeg", j420, {}});
  cases.push_back({"photo-jpeg-420-noshrink", "jpg", "libjpeg", j420, {}, kMaxEdge});
  cases.push_back({"photo-jpeg-444", "jpg", "libjpeg", testing::encode_jpeg(photo, {.quality = 90, .full_chroma = true, .exif = exif}), {}});
  cases.push_back({"photo-jpeg-progressive", "jpg", "libjpeg",
                   testing::encode_jpeg(photo, {.quality = 90, .progressive = true, .exif = exif}), {}});
  cases.push_back({"photo-jpeg-xmp-7MB", "jpg", "libjpeg", with_xmp(j420), {}, kEdge, "photo-jpeg-420"});
  const Bytes png = testing::encode_png(photo);
  cases.push_back({"photo-png", "png", "", png, {}});
  cases.push_back({"photo-webp", "webp", "", testing::encode_lossy_webp(photo, 85), {}});
  // The HEIC is made by Debian's own heif-enc (libheif-examples) from the PNG.
  const fs::path png_path = dir / "photo-source.png", heic_path = dir / "photo-source.heic";
  write_all(png_path, png);
  Bytes heic;
  if (run_tool({"heif-enc", "-q", "60", "-o", heic_path.string(), png_path.string()})) heic = read_all(heic_path);
  fs::remove(png_path);
  fs::remove(heic_path);
  cases.push_back({"photo-heic", "heic", "libheif", heic, {}});
}

std::vector<Case> make_cases(const fs::path& dir) {
  std::vector<Case> cases;
  add_photo_cases(cases, dir);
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
    std::uint32_t edge;
    std::string without;
  };
  std::vector<Row> rows;
  std::map<std::string, double> medians;
  {
    std::ifstream in(dir / "cases.txt");
    Row r;
    while (in >> r.name >> r.ext >> r.peer >> r.payload_mb >> r.edge >> r.without) rows.push_back(r);
    std::ifstream m(dir / "medians.txt");
    std::string key;
    double v = 0;
    while (m >> key >> v) medians[key] = v;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path vips = find_on_path("vipsthumbnail");
  const fs::path djpeg = find_on_path("djpeg");
  const fs::path dwebp = find_on_path("dwebp");
  // "a / b" as wall time, CPU time and RSS ratios of two process figures; "failed" when b did not
  // run cleanly.
  auto ratio = [](const ProcessFigure& a, const ProcessFigure& b) {
    char text[64];
    if (!b.ok) return std::string("failed");
    std::snprintf(text, sizeof text, "%.2fx %.2fx %.2fx", a.median_ms / b.median_ms, a.median_cpu_ms / b.median_cpu_ms,
                  a.peak_rss_mb / b.peak_rss_mb);
    return std::string(text);
  };
  std::printf("\n== per process: medians of %d rounds (%d for the tiny image; each round runs the worker and its "
              "peers one after another, in an order of its own), peak RSS from wait4\n",
              kRounds, kTinyRounds);
  std::printf("%-24s %5s %4s | %7s %7s %6s %6s | %-34s | %-17s | %-17s | %-17s | %s\n", "case", "payl.", "edge",
              "worker", "cpu", "RSS", "-payl.", "worker / decoder CLI (CLI wall ms)", "worker / lib", "worker / vips",
              "stream/buf. child", "in process:");
  std::printf("%-24s %5s %4s | %7s %7s %6s %6s | %-34s | %-17s | %-17s | %-17s | %s\n", "", "MB", "", "ms", "ms", "MB",
              "MB", "(wall, cpu, RSS)", "(wall, cpu, RSS)", "(wall, cpu, RSS)", "(wall, cpu, RSS)",
              "stream/buffered, stream/lib");
  double true_ms = 0, true_mb = 0;
  for (const Row& c : rows) {
    const fs::path file = dir / (c.name + "." + c.ext);
    const std::string edge = std::to_string(c.edge);
    std::vector<Command> commands = {{{TVX_DECODER_PATH}, dir / (c.name + ".request")},
                                     {{self, "--child", "stream", file.string(), c.ext, edge}, {}},
                                     {{self, "--child", "buffered", file.string(), c.ext, edge}, {}}};
    std::string cli_name;
    if (c.ext == "jpg" && !djpeg.empty()) {
      cli_name = "djpeg";
      commands.push_back({{djpeg.string(), "-outfile", "/dev/null", file.string()}, {}});
    } else if (c.ext == "webp" && !dwebp.empty()) {
      cli_name = "dwebp";
      commands.push_back({{dwebp.string(), "-quiet", "-ppm", "-o", "/dev/null", file.string()}, {}});
    } else if (c.name == "png-tiny") {
      cli_name = "/bin/true";
      commands.push_back({{"/bin/true"}, {}});
    }
    const std::size_t cli_at = cli_name.empty() ? 0 : commands.size() - 1;
    const std::size_t lib_at = c.peer == "-" ? 0 : commands.size();
    if (lib_at != 0) commands.push_back({{self, "--child", c.peer, file.string(), c.ext, edge}, {}});
    const std::size_t without_at = c.without == "-" ? 0 : commands.size();
    if (without_at != 0) commands.push_back({{TVX_DECODER_PATH}, dir / (c.without + ".request")});
    const std::size_t vips_at = vips.empty() ? 0 : commands.size();
    if (vips_at != 0) {
      commands.push_back({{vips.string(), file.string(), "--size", edge, "-o", (dir / "vips-out.v").string()}, {}});
    }
    const std::vector<ProcessFigure> f = measure_together(commands, c.name == "png-tiny" ? kTinyRounds : kRounds);
    const ProcessFigure& worker = f[0];
    std::string cli_text = "-", lib_text = "-", vips_text = "-";
    if (cli_at != 0) {
      char text[32];
      std::snprintf(text, sizeof text, " (%.*f)", c.name == "png-tiny" ? 2 : 1, f[cli_at].median_ms);
      cli_text = cli_name + " " + ratio(worker, f[cli_at]) + text;
      if (c.name == "png-tiny") true_ms = f[cli_at].median_ms, true_mb = f[cli_at].peak_rss_mb;
    }
    if (lib_at != 0) lib_text = ratio(worker, f[lib_at]);
    if (vips_at != 0) vips_text = ratio(worker, f[vips_at]);
    const double in_stream = medians[c.name + "/stream"];
    char in_text[96];
    std::snprintf(in_text, sizeof in_text, "%.2fx", in_stream / medians[c.name + "/buffered"]);
    if (c.peer != "-") {
      std::snprintf(in_text + std::strlen(in_text), sizeof in_text - std::strlen(in_text), ", %.2fx %s",
                    in_stream / medians[c.name + "/" + c.peer], c.peer.c_str());
    }
    std::printf("%-24s %5.1f %4u | %7.1f %7.1f %6.1f %6.1f | %-34s | %-17s | %-17s | %-17s | %s%s\n", c.name.c_str(),
                c.payload_mb, c.edge, worker.median_ms, worker.median_cpu_ms, worker.peak_rss_mb,
                worker.peak_rss_mb - c.payload_mb, cli_text.c_str(), lib_text.c_str(), vips_text.c_str(),
                ratio(f[1], f[2]).c_str(), in_text, worker.ok ? "" : "  (worker failed)");
    if (without_at != 0) {
      std::printf("%-24s worker / the same on %s, the image without it, in the same rounds (wall, cpu, RSS): %s\n",
                  "", c.without.c_str(), ratio(worker, f[without_at]).c_str());
    }
    std::fflush(stdout);
  }
  std::printf("/bin/true: %.2f ms, %.1f MB. vipsthumbnail: %s. djpeg: %s. dwebp: %s.\n", true_ms, true_mb,
              vips.empty() ? "not installed" : vips.c_str(), djpeg.empty() ? "not installed" : djpeg.c_str(),
              dwebp.empty() ? "not installed" : dwebp.c_str());
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") {
    return child_main(argv[2], argv[3], argv[4], static_cast<std::uint32_t>(std::stoul(argv[5])));
  }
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
           << static_cast<double>(c.file.size()) / (1 << 20) << ' ' << c.edge << ' '
           << (c.without.empty() ? "-" : c.without) << '\n';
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
      reg("stream", [](const Case& k) { return run_stream(k.file, k.ext, k.edge); });
      reg("buffered", [](const Case& k) { return run_buffered(k.file, k.ext, k.edge); });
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
