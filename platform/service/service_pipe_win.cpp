/*
 * Answers the same identity questions from Windows itself: the owner from the pipe's security
 * descriptor, the session from the pipe, and the client's SID by briefly impersonating it.
 * Impersonation changes the calling thread, so it is undone before the token is examined.
 */
#include "platform/service/service_pipe.h"

#include <windows.h>
#include <aclapi.h>

#include <cstdlib>

#include "platform/ipc/sid.h"
#include "platform/ipc/sid_win.h"
#include "platform/win/win_handles.h"

namespace tolvane::platform::detail {

namespace {

HANDLE handle_of(const PipeConnection& c) { return reinterpret_cast<HANDLE>(c.native_handle()); }

}  // namespace

std::expected<std::string, std::string> pipe_owner_sid(const PipeConnection& connection) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(handle_of(connection), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  // Takes over the descriptor before any check, so each return below frees it.
  win::UniqueLocalAlloc owner_of_descriptor(descriptor);
  if (error != ERROR_SUCCESS) return std::unexpected(os_error_from_code(static_cast<std::int32_t>(error)).to_string());
  if (owner == nullptr) return std::unexpected(std::string("管道没有属主"));
  // The owner SID lies inside the descriptor, so its bytes are copied out while that memory is
  // still held.
  const auto* bytes = static_cast<const std::uint8_t*>(owner);
  return sid_to_string(Sid{std::vector<std::uint8_t>(bytes, bytes + GetLengthSid(owner))});
}

std::expected<std::uint32_t, OsError> pipe_server_session(const PipeConnection& connection) {
  ULONG session = 0;
  if (!GetNamedPipeServerSessionId(handle_of(connection), &session)) return std::unexpected(last_os_error());
  return static_cast<std::uint32_t>(session);
}

Result<std::string> pipe_client_sid_impl(const PipeConnection& server_end) {
  if (!ImpersonateNamedPipeClient(handle_of(server_end))) {
    return fail_os("ImpersonateNamedPipeClient", static_cast<std::int32_t>(GetLastError()));
  }
  HANDLE token = nullptr;
  // TRUE has the access check made against the process's own identity, not the impersonated
  // client's.
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Saved at once, because RevertToSelf may replace the thread's last error.
  const DWORD open_error = GetLastError();
  // Never go on under the client's identity.
  if (!RevertToSelf()) std::abort();
  if (!opened) return fail_os("OpenThreadToken", static_cast<std::int32_t>(open_error));
  win::UniqueHandle owner(token);
  auto sid = token_user_sid(token);
  if (!sid) return fail("pipe_client_sid", sid.error().to_string());
  return sid;
}

}  // namespace tolvane::platform::detail
