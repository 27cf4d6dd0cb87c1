/*
 * Runs the reveal, media-scope and log-export commands through a harness that answers them as the
 * page would get them, and checks both the answer and its side effects: the items the file manager
 * was asked to show, and the status the media origin gives for a path. The harness can replace a
 * service reply with a scripted fault, which stays in force until the next `faults` call, so a
 * test decides which path the service names. Two tests skip the commands and call the library and
 * grant functions directly, the latter with fakes for path resolving and file opening. Tests that
 * need service data start the daemon first.
 */
#include "shell/commands/reveal_commands.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "shell/testing/command_test_support.h"
#include "shell/service/daemon_cli.h"

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::CommandHarness;
namespace fs = std::filesystem;

using testing::key_of;

// The first photo of the stand-in's timeline: its hash and file.
std::pair<std::string, fs::path> first_photo(CommandHarness& h) {
  // Needs a started daemon whose timeline holds at least one item: the answer is const, and const
  // indexing of an absent JSON key is undefined.
  const auto page = h.invoke("daemon_timeline_page", {{"limit", 1}});
  const std::string hash = page.value["items"][0]["hash"];
  const auto path = h.invoke("daemon_asset_path", {{"hash", hash}});
  return {hash, fs::path(path.value["path"].get<std::string>())};
}

// In these tests 200 means granted and served, and 403 means the path is not covered by a grant,
// whether or not a file exists there.
int media_status(CommandHarness& h, const fs::path& path) { return h.media_get(path.string()).status; }

// A whole reply line for the "reply" fault. Building it with `dump` escapes the path, which
// matters for the backslashes of a Windows path.
std::string reply_with_path(const fs::path& p) {
  return json({{"id", "asset.path"}, {"ok", true}, {"result", {{"path", p.string()}}}}).dump();
}

TEST(RevealCommands, ShowTheItemsTheServiceNamesAndTheLibrary) {
  CommandHarness h;
  h.start_daemon();
  const auto [hash, file] = first_photo(h);
  auto a = h.invoke("reveal_asset", {{"hash", hash}});
  ASSERT_TRUE(a.ok()) << a.body;
  // Comparing the whole list also proves that nothing else was shown before or beside the photo.
  EXPECT_EQ(h.revealed(), std::vector<std::string>{file.string()});

  const auto devices = h.invoke("daemon_devices_list", {{"include_departed", false}});
  const std::string node = devices.value["devices"][0]["node_id"];
  const auto folder = h.invoke("daemon_device_folder", {{"node_id", node}}).value["path"].get<std::string>();
  // A folder that does not exist is refused by the file manager, and nothing is shown.
  h.faults({{"device.folder",
             {{"do", "reply"},
              {"line", json({{"id", "device.folder"}, {"ok", true}, {"result", {{"path", (h.root.path() / "gone").string()}}}})
                           .dump()}}}});
  a = h.invoke("reveal_device_folder", {{"node_id", node}});
  EXPECT_EQ(a.status, 400);
  // The count stays at the one photo from above, so the refused folder was not recorded as shown.
  EXPECT_EQ(h.revealed().size(), 1u);
  h.faults(json::object());
  // With the fault cleared the service names its real folder, which must exist or the reveal would
  // be refused like the one before.
  fs::create_directories(folder);
  ASSERT_TRUE(h.invoke("reveal_device_folder", {{"node_id", node}}).ok());
  EXPECT_EQ(h.revealed().back(), folder);

  EXPECT_EQ(key_of(h.invoke("reveal_asset", {{"hash", "unknown"}})), "ui.err_generic");
  // A `path` that is a number counts as no path: `reply_path` takes only strings, so nothing is
  // handed to the file manager.
  h.faults({{"asset.path", {{"do", "reply"}, {"line", R"({"id":"asset.path","ok":true,"result":{"path":5}})"}}}});
  EXPECT_EQ(key_of(h.invoke("reveal_asset", {{"hash", hash}})), "ui.err_generic");

  const fs::path library = h.root.path() / "library";
  // Both levels are created because `library_originals_dir` first requires the library itself,
  // then prefers its "originals".
  fs::create_directories(library / "originals");
  ASSERT_TRUE(h.invoke("reveal_library").ok());
  EXPECT_EQ(h.revealed().back(), (library / "originals").string());
  h.stop_daemon();
  // `reveal_library` reads the configuration from disk and asks the service nothing, so it still
  // answers with the daemon stopped. The single quotes make a TOML literal string, in which
  // backslashes are not escapes.
  testing::write_file(h.service_dir() / "config.toml", "data_dir = '" + (h.root.path() / "gone").string() + "'\n");
  EXPECT_EQ(key_of(h.invoke("reveal_library")), "ui.library_dir_unknown");
}

