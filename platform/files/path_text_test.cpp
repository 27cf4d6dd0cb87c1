#include "platform/files/path_text.h"

#include <gtest/gtest.h>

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
