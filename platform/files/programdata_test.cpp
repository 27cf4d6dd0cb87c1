/*
 * Exercises reading and writing the wanted-state word, reading blobs that may be sealed, and the
 * sealing call beneath them. The cases work on real files in temporary folders. A sealed file is
 * assembled by hand as the header followed by the output of protect_data, so the reader is checked
 * against the file format itself. Tests that seal and unseal keep one testing::HostRoot alive
 * throughout, since both steps need the same key. Failures are told apart by the action name in
 * the error, which shows the step that was reached.
 */
#include "platform/files/programdata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/test_support.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Binary mode keeps "\r\n" and stray bytes exactly as given. The stream is a temporary, so it is
// closed by the end of the statement and the code under test sees the full content.
void write(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}
// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(WantedStateFile, ReadsTrimmedWordsElseUnknown) {
  testing::TempDir t;
  struct Case {
    std::string_view name;
    std::optional<std::string> content;  // none: no file
    WantedState expected;
  } cases[] = {
      {"running with CRLF", "running\r\n", WantedState::Running},
      {"stopped between blanks", "  stopped \t", WantedState::Stopped},
      {"ideographic space", "\u3000running", WantedState::Running},
      {"other case", "Running", WantedState::Unknown},
      {"other word", "stop", WantedState::Unknown},
      {"empty", "", WantedState::Unknown},
      {"not UTF-8", "running\xff", WantedState::Unknown},
      {"missing", std::nullopt, WantedState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = t.path() / "wanted-state";
    // The cases share one path; without this the "missing" case would read what the case before it
    // wrote.
    fs::remove(p);
    if (c.content) write(p, *c.content);
    EXPECT_EQ(read_wanted_state(p), c.expected);
  }
  // A path that exists but cannot be read as a file gives Unknown as well, not a failure.
  EXPECT_EQ(read_wanted_state(t.path()), WantedState::Unknown) << "a folder";
}

TEST(WantedStateFile, WritesExactlySevenBytesAndLeavesNoTemporaryFile) {
  struct Case {
    std::string_view name;
    std::optional<std::string> before;  // none: neither the file nor its folder exists
    bool stale_tmp;
    bool running;
  } cases[] = {
      {"rewrites in place", "stopped\r\n", false, true},
      {"rewrites a longer file", "running and more text", false, false},
      {"first write creates folder and file", std::nullopt, false, true},
      {"first write replaces a stale temporary file", std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case: the first-write cases depend on the target folder not being left
    // over from an earlier one.
    testing::TempDir t;
    const auto dir = t.path() / "ProgramData" / "Tolvane";
    const auto p = dir / "wanted-state";
    // With neither an old file nor a stale temporary one, the folder is left out, so
    // write_wanted_state has to create both missing levels.
    if (c.before || c.stale_tmp) fs::create_directories(dir);
    if (c.before) write(p, *c.before);
    if (c.stale_tmp) write(dir / "wanted-state.tmp", "junk");
    ASSERT_TRUE(write_wanted_state(p, c.running).has_value());
    EXPECT_EQ(read(p), c.running ? "running" : "stopped");
    // Both words are seven letters long. After the 21 bytes of "running and more text" a size of 7
    // shows that no tail of the old content survives and no line end is added.
    EXPECT_EQ(fs::file_size(p), 7u);
    EXPECT_FALSE(fs::exists(dir / "wanted-state.tmp"));
    EXPECT_EQ(read_wanted_state(p), c.running ? WantedState::Running : WantedState::Stopped);
  }
}

TEST(WantedStateFile, FailuresNameTheirStep) {
  testing::TempDir t;
  {
    // The folder cannot be made: a file stands where it should be.
    write(t.path() / "blocker", "x");
    // "blocker" is a regular file, so no folder can be created beneath it and the write stops at
    // its first step.
    const auto r = write_wanted_state(t.path() / "blocker" / "Tolvane" / "wanted-state", true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().action(), "create_wanted_state_dir");
  }
  {
    // A folder in the file's place: the move fails and the temporary file stays.
    fs::create_directories(t.path() / "d" / "wanted-state" / "inner");
    const auto r = write_wanted_state(t.path() / "d" / "wanted-state", false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().action(), "replace_wanted_state");
    // The new word was already complete in the temporary file when the move failed, which places
    // the failure after the write.
    EXPECT_EQ(read(t.path() / "d" / "wanted-state.tmp"), "stopped");
  }
  // The extension is replaced, not appended: "state.txt" becomes "state.tmp", while a name without
  // an extension just gains ".tmp".
  EXPECT_EQ(wanted_state_temp_path("C/x/wanted-state"), fs::path("C/x/wanted-state.tmp"));
  EXPECT_EQ(wanted_state_temp_path("C/x/state.txt"), fs::path("C/x/state.tmp"));
}

TEST(ProtectedFile, ReadsMissingPlainAndSealedFiles) {
  testing::HostRoot root;  // the host's data protection keys live here
  testing::TempDir t;
  const auto p = t.path() / "identity.key";
  const std::string label = "身份密钥";
  // The label's bytes serve as entropy here, and the reader gets the same label below; the two
  // must match byte for byte or the file does not unseal.
  auto sealed = protect_data(true, bytes("secret bytes"), bytes(label));
  ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
  std::string sealed_file = std::string(kProtectedHeader) + std::string(sealed->begin(), sealed->end());

  struct Case {
    std::string_view name;
    std::optional<std::string> content;
    bool sealed_read;
    std::optional<std::string> expected;
    bool file_left;
  } cases[] = {
      {"missing, plain read", std::nullopt, false, std::nullopt, false},
      {"missing, sealed read", std::nullopt, true, std::nullopt, false},
      {"plain read keeps the header", "TVDPAPI1whatever", false, "TVDPAPI1whatever", true},
      {"sealed read unseals", sealed_file, true, "secret bytes", true},
      {"sealed read of a 5-byte file deletes it", "short", true, std::nullopt, false},
      {"sealed read of legacy plain data deletes it", "S-1-5-21-1-2-3-1001", true, std::nullopt, false},
  };
  // The outer result tells whether reading worked, the inner optional whether there was data. A
  // missing file and a deleted legacy file are therefore both successes without a value. "short"
  // has 5 bytes, fewer than the 8 of "TVDPAPI1", so it also covers the header check on a file too
  // small to hold one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(p);
    if (c.content) write(p, *c.content);
    const auto r = read_programdata_blob({p, label, c.sealed_read});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // Fatal on a mismatch, because the comparison below dereferences c.expected whenever the blob
    // has a value.
    ASSERT_EQ(r->has_value(), c.expected.has_value());
    if (*r) {
      EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), *c.expected);
    }
    EXPECT_EQ(fs::exists(p), c.file_left);
  }
  // A second sealed read after the deletion finds nothing, again.
  const auto again = read_programdata_blob({p, label, true});
  // The last case above deleted the file, so this read takes the missing-file path.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(ProtectedFile, WrongEntropyFailsWithTheRecoveryText) {
  testing::HostRoot root;
  testing::TempDir t;
  const auto p = t.path() / "pairings.json";
  auto sealed = protect_data(true, bytes("{}"), bytes("配对记录"));
  ASSERT_TRUE(sealed.has_value());
  // The header is valid and the sealed bytes are intact; the label is the one thing that differs,
  // so the failure must come from unsealing.
  write(p, std::string(kProtectedHeader) + std::string(sealed->begin(), sealed->end()));
  const auto r = read_programdata_blob({p, "别的标签", true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().action(), "unseal_programdata_blob");
  const auto& detail = r.error().detail();
  // u8string gives char8_t text in C++20, which does not concatenate with std::string, hence the
  // copy. It also yields UTF-8 on Windows, where string() would use the narrow code page.
  const auto u8 = [](const fs::path& x) {
    const auto s = x.u8string();
    return std::string(s.begin(), s.end());
  };
  EXPECT_TRUE(detail.starts_with("别的标签无法解密（" + u8(p) + "）：")) << detail;
  EXPECT_NE(detail.find("删除 " + u8(t.path()) + " 下的 identity.key 与 pairings.json"), std::string::npos) << detail;
  EXPECT_TRUE(detail.ends_with("已配对的手机需要重新扫码配对")) << detail;
  // Unlike a file without the header, one that has it but fails to unseal is kept: the data may
  // still be readable with the right label or key.
  EXPECT_TRUE(fs::exists(p)) << "left untouched";
}

