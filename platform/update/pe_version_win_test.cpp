/*
 * Reads one fixture file with both the Windows version API and the portable reader, and requires
 * the same FileVersion text from each.
 */
#include "platform/update/pe_version.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/win/win_strings.h"

namespace tolvane::platform {
namespace {

// The system's own version-resource reader is the oracle for ours.
TEST(PeVersionReaderWin, AgreesWithTheSystemReader) {
  const std::wstring path = win::to_wide(TOLVANE_PE_FIXTURE);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  // The query returns a pointer into info, so that buffer has to stay alive and unchanged until
  // the text is converted.
  wchar_t* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904b0\\FileVersion",
                             reinterpret_cast<void**>(&value), &length));
  // The length may include the terminator, so wcsnlen cuts at the first NUL without reading beyond
  // the reported length.
  const std::string system_answer = win::to_utf8(std::wstring_view(value, wcsnlen(value, length)));

  std::ifstream in(TOLVANE_PE_FIXTURE, std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto ours = read_installer_file_version(image);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  EXPECT_EQ(*ours, system_answer);
}

}  // namespace
}  // namespace tolvane::platform
