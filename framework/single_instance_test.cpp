/*
 * Checks the hand-over between two claims made in one process, and which raw messages the parser
 * accepts. The first test claims a name, claims it again with other arguments, compares what the
 * first handler received, then releases the name and claims it once more.
 */
#include "framework/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string_view>

#include "platform/own_process.h"

namespace tolvane::framework {
namespace {

// The process id keeps test runs going on at the same time out of each other's folder.
std::filesystem::path scratch_dir(std::string_view tag) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tv-" + std::string(tag) + "-" + std::to_string(platform::current_process_id()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(SingleInstance, HandOverCarriesArgumentsAndFolderAndEndsWithTheFirst) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    std::string cwd;
  } cases[] = {
      {"plain", {"x", "--y"}, "/b"},
      {"none", {}, ""},
      {"line break and quotes in an argument", {"a\nb", "\"q\""}, "C:\\Users\\u"},
      {"non-ASCII", {"\xE7\x85\xA7\xE7\x89\x87"}, "/home/\xC3\xA9"},
  };
  const auto dir = scratch_dir("si");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler runs on the serving thread, so a promise carries its values over. It is declared
    // before the first instance and therefore outlives the thread that writes to it, and it can be
    // set only once, so each case makes its own.
    std::promise<std::pair<std::vector<std::string>, std::string>> got;
    auto first = SingleInstance::claim(dir.string(), "app", {"first"}, "/a", [&](auto args, auto cwd) {
      got.set_value({std::move(args), std::move(cwd)});
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);
    auto second = SingleInstance::claim(dir.string(), "app", c.args, c.cwd, nullptr);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    // The acknowledgement follows the handler's return, so once the second claim has come back
    // null this value is already there.
    auto handed = got.get_future().get();
    EXPECT_EQ(handed.first, c.args);
    EXPECT_EQ(handed.second, c.cwd);
    // Runs the destructor, which joins the serving thread before the name is claimed again.
    first->reset();
    // With the first gone, the next start is the first again.
    auto again = SingleInstance::claim(dir.string(), "app", {}, "/", nullptr);
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(*again, nullptr);
  }
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, MessagesThatAreNotAHandOverAreRefused) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    bool accepted;
  } cases[] = {
      {"empty", "", false},
      {"cut short", R"({"args":["a")", false},
      {"not an object", R"(["a"])", false},
      {"wrong field types keep the launch", R"({"args":7,"cwd":[]})", true},
      {"whole", "{\"args\":[\"a\"],\"cwd\":\"/x\"}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SingleInstance::parse_hand_over(c.bytes).has_value(), c.accepted);
  }
  // The byte 0xFF is not valid UTF-8, so only the number of arguments is checked for it, while its
  // valid neighbour must come back unchanged.
  const auto round = SingleInstance::parse_hand_over(SingleInstance::hand_over_message({"\xFF", "b"}, "/c"));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->args.size(), 2u);
  EXPECT_EQ(round->args[1], "b");
  EXPECT_EQ(round->cwd, "/c");
}

}  // namespace
}  // namespace tolvane::framework
