// Message boxes, the folder and save dialogs, and handing addresses and files to the shell.
#include "framework/win32/win32_backend.h"

#include <cstdlib>
#include <fstream>

#include "framework/win32/win32_state.h"
#include "platform/files/path_text.h"

namespace tolvane::framework {

namespace {

// The window a dialog is made modal to: "main" when it exists and is on screen, otherwise null.
// With a null owner the dialog stands alone and disables no window.
HWND owner_of(Win32Backend::State& state) {
  auto* main = state.find("main");
  return main != nullptr && ::IsWindowVisible(main->hwnd) ? main->hwnd : nullptr;
}

// The file system path of a shell item the user picked.
Result<std::string> item_path(IShellItem* item) {
  LPWSTR path = nullptr;
  // SIGDN_FILESYSPATH fails for shell items that have no path on disk, which is why both dialogs
  // below set FOS_FORCEFILESYSTEM.
  const HRESULT hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  if (FAILED(hr)) return std::unexpected(failed_hr("IShellItem::GetDisplayName", hr));
  return take_text(path);
}

// Without a folder of its own the dialog opens wherever the process last saved or where it was
// started, neither of which a user would look in; a folder that no longer exists is left to the default.
void open_in(IFileDialog* dialog, const std::string& folder) {
  if (folder.empty()) return;
  ComPtr<IShellItem> start;
  if (SUCCEEDED(::SHCreateItemFromParsingName(to_wide(folder).c_str(), nullptr, IID_IShellItem, start.put_void()))) {
    // SetFolder, unlike SetDefaultFolder, wins over the folder the dialog remembers from its last
    // use.
    dialog->SetFolder(start.get());
  }
}

// Shows the dialog; the picked path, or nothing when the user cancelled.
Result<std::optional<std::string>> run_file_dialog(IFileDialog* dialog, HWND owner) {
  // Show blocks in its own modal loop until the dialog closes.
  HRESULT hr = dialog->Show(owner);
  // A cancel arrives as a failure code, so it has to be picked out before the FAILED test;
  // otherwise closing the dialog would be reported as an error.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>();
  if (FAILED(hr)) return std::unexpected(failed_hr("IFileDialog::Show", hr));
  ComPtr<IShellItem> item;
  hr = dialog->GetResult(item.put());
  if (FAILED(hr)) return std::unexpected(failed_hr("IFileDialog::GetResult", hr));
  auto path = item_path(item.get());
  if (!path) return std::unexpected(path.error());
  return std::optional<std::string>(*path);
}

}  // namespace

// Answers with the text of a label, not a button id. The labels are never handed to MessageBoxW,
// which draws the system's own captions; they only name the result. With ok_label "Delete",
// pressing OK returns "Delete"; an empty label returns its default.
Result<std::string> Win32Backend::message_dialog(const MessageDialogSpec& layout) {
  UINT type = layout.with_cancel ? MB_OKCANCEL : MB_OK;
  switch (layout.kind) {
    case MessageKind::Warning: type |= MB_ICONWARNING; break;
    case MessageKind::Error: type |= MB_ICONERROR; break;
    case MessageKind::Info: type |= MB_ICONINFORMATION; break;
  }
  const std::string ok = layout.ok_label.empty() ? std::string(kDefaultOkLabel) : layout.ok_label;
  const std::string cancel = layout.cancel_label.empty() ? std::string(kDefaultCancelLabel) : layout.cancel_label;
  const int answer = ::MessageBoxW(owner_of(*state_), to_wide(layout.message).c_str(), to_wide(layout.title).c_str(), type);
  // Zero means that the box could not be shown, not that a button was pressed.
  if (answer == 0) return std::unexpected(failed("MessageBoxW"));
  if (answer == IDOK) return ok;
  // With a cancel button, closing the box or pressing Esc counts as cancel.
  return layout.with_cancel ? cancel : ok;
}

Result<std::optional<std::string>> Win32Backend::pick_folder(const FolderDialogSpec& layout) {
  ComPtr<IFileOpenDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  dialog.put_void());
  if (FAILED(hr)) return std::unexpected(failed_hr("CoCreateInstance FileOpenDialog", hr));
  FILEOPENDIALOGOPTIONS options = 0;
  // The dialog's default options are read first and added to, since SetOptions replaces the whole
  // set.
  dialog->GetOptions(&options);
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
  dialog->SetTitle(to_wide(layout.title).c_str());
  open_in(dialog.get(), layout.start_dir);
  return run_file_dialog(dialog.get(), owner_of(*state_));
}

