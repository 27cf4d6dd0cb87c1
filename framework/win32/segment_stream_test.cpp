#include "framework/win32/segment_stream.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <io.h>
#include <thread>

#include "framework/web/media_file.h"
#include "framework/web/media_scheme.h"
#include "platform/files/path_text.h"

namespace tolvane::framework {
namespace {

std::string encode_all(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// A video past 4 GiB (a sparse file: only its last bytes were written) asked for a range near its
// end: the answer is that part of the file, and the stream the runtime reads gives those bytes
// alone, with nothing of the file read beforehand.
TEST(SegmentStream, ARangePastFourGibibytesStreamsOnlyThatPart) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-segment-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto file = dir / L"大视频.mp4";
  constexpr unsigned long long kAt = 5ull << 30;
  const std::string tail = "tail of a large video";
  {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    // On NTFS the gap would otherwise be written out as zeros.
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(kAt);
    ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
    DWORD wrote = 0;
    ASSERT_TRUE(WriteFile(h, tail.data(), static_cast<DWORD>(tail.size()), &wrote, nullptr));
    CloseHandle(h);
  }
  {
    MediaScope scope;
    const std::string canonical = media_file::canonical(platform::path_display(file));
    ASSERT_FALSE(canonical.empty());
    ASSERT_EQ(scope.grant(canonical), "");
    SchemeRequest request;
    request.method = "GET";
    request.url = "http://asset.localhost/" + encode_all(canonical);
    request.headers["range"] = "bytes=" + std::to_string(kAt + 5) + "-" + std::to_string(kAt + 12);
    const HttpResponse response = serve_media_request(scope, request);
    EXPECT_EQ(response.status, 206);
    const auto* range = response.header("Content-Range");
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(*range, "bytes " + std::to_string(kAt + 5) + "-" + std::to_string(kAt + 12) + "/" +
                          std::to_string(kAt + tail.size()));
    ASSERT_TRUE(response.file);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.file->offset(), kAt + 5);
    EXPECT_EQ(response.file->length(), 8u);

    IStream* stream = make_segment_stream(response.file);
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, 8u);
    char buffer[64] = {};
    ULONG read = 0;
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE);
    EXPECT_EQ(std::string(buffer, read), "of a lar");
    EXPECT_EQ(stream->Read(buffer, sizeof buffer, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    LARGE_INTEGER back{};
    back.QuadPart = 2;
    ASSERT_EQ(stream->Seek(back, STREAM_SEEK_SET, nullptr), S_OK);
    EXPECT_EQ(stream->Read(buffer, 3, &read), S_OK);
    EXPECT_EQ(std::string(buffer, read), " a ");
    stream->Release();
  }
  // The answer and the stream are gone, and with them the file's last handle.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The stream is made on the window's thread (a single-threaded apartment) and handed to a thread of
// another apartment, as the web view hands it to the thread that reads its answers: that thread gets
// the stream itself, not a proxy whose every call would wait for the window's thread.
TEST(SegmentStream, IsReadDirectlyFromAnotherApartment) {
  const auto dir = std::filesystem::temp_directory_path() / ("tv-agile-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "clip.mp4";
  std::ofstream(file, std::ios::binary) << "0123456789";
  const int fd = ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  IStream* made = nullptr;
  IStream* carrier = nullptr;
  HRESULT marshalled = E_FAIL;
  // The window's thread: it stays blocked below while the other thread reads, as a busy window would.
  std::thread window([&] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    made = make_segment_stream(std::make_shared<FileSegment>(fd, 2, 5));
    marshalled = ::CoMarshalInterThreadInterfaceInStream(IID_IStream, made, &carrier);
    ::CoUninitialize();
  });
  window.join();
  ASSERT_EQ(marshalled, S_OK);
  IStream* got = nullptr;
  std::string text;
  std::thread reader([&] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    if (SUCCEEDED(::CoGetInterfaceAndReleaseStream(carrier, IID_IStream, reinterpret_cast<void**>(&got)))) {
      // A proxy would call into an apartment that no longer runs: only the object itself is read.
      if (got == made) {
        char buffer[16] = {};
        ULONG read = 0;
        if (got->Read(buffer, sizeof buffer, &read) == S_FALSE) text.assign(buffer, read);
      }
      got->Release();
    }
    ::CoUninitialize();
  });
  reader.join();
  EXPECT_EQ(got, made) << "another apartment was given a proxy";
  EXPECT_EQ(text, "23456");
  made->Release();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace tolvane::framework
