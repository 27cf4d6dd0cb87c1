// The updater's tests that need no network: settings, the install command line, the manifest's shape
// and the signature check. They build for every backend (under Wine too); updater_host_test.cpp
// has the ones that talk to an HTTPS server.
#include "framework/update/updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "framework/update/installer_sweep.h"
#include "framework/update/minisign_test_support.h"
#include "framework/update/updater_test_support.h"
#include "platform/test_support.h"

namespace tolvane::framework {
namespace {

using testing::manifest;
using testing::simple_newer;

// The first call has a good key and no endpoint. The endpoint is filled in before the second, so
// the key is then the only thing left to refuse.
TEST(UpdaterCheck, RefusesBadSettings) {
  UpdaterSettings settings;
  settings.pubkey = minisign::TestKeyPair::generate().public_key_setting();
  EXPECT_FALSE(Updater::create(settings, "0.5.0", simple_newer));
  settings.endpoints = {"https://127.0.0.1:1/m.json"};
  settings.pubkey = "bm90IGEga2V5";
  EXPECT_FALSE(Updater::create(settings, "0.5.0", simple_newer));
}

TEST(UpdaterInstall, NamesTheInstallModeOnTheCommandLine) {
  // Whole vectors are compared, so an extra argument or another order fails as well.
  EXPECT_EQ(Updater::installer_args(""), (std::vector<std::string>{"/UPDATE", "/MODE=passive"}));
  EXPECT_EQ(Updater::installer_args("quiet"), (std::vector<std::string>{"/UPDATE", "/MODE=quiet"}));
}

TEST(UpdateManifest, ParsesTheStaticShapeAndRefusesTheRest) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: parses
  } cases[] = {
      {"whole", manifest("0.6.0", "https://h/p.exe"), ""},
      {"notes and date absent",
       R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})", ""},
      {"no version", R"({"platforms":{}})", "no `version`"},
      {"version not a text", R"({"version":1,"platforms":{}})", "not a text"},
      {"no entry for this platform",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", "no package"},
      {"package over http", manifest("0.6.0", "http://h/p.exe"), "not https"},
      {"no signature", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/p"}}})",
       "no `signature`"},
      {"deep nesting", R"({"version":"1.0.0","x":)" + std::string(40, '[') + std::string(40, ']') + "}",
       "nested too deeply"},
      {"brackets inside a text do not count", R"({"version":"1.0.0","notes":")" + std::string(40, '[') +
                                                  R"(","platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}}})",
       ""},
      {"truncated", manifest("0.6.0", "https://h/p.exe").substr(0, 40), "not a JSON object"},
      {"not an object", "[]", "not a JSON object"},
      {"over the size cap", std::string(kManifestMaxBytes + 1, ' '), "too large"},
  };
  // Some texts have more than one fault, and the expected error fixes which is reported. The
  // deeply nested text also lacks `platforms`, yet must fail for its depth; the text of blanks is
  // no JSON object either, yet must fail for its size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_update_manifest(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