TEST(ProtectedFile, ReadFailureOtherThanMissing) {
  testing::TempDir t;
  const auto r = read_programdata_blob({t.path(), "主人", false});  // a folder cannot be read as a file
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().action(), "read_programdata_blob");
}

TEST(ProtectData, RoundTripAndWrongEntropy) {
  testing::HostRoot root;
  struct Case {
    std::string_view name;
    Bytes data, entropy;
    // Marks input that Wine will not seal; such a case is skipped there and still runs on the
    // other platforms.
    bool wine_refuses = false;
  } cases[] = {
      {"text", bytes("hello"), bytes("label")},
      {"empty entropy", bytes("hello"), {}},
      {"empty data", {}, bytes("label"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wine_refuses && testing::running_under_wine()) {
      std::printf("skipped under Wine (it refuses to seal empty data): %.*s\n", static_cast<int>(c.name.size()),
                  c.name.data());
      continue;
    }
    const auto sealed = protect_data(true, c.data, c.entropy);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().to_string();
    // Also meaningful for empty data: the sealed form must then be non-empty.
    EXPECT_NE(*sealed, c.data);
    const auto plain = protect_data(false, *sealed, c.entropy);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    EXPECT_EQ(*plain, c.data);
    // "other" differs from the entropy of every case, the empty one included, so unsealing has to
    // fail each time.
    const auto wrong = protect_data(false, *sealed, bytes("other"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().code, 13) << "ERROR_INVALID_DATA";
  }
}

TEST(ProtectData, OversizeInputIsRefusedWithItsOwnText) {
  // Refused from the length alone, before any byte is read, so the span's bytes need not exist.
  const std::uint8_t one = 0;
  // 2^32 is one more than a 32-bit length can hold; cut down to 32 bits it would become 0 and pass
  // as empty input.
  const std::span<const std::uint8_t> huge(&one, std::size_t{1} << 32);
  for (bool protect : {true, false}) {
    const auto r = protect_data(protect, huge, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "内容过大");
  }
  // The data is a single byte here, so the refusal can come only from the length of the entropy.
  const auto r = protect_data(true, std::span(&one, 1), huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "内容过大");
}

}  // namespace
}  // namespace tolvane::platform