TEST(RevealCommands, LibraryFallsBackToTheServiceDataFolder) {
  testing::TempDir dir;
  // The empty folder has no configuration, so the folder itself is the library; without
  // "originals" the library is the answer.
  EXPECT_EQ(library_originals_dir(dir.path()), dir.path().string());
  fs::create_directories(dir.path() / "originals");
  EXPECT_EQ(library_originals_dir(dir.path()), (dir.path() / "originals").string());
}

TEST(MediaScope, GrantsTheOneCanonicalFileAndNothingBeside) {
#ifdef _WIN32
  GTEST_SKIP() << "the links this test points at the file need a right that a test on Windows does not have";
#endif
  CommandHarness h;
  h.start_daemon();
  const auto [hash, file] = first_photo(h);
  // The photo exists and belongs to the library, yet it is refused until its own grant; without
  // this check the 200 below would prove little.
  EXPECT_EQ(media_status(h, file), 403);
  auto a = h.invoke("allow_media_scope", {{"hash", hash}});
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(a.value, fs::canonical(file).string());
  EXPECT_EQ(media_status(h, fs::path(a.value.get<std::string>())), 200);

  // The sibling shares the granted file's folder, so a grant that covered the folder would show
  // here.
  const fs::path sibling = file.parent_path() / "sibling.jpg";
  testing::write_file(sibling, "not granted");
  EXPECT_EQ(media_status(h, sibling), 403);
  testing::write_file(h.root.path() / "secret.txt", "secret");
  // Starts inside the granted file's folder and climbs out by `..`, so a comparison by leading
  // text alone would let it through.
  EXPECT_EQ(media_status(h, file.parent_path() / ".." / ".." / ".." / ".." / "secret.txt"), 403);

  // A link the service names is granted as the file it leads to; swapped afterwards, it reaches
  // nothing new, and neither does the granted file replaced by a link.
  const fs::path clip = h.root.path() / "clip.mp4";
  const fs::path link = h.root.path() / "link.mp4";
  testing::write_file(clip, "0123456789");
  fs::create_symlink(clip, link);
  // The service now names the link whatever hash is asked for. `media_file_to_grant` resolves it
  // before the grant, so the clip is what gets granted.
  h.faults({{"asset.path", {{"do", "reply"}, {"line", reply_with_path(link)}}}});
  a = h.invoke("allow_media_scope", {{"hash", hash}});
  EXPECT_EQ(a.value, fs::canonical(clip).string()) << a.body;
  EXPECT_EQ(media_status(h, fs::canonical(clip)), 200);
  // The page asks by the answered path; the link's own name was not granted and is not followed.
  EXPECT_EQ(media_status(h, link), 403);
  fs::remove(link);
  fs::create_symlink(h.root.path() / "secret.txt", link);
  EXPECT_EQ(media_status(h, link), 403);
  // The granted path keeps its text but now leads to another file, so matching text must not be
  // enough to serve it.
  fs::remove(clip);
  fs::create_symlink(h.root.path() / "secret.txt", clip);
  EXPECT_EQ(media_status(h, clip), 403);
}

