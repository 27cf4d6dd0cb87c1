#include "platform/command_line.h"

namespace tolvane::platform {

void append_quoted_argument(std::string& line, std::string_view arg) {
  // Without blanks or quotes an argument reads back as it is, backslashes included.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t slashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote: there they double, and the quote
    // gets one of its own.
    line.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    line += c;
  }
  // Before the closing quote they would escape it.
  line.append(slashes * 2, '\\');
  line += '"';
}

Result<std::string> windows_command_line(std::string_view program, std::span<const std::string> args) {
  if (program.empty() || program.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
    return fail("CreateProcessW", "a program path cannot hold a quote or NUL");
  }
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return fail("CreateProcessW", "an argument cannot hold NUL");
    line += ' ';
    append_quoted_argument(line, arg);
  }
  return line;
}

}  // namespace tolvane::platform
