/*
 * Answers who owns a pipe, which session serves it and who the client is, on the host backend.
 * Owner and session come from small text records beside the pipe's socket, read through one shared
 * helper; the client's identity comes from the pipe layer.
 */
#include "platform/service/service_pipe.h"
#include "platform/win/win32_errors.h"

#include "platform/host/host_root.h"
#include "platform/host/host_util.h"
#include "platform/ipc/pipe_host.h"
#include "platform/text.h"

namespace tolvane::platform::detail {

namespace {


// The suffix is appended to the file name itself, so ".owner" names a sibling of the socket, not
// an entry below it.
std::optional<std::string> pipe_fact(const PipeConnection& connection, std::string_view suffix) {
  const auto socket = host::pipe_socket_path(connection.name());
  if (!socket) return std::nullopt;
  auto text = host::read_text(std::filesystem::path(*socket) += std::string(suffix));
  if (!text) return std::nullopt;
  return std::string(trim_unicode_space(*text));
}

}  // namespace

std::expected<std::string, std::string> pipe_owner_sid(const PipeConnection& connection) {
  auto owner = pipe_fact(connection, ".owner");
  if (!owner || owner->empty()) return std::unexpected(std::string("管道没有属主"));
  return *owner;
}

std::expected<std::uint32_t, OsError> pipe_server_session(const PipeConnection& connection) {
  const auto text = pipe_fact(connection, ".session");
  // A missing record and text that parse_u32 rejects both end as kErrorNotSupported.
  const auto session = text ? host::parse_u32(*text) : std::nullopt;
  if (!session) return std::unexpected(os_error_from_code(kErrorNotSupported));
  return *session;
}

Result<std::string> pipe_client_sid_impl(const PipeConnection& server_end) {
  // Only the server end has a client to identify.
  if (server_end.end() != PipeConnection::End::Server) return fail_os("ImpersonateNamedPipeClient", kErrorAccessDenied);
  const auto client = host::pipe_client_identity(server_end);
  if (!client) return fail_os("OpenThreadToken", kErrorAccessDenied);
  return client->user_sid;
}

}  // namespace tolvane::platform::detail
