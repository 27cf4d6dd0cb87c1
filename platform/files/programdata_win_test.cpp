#include "platform/files/programdata.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/files/temp_tree_test_support.h"

namespace tolvane::platform {
namespace {

using testing::TempTree;

// A Windows file name may hold an unpaired surrogate; the reader reports such a path with U+FFFD
// in its messages instead of throwing out of the conversion to UTF-8.
TEST(WinProtectedFile, APathThatIsNotUtf16IsReportedNotThrown) {
  TempTree tree;
  struct Case {
    const char* name;
    std::string content;
    bool fails;
  } cases[] = {{"plain legacy file", "plain", false}, {"sealed file that does not unseal", "TVDPAPI1garbage", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = tree.root() / std::wstring(L"blob-\xD800.bin");
    {
      const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system refuses an unpaired surrogate in a name";
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(h, c.content.data(), static_cast<DWORD>(c.content.size()), &written, nullptr));
      CloseHandle(h);
    }
    Result<std::optional<std::vector<std::uint8_t>>> r = std::optional<std::vector<std::uint8_t>>{};
    ASSERT_NO_THROW(r = read_programdata_blob({path, "主人", true}));
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find("blob-\xEF\xBF\xBD.bin"), std::string::npos) << r.error().to_string();
    } else {
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->has_value());
      EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES) << "the plain file is removed";
    }
    DeleteFileW(path.c_str());
  }
}

}  // namespace
}  // namespace tolvane::platform
