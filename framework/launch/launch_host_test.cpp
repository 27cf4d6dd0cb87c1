/*
 * Runs the launch functions against the real system, with real folders and files, and checks
 * failures by the error number that ends their text.
 */
#include "framework/launch/launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tolvane::framework {
namespace {

TEST(Launch, ProcessArgumentsStartWithThisProgram) {
  const auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  // Only the file name is compared, as the path depends on how the test was started.
  EXPECT_EQ(std::filesystem::path(args.front()).filename(), "framework_test");
}

TEST(Launch, PrivateFolderIsNewAndOnlyTheOwnersAndTheInstallerFileIsNeverReplaced) {
  auto a = create_private_dir("tolvane-launch-test-");
  auto b = create_private_dir("tolvane-launch-test-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  struct stat st{};
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto file = *a / "setup.exe";
  // The returned HeldFile closes at once, so the next write is refused because the path exists
  // (O_EXCL gives EEXIST, 17), not because of an open handle.
  EXPECT_TRUE(write_new_executable(file, "bytes"));
  auto again = write_new_executable(file, "other");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("(os error 17)"), std::string::npos) << again.error();
  std::filesystem::remove_all(*a);
  std::filesystem::remove_all(*b);
}

TEST(Launch, AProgramThatCannotStartIsAnErrorWithItsCode) {
  auto r = launch_detached("/nonexistent/setup.exe", {"/UPDATE"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("(os error 2)")) << r.error();
}

}  // namespace
}  // namespace tolvane::framework
