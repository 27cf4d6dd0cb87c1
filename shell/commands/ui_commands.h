// The small UI commands' pieces that tests reach directly.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::shell {

inline constexpr std::size_t kStartupErrorTailBytes = 65'536;
inline constexpr int kQrQuietZone = 4;
inline constexpr int kQrMinImagePx = 720;

// The smallest whole module size (at least 1) that makes the image at least 720 px wide.
[[nodiscard]] constexpr int qr_module_px(int modules) {
  const int side = modules + 2 * kQrQuietZone;
  const int px = (kQrMinImagePx + side - 1) / side;
  return px < 1 ? 1 : px;
}

// {"key":…,"detail":…} of the last non-blank line of "logs/daemon.err" (its last 64 KiB); none
// when the file is missing, unreadable or blank.
[[nodiscard]] std::optional<nlohmann::ordered_json> read_daemon_startup_error(
    const std::filesystem::path& shell_data_dir);
// The same over the tail's bytes.
[[nodiscard]] std::optional<nlohmann::ordered_json> parse_daemon_startup_error(std::string_view bytes);
// The QR code of the text (level L) as SVG markup; the encoder's text on failure.
[[nodiscard]] std::expected<std::string, std::string> pair_qr_svg(const std::string& text);

}  // namespace tolvane::shell
