// The media origin's Windows paths: the forms a granted file's address takes (a drive, and every
// path that starts with "\\": a share or a mapped drive, whose final path is the share's, and the
// device forms), and a path past 259 characters.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "framework/web/media_file.h"
#include "framework/web/media_scheme.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"

namespace tolvane::framework {
namespace {

namespace fs = std::filesystem;

// The address of a file's path as the page forms it, the path after a slash of the address's own.
std::string address_of(const std::string& path) { return "http://asset.localhost" + percent_encode_path("/" + path); }

int status_of(const MediaScope& scope, const std::string& path) {
  return serve_media_request(scope, SchemeRequest{"GET", address_of(path), {}, {}, "main", {}}).status;
}

struct MediaDir {
  fs::path root = fs::temp_directory_path() / ("tv-media-win-" + std::to_string(::GetCurrentProcessId()));
  MediaDir() { fs::create_directories(root); }
  ~MediaDir() {
    std::error_code ec;
    fs::remove_all(platform::path_from_utf8("\\\\?\\" + platform::path_display(root)), ec);
  }
};

TEST(MediaFileWin, EveryFormOfAGrantedPathReachesTheFile) {
  MediaDir d;
  std::ofstream(d.root / L"视频.mp4", std::ios::binary) << "0123456789";
  MediaScope scope;
  const std::string canonical = media_file::canonical(platform::path_display(d.root / L"视频.mp4"));
  ASSERT_FALSE(canonical.empty());
  ASSERT_EQ(canonical.find('/'), std::string::npos);
  ASSERT_EQ(scope.grant(canonical), "");
  std::string forward = canonical;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"drive", canonical},
      {"drive, forward slashes", forward},
      {"extended-length", "\\\\?\\" + canonical},
      {"device namespace", "\\\\.\\" + canonical},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_of(scope, c.path), 200);
  }
  EXPECT_EQ(status_of(scope, "\\\\?\\" + canonical + ".other"), 403);
}

TEST(MediaFileWin, APathPastTheOldLengthLimitIsGrantedAndServed) {
  MediaDir d;
  // Six folders of 50 characters: the file's path is well past 259 characters.
  std::wstring long_dir = L"\\\\?\\" + d.root.wstring();
  for (int i = 0; i < 6; ++i) {
    long_dir += L"\\" + std::wstring(50, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(::CreateDirectoryW(long_dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  }
  const std::wstring file = long_dir + L"\\clip.mp4";
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteFile(h, "0123456789", 10, &wrote, nullptr));
  ::CloseHandle(h);
  const std::string path = platform::path_display(file.substr(4));
  ASSERT_GT(path.size(), 300u);
  // Wine 8 names no open file past 259 characters (GetFinalPathNameByHandleW: ERROR_MORE_DATA at
  // any buffer size), so nothing there resolves a path this long.
  if (const auto resolved = platform::final_path_text(platform::path_from_utf8(path));
      !resolved && resolved.error() == ERROR_MORE_DATA) {
    GTEST_SKIP() << "this system resolves no final path past 259 characters";
  }
  const std::string canonical = media_file::canonical(path);
  ASSERT_EQ(canonical, media_file::canonical(canonical));
  MediaScope scope;
  ASSERT_EQ(scope.grant(canonical), "");
  SchemeRequest r{"GET", address_of(canonical), {}, {}, "main", {}};
  r.headers["range"] = "bytes=2-4";
  const HttpResponse response = serve_media_request(scope, r);
  EXPECT_EQ(response.status, 206);
  std::string body;
  ASSERT_TRUE(response.read_body(body));
  EXPECT_EQ(body, "234");
}

}  // namespace
}  // namespace tolvane::framework
