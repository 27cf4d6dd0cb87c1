#include "framework/update/installer_sweep.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "platform/files/win_paths.h"
#include "platform/win/win_handles.h"

namespace tolvane::framework::sweep {
namespace {

namespace fs = std::filesystem;

// An entry opened as itself (a reparse point as the reparse point) and held without sharing
// deletion: while held, no one can rename it or delete it, so no junction can take its place and
// the path of a held folder goes on leading to it. Its names are listed from the handle, and it is
// deleted through the handle: what is removed is the very entry that was judged.
class WinEntry : public OpenedEntry {
 public:
  WinEntry(std::wstring path, platform::win::UniqueFileHandle handle, const FILE_ATTRIBUTE_TAG_INFO& info)
      : path_(std::move(path)), handle_(std::move(handle)) {
    what_.link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    what_.folder = !what_.link && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  [[nodiscard]] Entry what() const override { return what_; }

  std::vector<fs::path> names() override {
    std::vector<fs::path> out;
    if (!what_.folder) return out;
    // Aligned for the records the listing writes into it.
    std::vector<std::uint64_t> buffer(8 * 1024);
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    for (auto kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(handle_.get(), kind, buffer.data(), bytes); kind = FileIdBothDirectoryInfo) {
      const auto* at = reinterpret_cast<const std::byte*>(buffer.data());
      for (;;) {
        const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
        const std::wstring name(record->FileName, record->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") out.emplace_back(name);
        if (record->NextEntryOffset == 0) break;
        at += record->NextEntryOffset;
      }
    }
    return out;
  }

  std::unique_ptr<OpenedEntry> open(const fs::path& name) override {
    if (!what_.folder) return nullptr;
    return open_as_itself(path_ + L"\\" + name.wstring());
  }

  void remove() override {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    SetFileInformationByHandle(handle_.get(), FileDispositionInfo, &disposition, sizeof disposition);
  }

  static std::unique_ptr<OpenedEntry> open_as_itself(std::wstring path) {
    platform::win::UniqueFileHandle handle;
    // Without the right to delete it (the temporary folder itself may be so) it is still listed.
    for (const DWORD removal : {static_cast<DWORD>(DELETE), DWORD{0}}) {
      handle.reset(CreateFileW(path.c_str(), removal | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (handle.valid() || GetLastError() != ERROR_ACCESS_DENIED) break;
    }
    if (!handle.valid()) return nullptr;
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) return nullptr;
    return std::make_unique<WinEntry>(std::move(path), std::move(handle), info);
  }

 private:
  std::wstring path_;
  platform::win::UniqueFileHandle handle_;
  Entry what_;
};

}  // namespace

std::unique_ptr<OpenedEntry> open_entry(const fs::path& path) {
  std::wstring full = platform::win::opening_path(path);
  while (full.size() > 1 && (full.back() == L'\\' || full.back() == L'/') && full[full.size() - 2] != L':') {
    full.pop_back();
  }
  return WinEntry::open_as_itself(std::move(full));
}

}  // namespace tolvane::framework::sweep
