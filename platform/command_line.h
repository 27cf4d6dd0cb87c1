// A Windows command line from a program and its arguments, quoted so that CommandLineToArgvW and
// the C runtime's start-up both read back exactly the arguments given: a path with blanks, quotes
// or trailing backslashes (what users name) can never split into more arguments or merge into one.
// UTF-8 in and out: the rules only concern ASCII blanks, quotes and backslashes, which UTF-16
// carries as the same units.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/platform_error.h"

namespace tolvane::platform {

// The program comes first, quoted whole: the first word follows other rules (no escapes), so it
// may hold no quote. A NUL anywhere cannot be passed and fails too.
[[nodiscard]] Result<std::string> windows_command_line(std::string_view program, std::span<const std::string> args);

// One argument as the rules of the later words want it (appended to `line`).
void append_quoted_argument(std::string& line, std::string_view arg);

}  // namespace tolvane::platform
