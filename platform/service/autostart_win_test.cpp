#include "platform/service/autostart.h"

#include <windows.h>
#include <oleauto.h>
#include <taskschd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/win/win_strings.h"

namespace tolvane::platform {
namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

void set_run_value(DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, L"Tolvane", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(WinLegacyRunValue, ReadAndRemoveInTheRegistry) {
  ASSERT_TRUE(remove_legacy_run_value());
  auto none = read_legacy_run_value();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const wchar_t text[] = L"C:\\old\\tvx-daemon.exe";
  set_run_value(REG_SZ, text, sizeof(text));
  auto read = read_legacy_run_value();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>("C:\\old\\tvx-daemon.exe"));

  const BYTE binary[] = {1, 2, 3};
  set_run_value(REG_BINARY, binary, sizeof(binary));
  read = read_legacy_run_value();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, std::optional<std::string>("")) << "a value of another type still counts";

  ASSERT_TRUE(remove_legacy_run_value());
  EXPECT_FALSE(*read_legacy_run_value());
  EXPECT_TRUE(remove_legacy_run_value()) << "removing what is gone succeeds";
}

// The registered definition as the Task Scheduler gives it back (IRegisteredTask::get_Xml).
std::optional<std::wstring> registered_xml() {
  std::optional<std::wstring> out;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return out;
  {
    constexpr CLSID kTaskScheduler = {0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
    ITaskService* service = nullptr;
    ITaskFolder* folder = nullptr;
    IRegisteredTask* task = nullptr;
    VARIANT empty;
    VariantInit(&empty);
    BSTR root = SysAllocString(L"\\");
    BSTR name = SysAllocString(L"Tolvane");
    BSTR xml = nullptr;
    if (SUCCEEDED(CoCreateInstance(kTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, __uuidof(ITaskService),
                                   reinterpret_cast<void**>(&service))) &&
        SUCCEEDED(service->Connect(empty, empty, empty, empty)) && SUCCEEDED(service->GetFolder(root, &folder)) &&
        SUCCEEDED(folder->GetTask(name, &task)) && SUCCEEDED(task->get_Xml(&xml)) && xml != nullptr) {
      out = std::wstring(xml, SysStringLen(xml));
    }
    SysFreeString(xml);
    SysFreeString(root);
    SysFreeString(name);
    if (task) task->Release();
    if (folder) folder->Release();
    if (service) service->Release();
  }
  CoUninitialize();
  return out;
}

// Wine's Task Scheduler answers once its service runs; the first start may find the service
// database locked.
bool schedule_service_running() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return false;
  SC_HANDLE service = OpenServiceW(manager, L"Schedule", SERVICE_START | SERVICE_QUERY_STATUS);
  bool running = false;
  if (service != nullptr) {
    for (int attempt = 0; attempt < 50 && !running; ++attempt) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) {
        running = true;
        break;
      }
      StartServiceW(service, 0, nullptr);
      Sleep(100);
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return running;
}

TEST(WinTaskScheduler, RegistersTheDefinitionAndReadsItBack) {
  if (!schedule_service_running()) GTEST_SKIP() << "the Task Scheduler service does not run in this prefix";
  const std::string exe = "C:\\Program Files\\Tolvane & Co\\tvx-daemon.exe";
  const auto xml = autostart_task_xml("WORKGROUP\\tester", exe);

  // The system parses the definition: registering proves it well-formed. Running it may not be
  // implemented (Wine answers E_NOTIMPL); the task stays registered either way.
  auto registered = with_system_task_session([&](TaskSession& s) { return s.register_definition(xml); });
  ASSERT_TRUE(registered) << registered.error().to_string();

  std::optional<TaskCommand> command;
  bool exists = false;
  auto read = with_system_task_session([&](TaskSession& s) -> TaskResult<void> {
    auto e = task_exists(s);
    if (!e) return std::unexpected(e.error());
    exists = *e;
    auto c = read_task_command(s);
    if (!c) return std::unexpected(c.error());
    if (*c) command = **c;
    return {};
  });
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_TRUE(exists);

  // The scheduler's own reading of the definition, given back as its XML.
  const auto stored = registered_xml();
  ASSERT_TRUE(stored);
  const std::string back = win::to_utf8(*stored);
  for (const char* element :
       {"<Description>Tolvane background service: starts at logon and is restarted within a minute if it exits. "
        "Stopping the service in Tolvane removes this task.</Description>",
        "<MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
        "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
        "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>", "<StartWhenAvailable>true</StartWhenAvailable>",
        "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>", "<Priority>5</Priority>", "<Enabled>true</Enabled>"}) {
    EXPECT_NE(back.find(element), std::string::npos) << element << " in\n" << back;
  }
  // The first action's program; Wine does not implement the action collection's items, which
  // reads as an unreadable command there.
  ASSERT_TRUE(command);
  if (std::holds_alternative<std::string>(*command)) {
    EXPECT_EQ(std::get<std::string>(*command), exe);
  } else {
    std::printf("note: the task's actions cannot be read back here; the command reads as unreadable\n");
  }

  auto ran = with_system_task_session([](TaskSession& s) { return s.run(); });
  if (!ran) {
    std::printf("note: running a task is not implemented here: %s\n", ran.error().to_string().c_str());
  }

  auto deleted = with_system_task_session([](TaskSession& s) { return s.delete_task(); });
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  exists = true;
  ASSERT_TRUE(with_system_task_session([&](TaskSession& s) -> TaskResult<void> {
    exists = s.has_task();
    return {};
  }));
  EXPECT_FALSE(exists) << "GetTask's file-not-found means no task";
}

}  // namespace
}  // namespace tolvane::platform
