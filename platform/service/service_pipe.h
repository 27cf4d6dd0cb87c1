// The background service's pipe: its name, where the shell connects, and who is at the other end.
// A client must find the pipe owned by the account the service runs under (no other program may
// squat the name and receive the shell's requests); a server must find the client running as the
// expected user. The check functions return a Chinese message text when they refuse.
//
// Host backend: the pipe's owner and the server's session are the listener's .owner and .session
// files, the client's identity is the one its client announced (see pipe.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ipc/pipe.h"
#include "platform/platform_error.h"

namespace tolvane::platform {

enum class PeerRole : std::uint8_t { Shell = 0, Daemon = 1 };
[[nodiscard]] std::string_view peer_role_text(PeerRole role);

// Where the background service listens. Windows produces only the pipe shape; the path-and-token
// shape carries no peer check (its token line stands in for it).
struct LocalNameEndpoint {
  std::string name;
  bool flag = false;
  friend bool operator==(const LocalNameEndpoint&, const LocalNameEndpoint&) = default;
};
struct PipeEndpoint {
  std::string name;  // the last component of the pipe's path
  friend bool operator==(const PipeEndpoint&, const PipeEndpoint&) = default;
};
struct PathTokenEndpoint {
  std::string path;
  std::string token;
  friend bool operator==(const PathTokenEndpoint&, const PathTokenEndpoint&) = default;
};
using DaemonEndpoint = std::variant<LocalNameEndpoint, PipeEndpoint, PathTokenEndpoint>;

inline constexpr std::string_view kServicePipeName = "tvx-svc";

// "tvx-svc" in service mode (no further calls), else "tvx-" + current_user_sid() (its error as is).
[[nodiscard]] Result<std::string> daemon_pipe_name();
// Always the pipe shape: daemon_pipe_name(), or "tvx-svc" when that fails.
[[nodiscard]] std::optional<DaemonEndpoint> daemon_endpoint();

// The role of the far end, or the message that refuses it. The client end asks for the server's
// session and runs verify_pipe_server; the server end runs verify_pipe_client.
[[nodiscard]] std::expected<PeerRole, std::string> verify_pipe_peer(const PipeConnection& connection,
                                                                   std::span<const PeerRole> allowed);
// server_session: the server's session number, or the error of asking for it.
[[nodiscard]] std::expected<PeerRole, std::string> verify_pipe_server(
    const PipeConnection& connection, const std::expected<std::uint32_t, OsError>& server_session,
    std::span<const PeerRole> allowed);
[[nodiscard]] std::expected<PeerRole, std::string> verify_pipe_client(const PipeConnection& connection,
                                                                     std::span<const PeerRole> allowed);

// The SID string of the client connected to this server end (impersonation on Windows, always
// reverted; the process ends if it cannot be).
[[nodiscard]] Result<std::string> pipe_client_sid(const PipeConnection& server_end);
// The owner record: the SID it holds (trimmed and validated), none when the file does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_owner(const std::filesystem::path& path);

// The decisions, as pure functions of what the checks learned.
struct PipeServerFacts {
  std::expected<std::string, std::string> owner;           // the owner's SID string, or why it is unknown
  std::expected<std::uint32_t, OsError> session;           // the server's session
  bool service_mode = false;
  Result<std::string> expected_owner = std::string();      // the service account's or the user's SID
};
[[nodiscard]] std::expected<PeerRole, std::string> check_pipe_server(std::span<const PeerRole> allowed,
                                                                    const PipeServerFacts& facts);
[[nodiscard]] std::expected<PeerRole, std::string> check_pipe_client(
    std::span<const PeerRole> allowed, const std::expected<std::string, std::string>& client_sid,
    const Result<std::string>& user_sid);

// The text of an error as an I/O error shows it: the OS error's text, or the detail of a Failed.
[[nodiscard]] std::string io_error_text(const PlatformError& error);

namespace detail {
// The pipe's owner SID string, or the reason: an OS error's text or "管道没有属主".
std::expected<std::string, std::string> pipe_owner_sid(const PipeConnection& connection);
std::expected<std::uint32_t, OsError> pipe_server_session(const PipeConnection& connection);
Result<std::string> pipe_client_sid_impl(const PipeConnection& server_end);
}  // namespace detail

}  // namespace tolvane::platform
