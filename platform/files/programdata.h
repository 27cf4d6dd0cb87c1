// The machine-wide files shared by the shell and the background service: the wanted-state file
// and protected data files ("TVDPAPI1" + data sealed for the account, or the older plain layout).
//
// Host backend: data protection is a libsodium stand-in bound to the account (its key under the
// host root's accounts/keys) and to this host root ("computer"); a wrong entropy, another account
// or another host root fails as Windows does, with ERROR_INVALID_DATA.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_error.h"

namespace tolvane::platform {

enum class WantedState : std::uint8_t { Stopped = 0, Running = 1, Unknown = 2 };

inline constexpr std::string_view kProtectedHeader = "TVDPAPI1";
// The owner record's label: its name in messages, and the entropy were it sealed.
inline constexpr std::string_view kOwnerRecordLabel = "主人";

// "running" / "stopped" after trimming; every other content and every failure is Unknown.
[[nodiscard]] WantedState read_wanted_state(const std::filesystem::path& path);
// Exactly the 7 bytes "running" or "stopped", flushed to disk: rewritten in place when the file
// exists, else written to "<name>.tmp" beside it and moved into place.
[[nodiscard]] Result<void> write_wanted_state(const std::filesystem::path& path, bool running);
// The temporary file of a first write: the extension replaced by "tmp".
[[nodiscard]] std::filesystem::path wanted_state_temp_path(const std::filesystem::path& path);

struct ProgramDataRead {
  std::filesystem::path path;
  std::string label;  // shown in messages; for sealed files its UTF-8 bytes are the entropy
  bool sealed = false;
};

// None: the file is missing, or a plain legacy file was found where a sealed one was expected (it
// is deleted; a sealed reader never accepts unprotected data).
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> read_programdata_blob(const ProgramDataRead& request);

// Seals (protect) or unseals data for the current account with the entropy.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, OsError> protect_data(bool protect,
                                                                            std::span<const std::uint8_t> data,
                                                                            std::span<const std::uint8_t> entropy);

namespace detail {
std::expected<std::vector<std::uint8_t>, OsError> protect_data_impl(bool protect, std::span<const std::uint8_t> data,
                                                                    std::span<const std::uint8_t> entropy);
}  // namespace detail

}  // namespace tolvane::platform
