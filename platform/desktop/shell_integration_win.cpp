#include "platform/desktop/shell_integration.h"

#include <windows.h>
#include <inspectable.h>
#include <propkey.h>
#include <propsys.h>
#include <propvarutil.h>
#include <roapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winstring.h>

#include "platform/win/com_ptr_win.h"
#include "platform/env_text.h"
#include "platform/files/path_text.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

using win::ComPtr;

constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tolvane";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The few WinRT interfaces a toast needs, declared from their documented layouts (IUnknown and
// IInspectable first, then the methods in order; only the methods used are named).
struct IXmlDocument : IInspectable {};
struct IToastNotification : IInspectable {};
struct IXmlDocumentIO : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadXml(HSTRING xml) = 0;
};
struct IToastNotificationFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotification(IXmlDocument* content, IToastNotification** value) = 0;
};
struct IToastNotifier : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Show(IToastNotification* notification) = 0;
};
struct IToastNotificationManagerStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifier(IToastNotifier** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateToastNotifierWithId(HSTRING application_id, IToastNotifier** value) = 0;
};

constexpr IID kIidXmlDocument = {0xf7f3a506, 0x1e87, 0x42d6, {0xbc, 0xfb, 0xb8, 0xc8, 0x09, 0xfa, 0x54, 0x94}};
constexpr IID kIidXmlDocumentIO = {0x6cd0e74e, 0xee65, 0x4489, {0x9e, 0xbf, 0xca, 0x43, 0xe8, 0x7b, 0xa6, 0x37}};
constexpr IID kIidToastNotificationFactory = {0x04124b20, 0x82c6, 0x4229, {0xb1, 0x09, 0xfd, 0x9e, 0xd4, 0x66, 0x2b, 0x53}};
constexpr IID kIidToastNotificationManagerStatics = {
    0x50ac103f, 0xd235, 0x4598, {0xbb, 0xef, 0x98, 0xfe, 0x4d, 0x1a, 0x3a, 0xd4}};

class Hstring {
 public:
  explicit Hstring(std::wstring_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &h_))) h_ = nullptr;
  }
  ~Hstring() { WindowsDeleteString(h_); }
  Hstring(const Hstring&) = delete;
  Hstring& operator=(const Hstring&) = delete;
  HSTRING get() const { return h_; }

 private:
  HSTRING h_ = nullptr;
};

class RunKeyWin : public RunKey {
 public:
  explicit RunKeyWin(HKEY key) : key_(key) {}
  ~RunKeyWin() override { RegCloseKey(key_); }
  std::optional<std::string> read(std::string_view name) override {
    bool missing = false;
    return win::read_registry_text(key_, win::to_wide(name).c_str(), &missing);
  }
  std::optional<std::int32_t> write(std::string_view name, std::string_view data) override {
    const std::wstring wide = win::to_wide(data);
    const LSTATUS s = RegSetValueExW(key_, win::to_wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                     static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    if (s != ERROR_SUCCESS) return static_cast<std::int32_t>(s);
    return std::nullopt;
  }

 private:
  HKEY key_;
};

class WinShellSystem : public ShellSystem {
 public:
  std::optional<std::string> install_location(RegistryRoot root) override {
    win::UniqueHkey key;
    const HKEY hive = root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (RegOpenKeyExW(hive, kUninstallKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return std::nullopt;
    bool missing = false;
    return win::read_registry_text(key.get(), L"InstallLocation", &missing);
  }
  std::expected<std::unique_ptr<RunKey>, std::int32_t> create_run_key() override {
    HKEY key = nullptr;
    const LSTATUS s = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (s != ERROR_SUCCESS) return std::unexpected(static_cast<std::int32_t>(s));
    return std::make_unique<RunKeyWin>(key);
  }
  std::optional<std::string> env(const char* name) override { return env_text(name); }
  std::string windows_path_text(const std::filesystem::path& p) override { return path_display(p); }
  std::optional<std::uint32_t> read_volume_property_u32(const std::string& path) override {
    return tolvane::platform::read_volume_property_u32(path);
  }
};

}  // namespace

ShellSystem& default_shell_system() {
  static WinShellSystem system;
  return system;
}

void deliver_toast(std::string_view app_id, const std::string& xml) {
  // An apartment already initialised differently still lets the calls below work or fail alone.
  (void)RoInitialize(RO_INIT_MULTITHREADED);

  ComPtr<IInspectable> instance;
  const Hstring document_class(L"Windows.Data.Xml.Dom.XmlDocument");
  if (FAILED(RoActivateInstance(document_class.get(), instance.put()))) return;
  ComPtr<IXmlDocumentIO> document_io;
  if (FAILED(instance->QueryInterface(kIidXmlDocumentIO, document_io.put_void()))) return;
  const Hstring text(win::to_wide(xml));
  if (FAILED(document_io->LoadXml(text.get()))) return;
  ComPtr<IXmlDocument> document;
  if (FAILED(instance->QueryInterface(kIidXmlDocument, document.put_void()))) return;

  ComPtr<IToastNotificationFactory> factory;
  const Hstring toast_class(L"Windows.UI.Notifications.ToastNotification");
  if (FAILED(RoGetActivationFactory(toast_class.get(), kIidToastNotificationFactory, factory.put_void()))) return;
  ComPtr<IToastNotification> toast;
  if (FAILED(factory->CreateToastNotification(document.get(), toast.put()))) return;

  ComPtr<IToastNotificationManagerStatics> manager;
  const Hstring manager_class(L"Windows.UI.Notifications.ToastNotificationManager");
  if (FAILED(RoGetActivationFactory(manager_class.get(), kIidToastNotificationManagerStatics, manager.put_void()))) {
    return;
  }
  ComPtr<IToastNotifier> notifier;
  const Hstring id(win::to_wide(app_id));
  if (FAILED(manager->CreateToastNotifierWithId(id.get(), notifier.put()))) return;
  (void)notifier->Show(toast.get());
}

std::optional<std::uint32_t> read_volume_property_u32(const std::string& path) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::optional<std::uint32_t> value;
  {
    ComPtr<IPropertyStore> store;
    const std::wstring wide = win::to_wide(path);
    if (SUCCEEDED(SHGetPropertyStoreFromParsingName(wide.c_str(), nullptr, GPS_DEFAULT, IID_IPropertyStore,
                                                    store.put_void())) &&
        store) {
      // The volume's drive-encryption protection property of the shell.
      const PROPERTYKEY key = {{0x2d15a9a1, 0xa556, 0x4189, {0x91, 0xad, 0x02, 0x74, 0x58, 0xf1, 0x1a, 0x07}}, 1717};
      PROPVARIANT pv;
      PropVariantInit(&pv);
      if (SUCCEEDED(store->GetValue(key, &pv))) {
        ULONG v = 0;
        if (SUCCEEDED(PropVariantToUInt32(pv, &v))) value = v;
      }
      PropVariantClear(&pv);
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return value;
}

}  // namespace tolvane::platform