Result<std::optional<std::string>> Win32Backend::save_file(const SaveDialogSpec& layout) {
  ComPtr<IFileSaveDialog> dialog;
  HRESULT hr = ::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                  dialog.put_void());
  if (FAILED(hr)) return std::unexpected(failed_hr("CoCreateInstance FileSaveDialog", hr));
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // The dialog itself asks before an existing file is chosen; this method only returns the path
  // and writes nothing.
  dialog->SetOptions(options | FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM);
  dialog->SetTitle(to_wide(layout.title).c_str());
  open_in(dialog.get(), layout.start_dir);
  if (!layout.default_name.empty()) dialog->SetFileName(to_wide(layout.default_name).c_str());
  std::wstring name = to_wide(layout.filter_name);
  std::wstring pattern;
  // Extensions are expected without a dot: {"mp4", "mkv"} becomes "*.mp4;*.mkv".
  for (const auto& ext : layout.extensions) pattern += (pattern.empty() ? L"*." : L";*.") + to_wide(ext);
  // The filter only borrows the two strings' buffers, so name and pattern must stay alive and
  // unchanged until SetFileTypes returns.
  COMDLG_FILTERSPEC filter{name.c_str(), pattern.c_str()};
  // The pattern is empty exactly when no extensions were given, so this also guards front() below.
  if (!pattern.empty()) {
    dialog->SetFileTypes(1, &filter);
    // Added when the user types a name without an extension: "clip" becomes "clip.mp4" if "mp4" is
    // first in the list.
    dialog->SetDefaultExtension(to_wide(layout.extensions.front()).c_str());
  }
  return run_file_dialog(dialog.get(), owner_of(*state_));
}

Result<> Win32Backend::open_url(const std::string& url) {
  // The returned HINSTANCE is really a number: above 32 means success, anything else is an error
  // code.
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", to_wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) return std::unexpected(failed("ShellExecuteW " + url));
  return {};
}

Result<> Win32Backend::reveal_item(const std::string& path) {
  // Checked first so that a missing path gets a plain message instead of a shell error code.
  if (::GetFileAttributesW(to_wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected("no such file or folder: " + path);
  }
  PIDLIST_ABSOLUTE item = nullptr;
  HRESULT hr = ::SHParseDisplayName(to_wide(path).c_str(), nullptr, &item, 0, nullptr);
  if (FAILED(hr)) return std::unexpected(failed_hr("SHParseDisplayName " + path, hr));
  // With a count of zero, the item itself is what gets selected, in a window of its parent folder.
  // The id list is freed before the result is checked, so a failure does not leak it.
  hr = ::SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
  ::CoTaskMemFree(item);
  if (FAILED(hr)) return std::unexpected(failed_hr("SHOpenFolderAndSelectItems " + path, hr));
  return {};
}

// Needs no backend or window, so it can be called before either exists.
void show_startup_message_box(const std::string& title, const std::string& text) {
#ifdef TOLVANE_TEST_HOOKS
  // Test builds: a test reads the box instead of clicking it away.
  if (const char* log = std::getenv("TOLVANE_TEST_MESSAGE_BOX_LOG"); log && *log) {
    // Appending keeps the text of earlier boxes, and binary mode keeps each '\n' a single byte.
    std::ofstream out(platform::path_from_utf8(log), std::ios::app | std::ios::binary);
    out << title << '\n' << text << '\n';
    return;
  }
#endif
  ::MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONWARNING);
}

}  // namespace tolvane::framework
