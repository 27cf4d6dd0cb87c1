/*
 * Converts SIDs and looks up accounts through the Windows security API. Account and token lookups
 * end in sid_to_string, so every SID leaves here in the same string form. Memory the system
 * allocates is handed to an owner object at once, and the bytes are copied out before that owner
 * releases it.
 */
#include "platform/ipc/sid.h"

#include <windows.h>
#include <sddl.h>

#include <vector>

#include "platform/ipc/sid_win.h"
#include "platform/win/win_handles.h"
#include "platform/win/win_strings.h"

namespace tolvane::platform {

namespace {

constexpr std::string_view kUnknownSid = "<unknown sid>";

}  // namespace

std::string sid_to_string(const Sid& sid) {
  // Revision, count and authority take 8 bytes; anything shorter could not even be inspected
  // without reading past its end.
  if (sid.bytes.size() < 8) return std::string(kUnknownSid);
  // ConvertSidToStringSidW trusts the SID; the layout is checked first.
  auto* psid = const_cast<std::uint8_t*>(sid.bytes.data());
  // GetLengthSid works from the count inside the SID: a count of 2 means 8 + 2 * 4 = 16 bytes, so
  // a 12-byte buffer is refused here before the conversion reads beyond it.
  if (!IsValidSid(psid) || GetLengthSid(psid) != sid.bytes.size()) return std::string(kUnknownSid);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(psid, &text) || text == nullptr) return std::string(kUnknownSid);
  win::UniqueLocalAlloc owner(text);
  return win::to_utf8(text);
}

Result<Sid> string_to_sid(std::string_view text) {
  const std::wstring wide = win::to_wide(text);
  PSID psid = nullptr;
  if (!ConvertStringSidToSidW(wide.c_str(), &psid) || psid == nullptr) {
    return fail("ConvertStringSidToSidW", "SID 不合法：" + std::string(text));
  }
  win::UniqueLocalAlloc owner(psid);
  const auto* bytes = static_cast<const std::uint8_t*>(psid);
  // The copy is made while owner still holds the system's allocation.
  return Sid{std::vector<std::uint8_t>(bytes, bytes + GetLengthSid(psid))};
}

Result<std::string> token_user_sid(HANDLE token) {
  DWORD size = 0;
  // This first call is expected to fail; it is made for the size it stores.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // 8-byte aligned and zeroed, at least 128 bytes.
  std::vector<std::uint64_t> buffer((std::max<DWORD>(size, 128) + 7) / 8, 0);
  // The buffer is counted in 8-byte words, rounded up: a size of 130 gives 17 words, or 136 bytes.
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
    return fail_os("GetTokenInformation", static_cast<std::int32_t>(GetLastError()));
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const auto* bytes = static_cast<const std::uint8_t*>(user->User.Sid);
  // User.Sid points into buffer, so the SID is copied out while buffer is alive.
  return sid_to_string(Sid{std::vector<std::uint8_t>(bytes, bytes + GetLengthSid(user->User.Sid))});
}

namespace detail {

Result<std::string> account_sid_impl(std::string_view account) {
  const std::wstring name = win::to_wide(account);
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use{};
  // Called without buffers to learn both sizes. A SID size still at 0 means the account was not
  // found.
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
  if (sid_size == 0) return fail("LookupAccountNameW", "查不到账户 " + std::string(account) + "（SID 长度 0）");
  std::vector<std::uint8_t> sid(sid_size, 0);
  // The second call also writes the domain name, which is not used afterwards.
  std::wstring domain(std::max<DWORD>(domain_size, 1), L'\0');
  if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return fail_os("LookupAccountNameW", static_cast<std::int32_t>(GetLastError()));
  }
  return sid_to_string(Sid{std::move(sid)});
}

Result<std::string> current_user_sid_impl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail_os("OpenProcessToken", static_cast<std::int32_t>(GetLastError()));
  }
  // Closes the token on return, after token_user_sid has read it.
  win::UniqueHandle owner(token);
  return token_user_sid(token);
}

}  // namespace detail

}  // namespace tolvane::platform
