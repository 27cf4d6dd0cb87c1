// Windows backend only: UTF-8 <-> UTF-16 conversion for the Win32 calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::platform::win {

// Lossy: ill-formed UTF-16 becomes U+FFFD.
[[nodiscard]] std::string to_utf8(std::wstring_view w);
// Strict: unpaired surrogates give none.
[[nodiscard]] std::optional<std::string> to_utf8_strict(std::wstring_view w);
[[nodiscard]] std::wstring to_wide(std::string_view s);

}  // namespace tolvane::platform::win
