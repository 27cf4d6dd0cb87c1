// The real tvx-decoder binary, run as its caller runs it: request on standard input, response and
// exit code read back, standard error watched.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "decoder/fuzz/fuzz_support.h"
#include "decoder/heif_library.h"
#include "decoder/protocol.h"
#include "decoder/std_streams.h"
#include "decoder/testing/encoders.h"
#include "decoder/worker.h"

namespace tolvane::decoder {
namespace {

using testing::Bytes;

std::string decoder_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tvx-decoder").string();
}

using testing::worker_request;

struct ProcessRun {
  int exit_code = -1;
  int signal = 0;
  Bytes out;
  std::string err;
};

Bytes read_fd(int fd) {
  Bytes all;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.insert(all.end(), buf, buf + n);
  }
  return all;
}

enum class Stdin { File, Pipe };

// Standard input is a memory file (or a pipe fed from a thread) and standard error a memory file;
// standard output is a pipe, read to its end (or closed at once when `reader_gone`).
ProcessRun run_decoder(const Bytes& input, bool reader_gone = false, Stdin kind = Stdin::File) {
  int in = -1;
  int feed[2] = {-1, -1};
  if (kind == Stdin::File) {
    in = memfd_create("stdin", 0);
    EXPECT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::lseek(in, 0, SEEK_SET);
  } else {
    EXPECT_EQ(::pipe(feed), 0);
    in = feed[0];
  }
  const int err = memfd_create("stderr", 0);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  if (reader_gone) ::close(out[0]);
  const std::string path = decoder_path();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    if (feed[1] >= 0) ::close(feed[1]);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::thread feeder;
  if (kind == Stdin::Pipe) {
    feeder = std::thread([&input, fd = feed[1]] {
      std::size_t at = 0;
      while (at < input.size()) {
        const ssize_t n = ::write(fd, input.data() + at, input.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the decoder stopped reading
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  ProcessRun r;
  if (!reader_gone) {
    r.out = read_fd(out[0]);
    ::close(out[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (feeder.joinable()) feeder.join();
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  ::lseek(err, 0, SEEK_SET);
  const Bytes e = read_fd(err);
  r.err.assign(e.begin(), e.end());
  ::close(in);
  ::close(err);
  return r;
}

Bytes ok_head(std::uint32_t w, std::uint32_t h) {
  Bytes b = {'T', 'V', 'D', 'R', 1, 0};
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
  const std::uint64_t n = std::uint64_t{w} * h * 4;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return b;
}

TEST(WorkerProcess, AnswersOrExitsWithTwo) {
  // 2 × 2 grey+alpha: the response is RGBA with grey spread to R, G and B.
  const DecodedImage la{2, 2, PixelType::La8, {10, 255, 20, 128, 30, 0, 40, 64}};
  const Bytes png = testing::encode_png(la);
  Bytes ok = ok_head(2, 2);
  for (std::uint8_t v : {10, 10, 10, 255, 20, 20, 20, 128, 30, 30, 30, 0, 40, 40, 40, 64}) ok.push_back(v);
  Bytes shrunk = ok_head(1, 1);
  for (std::uint8_t v : {25, 25, 25, 112}) shrunk.push_back(v);  // (10+20+30+40+2)/4, (255+128+0+64+2)/4
  const Bytes empty_payload_failed = {'T', 'V', 'D', 'R', 1, 1};
  Bytes with_tail = worker_request(4, "png", png);
  with_tail.insert(with_tail.end(), {1, 2, 3, 4, 5});
  struct Case {
    const char* name;
    Bytes input;
    int exit_code;
    std::optional<Bytes> out;  // nullopt: a status 1 response (checked by its head)
  } cases[] = {
      {"decodes", worker_request(4, "png", png), 0, ok},
      {"shrinks to the edge", worker_request(1, "png", png), 0, shrunk},
      {"bytes after the payload are ignored", with_tail, 0, ok},
      {"empty payload fails to decode", worker_request(4, "png", {}), 0, std::nullopt},
      {"undecodable payload", worker_request(4, "png", Bytes(40, 7)), 0, std::nullopt},
      {"payload one byte short", worker_request(4, "png", png, static_cast<std::int64_t>(png.size() + 1)), 2, Bytes{}},
      {"payload over 256 MiB", worker_request(4, "png", {}, 268435457), 2, Bytes{}},
      {"edge 0", worker_request(0, "png", png), 2, Bytes{}},
      {"edge 4097", worker_request(4097, "png", png), 2, Bytes{}},
      {"wrong magic", worker_request(4, "png", png, -1, "TVDX"), 2, Bytes{}},
      {"empty input", {}, 2, Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun r = run_decoder(c.input);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, "");
    if (c.out) {
      EXPECT_EQ(r.out, *c.out);
    } else {
      ASSERT_GE(r.out.size(), 8u);
      EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 6), empty_payload_failed);
      EXPECT_EQ(r.out.size(), 8u + (r.out[6] | r.out[7] << 8));
    }
  }
}

// A payload in a file is mapped rather than read (above a small size), and a JPEG's chain of XMP
// segments passed over by reading the file: the answer and the exit code are those of the same
// request through a pipe, also where the file ends early.
TEST(WorkerProcess, AFileAndAPipeGiveTheSameAnswer) {
  const Bytes png = testing::encode_png(testing::pattern(256, 256, PixelType::Rgba8));
  ASSERT_GT(png.size(), 64u * 1024);  // large enough to be mapped
  Bytes with_tail = worker_request(4096, "png", png);
  with_tail.insert(with_tail.end(), 5000, 9);
  const Bytes xmp = testing::jpeg_xmp_segment(65000);
  const Bytes exif6 = testing::jpeg_segment(0xE1, testing::exif_orientation(6));
  const Bytes jpeg = testing::with_jpeg_segments(testing::encode_jpeg(testing::pattern(40, 30, PixelType::Rgb8)),
                                                 {xmp, xmp, exif6, xmp});
  struct Case {
    const char* name;
    Bytes input;
    int exit_code;
  } cases[] = {
      {"whole picture", worker_request(4096, "png", png), 0},
      {"shrunk", worker_request(100, "png", png), 0},
      {"bytes after the payload", with_tail, 0},
      {"extension that shifts the payload", worker_request(100, "abcdefghijklmno", png), 0},
      {"undecodable", worker_request(100, "png", Bytes(png.begin(), png.end() - 1000)), 0},
      {"payload one byte short", worker_request(100, "png", png, static_cast<std::int64_t>(png.size() + 1)), 2},
      {"jpeg with xmp and exif", worker_request(4096, "jpg", jpeg), 0},
      {"jpeg with xmp and exif, shrunk", worker_request(7, "jpg", jpeg), 0},
      {"jpeg that ends inside its xmp", worker_request(100, "jpg", Bytes(jpeg.begin(), jpeg.begin() + 100'000)), 0},
  };
  const ProcessRun reference = run_decoder(worker_request(100, "png", png), false, Stdin::Pipe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun file = run_decoder(c.input, false, Stdin::File);
    const ProcessRun pipe = run_decoder(c.input, false, Stdin::Pipe);
    EXPECT_EQ(file.signal, 0);
    EXPECT_EQ(file.exit_code, c.exit_code);
    EXPECT_EQ(pipe.exit_code, c.exit_code);
    EXPECT_EQ(file.out, pipe.out);
    EXPECT_EQ(file.err, "");
    if (c.exit_code == 2) {
      EXPECT_TRUE(file.out.empty());
    }
  }
  EXPECT_EQ(run_decoder(worker_request(100, "abcdefghijklmno", png)).out, reference.out);
}

// A file cut short while its bytes are lent ends the process with exit code 2 when a lost page is
// touched, as an input that ended early does; a fault elsewhere stays a fault.
TEST(StdInput, AFileCutShortWhileLentEndsWithExitTwo) {
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "inside the lent bytes" : "elsewhere");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = memfd_create("stdin", 0);
      const Bytes bytes(1 << 20, 7);
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(10);
      ::lseek(fd, 100, SEEK_SET);
      ::dup2(fd, 0);
      StdInput in;
      const auto lent = in.lend(bytes.size() - 100);
      if (!lent || lent->bytes().size() != bytes.size() - 100) ::_exit(11);
      if (::lseek(0, 0, SEEK_CUR) != static_cast<off_t>(bytes.size())) ::_exit(12);
      const std::uint8_t* lost = &lent->bytes().back();
      if (inside) {
        if (::ftruncate(fd, 0) != 0) ::_exit(13);
      } else {
        // Another mapped file, cut short the same way.
        const int other = memfd_create("other", 0);
        if (::ftruncate(other, 4096) != 0) ::_exit(14);
        void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, other, 0);
        if (map == MAP_FAILED || ::ftruncate(other, 0) != 0) ::_exit(15);
        lost = static_cast<const std::uint8_t*>(map);
      }
      const volatile std::uint8_t touched = *lost;
      (void)touched;
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (inside) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 2);
    } else {
      // The previous action ends it: the signal natively, the sanitizer's report under ASan.
      const bool signalled = WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS;
      const bool reported = WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 2;
      EXPECT_TRUE(signalled || reported) << "status " << status;
    }
  }
}

// Lent bytes read by offset (through the file, not the mapping) are the bytes lent; a read that
// passes their end fails, though the file goes on.
TEST(StdInput, LentBytesReadByOffsetAreTheLentBytes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = memfd_create("stdin", 0);
    Bytes bytes(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(10);
    ::lseek(fd, 100, SEEK_SET);
    ::dup2(fd, 0);
    StdInput in;
    const std::size_t lent_size = bytes.size() - 200;
    const auto lent = in.lend(lent_size);
    if (!lent || lent->bytes().size() != lent_size) ::_exit(11);
    std::uint8_t got[10];
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{65536}, lent_size - 10}) {
      if (!lent->read_at(at, got, sizeof got) || std::memcmp(got, bytes.data() + 100 + at, sizeof got) != 0) ::_exit(12);
    }
    if (lent->read_at(lent_size - 5, got, sizeof got)) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WorkerProcess, AReaderThatWentAwayGivesExitTwoNotASignal) {
  const Bytes png = testing::encode_png(testing::pattern(300, 200, PixelType::Rgb8));
  const ProcessRun r = run_decoder(worker_request(4096, "png", png), /*reader_gone=*/true);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
}

TEST(ProcessGuard, CapsTheMemoryOfTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space cap is off under the address sanitizer";
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    guard_process(256ull << 20);
    void* small = std::malloc(16ull << 20);
    void* large = std::malloc(512ull << 20);
    ::_exit(small != nullptr && large == nullptr ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space this process has mapped now, from /proc/self/status.
std::uint64_t mapped_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// An answer in brief: a failure's status and message, a picture's size.
std::string answer_text(const Bytes& b) {
  if (b.size() < 8) return "no answer";
  if (b[5] != 0) return "status " + std::to_string(b[5]) + ": " + std::string(b.begin() + 8, b.end());
  return "a picture of " + std::to_string(b[6] | b[7] << 8) + " x " + std::to_string(b[10] | b[11] << 8);
}

// Caps the process at what it has mapped and takes everything that can still be allocated (memory
// that tests before this one left free, and what the arena of this thread has reserved but not
// used lies inside that), so that once the cap is raised by the headroom, the headroom is all
// that an allocation can get. What is taken is kept: the child ends soon.
bool take_up_free_memory() {
  if (!guard_process(mapped_bytes())) return false;
  for (std::size_t size = std::size_t{64} << 20; size >= (std::size_t{64} << 10); size /= 2) {
    while (std::malloc(size) != nullptr) {
    }
  }
  return true;
}
#endif

// Past the process's memory cap an allocation fails, wherever the pass is: in the worker's own
// buffers or inside a decoding library, which words it in its own way ("Insufficient memory
// (case 4)", "Out of memory", or for libheif a fault that the missing plane causes later). The
// worker answers all of them with the text the limits promise.
TEST(ProcessGuard, AnAllocationPastTheCapIsAnsweredAsTheMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space cap is off under the address sanitizer";
#else
  // 16 MiB of grey, a few kilobytes as a PNG: its 64 MiB RGBA answer is what does not fit.
  const Bytes flat_png = testing::encode_png(DecodedImage{4096, 4096, PixelType::L8, std::vector<std::uint8_t>(4096u * 4096u, 9)});
  const DecodedImage grey{64, 64, PixelType::Rgb8, std::vector<std::uint8_t>(64u * 64u * 3, 90)};
  // libjpeg holds a progressive file's coefficients whole: 300 MB for these sides.
  const Bytes progressive = testing::jpeg_with_size(testing::encode_jpeg(grey, {.quality = 50, .progressive = true}), 10000, 10000);
  // libpng's row buffers are the first large allocation: half a megabyte each.
  const Bytes wide_png = testing::encode_png(DecodedImage{65535, 1, PixelType::Rgba16, std::vector<std::uint8_t>(65535u * 8, 7)});
  // The worker's frame is 768 KiB; libwebp's memory for a row of 1024 macroblocks is several times that.
  const Bytes wide_webp = testing::encode_lossy_webp(DecodedImage{16383, 16, PixelType::Rgb8, std::vector<std::uint8_t>(16383u * 16u * 3, 128)});
  // libheif allocates a grid's canvas at its declared size before it places the tile.
  const Bytes heic = testing::encode_heic(testing::pattern(16, 16, PixelType::Rgb8), 30);
  struct Case {
    const char* name;
    Bytes request;
    std::uint64_t headroom;  // above what the process has mapped when the cap is set
  } cases[] = {
      {"the payload's buffer", testing::worker_request(64, "png", Bytes(16, 0), static_cast<std::int64_t>(kMaxPayload)),
       64ull << 20},
      {"the decoded image", testing::worker_request(4096, "png", flat_png), 32ull << 20},
      {"libjpeg's coefficient arrays", testing::worker_request(64, "jpg", progressive), 64ull << 20},
      {"libpng's rows", testing::worker_request(64, "png", wide_png), 0},
      {"libwebp's frame memory", testing::worker_request(64, "webp", wide_webp), 2ull << 20},
      {"libheif's canvas", heic.empty() ? Bytes{} : testing::worker_request(64, "heic", testing::heic_grid_with_size(heic, 10000, 10000)),
       64ull << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.request.empty()) continue;  // no HEVC encoder here
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(answer[0]);
      std::string error;
      (void)heif_library(error);  // loaded at its first use, as in the worker: not part of the headroom
      if (!take_up_free_memory() || !guard_process(mapped_bytes() + c.headroom)) ::_exit(3);
      try {
        fuzzing::MemoryInput in(c.request.data(), c.request.size());
        fuzzing::MemoryOutput out;
        const int code = run_worker(in, out);
        const bool written = ::write(answer[1], out.bytes.data(), out.bytes.size()) == static_cast<ssize_t>(out.bytes.size());
        ::_exit(written ? code : 4);
      } catch (...) {
        ::_exit(5);  // the worker would have ended without an answer
      }
    }
    ::close(answer[1]);
    const Bytes got = read_fd(answer[0]);
    ::close(answer[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(answer_text(got), "status 1: Memory limit exceeded");
  }
#endif
}

}  // namespace
}  // namespace tolvane::decoder
