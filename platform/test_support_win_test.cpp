/*
 * Supplies the Windows side of the test helpers, converting between UTF-8 in the interface and
 * UTF-16 in the system calls. It also lists access-control entries and detects Wine.
 */
#include "platform/test_support.h"

#include <windows.h>
#include <sddl.h>

#include <stdexcept>

#include "platform/win/win_strings.h"

namespace tolvane::platform::testing {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // The process environment block is what the code under test reads (GetEnvironmentVariableW).
  const std::wstring n = win::to_wide(name);
  // A null value deletes the variable. The converted temporary lives until the call returns.
  SetEnvironmentVariableW(n.c_str(), value ? win::to_wide(*value).c_str() : nullptr);
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

std::map<std::string, std::uint32_t> acl_grants(const void* acl) {
  std::map<std::string, std::uint32_t> out;
  auto* list = static_cast<ACL*>(const_cast<void*>(acl));
  // A null list gives an empty map.
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(list, i, &ace)) continue;
    // Allow and deny entries share their layout up to the SID.
    auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    // SidStart is the first part of a SID stored inside the entry, so its address serves as the
    // SID's.
    if (!ConvertSidToStringSidW(&entry->SidStart, &text)) continue;
    const std::string sid = win::to_utf8(text);
    LocalFree(text);
    // Masks for one key are joined: entries of 0x1 and 0x2 give 0x3.
    out[(entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE ? "" : "deny ") + sid] |= entry->Mask;
  }
  return out;
}

void end_host_services(const std::filesystem::path&) {}

bool running_under_wine() {
  // Wine's ntdll exports wine_get_version, which Windows lacks.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring n = win::to_wide(name);
  // This size counts the terminating null, while the second call returns the length without it:
  // "abc" gives 4, then 3, and the resize drops the extra character.
  const DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring v(size, L'\0');
  v.resize(GetEnvironmentVariableW(n.c_str(), v.data(), size));
  return win::to_utf8(v);
}

TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  GetTempPathW(MAX_PATH, base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::path(base) /
                     (L"tvh-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64()) +
                      L"-" + std::to_wstring(attempt));
    // Creation fails if the name exists, so success proves the folder is new; otherwise the next
    // attempt number changes the name.
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

}  // namespace tolvane::platform::testing
