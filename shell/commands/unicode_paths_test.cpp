// A user whose profile, install folder and library have Chinese names (one with a character
// outside the Basic Multilingual Plane, a surrogate pair in UTF-16): every path the page's text
// names is the folder the user has, never a twin spelled byte by byte.
#include <gtest/gtest.h>

#include <set>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "shell/app/app_seams.h"
#include "shell/testing/command_test_support.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::CommandHarness;
namespace fs = std::filesystem;

// The first two names each end in a four-byte UTF-8 character, which takes two UTF-16 units; the
// third has none.
const testing::MachineNames kNames{"照片用户\xF0\x9F\x90\xB1", "图库 \xF0\x9D\x84\x9E", "安装目录"};

// Lists the direct children of the folder without descending, so that two listings can be compared
// as sets.
std::set<fs::path> entries(const fs::path& dir) {
  std::set<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path());
  return out;
}

// Follows one asset through the commands: the service names its path, the file manager reveals it,
// the media scope grants it and the media route serves it. Each step must lead to the same file.
TEST(UnicodePaths, TheAssetTheServiceNamesIsRevealedGrantedAndServed) {
  CommandHarness h({}, testing::fast_timings(), kNames);
  h.start_daemon();
  const auto page = h.invoke("daemon_timeline_page", {{"limit", 1}});
  ASSERT_TRUE(page.ok()) << page.body;
  const std::string hash = page.value["items"][0]["hash"];
  const std::string text = h.invoke("daemon_asset_path", {{"hash", hash}}).value["path"];
  const fs::path file = platform::path_from_utf8(text);
  ASSERT_TRUE(fs::is_regular_file(file)) << text;
  // The file existing is not enough: the path must also be spelled with the library folder's own
  // display text.
  EXPECT_TRUE(text.starts_with(platform::path_display(h.library_dir()))) << text;

  ASSERT_TRUE(h.invoke("reveal_asset", {{"hash", hash}}).ok());
  EXPECT_EQ(h.revealed(), std::vector<std::string>{text});

  const auto granted = h.invoke("allow_media_scope", {{"hash", hash}});
  ASSERT_TRUE(granted.ok()) << granted.body;
  // The grant answers the file's final path text, which is what the page then requests, and not
  // necessarily the spelling the service used.
  EXPECT_EQ(granted.value, *platform::final_path_text(file));
  const auto served = h.media_get(granted.value.get<std::string>());
  EXPECT_EQ(served.status, 200);
  std::string body;
  ASSERT_TRUE(served.read_body(body));
  const auto bytes = platform::read_whole_file(file);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(body, std::string(bytes->begin(), bytes->end()));
}

TEST(UnicodePaths, SetLibraryDirInServiceModeProtectsThePickedFolderAndNoOther) {
  CommandHarness h({}, testing::fast_timings(), kNames);
  h.machine.wanted_state_path = h.root.path() / "wanted-state";
  std::vector<fs::path> protected_dirs;
  // Replaces the step that creates and protects the library folder: it records the path it was
  // given and creates the folder plainly, so the test can tell which folder was chosen.
  h.env.create_library_dir = [&](const fs::path& dir) -> std::expected<void, std::string> {
    protected_dirs.push_back(dir);
    fs::create_directories(dir);
    return {};
  };
  h.start_daemon();
  const fs::path picked = h.root.path() / platform::path_from_utf8("新图库 \xF0\x9F\x93\xB7");
  // Taken after the daemon started, so folders made by its start do not count as new.
  const auto before = entries(h.root.path());
  h.set_pick(platform::path_display(picked));
  const auto a = h.invoke("set_library_dir");
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(protected_dirs, std::vector<fs::path>{picked});
  const auto requests = h.requests("config.set_library");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["params"]["library"], platform::path_display(picked));
  auto after = entries(h.root.path());
  for (const auto& p : before) after.erase(p);
  // A wrongly decoded name would create a second folder beside the picked one, and this exact
  // comparison would show it.
  EXPECT_EQ(after, std::set<fs::path>{picked});
}

TEST(UnicodePaths, DesktopLogIsWrittenInTheUsersOwnDataFolder) {
  CommandHarness h({}, testing::fast_timings(), kNames);
  h.start_daemon();
  const auto dir = platform::path_from_utf8(startup_platform().shell_data_dir());
  EXPECT_EQ(dir, h.shell_dir());
  // Makes sure that the user's name really is part of the path; without it the test would pass
  // while proving nothing about such names.
  ASSERT_TRUE(dir.native().find(platform::path_from_utf8(kNames.user).native()) != fs::path::string_type::npos);
  shell_core().register_service_state(*h.app, platform::path_display(dir / "logs" / "desktop.log"));
  const auto manager = h.app->state<ServiceStateManager>();
  ASSERT_TRUE(manager);
  manager->append_log("at_ms=1 event=probe");
  // The log is read back through the harness's own path, so a file written under another spelling
  // would not be found.
  EXPECT_EQ(testing::read_file(h.log()).find("event=probe") != std::string::npos, true);
}

}  // namespace
}  // namespace tolvane::shell
