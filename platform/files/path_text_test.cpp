#include "platform/files/path_text.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "platform/files/windows_path_test_support.h"

namespace tolvane::platform {
namespace {

// Every script with case is lowered, not only the common ones; caseless text stays as it is.
TEST(UnicodeLower, EveryCasedScript) {
  struct Case {
    std::string_view name;
    std::string in, out;
  } cases[] = {
      {"Latin, Greek and Cyrillic", "ÄΣЖ", "äσж"},
      {"Latin Extended-B (African letters)", "\xC6\x81\xC6\x8A", "\xC9\x93\xC9\x97"},  // Ɓ Ɗ -> ɓ ɗ
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
      {"Cyrillic Extended-B", "\xEA\x99\x80", "\xEA\x99\x81"},                             // U+A640
      {"Coptic", "\xE2\xB2\x80", "\xE2\xB2\x81"},                                          // U+2C80
      {"Osage, outside the first plane", "\xF0\x90\x92\xB0", "\xF0\x90\x93\x98"},          // U+104B0
      {"Adlam", "\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2"},                                   // U+1E900
      {"capital I with dot above takes its full mapping", "\xC4\xB0", "i\xCC\x87"},
      {"title-case digraph", "\xC7\x85", "\xC7\x86"},                                      // ǅ -> ǆ
      {"caseless scripts stay", "照片 フォト ١٢٣", "照片 フォト ١٢٣"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unicode_lower(c.in), c.out);
  }
}

// Every full path is opened in the form that has no length limit; what is already a device path or
// not a full path is not the form's to change.
TEST(ExtendedLengthPath, FullPathsTakeTheFormWithoutALengthLimit) {
  const std::wstring deep = L"C:\\Users\\" + std::wstring(300, L'x') + L"\\clip.mp4";
  struct Case {
    std::string_view name;
    std::wstring in, out;
  } cases[] = {
      {"drive path", L"C:\\Photos\\clip.mp4", L"\\\\?\\C:\\Photos\\clip.mp4"},
      {"drive root", L"d:\\", L"\\\\?\\d:\\"},
      {"forward slashes", L"C:/Photos/a b/clip.mp4", L"\\\\?\\C:\\Photos\\a b\\clip.mp4"},
      {"past 259 characters", deep, L"\\\\?\\" + deep},
      {"share", L"\\\\nas\\photos\\clip.mp4", L"\\\\?\\UNC\\nas\\photos\\clip.mp4"},
      {"share with forward slashes", L"//nas/photos", L"\\\\?\\UNC\\nas\\photos"},
      {"already extended", L"\\\\?\\C:\\Photos", L"\\\\?\\C:\\Photos"},
      {"already extended share", L"\\\\?\\UNC\\nas\\photos", L"\\\\?\\UNC\\nas\\photos"},
      {"device", L"\\\\.\\NUL", L"\\\\.\\NUL"},
      {"object manager", L"\\??\\C:\\x", L"\\??\\C:\\x"},
      {"relative", L"Photos\\clip.mp4", L"Photos\\clip.mp4"},
      {"drive-relative", L"C:clip.mp4", L"C:clip.mp4"},
      {"rooted without a drive", L"\\Photos", L"\\Photos"},
      {"empty", L"", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extended_length_path(c.in), c.out);
  }
}

// Which of two folders holds the other, as Windows names them: letter case, either separator,
// trailing separators and the "\\?\" forms make no difference; a name that only begins like the
// other is a neighbour.
TEST(PathPlace, OneFolderHoldsTheOtherWhateverForm) {
  using P = PathPlace;
  struct Case {
    std::string_view name, path, other;
    P place;
  } const cases[] = {
      {"a parent", "D:\\Photos", "D:\\Photos\\Tolvane Library", P::Contains},
      {"a child", "D:\\Photos\\Tolvane Library\\2024", "D:\\Photos\\Tolvane Library", P::Inside},
      {"the same", "D:\\Photos\\Tolvane Library", "D:\\Photos\\Tolvane Library", P::Same},
      {"a sibling", "D:\\Photos\\Other", "D:\\Photos\\Tolvane Library", P::Apart},
      {"a name that only begins alike", "D:\\Photos\\Tolvane Library 2", "D:\\Photos\\Tolvane Library", P::Apart},
      {"another drive", "E:\\Photos", "D:\\Photos\\Tolvane Library", P::Apart},
      {"letter case", "d:\\PHOTOS", "D:\\Photos\\Tolvane Library", P::Contains},
      {"letter case beyond ASCII", "D:\\Фото\\Tolvane", "d:\\фото", P::Inside},
      {"trailing separators", "D:\\Photos\\\\", "D:\\Photos\\Tolvane Library\\", P::Contains},
      {"forward slashes", "D:/Photos/Tolvane Library/a", "D:\\Photos\\Tolvane Library", P::Inside},
      {"a drive root", "D:\\", "D:\\Photos\\Tolvane Library", P::Contains},
      {"the extended form", "\\\\?\\D:\\Photos", "D:\\Photos\\Tolvane Library", P::Contains},
      {"the extended form, both", "\\\\?\\d:\\photos\\", "\\\\?\\D:\\Photos", P::Same},
      {"a share in the extended form", "\\\\?\\UNC\\nas\\photos\\lib", "\\\\NAS\\Photos", P::Inside},
      {"a share and a drive", "\\\\nas\\photos", "D:\\photos", P::Apart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_place(c.path, c.other), c.place);
  }
}

// A small Windows machine for the final-path lookup: its folders (every ancestor of one exists too),
// its links and junctions (a short name is one more name for its folder), and folders it cannot open.
// A path resolves name by name as the system resolves it: a link where it stands, ".." from there.
struct FolderMachine {
  std::vector<std::string> folders;
  std::map<std::string, std::string> links;  // normalised text -> final text
  std::set<std::string> locked;              // normalised text

