#include "framework/web/media_scheme.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#endif

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace tolvane::framework {
namespace {

namespace fs = std::filesystem;

std::string encode_component(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

struct MediaFixture {
  fs::path dir;
  MediaScope scope;
  MediaFixture() {
    dir = fs::temp_directory_path() / ("tv-media-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "a b");
    write("a b/clip.mp4", "0123456789");
    write("secret.txt", "secret");
    dir = fs::canonical(dir);
  }
  ~MediaFixture() { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }

  HttpResponse get(const fs::path& path, std::string range = {}, std::string method = "GET") const {
    SchemeRequest r;
    r.method = std::move(method);
    // As the page forms it: the whole path percent-encoded, its slashes included.
    r.url = "asset://localhost/" + encode_component(path.string());
    if (!range.empty()) r.headers["range"] = std::move(range);
    HttpResponse response = serve_media_request(scope, r);
    EXPECT_TRUE(response.read_body(response.body));
    return response;
  }
};

TEST(MediaScheme, ServesOnlyGrantedFiles) {
  MediaFixture f;
  const fs::path clip = f.dir / "a b" / "clip.mp4";
  EXPECT_EQ(f.get(clip).status, 403);
  ASSERT_EQ(f.scope.grant(clip.string()), "");
  auto r = f.get(clip);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.content_type, "video/mp4");
  EXPECT_EQ(f.get(f.dir / "secret.txt").status, 403);
  // The same file through a path that is not its canonical form is still that file.
  EXPECT_EQ(f.get(f.dir / "a b" / ".." / "a b" / "clip.mp4").status, 200);
  EXPECT_EQ(f.get(f.dir / "a b").status, 403);
  // The older form with its slashes left alone names the same file.
  // A drive path goes after a slash of its own, as an address path must start with one.
  std::string raw = clip.generic_string();
  if (!raw.starts_with('/')) raw.insert(raw.begin(), '/');
  SchemeRequest plain{"GET", "asset://localhost" + percent_encode_path(raw), {}, {}, "main", {}};
  EXPECT_EQ(serve_media_request(f.scope, plain).status, 200);
}

TEST(MediaScheme, GrantTakesOnlyCanonicalPaths) {
  MediaFixture f;
  EXPECT_NE(f.scope.grant((f.dir / "a b" / ".." / "secret.txt").string()), "");
  EXPECT_NE(f.scope.grant((f.dir / "missing").string()), "");
  EXPECT_NE(f.scope.grant(""), "");
}

TEST(MediaScheme, LinkSwappedAfterTheGrantReachesNothingNew) {
  MediaFixture f;
  const fs::path link = f.dir / "link.mp4";
  std::error_code made;
  fs::create_symlink(f.dir / "a b" / "clip.mp4", link, made);
  // Windows gives the right to make links to administrators and developer mode only; Wine has none.
  if (made) GTEST_SKIP() << "this system makes no symbolic link here: " << made.message();
  const fs::path clip = f.dir / "a b" / "clip.mp4";
  ASSERT_EQ(f.scope.grant(fs::canonical(link).string()), "");
  EXPECT_EQ(f.get(clip).status, 200);
  // The link's own name was never granted: it is not followed to find out where it leads.
  EXPECT_EQ(f.get(link).status, 403);
  // A folder of the granted path swapped for a link to another folder with a file of that name.
  fs::create_directories(f.dir / "elsewhere");
  f.write("elsewhere/clip.mp4", "not the granted file");
  fs::rename(f.dir / "a b", f.dir / "a b.kept");
  fs::create_directory_symlink(f.dir / "elsewhere", f.dir / "a b");
  EXPECT_EQ(f.get(clip).status, 403);
  fs::remove(f.dir / "a b");
  fs::rename(f.dir / "a b.kept", f.dir / "a b");
  EXPECT_EQ(f.get(clip).status, 200);
  // The granted file itself replaced by a link to another file.
  fs::remove(clip);
  fs::create_symlink(f.dir / "secret.txt", clip);
  EXPECT_EQ(f.get(clip).status, 403);
}

// A file system that only records what is asked of it: which paths were resolved and opened.
struct RecordingFiles {
  std::map<std::string, media_file::Identity> files;  // canonical path -> identity
  std::vector<std::string> calls;
  MediaFiles as(PathStyle style) {
    return {style,
            [this](const std::string& p) {
              calls.push_back("canonical " + p);
              return files.contains(p) ? p : std::string();
            },
            [this](const std::string& p) -> std::optional<media_file::Identity> {
              calls.push_back("identity " + p);
              const auto it = files.find(p);
              if (it == files.end()) return std::nullopt;
              return it->second;
            },
            [this](const std::string& p, const media_file::Identity& id) -> std::optional<media_file::Opened> {
              calls.push_back("open " + p);
              const auto it = files.find(p);
              if (it == files.end() || it->second != id) return std::nullopt;
              return media_file::Opened{-1, 0};
            }};
  }
};

// The page names a path in its address; only a granted path's text may lead to a file system call,
// so an address of a share nobody granted never has the system contact that server.
TEST(MediaScheme, AnAddressIsLookedUpAmongTheGrantsBeforeAnythingIsOpened) {
  struct Case {
    std::string_view name;
    PathStyle style;
    std::string address_path;  // as it arrives, after the origin
    bool served;               // else 403 with no call at all
  } cases[] = {
      {"granted drive path", PathStyle::Windows, "/" + encode_component("C:\\Photos\\clip.mp4"), true},
      {"granted, forward slashes", PathStyle::Windows, "/C:/Photos/clip.mp4", true},
      {"granted, extended-length form", PathStyle::Windows, "/" + encode_component("\\\\?\\C:\\Photos\\clip.mp4"), true},
      {"granted, device form", PathStyle::Windows, "/" + encode_component("\\\\.\\C:\\Photos\\clip.mp4"), true},
      {"granted, a dot and a step back", PathStyle::Windows, "/C:/Photos/./x/../clip.mp4", true},
      {"granted share", PathStyle::Windows, "/" + encode_component("\\\\nas\\photos\\a.mp4"), true},
      {"granted share, extended-length form", PathStyle::Windows,
       "/" + encode_component("\\\\?\\UNC\\nas\\photos\\a.mp4"), true},
      {"granted share, forward slashes after the address's slash", PathStyle::Windows, "///nas/photos/a.mp4", true},
      {"ungranted share", PathStyle::Windows, "/" + encode_component("\\\\evil\\share\\x.mp4"), false},
      {"ungranted share, extended-length form", PathStyle::Windows,
       "/" + encode_component("\\\\?\\UNC\\evil\\share\\x.mp4"), false},
      {"ungranted share, forward slashes", PathStyle::Windows, "///evil/share/x.mp4", false},
      {"the granted share's server, another share", PathStyle::Windows, "/" + encode_component("\\\\nas\\other\\a.mp4"), false},
      {"a share without its name", PathStyle::Windows, "/" + encode_component("\\\\nas"), false},
      {"a step out of the granted folder", PathStyle::Windows, "/C:/Photos/../secret.txt", false},
      {"a sibling", PathStyle::Windows, "/C:/Photos/other.mp4", false},
      {"a mapped drive's path", PathStyle::Windows, "/Z:/x.mp4", false},
      {"a relative path", PathStyle::Windows, "/Photos/clip.mp4", false},
      {"a NUL cutting a granted path short", PathStyle::Windows, "/C:/Photos/clip.mp4%00.txt", false},
      {"granted file", PathStyle::Posix, "/" + encode_component("/home/u/clip.mp4"), true},
      {"granted file, slashes left alone", PathStyle::Posix, "/home/u/clip.mp4", true},
      {"granted file, a step back", PathStyle::Posix, "/home/u/x/../clip.mp4", true},
      {"a mounted share nobody granted", PathStyle::Posix, "/mnt/nas/x.mp4", false},
      {"a step out of the granted folder", PathStyle::Posix, "/home/u/../v/secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingFiles files;
    const std::vector<std::string> granted = c.style == PathStyle::Windows
                                                 ? std::vector<std::string>{"C:\\Photos\\clip.mp4", "\\\\nas\\photos\\a.mp4"}
                                                 : std::vector<std::string>{"/home/u/clip.mp4"};
    for (const auto& g : granted) files.files.emplace(g, media_file::Identity{7, files.files.size()});
    MediaScope scope;
    for (const auto& g : granted) ASSERT_EQ(scope.grant(g, files.as(c.style)), "");
    files.calls.clear();
    const SchemeRequest r{"GET", "http://asset.localhost" + c.address_path, {}, {}, "main", {}};
    const HttpResponse response = serve_media_request(scope, r, files.as(c.style));
    if (c.served) {
      EXPECT_EQ(response.status, 200);
      ASSERT_EQ(files.calls.size(), 2u);
      EXPECT_TRUE(files.calls[1].starts_with("open ")) << files.calls[1];
    } else {
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(files.calls, std::vector<std::string>{});
    }
  }
}

TEST(MediaScheme, AnotherFileRenamedOverTheGrantIsRefused) {
  MediaFixture f;
  const fs::path clip = f.dir / "a b" / "clip.mp4";
  ASSERT_EQ(f.scope.grant(clip.string()), "");
  f.write("other.mp4", "not the granted file");
  fs::rename(f.dir / "other.mp4", clip);
  EXPECT_EQ(f.get(clip).status, 403);
}

TEST(MediaScheme, AnswersRanges) {
  MediaFixture f;
  const fs::path clip = f.dir / "a b" / "clip.mp4";
  ASSERT_EQ(f.scope.grant(clip.string()), "");
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=2-2, 5-6", 206, "2", "bytes 2-2/10"},
      {"BYTES=1-1", 206, "1", "bytes 1-1/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      {"bytes=5-2", 200, "0123456789", ""},
      {"items=0-1", 200, "0123456789", ""},
      {"bytes=x-1", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = f.get(clip, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const std::string* cr = r.header("Content-Range");
    EXPECT_EQ(cr ? *cr : "", c.content_range);
  }
}

// A video far larger than any part: "bytes=0-" (a video element's first request) and every other
// range is answered with a bounded part the element asks past, never the rest of the file.
TEST(MediaScheme, AnswersARangeOfALargeFileWithABoundedPart) {
  MediaFixture f;
  const fs::path clip = f.dir / "large.mp4";
  constexpr unsigned long long kSize = 5ull << 30;
  constexpr unsigned long long kMiddle = 3ull << 30;
  {
    std::ofstream(clip, std::ios::binary).close();
#ifdef _WIN32
    // NTFS would write the gap out as zeros where the markers below are written.
    HANDLE h = ::CreateFileW(clip.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD ignored = 0;
    ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
    ::CloseHandle(h);
#endif
    fs::resize_file(clip, kSize);
    std::fstream out(clip, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(kMiddle));
    out << "MID";
    out.seekp(static_cast<std::streamoff>(kSize - 3));
    out << "END";
    ASSERT_TRUE(out.good());
  }
  ASSERT_EQ(f.scope.grant(fs::canonical(clip).string()), "");
  const auto n = [](unsigned long long v) { return std::to_string(v); };
  struct Case {
    std::string name;
    std::string range;
    int status;
    unsigned long long first;  // of the part answered
    unsigned long long length;
    std::string starts;  // the part's first bytes
    std::string ends;    // and its last
  } cases[] = {
      {"from the start, open", "bytes=0-", 206, 0, kMediaPartMax, std::string(3, '\0'), std::string(3, '\0')},
      {"open, near the end", "bytes=" + n(kSize - 100) + "-", 206, kSize - 100, 100, std::string(3, '\0'), "END"},
      {"open, one part before the end", "bytes=" + n(kSize - kMediaPartMax) + "-", 206, kSize - kMediaPartMax,
       kMediaPartMax, std::string(3, '\0'), "END"},
      {"inside, longer than a part", "bytes=" + n(kMiddle) + "-" + n(kMiddle + 3 * kMediaPartMax), 206, kMiddle,
       kMediaPartMax, "MID", std::string(3, '\0')},
      {"inside, shorter than a part", "bytes=" + n(kMiddle) + "-" + n(kMiddle + 2), 206, kMiddle, 3, "MID", "MID"},
      {"the last bytes, as a suffix", "bytes=-3", 206, kSize - 3, 3, "END", "END"},
      {"a long suffix", "bytes=-" + n(kSize - kMiddle), 206, kMiddle, kMediaPartMax, "MID", std::string(3, '\0')},
      {"past the end", "bytes=" + n(kSize) + "-", 416, 0, 0, "", ""},
      {"far past the end", "bytes=" + n(kSize * 2) + "-" + n(kSize * 3), 416, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchemeRequest r{"GET", "asset://localhost/" + encode_component(fs::canonical(clip).string()), {}, {}, "main", {}};
    r.headers["range"] = c.range;
    const HttpResponse response = serve_media_request(f.scope, r);
    EXPECT_EQ(response.status, c.status);
    const std::string* content_range = response.header("Content-Range");
    ASSERT_NE(content_range, nullptr);
    if (c.status == 416) {
      EXPECT_EQ(*content_range, "bytes */" + n(kSize));
      EXPECT_FALSE(response.file);
      continue;
    }
    EXPECT_EQ(*content_range, "bytes " + n(c.first) + "-" + n(c.first + c.length - 1) + "/" + n(kSize));
    // Checked before anything is read: a part past the bound would be read whole below.
    ASSERT_TRUE(response.file);
    ASSERT_LE(response.file->length(), kMediaPartMax);
    EXPECT_EQ(response.file->offset(), c.first);
    std::string body;
    ASSERT_TRUE(response.read_body(body));
    ASSERT_EQ(body.size(), c.length);
    EXPECT_EQ(body.substr(0, 3), c.starts);
    EXPECT_EQ(body.substr(body.size() - 3), c.ends);
  }
  // Without a Range (an image element) the answer is the whole file, as the web view reads it.
  SchemeRequest whole{"GET", "asset://localhost/" + encode_component(fs::canonical(clip).string()), {}, {}, "main", {}};
  const HttpResponse response = serve_media_request(f.scope, whole);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Range"), nullptr);
  ASSERT_TRUE(response.file);
  EXPECT_EQ(response.file->offset(), 0u);
  EXPECT_EQ(response.file->length(), kSize);
}

TEST(MediaScheme, OnlyGet) {
  MediaFixture f;
  const fs::path clip = f.dir / "a b" / "clip.mp4";
  ASSERT_EQ(f.scope.grant(clip.string()), "");
  for (std::string method : {"POST", "PUT", "DELETE", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto r = f.get(clip, {}, method);
    EXPECT_EQ(r.status, 405);
    EXPECT_TRUE(r.body.empty());
  }
}

}  // namespace
}  // namespace tolvane::framework
