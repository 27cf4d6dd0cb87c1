#include "platform/service/autostart.h"

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include "platform/win/com_ptr_win.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

using win::Bstr;
using win::ComPtr;

// CLSID_TaskScheduler, {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}.
constexpr CLSID kTaskSchedulerClsid = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr wchar_t kTaskName[] = L"Tolvane";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The failure's text: the COM error object's description when one is attached, else the system
// message for the HRESULT, else nothing (the HRESULT alone is shown).
ComFailure com_failure(HRESULT hr) {
  ComFailure f{static_cast<std::int32_t>(hr), {}};
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) == S_OK && info) {
    Bstr description;
    if (SUCCEEDED(info->GetDescription(description.put())) && !description.view().empty()) {
      f.message = win::to_utf8(description.view());
    }
  }
  if (f.message.empty()) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0 && buffer != nullptr) {
      std::wstring_view w(buffer, n);
      while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.remove_suffix(1);
      f.message = win::to_utf8(w);
    }
    if (buffer != nullptr) LocalFree(buffer);
  }
  return f;
}

std::unexpected<ComFailure> failed(HRESULT hr) { return std::unexpected(com_failure(hr)); }

VARIANT empty_variant() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

class ComTaskSession : public TaskSession {
 public:
  ComTaskSession(ITaskFolder* folder, ComPtr<IRegisteredTask> task) : folder_(folder), task_(std::move(task)) {}

  bool has_task() const override { return static_cast<bool>(task_); }

  TaskResult<void> register_definition(const std::string& xml) override {
    const Bstr path(kTaskName);
    const Bstr text(win::to_wide(xml));
    ComPtr<IRegisteredTask> registered;
    const HRESULT hr = folder_->RegisterTask(path.get(), text.get(), TASK_CREATE_OR_UPDATE, empty_variant(),
                                             empty_variant(), TASK_LOGON_INTERACTIVE_TOKEN, empty_variant(),
                                             registered.put());
    if (FAILED(hr)) return failed(hr);
    task_ = std::move(registered);
    return {};
  }

  TaskResult<void> run() override {
    ComPtr<IRunningTask> running;
    const HRESULT hr = task_->Run(empty_variant(), running.put());
    if (FAILED(hr)) return failed(hr);
    return {};
  }

  TaskResult<void> enable() override {
    const HRESULT hr = task_->put_Enabled(VARIANT_TRUE);
    if (FAILED(hr)) return failed(hr);
    return {};
  }

  TaskResult<void> stop() override {
    const HRESULT hr = task_->Stop(0);
    if (FAILED(hr)) return failed(hr);
    return {};
  }

  TaskResult<std::optional<std::uint32_t>> instance_pid() override {
    ComPtr<IRunningTaskCollection> instances;
    HRESULT hr = task_->GetInstances(0, instances.put());
    if (FAILED(hr)) return failed(hr);
    LONG count = 0;
    hr = instances->get_Count(&count);
    if (FAILED(hr)) return failed(hr);
    if (count <= 0) return std::optional<std::uint32_t>{};
    VARIANT index = empty_variant();
    index.vt = VT_I4;
    index.lVal = 1;
    ComPtr<IRunningTask> first;
    hr = instances->get_Item(index, first.put());
    if (FAILED(hr)) return failed(hr);
    DWORD pid = 0;
    hr = first->get_EnginePID(&pid);
    if (FAILED(hr)) return failed(hr);
    if (pid == 0) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(pid);
  }

  TaskResult<std::int32_t> last_run_result() override {
    LONG result = 0;
    const HRESULT hr = task_->get_LastTaskResult(&result);
    if (FAILED(hr)) return failed(hr);
    return static_cast<std::int32_t>(result);
  }

  TaskResult<TaskCommand> first_exec_path() override {
    ComPtr<ITaskDefinition> definition;
    HRESULT hr = task_->get_Definition(definition.put());
    if (FAILED(hr)) return failed(hr);
    ComPtr<IActionCollection> actions;
    hr = definition->get_Actions(actions.put());
    if (FAILED(hr)) return failed(hr);
    ComPtr<IAction> action;
    if (FAILED(actions->get_Item(1, action.put()))) return TaskCommand{TaskCommandUnreadable{}};
    ComPtr<IExecAction> exec;
    if (FAILED(action->QueryInterface(__uuidof(IExecAction), exec.put_void()))) {
      return TaskCommand{TaskCommandUnreadable{}};
    }
    Bstr path;
    if (FAILED(exec->get_Path(path.put()))) return TaskCommand{TaskCommandUnreadable{}};
    return TaskCommand{win::to_utf8(path.view())};
  }

  TaskResult<void> delete_task() override {
    const Bstr name(kTaskName);
    const HRESULT hr = folder_->DeleteTask(name.get(), 0);
    if (FAILED(hr)) return failed(hr);
    task_.reset();
    return {};
  }

  void sleep(std::chrono::milliseconds d) override { Sleep(static_cast<DWORD>(d.count())); }

 private:
  ITaskFolder* folder_;
  ComPtr<IRegisteredTask> task_;
};

TaskResult<void> connected_work(const std::function<TaskResult<void>(TaskSession&)>& work) {
  ComPtr<ITaskService> service;
  HRESULT hr = CoCreateInstance(kTaskSchedulerClsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                                service.put_void());
  if (FAILED(hr)) return failed(hr);
  hr = service->Connect(empty_variant(), empty_variant(), empty_variant(), empty_variant());
  if (FAILED(hr)) return failed(hr);
  ComPtr<ITaskFolder> root;
  const Bstr root_path(L"\\");
  hr = service->GetFolder(root_path.get(), root.put());
  if (FAILED(hr)) return failed(hr);
  ComPtr<IRegisteredTask> task;
  const Bstr name(kTaskName);
  hr = root->GetTask(name.get(), task.put());
  if (FAILED(hr) && hr != static_cast<HRESULT>(kTaskNotFound)) return failed(hr);
  if (FAILED(hr)) task.reset();
  ComTaskSession session(root.get(), std::move(task));
  return work(session);
}

}  // namespace

TaskResult<void> with_system_task_session(const std::function<TaskResult<void>(TaskSession&)>& work) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) return failed(init);
  // Every COM object of the work is released inside connected_work, before COM goes away.
  auto result = connected_work(work);
  CoUninitialize();
  return result;
}

Result<std::optional<std::string>> read_legacy_run_value() {
  win::UniqueHkey key;
  const LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_READ, key.put());
  if (win::is_not_found(s)) return std::optional<std::string>{};
  if (s != ERROR_SUCCESS) return fail_os("open HKCU Run key", static_cast<std::int32_t>(s));
  bool missing = false;
  auto text = win::read_registry_text(key.get(), L"Tolvane", &missing);
  if (missing) return std::optional<std::string>{};
  // A value that exists but cannot be read as text still counts as a registration.
  return std::optional<std::string>(text.value_or(std::string()));
}

Result<void> remove_legacy_run_value() {
  win::UniqueHkey key;
  LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, key.put());
  if (win::is_not_found(s)) return {};
  if (s != ERROR_SUCCESS) return fail_os("open HKCU Run key", static_cast<std::int32_t>(s));
  s = RegDeleteValueW(key.get(), L"Tolvane");
  if (s == ERROR_SUCCESS || win::is_not_found(s)) return {};
  return fail_os("delete Run value", static_cast<std::int32_t>(s));
}

}  // namespace tolvane::platform
