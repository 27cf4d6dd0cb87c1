#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::platform {
namespace {

TEST(WindowsCommandLine, QuotesWhatWouldSplitOrEscapeAndNothingElse) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string_view line;
  } cases[] = {
      {"plain words stay bare", {"--version", "--json"}, R"("C:\app\tvx.exe" --version --json)"},
      {"a folder with a blank", {R"(C:\Program Files\x)"}, R"("C:\app\tvx.exe" "C:\Program Files\x")"},
      {"an empty argument still counts", {"", "b"}, R"("C:\app\tvx.exe" "" b)"},
      {"backslashes without a quote stay single", {R"(a\\b\c)"}, R"("C:\app\tvx.exe" a\\b\c)"},
      {"a trailing backslash before the closing quote doubles", {R"(C:\My Photos\)"},
       R"("C:\app\tvx.exe" "C:\My Photos\\")"},
      {"a quote is escaped and its backslashes double", {R"(a\"b)"}, R"("C:\app\tvx.exe" "a\\\"b")"},
      {"quotes only", {R"("")"}, R"("C:\app\tvx.exe" "\"\"")"},
      {"tab and line feed are blanks", {"a\tb", "c\nd"}, "\"C:\\app\\tvx.exe\" \"a\tb\" \"c\nd\""},
      {"non-ASCII passes through", {"\xE7\x85\xA7 \xE7\x89\x87"}, "\"C:\\app\\tvx.exe\" \"\xE7\x85\xA7 \xE7\x89\x87\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = windows_command_line(R"(C:\app\tvx.exe)", c.args);
    ASSERT_TRUE(line.has_value()) << line.error().to_string();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(WindowsCommandLine, RefusesWhatNoCommandLineCanCarry) {
  const std::vector<std::string> none;
  const std::vector<std::string> with_nul{std::string("a\0b", 3)};
  EXPECT_FALSE(windows_command_line(R"(C:\a "quoted" name.exe)", none).has_value());
  EXPECT_FALSE(windows_command_line("", none).has_value());
  EXPECT_FALSE(windows_command_line(R"(C:\a.exe)", with_nul).has_value());
  EXPECT_EQ(windows_command_line(R"(C:\dir with blank\a.exe)", none).value(), R"("C:\dir with blank\a.exe")");
}

}  // namespace
}  // namespace tolvane::platform