  std::optional<std::string> existing(const std::string& text) const {
    for (const auto& f : folders) {
      const auto place = path_place(f, text);
      if (place == PathPlace::Same) return f;
      if (place == PathPlace::Inside) return f.substr(0, text.size());
    }
    return std::nullopt;
  }
  std::expected<std::string, std::int32_t> final_path(const std::filesystem::path& p) const {
    std::string text = path_display(p);
    for (auto& c : text) {
      if (c == '/') c = '\\';
    }
    std::vector<std::string> names;
    for (size_t at = 0; at <= text.size();) {
      const auto end = std::min(text.find('\\', at), text.size());
      if (end > at) names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (names.empty() || !existing(names[0])) return std::unexpected(3);
    std::string at = names[0];
    for (size_t i = 1; i < names.size(); ++i) {
      if (names[i] == ".") continue;
      if (names[i] == "..") {
        if (const auto cut = at.rfind('\\'); cut != std::string::npos) at.resize(cut);
        continue;
      }
      std::string next = at + "\\" + names[i];
      if (locked.contains(normalize_path_text(next))) return std::unexpected(5);
      if (const auto link = links.find(normalize_path_text(next)); link != links.end()) next = link->second;
      const auto found = existing(next);
      if (!found) return std::unexpected(i + 1 == names.size() ? 2 : 3);
      at = *found;
    }
    return at.size() == 2 ? at + "\\" : at;
  }
  PathPlace place(std::string_view folder, std::string_view library) const {
    const FinalPathLookup lookup = [this](const std::filesystem::path& p) { return final_path(p); };
    return path_place(folder_final_text(testing::native(std::string(folder)), lookup),
                      folder_final_text(testing::native(std::string(library)), lookup));
  }
};

FolderMachine annas_machine() {
  FolderMachine m;
  m.folders = {"C:\\Users\\Anna\\Photos\\Tolvane Library\\2024", "C:\\Users\\Anna\\Pictures", "D:\\Photos\\2024",
               "E:\\Other"};
  m.links = {
      {"c:\\users\\anna\\up", "C:\\Users\\Anna"},
      {"c:\\users\\anna\\into", "C:\\Users\\Anna\\Photos\\Tolvane Library"},
      {"c:\\users\\anna\\photos\\tolvan~1", "C:\\Users\\Anna\\Photos\\Tolvane Library"},
      // The library moved to another drive, where the profile's folder still leads.
      {"c:\\users\\anna\\pictures\\moved", "D:\\Photos"},
      {"c:\\users\\anna\\elsewhere", "E:\\Other"},
  };
  m.locked = {"c:\\users\\anna\\photos\\tolvane library\\locked"};
  return m;
}

constexpr std::string_view kAnnasLibrary = "C:\\Users\\Anna\\Photos\\Tolvane Library";

// Two folders that are one tree on the disk nest however the path to one of them is written: through a
// link back up, a link into the library, a "." or a short name, or a library moved to another drive
// and reached through a junction in the profile. Each pair reads as apart by its text alone.
TEST(FolderFinalText, NestingIsJudgedWhereTheFoldersAre) {
  using P = PathPlace;
  const auto m = annas_machine();
  struct Case {
    std::string_view name, folder, library;
    P place;
  } const cases[] = {
      {"a link on the way leading back up", "C:\\Users\\Anna\\up\\Photos", kAnnasLibrary, P::Contains},
      {"a link into the library", "C:\\Users\\Anna\\into\\2024", kAnnasLibrary, P::Inside},
      {"a link into the library, the folder not made yet", "C:\\Users\\Anna\\into\\2025\\May", kAnnasLibrary,
       P::Inside},
      {"a dot", "C:\\Users\\Anna\\Photos\\.", kAnnasLibrary, P::Contains},
      {"a short name", "C:\\Users\\Anna\\Photos\\TOLVAN~1\\2024", kAnnasLibrary, P::Inside},
      {"dot-dots past a missing folder climb from where the link led", "C:\\Users\\Anna\\into\\new\\..\\..",
       kAnnasLibrary, P::Contains},
      {"the moved library reached through the profile", "D:\\Photos\\2024", "C:\\Users\\Anna\\Pictures\\Moved",
       P::Inside},
      {"the moved library, a new folder through the profile", "C:\\Users\\Anna\\Pictures\\Moved\\2025",
       "D:\\Photos", P::Inside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.place(c.folder, c.library), c.place);
  }
}

// Where the system cannot say where a folder is, its text is all there is: a folder it cannot open
// and a drive it does not have are judged by their names; links elsewhere stay apart.
TEST(FolderFinalText, WhatCannotBeResolvedIsJudgedByItsText) {
  using P = PathPlace;
  const auto m = annas_machine();
  struct Case {
    std::string_view name, folder;
    P place;
  } const cases[] = {
      {"a folder the system cannot open", "C:\\Users\\Anna\\Photos\\Tolvane Library\\locked\\a", P::Inside},
      {"a drive the machine does not have", "Z:\\Photos", P::Apart},
      {"a link elsewhere", "C:\\Users\\Anna\\elsewhere\\Tolvane Library", P::Apart},
      {"a neighbour whose name begins alike", "C:\\Users\\Anna\\Photos\\Tolvane Library 2\\.", P::Apart},
      {"dot-dots that leave the library", "C:\\Users\\Anna\\Photos\\Tolvane Library\\new\\..\\..\\Other",
       P::Apart},
      {"dot-dots that stop at the drive", "D:\\Photos\\new\\..\\..\\..\\..\\Users", P::Apart},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.place(c.folder, kAnnasLibrary), c.place);
  }
  const FinalPathLookup lookup = [&m](const std::filesystem::path& p) { return m.final_path(p); };
  EXPECT_EQ(folder_final_text(testing::native("D:\\Photos\\new\\..\\..\\..\\x"), lookup), "D:\\x");
  EXPECT_EQ(folder_final_text(testing::native("C:\\Users\\Anna\\up\\Photos\\TOLVAN~1\\.\\new\\.\\y"), lookup),
            "C:\\Users\\Anna\\Photos\\Tolvane Library\\new\\y");
}

// Links of every kind name another place; the other tags are the file itself, fetched or expanded
// by its file system when it is read.
TEST(ReparseTag, OnlyLinksAreLinks) {
  struct Case {
    std::string_view name;
    std::uint32_t tag;
    bool link;
  } cases[] = {
      {"symbolic link", 0xA000000Cu, true},
      {"junction or mount point", 0xA0000003u, true},
      {"WSL symbolic link", 0xA000001Du, true},
      {"app execution alias", 0x8000001Bu, true},
      {"cloud file placeholder", 0x9000001Au, false},
      {"cloud file placeholder, a provider's own", 0x9000301Au, false},
      {"older cloud sync tag", 0x80000021u, false},
      {"deduplicated file", 0x80000013u, false},
      {"compressed by the overlay filter", 0x80000017u, false},
      {"storage tiering (HSM)", 0xC0000004u, false},
      {"no tag", 0u, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reparse_tag_is_link(c.tag), c.link);
  }
}

}  // namespace
}  // namespace tolvane::platform
