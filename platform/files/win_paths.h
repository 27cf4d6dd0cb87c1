// Windows backend only: a path as the Win32 calls that open, move or delete a file take it.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane::platform::win {

// The path made full (the current folder, "." and ".." resolved, as the system would) and in its
// "\\?\" form (extended_length_path), so that a path past 259 characters opens as any other.
// A path the system cannot make full is returned as it was given.
[[nodiscard]] std::wstring opening_path(const std::filesystem::path& p);

}  // namespace tolvane::platform::win
