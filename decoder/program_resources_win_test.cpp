// tvx-decoder.exe as built: its version resource, application manifest and icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// The program is looked for in the directory of the running test. GetModuleFileNameW returns the
// length without the terminator, so the resize drops the unused tail of the buffer.
std::filesystem::path decoder_exe() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return std::filesystem::path(self).parent_path() / L"tvx-decoder.exe";
}

// Copies out the resource numbered 1 of the given type, or returns an empty string when there is
// none. The length comes from SizeofResource, since resource data need not end in a null. The copy
// stays valid after the module is freed.
std::string resource_text(HMODULE module, LPCWSTR type) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), type);
  if (found == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const char*>(LockResource(loaded));
  return bytes == nullptr ? std::string() : std::string(bytes, SizeofResource(module, found));
}

TEST(DecoderProgram, CarriesItsVersionManifestAndIcon) {
  const auto exe = decoder_exe();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_NE(size, 0u) << "no version resource in " << exe.string();
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  // VerQueryValueW points this into info, so info must outlive its use.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_len));
  // Each half of the version packs two 16-bit numbers: 0x00010002 and 0x00030004 give "1.2.3", the
  // fourth number being left out.
  const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(version, TOLVANE_VERSION_TEXT);

  // Mapped as data, so none of the program's code runs.
  HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  const std::string manifest = resource_text(image, MAKEINTRESOURCEW(24));
  for (const char* setting : {"<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8<",
                              ">PerMonitorV2, PerMonitor<", "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""}) {
    EXPECT_NE(manifest.find(setting), std::string::npos) << setting;
  }
  EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "the icon group";
  FreeLibrary(image);
}

}  // namespace
