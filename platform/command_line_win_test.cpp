// The command line read back by the system's own parser: whatever the arguments hold, the words
// that come back are exactly the program and the arguments.
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/win/win_strings.h"

namespace tolvane::platform {
namespace {

std::vector<std::string> read_back(const std::string& line) {
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(win::to_wide(line).c_str(), &count);
  std::vector<std::string> out;
  if (words == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(win::to_utf8(words[i]));
  LocalFree(words);
  return out;
}

TEST(WindowsCommandLineWin, CommandLineToArgvWReadsBackEveryArgument) {
  // Arguments made of the characters the rules treat specially, in every order, so that runs of
  // backslashes meet quotes, blanks and the ends of the word.
  const std::string alphabet[] = {"\\", "\\\\", "\"", " ", "\t", "a", "\xC3\xA9", "\\\""};
  std::mt19937 random(20261214);
  const std::string program = R"(C:\Program Files\Tolvane\tvx-daemon.exe)";
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> args(random() % 4);
    for (auto& arg : args) {
      const auto length = random() % 7;
      for (std::size_t i = 0; i < length; ++i) arg += alphabet[random() % std::size(alphabet)];
    }
    const auto line = windows_command_line(program, args);
    ASSERT_TRUE(line.has_value());
    std::vector<std::string> want{program};
    want.insert(want.end(), args.begin(), args.end());
    ASSERT_EQ(read_back(*line), want) << "line: " << *line;
  }
}

}  // namespace
}  // namespace tolvane::platform
