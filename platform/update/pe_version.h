// The installer check of the update flow: reads the FileVersion of a Windows installer held in
// memory (a bounded walk of the PE32/PE32+ resource tree) and refuses a package that is not newer.
// Pure computation: every field read is bounds-checked and every sum saturates.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

struct InstallerVerdict {
  enum class Kind {
    Accepted,            // nothing to report
    Rejected,            // must not be installed; reason says why
    PublisherUnchecked,  // accepted, publisher not verified; reason is a fixed text
    DowngradeCheckOnly,  // accepted after the version check alone (the only accepting verdict here)
  };
  Kind kind = Kind::Accepted;
  std::string reason;

  friend bool operator==(const InstallerVerdict&, const InstallerVerdict&) = default;
};

// Rejected with a Chinese reason when the FileVersion cannot be read, is not a semantic version, or
// is not greater than current_version; else DowngradeCheckOnly.
[[nodiscard]] InstallerVerdict check_installer_version(std::span<const std::uint8_t> installer,
                                                       std::string_view current_version);

// The FileVersion text of the installer's version resource, or the failure text.
[[nodiscard]] std::expected<std::string, std::string> read_installer_file_version(
    std::span<const std::uint8_t> installer);

// Nothing when file_version (semantic) is greater than current, else the failure text.
[[nodiscard]] std::expected<void, std::string> compare_installer_version(std::string_view file_version,
                                                                         std::string_view current);

// One block of a version resource (VS_VERSIONINFO, StringFileInfo, StringTable, String).
struct VersionBlock {
  std::string key;
  std::span<const std::uint8_t> value;
  std::span<const std::uint8_t> children;
};

// Parses the block at offset of area; failure texts count offsets from the start of area.
[[nodiscard]] std::expected<VersionBlock, std::string> parse_version_block(std::span<const std::uint8_t> area,
                                                                          std::size_t offset);
// The blocks of a children area in order; a block that fails to parse is the last item.
[[nodiscard]] std::vector<std::expected<VersionBlock, std::string>> version_block_children(
    std::span<const std::uint8_t> area);
// The FileVersion of the version resource's bytes.
[[nodiscard]] std::expected<std::string, std::string> find_file_version(std::span<const std::uint8_t> resource);

}  // namespace tolvane::platform
