#include "platform/service/service_pipe.h"

#include <algorithm>

#include "platform/service/service_mode.h"
#include "platform/files/programdata.h"
#include "platform/ipc/sid.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace {

bool allows(std::span<const PeerRole> allowed, PeerRole role) {
  return std::find(allowed.begin(), allowed.end(), role) != allowed.end();
}

}  // namespace

std::string_view peer_role_text(PeerRole role) { return role == PeerRole::Shell ? "Shell" : "Daemon"; }

std::string io_error_text(const PlatformError& error) {
  if (const auto* source = error.source()) return source->to_string();
  if (error.kind() == PlatformError::Kind::Failed) return error.detail();
  return error.to_string();
}

Result<std::string> daemon_pipe_name() {
  if (windows_service_installed()) return std::string(kServicePipeName);
  auto sid = current_user_sid();
  if (!sid) return sid;
  return "tvx-" + *sid;
}

std::optional<DaemonEndpoint> daemon_endpoint() {
  auto name = daemon_pipe_name();
  return DaemonEndpoint(PipeEndpoint{name ? *name : std::string(kServicePipeName)});
}

std::expected<PeerRole, std::string> check_pipe_server(std::span<const PeerRole> allowed,
                                                      const PipeServerFacts& facts) {
  if (!allows(allowed, PeerRole::Daemon)) return std::unexpected(std::string("客户端只接受 daemon 作为服务端"));
  if (!facts.owner) return std::unexpected("读不出管道属主：" + facts.owner.error());
  if (!facts.session) return std::unexpected("读不出服务端会话：" + facts.session.error().to_string());
  if (!facts.expected_owner) return std::unexpected("算不出期望的服务端：" + facts.expected_owner.error().to_string());
  if (*facts.owner != *facts.expected_owner) {
    return std::unexpected("管道属主是 " + *facts.owner + "，不是 Tolvane 后台服务（应为 " + *facts.expected_owner +
                           "）——可能被别的程序抢注");
  }
  if (facts.service_mode && *facts.session != 0) {
    return std::unexpected("服务端在会话 " + std::to_string(*facts.session) +
                           "，Tolvane 后台服务只在会话 0——可能被别的程序抢注");
  }
  return PeerRole::Daemon;
}

std::expected<PeerRole, std::string> check_pipe_client(std::span<const PeerRole> allowed,
                                                      const std::expected<std::string, std::string>& client_sid,
                                                      const Result<std::string>& user_sid) {
  if (!client_sid) return std::unexpected("取不到客户端身份：" + client_sid.error());
  if (!user_sid) return std::unexpected("读不出管道访问策略：" + user_sid.error().to_string());
  if (*client_sid != *user_sid) return std::unexpected(*client_sid + " 不是运行 daemon 的用户 " + *user_sid);
  if (allows(allowed, PeerRole::Shell)) return PeerRole::Shell;
  if (allows(allowed, PeerRole::Daemon)) return PeerRole::Daemon;
  return std::unexpected(*client_sid + " 不能以 " + std::string(peer_role_text(PeerRole::Daemon)) + " 身份连接");
}

std::expected<PeerRole, std::string> verify_pipe_server(const PipeConnection& connection,
                                                       const std::expected<std::uint32_t, OsError>& server_session,
                                                       std::span<const PeerRole> allowed) {
  // The role is checked before anything about the pipe is read.
  if (!allows(allowed, PeerRole::Daemon)) return check_pipe_server(allowed, {});
  PipeServerFacts facts;
  facts.owner = detail::pipe_owner_sid(connection);
  facts.session = server_session;
  if (facts.owner && facts.session) {
    facts.service_mode = windows_service_installed();
    facts.expected_owner = facts.service_mode ? service_account_sid() : current_user_sid();
  }
  return check_pipe_server(allowed, facts);
}

std::expected<PeerRole, std::string> verify_pipe_client(const PipeConnection& connection,
                                                       std::span<const PeerRole> allowed) {
  const auto client = pipe_client_sid(connection);
  if (!client) return check_pipe_client(allowed, std::unexpected(io_error_text(client.error())), std::string());
  return check_pipe_client(allowed, *client, current_user_sid());
}

std::expected<PeerRole, std::string> verify_pipe_peer(const PipeConnection& connection,
                                                     std::span<const PeerRole> allowed) {
  if (connection.end() == PipeConnection::End::Client) {
    return verify_pipe_server(connection, detail::pipe_server_session(connection), allowed);
  }
  return verify_pipe_client(connection, allowed);
}

Result<std::string> pipe_client_sid(const PipeConnection& server_end) {
  return detail::pipe_client_sid_impl(server_end);
}

Result<std::optional<std::string>> read_owner(const std::filesystem::path& path) {
  auto bytes = read_programdata_blob({path, std::string(kOwnerRecordLabel), false});
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<std::string>{};
  const std::string_view raw(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  if (!is_valid_utf8(raw)) return fail("read_owner", "主人记录不是 UTF-8");
  const std::string text(trim_unicode_space(raw));
  if (text.size() >= 4 && text.starts_with("S-1-")) {
    if (auto sid = string_to_sid(text); !sid) return std::unexpected(sid.error());
    return std::optional(text);
  }
  return fail("validate_sid", "不是 SID：" + text);
}

}  // namespace tolvane::platform
