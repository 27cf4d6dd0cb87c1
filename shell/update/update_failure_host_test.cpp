/*
 * Checks the record's parser on plain text, the file functions in a temporary folder, and the key
 * chosen for a message. The two table tests run each row under a trace that names it, and a
 * mismatch does not stop the rows after it. The folder test is one sequence: each step depends on
 * what the step before left on disk.
 */
#include "shell/update/update_failure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "framework/update/update_server_test_support.h"

namespace tolvane::shell {
namespace {

// Rows are compared through the defaulted equality, so a row about one key also checks that the
// other two fields kept their values. In the byte-order mark row the mark is not white space to
// the trim, so the first line no longer equals the expected word.
TEST(UpdateFailureRecord, ReadsEveryLineForm) {
  const std::optional<std::string> none;
  struct Case {
    std::string_view name;
    std::string text;
    UpdateFailureState want;
  } cases[] = {
      {"three lines ended by CR LF", "install-failed\r\nversion=0.12.0\r\nservice=1\r\n", {true, true, "0.12.0"}},
      {"last line without an ending", "install-failed\nversion=0.12.0\nservice=1", {true, true, "0.12.0"}},
      {"empty", "", {false, false, none}},
      {"not UTF-8", "install-failed\nversion=0.12.0\xff\nservice=1\n", {false, false, none}},
      {"blanks around the first line", " \tinstall-failed  \n", {true, false, none}},
      {"capitals", "INSTALL-FAILED\n", {false, false, none}},
      {"full stop behind", "install-failed.\n", {false, false, none}},
      {"byte-order mark", "\xEF\xBB\xBFinstall-failed\n", {false, false, none}},
      {"ideographic space counts as white space", "\xE3\x80\x80install-failed\n", {true, false, none}},
      {"only a version line: line 1 is never read for keys", "version=0.12.0\n", {false, false, none}},
      {"empty version keeps the earlier one", "install-failed\nversion=0.12.0\nversion=\n", {true, false, "0.12.0"}},
      {"later version replaces", "install-failed\nversion=0.12.0\nversion=0.12.1\n", {true, false, "0.12.1"}},
      {"version value trimmed", "install-failed\n  version=  0.12.0 \n", {true, false, "0.12.0"}},
      {"blanks around the version's =", "install-failed\nversion = 0.12.0\n", {true, false, none}},
      {"service 1 then empty", "install-failed\nservice=1\nservice=\n", {true, false, none}},
      {"service 1 with blanks", "install-failed\nservice=  1 \n", {true, true, none}},
      {"service yes", "install-failed\nservice=yes\n", {true, false, none}},
      {"capital S prefix ignored", "install-failed\nService=1\n", {true, false, none}},
      {"other lines and empty lines skipped", "install-failed\n\nnote\nservice=1\n\n", {true, true, none}},
      {"keys in any order, the last counts", "install-failed\nservice=0\nversion=1.0.0\nservice=1\n",
       {true, true, "1.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_update_failure(c.text), c.want);
  }
}

TEST(UpdateFailureRecord, ReadsAndRemovesTheFileInAFolder) {
  framework::testing::TempDir dir;
  // The folder is still empty here, which covers the missing file. Comparing the dumped text also
  // pins the order of the JSON keys, which comparing the states would not.
  EXPECT_EQ(read_update_failure(dir.path()).to_json().dump(),
            R"({"failed":false,"service_restored":false,"version":null})");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(dir.path() / "update-failed") << "install-failed\r\nversion=0.12.0\r\nservice=1\r\n";
  EXPECT_EQ(read_update_failure(dir.path()).to_json().dump(),
            R"({"failed":true,"service_restored":true,"version":"0.12.0"})");
  EXPECT_TRUE(remove_update_failure_mark(dir.path()));
  // Success is also what a missing file gives, so the result alone would not prove that this file
  // was deleted.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "update-failed"));
  // Already gone counts as removed.
  EXPECT_TRUE(remove_update_failure_mark(dir.path()));
  // A folder named as the record cannot be deleted as a file: the system's text with its code.
  std::filesystem::create_directory(dir.path() / "update-failed");
  // With a file inside, the folder cannot be removed even by a call that accepts empty folders, so
  // the deletion has to fail.
  std::ofstream(dir.path() / "update-failed" / "x") << "x";
  auto r = remove_update_failure_mark(dir.path());
  // Stops the test on success, because error() may not be called on a result that holds no error.
  ASSERT_FALSE(r);
  // Only the form of the suffix is checked, not the number. It is the same prefix that
  // update_failure_key searches for.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();
}

// The large numbers guard the 32-bit range: 4294967301 is 2^32 + 5 and would become 5 if it were
// cut to 32 bits, and 2147483648 is one above the largest signed value. Both must give the general
// key. The rows with two suffixes show that the last one decides, in either direction.
TEST(UpdateFailureKey, PicksTheLockedFileKeyOnlyForCodes5And32AtTheEnd) {
  constexpr std::string_view kLocked = "ui.update_failed_file_locked";
  constexpr std::string_view kGeneral = "ui.update_failed";
  struct Case {
    std::string_view message;
    std::string_view key;
  } cases[] = {
      {"cannot replace file (os error 32)", kLocked},
      {"Access is denied. (os error 5)", kLocked},
      {"x (os error 32)  \t", kLocked},
      {"x (os error 32)\r\n", kLocked},
      {"x (os error 32)\xE3\x80\x80", kLocked},
      {"x (os error +32)", kLocked},
      {"x (os error 2)", kGeneral},
      {"x (os error -5)", kGeneral},
      {"x (os error )", kGeneral},
      {"x (os error 32a)", kGeneral},
      {"x (os error 4294967301)", kGeneral},
      {"x (os error 2147483648)", kGeneral},
      {"x (os error +-32)", kGeneral},
      {"x (os error 32) later", kGeneral},
      {"x (os error 32) then (os error 2)", kGeneral},
      {"x (os error 2) then (os error 5)", kLocked},
      {"x (os error 32", kGeneral},
      {"no suffix at all)", kGeneral},
      {"", kGeneral},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Both sides are string views, so the characters are compared, not the pointers.
    EXPECT_EQ(update_failure_key(c.message), c.key);
  }
}

}  // namespace
}  // namespace tolvane::shell
