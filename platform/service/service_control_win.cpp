#include "platform/service/service_control.h"

#include <windows.h>

#include <vector>

#include "platform/text.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

SC_HANDLE handle_of(const ServiceHandle& s) { return reinterpret_cast<SC_HANDLE>(s.raw()); }

std::int32_t last_hresult() { return hresult_from_win32(GetLastError()); }

}  // namespace

namespace detail {

Result<std::optional<ServiceHandle>> open_service_impl(std::string_view name, std::uint32_t access) {
  win::UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.valid()) return fail_os("OpenSCManagerW", last_hresult());
  const std::wstring wide = win::to_wide(name);
  SC_HANDLE service = OpenServiceW(manager.get(), wide.c_str(), access);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<ServiceHandle>{};
    return fail_os("OpenServiceW", hresult_from_win32(error));
  }
  return std::optional<ServiceHandle>(ServiceHandle(reinterpret_cast<std::intptr_t>(service), std::string(name)));
}

void close_service_impl(std::intptr_t raw) { CloseServiceHandle(reinterpret_cast<SC_HANDLE>(raw)); }

Result<RawServiceStatus> query_status_impl(const ServiceHandle& service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(handle_of(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return fail_os("QueryServiceStatusEx", last_hresult());
  }
  return RawServiceStatus{status.dwCurrentState, status.dwProcessId, status.dwWin32ExitCode};
}

Result<RawServiceConfig> query_config_impl(const ServiceHandle& service) {
  DWORD needed = 0;
  // Expected to fail: it reports the size.
  QueryServiceConfigW(handle_of(service), nullptr, 0, &needed);
  std::vector<std::uint64_t> buffer((std::max<DWORD>(needed, 1024) + 7) / 8, 0);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(handle_of(service), config, static_cast<DWORD>(buffer.size() * 8), &needed)) {
    return fail_os("QueryServiceConfigW", last_hresult());
  }
  RawServiceConfig out;
  if (config->lpBinaryPathName != nullptr) {
    const std::wstring_view w(config->lpBinaryPathName);
    out.binary_path = utf16_to_utf8_strict(std::u16string(w.begin(), w.end())).value_or("");
  }
  out.start_type = config->dwStartType;
  return out;
}

std::optional<std::uint32_t> start_impl(const ServiceHandle& service) {
  if (StartServiceW(handle_of(service), 0, nullptr)) return std::nullopt;
  return GetLastError();
}

void stop_impl(const ServiceHandle& service) {
  SERVICE_STATUS status{};
  ControlService(handle_of(service), SERVICE_CONTROL_STOP, &status);
}

}  // namespace detail

}  // namespace tolvane::platform
