// A tiny Windows service for the service-control tests under Wine: reports Running, stops on
// request. With the argument "--stop-at-once" it reports Stopped right after it starts.
#include <windows.h>

#include <cwchar>

namespace {

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
bool g_stop_at_once = false;

// Stop is offered only while the state is Running; the pending and stopped reports accept no
// controls.
void report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = exit_code;
  SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    // Stop-pending must go out before the event is set: service_main may wake at once, and its
    // Stopped report has to be the last one.
    report(SERVICE_STOP_PENDING);
    SetEvent(g_stop_event);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status_handle = RegisterServiceCtrlHandlerExW(L"", handler, nullptr);
  if (g_status_handle == nullptr) return;
  if (g_stop_at_once) {
    report(SERVICE_STOPPED);
    return;
  }
  // The event has to exist before Running is reported, because that report opens the way for stop
  // requests, and the handler signals this handle.
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_RUNNING);
  WaitForSingleObject(g_stop_event, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--stop-at-once") == 0) g_stop_at_once = true;
  }
  // The dispatcher runs service_main on another thread and blocks until the service has stopped,
  // so the flag is parsed first.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L""), service_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