// What the Windows build could not do before it had libsodium: a package is accepted only with the
// signature its configured key made over exactly these bytes.
TEST(UpdaterVerify, AcceptsOnlyThePackageTheKeySigned) {
  const auto key = minisign::TestKeyPair::generate();
  const auto other = minisign::TestKeyPair::generate();
  UpdaterSettings settings;
  settings.endpoints = {"https://127.0.0.1:1/m.json"};
  settings.pubkey = key.public_key_setting();
  auto updater = Updater::create(settings, "0.5.0", simple_newer);
  ASSERT_TRUE(updater) << updater.error();
  const std::string package = "MZ" + std::string(200000, 'p');
  std::string flipped = package;
  // The byte at 150000 is a 'p' (0x70) and becomes 't' (0x74). The length stays 200002, so only
  // the content can give the change away.
  flipped[150000] ^= 0x04;
  // Signs the unchanged `package` whatever the case, so the case with `flipped` pairs a genuine
  // signature with bytes it was not made over.
  const auto signed_by = [&](const minisign::TestKeyPair& k, minisign::Algorithm algorithm) {
    return minisign::TestKeyPair::encode(k.sign(package, algorithm, "timestamp:1 file:setup.exe"));
  };
  struct Case {
    std::string_view name;
    std::string signature;
    std::string package;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {"signed by the key", signed_by(key, minisign::Algorithm::Prehashed), package, ""},
      {"signed by the key, legacy form", signed_by(key, minisign::Algorithm::Legacy), package, ""},
      {"one bit of the package changed", signed_by(key, minisign::Algorithm::Prehashed), flipped,
       "failed signature verification"},
      {"signed by another key", signed_by(other, minisign::Algorithm::Prehashed), package,
       "failed signature verification"},
      {"signature not base64", "%%%", package, "update signature is invalid"},
      {"no signature", "", package, "update signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateOffer offer{.version = "0.6.0", .url = "https://127.0.0.1:1/p.exe", .signature = c.signature};
    // The bytes are handed over directly, so the offer's address plays no part in the result. A
    // signature that cannot be decoded and one that does not match have different error texts, and
    // the table keeps them apart.
    auto r = updater->verify(offer, minisign::bytes_of(c.package));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

#ifdef _WIN32
// A junction (a mount point): the link a user makes without any privilege. The reparse data's
// layout is the documented mount-point form.
std::string make_dir_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  // A junction starts as an empty folder, which the reparse data set below then turns into a link.
  // An empty text means success, and any other text says which call failed.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return "CreateDirectoryW failed: " + std::to_string(GetLastError());
  // Backup semantics are needed to get a handle on a folder at all. The second flag opens the
  // entry itself rather than anything it might lead to.
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "CreateFileW failed: " + std::to_string(GetLastError());
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  // Bytes for both names, each with its terminating null. For the target `C:\t` the names have 8
  // and 4 characters, so this is (9 + 5) * 2 = 28.
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Eight bytes of header (tag, data length, reserved), eight for the four name fields, then the
  // names: 44 bytes in the example. The vector starts zeroed, which leaves the reserved field at
  // 0.
  std::vector<std::uint8_t> data(8 + 8 + names);
  // Stores the low 16 bits, low byte first; 36 becomes 0x24, 0x00.
  const auto put16 = [&](std::size_t at, std::size_t v) {
    data[at] = static_cast<std::uint8_t>(v);
    data[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  constexpr DWORD kMountPointTag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
  constexpr DWORD kSetReparsePoint = 0x000900A4;  // FSCTL_SET_REPARSE_POINT
  std::memcpy(data.data(), &kMountPointTag, 4);
  // Counts what follows the first eight bytes: 8 + 28 = 36 in the example.
  put16(4, 8 + names);                                      // ReparseDataLength
  // Offsets count from the start of the names at byte 16, and lengths leave the null out. In the
  // example the substitute name has offset 0 and length 16, and the print name has offset 18 and
  // length 8. The copies below must land at the same places.
  put16(8, 0);                                              // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));           // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));     // PrintNameOffset
  put16(14, print.size() * sizeof(wchar_t));                // PrintNameLength
  std::memcpy(data.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = DeviceIoControl(h, kSetReparsePoint, data.data(), static_cast<DWORD>(data.size()), nullptr, 0,
                                  &returned, nullptr);
  // Read before the handle is closed, since later calls may overwrite the last error.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    // Without this a failed attempt would leave an ordinary folder where the caller expects a link
    // or nothing.
    RemoveDirectoryW(link.c_str());
    return "FSCTL_SET_REPARSE_POINT failed: " + std::to_string(error);
  }
  return {};
}
#else
std::string make_dir_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::create_directory_symlink(target, link, ec);
  // The message of a clear `error_code` need not be empty, so success is turned into an empty text
  // explicitly.
  return ec ? ec.message() : std::string();
}
#endif

// The sweep removes what earlier installs left, and nothing that merely bears their name: a link
// in the place of a folder (or inside one) goes as a link, and what it points to stays whole.
TEST(UpdaterSweep, RemovesEarlierFoldersAndNeverFollowsALink) {
  platform::testing::TempDir base;
  const auto target = base.path() / "precious";
  std::filesystem::create_directories(target);
  std::ofstream(target / "keep.txt") << "keep";
  const auto earlier = base.path() / "tolvane-update-1234-1-0";
  std::filesystem::create_directories(earlier / "nested");
  std::ofstream(earlier / "tolvane-0.6.0-setup.exe") << "MZ";
  std::ofstream(earlier / "nested" / "x.dll") << "MZ";
  // Runs before the sweep, so a system that cannot make links skips the test instead of failing
  // it. Once this link could be made, the next one is required to work.
  if (const auto made = make_dir_link(earlier / "inner-link", target); !made.empty()) {
    GTEST_SKIP() << "no directory link can be made here (" << made << "); the host build's test shows the rule";
  }
  ASSERT_TRUE(make_dir_link(base.path() / "tolvane-update-link", target).empty());
  // Bears the prefix but is no folder, so the sweep has to leave it. `other-folder` is the
  // opposite case: a folder without the prefix.
  std::ofstream(base.path() / "tolvane-update-file") << "not a folder";
  std::filesystem::create_directories(base.path() / "other-folder");

  Updater::sweep_earlier_installers(base.path());

  // `symlink_status` looks at the entry itself. A plain `exists` would follow a link, and would
  // report a leftover link with a missing target as gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(earlier)));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base.path() / "tolvane-update-link")));
  // Two links lead here, one beside the earlier folder and one inside it, so this file covers both
  // ways of following a link.
  EXPECT_TRUE(std::filesystem::exists(target / "keep.txt")) << "the sweep followed a link";
  EXPECT_TRUE(std::filesystem::exists(base.path() / "tolvane-update-file"));
  EXPECT_TRUE(std::filesystem::exists(base.path() / "other-folder"));
}

// What the sweep does with an entry, judged on the entry as it was opened.
TEST(UpdaterSweep, JudgesEachEntryAsItWasOpened) {
  using sweep::Step;
  // Depth 0 is an entry found directly in the base folder, and higher depths lie inside a folder
  // being emptied. An entry with neither flag is a file. The cases fix three rules: a link is
  // removed as itself at whatever depth, even when it also counts as a folder; a file is left at
  // depth 0 but removed further in; a folder is emptied at depth 15 and left at 16.
  struct Case {
    std::string_view name;
    sweep::Entry entry;
    int depth;
    Step step;
  } cases[] = {
      {"a folder an earlier install left", {.folder = true}, 0, Step::EmptyThenRemove},
      {"a link in the place of one", {.link = true}, 0, Step::RemoveItself},
      {"a junction, which the system calls a folder too", {.folder = true, .link = true}, 0, Step::RemoveItself},
      {"someone's file that bears the name", {}, 0, Step::Leave},
      {"a file inside", {}, 1, Step::RemoveItself},
      {"a folder inside", {.folder = true}, 1, Step::EmptyThenRemove},
      {"a link inside", {.link = true}, 3, Step::RemoveItself},
      {"a junction inside", {.folder = true, .link = true}, 3, Step::RemoveItself},
      {"a folder as deep as the updater makes", {.folder = true}, 15, Step::EmptyThenRemove},
      {"a folder deeper than the updater makes", {.folder = true}, 16, Step::Leave},
      {"a file that deep", {}, 16, Step::RemoveItself},
      {"a junction that deep", {.folder = true, .link = true}, 16, Step::RemoveItself},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sweep::step_for(c.entry, c.depth), c.step);
  }
}

// A folder that was opened for removal and then moved aside, a link to the user's data put in its
// place, leads the sweep nowhere but where it was: on Windows the folder cannot be moved while it is
// held, and where it can (the host), what is emptied is the folder that was opened.
TEST(UpdaterSweep, AFolderSwappedForALinkAfterItWasOpenedIsNotFollowed) {
  namespace fs = std::filesystem;
  platform::testing::TempDir base;
  const auto precious = base.path() / "precious";
  // `precious` and `earlier` hold the same relative names. A sweep that went by path after the
  // swap would therefore find matching entries to delete in `precious`, and the checks at the end
  // would notice.
  fs::create_directories(precious / "inner");
  std::ofstream(precious / "keep.txt") << "keep";
  std::ofstream(precious / "inner" / "keep.txt") << "keep";
  const auto earlier = base.path() / "tolvane-update-77-1-0";
  fs::create_directories(earlier / "inner");
  std::ofstream(earlier / "keep.txt") << "MZ";
  std::ofstream(earlier / "inner" / "keep.txt") << "MZ";
  const auto aside = base.path() / "aside";

  // Opened before the rename, because the test is about what happens between opening an entry and
  // removing it.
  auto held = sweep::open_entry(earlier);
  ASSERT_TRUE(held);
  std::error_code refused;
  // The overload with an error code is used because a refusal is a valid outcome here, not a
  // failure of the test.
  fs::rename(earlier, aside, refused);
  const bool moved = !refused;
#ifdef _WIN32
  EXPECT_FALSE(moved) << "the folder was moved while the sweep held it";
#endif
  if (moved) {
    // From here the old path leads to `precious`, while `held` still stands for the folder now
    // called `aside`.
    ASSERT_EQ(make_dir_link(earlier, precious), "");
  }
  // Called with the entry already held, at depth 0, so no new look at the base folder can hide the
  // swap.
  sweep::remove_entry(*held, 0);
  // Let go before the checks: on Windows a removed entry can keep its name until the last handle
  // on it is closed.
  held.reset();

  EXPECT_TRUE(fs::exists(precious / "keep.txt")) << "the sweep followed the link put in the folder's place";
  EXPECT_TRUE(fs::exists(precious / "inner" / "keep.txt")) << "the sweep followed the link put in the folder's place";
  if (moved) {
    // `is_empty` throws for a missing path, so this also expects the moved folder itself to
    // remain, emptied, under its new name.
    EXPECT_TRUE(fs::is_empty(aside)) << "the folder that was opened was not emptied";
  } else {
    // When the move was refused nothing was swapped, and the folder must be gone as in a plain
    // sweep.
    EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
  }
}

}  // namespace
}  // namespace tolvane::framework