TEST(MediaScope, RefusalsGrantNothing) {
  CommandHarness h;
  h.start_daemon();
  fs::create_directories(h.root.path() / "a folder");
  // The cases fail at successive steps of `allow_media_scope`, listed last step first: opening as
  // a regular file, resolving the final path, reading `path` from the reply, and the request
  // itself.
  struct Case {
    std::string_view name;
    json fault;
    // Only the start is compared, because some messages end in the system's own error text.
    std::string error_start;
  } cases[] = {
      {"a folder", {{"do", "reply"}, {"line", reply_with_path(h.root.path() / "a folder")}}, "资产路径不是普通文件"},
      {"missing", {{"do", "reply"}, {"line", reply_with_path(h.root.path() / "missing.mp4")}}, "资产文件不可达："},
      {"no path", {{"do", "reply"}, {"line", R"({"id":"asset.path","ok":true,"result":{}})"}}, "后台服务未返回资产路径"},
      {"refused", {{"do", "error"}, {"reason", "not_found"}, {"code", 404}}, "取资产路径失败：{\"key\":\"ui.err_generic\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.faults({{"asset.path", c.fault}});
    const auto a = h.invoke("allow_media_scope", {{"hash", "h"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_TRUE(a.error().starts_with(c.error_start)) << a.body;
  }
  // The folder was resolved before it was refused, so this checks that the refusal left no grant
  // behind.
  EXPECT_EQ(media_status(h, h.root.path() / "a folder"), 403);
}

// A photo whose path is past 259 characters (deep folders of a library) is granted and served as
// any other.
TEST(MediaScope, AFilePastTheOldPathLengthLimitIsGrantedAndServed) {
  CommandHarness h;
  h.start_daemon();
  fs::path dir = h.root.path() / "deep";
  // Six folders, 'a' to 'f', of 50 characters each: with separators that is 306 characters before
  // the root and the file name are counted, so the length does not depend on where the temporary
  // folder lies.
  for (char c = 'a'; c < 'g'; ++c) dir /= std::string(50, c);
  ASSERT_EQ(platform::create_folders(dir), std::nullopt);
  const fs::path clip = dir / "clip.mp4";
  const std::string bytes = "0123456789";
  ASSERT_EQ(platform::write_file_flushed(clip, std::vector<std::uint8_t>(bytes.begin(), bytes.end())), std::nullopt);
  ASSERT_GT(platform::path_display(clip).size(), 300u);
  // Wine 8 names no open file past 259 characters (GetFinalPathNameByHandleW: ERROR_MORE_DATA at
  // any buffer size), so nothing there resolves a path this long.
  if (const auto resolved = platform::final_path_text(clip); !resolved && resolved.error() == 234) {
    // Only this one error code skips; a resolve that fails otherwise goes on and fails the test at
    // the command's answer.
    GTEST_SKIP() << "this system resolves no final path past 259 characters";
  }
  h.faults({{"asset.path", {{"do", "reply"}, {"line", reply_with_path(clip)}}}});
  const auto a = h.invoke("allow_media_scope", {{"hash", "h"}});
  ASSERT_TRUE(a.ok()) << a.body;
  // Compared with the resolved text, not with `clip`, since the root may itself be written
  // differently from its final path.
  EXPECT_EQ(a.value, *platform::final_path_text(clip));
  const auto served = h.media_get(a.value.get<std::string>());
  EXPECT_EQ(served.status, 200);
  std::string body;
  ASSERT_TRUE(served.read_body(body));
  EXPECT_EQ(body, bytes);
}

// What is granted is decided by the media origin's own open of the final path, never by a check of
// the path's text as it stands (which the system refuses past 259 characters on a default machine).
TEST(MediaScope, TheFileToGrantIsJudgedByTheMediaOriginsOwnOpen) {
  // 20 characters, a folder name of 260 and 9 more make 289. Nothing is created on disk: the fakes
  // below are the only source of answers.
  const std::string deep = "C:\\Users\\u\\Pictures\\" + std::string(260, 'x') + "\\clip.mp4";
  const std::map<std::string, std::string> final_paths = {
      {"C:\\Users\\u\\link.mp4", deep}, {deep, deep}, {"C:\\Users\\u\\Pictures", "C:\\Users\\u\\Pictures"}};
  const std::set<std::string> regular_files = {deep};
  // Stands in for the system's resolving: the link leads to the deep file, the file and the folder
  // resolve to themselves, and an unlisted path fails.
  const FinalPath final_path = [&](const fs::path& p) -> std::expected<std::string, std::int32_t> {
    const auto it = final_paths.find(platform::path_display(p));
    if (it == final_paths.end()) return std::unexpected(2);
    return it->second;
  };
  framework::MediaFiles files;
  // Knows only the final path, so the link case passes only if the open is asked for the resolved
  // text and not for the path the service gave. The identity's numbers are arbitrary; the grant
  // looks only at whether there is one.
  files.identity = [&](const std::string& p) -> std::optional<framework::media_file::Identity> {
    if (!regular_files.contains(p)) return std::nullopt;
    return framework::media_file::Identity{1, 2};
  };
  struct Case {
    std::string_view name;
    std::string path;
    std::string granted;      // empty: refused
    std::string error_start;
  } cases[] = {
      {"a file past 259 characters", deep, deep, ""},
      {"a link to it", "C:\\Users\\u\\link.mp4", deep, ""},
      {"a folder", "C:\\Users\\u\\Pictures", "", "资产路径不是普通文件"},
      {"missing", "C:\\Users\\u\\gone.mp4", "", "资产文件不可达："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = media_file_to_grant(c.path, final_path, files);
    if (c.granted.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.granted);
    }
  }
}

TEST(ExportLogs, WritesTheBundleWhereTheUserChose) {
  CommandHarness h;
  h.start_daemon();
  testing::write_file(h.shell_dir() / "logs" / "desktop.log", "at_ms=1 event=state\n");
  fs::create_directories(h.root.path() / "out");
  // The upper-case extension must pass, as `is_zip_target` compares it in lower case.
  const fs::path zip = h.root.path() / "out" / "bundle.ZIP";
  h.backend->script_dialog_answer(zip.string());
  const auto a = h.invoke("export_logs_bundle");
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(a.value["zip"], zip.string());
  EXPECT_EQ(a.value["daemon_reachable"], true);
  EXPECT_EQ(h.revealed(), std::vector<std::string>{zip.string()});
  // The dialog opened in a folder the user knows (the one holding Pictures), not the shell's
  // working folder.
  const auto calls = h.backend->calls();
  // The start folder is the parent of Pictures, which in the harness is its root.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "save_file tvx-logs.zip in " + h.root.path().string()), calls.end());
#ifndef _WIN32
  // The archive's own check by the host's unzip (none under Wine).
  const std::string check = "unzip -tq '" + zip.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
#endif

  // No answer stands for a cancelled dialog, which is a success with a null value and not an
  // error.
  h.backend->script_dialog_answer(std::nullopt);
  EXPECT_EQ(h.invoke("export_logs_bundle", {{"title", "Save"}}).body, "null");
  // In order: the last extension is .txt, there is no extension, the name is only ".zip" and so
  // has none, and the path is not absolute. `export_logs_bundle` refuses them before it looks for
  // the service program.
  for (const std::string& chosen : {(h.root.path() / "out" / "bundle.zip.txt").string(),
                                   (h.root.path() / "out" / "bundle").string(),
                                   (h.root.path() / "out" / ".zip").string(), std::string("relative.zip")}) {
    SCOPED_TRACE(chosen);
    h.backend->script_dialog_answer(chosen);
    EXPECT_EQ(key_of(h.invoke("export_logs_bundle")), "ui.err_generic");
  }
  // Still only the first bundle: neither the cancelled dialog nor the refused names led to a
  // reveal.
  EXPECT_EQ(h.revealed().size(), 1u);
}

}  // namespace
}  // namespace tolvane::shell
