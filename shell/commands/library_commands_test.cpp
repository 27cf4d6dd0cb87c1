#include "shell/commands/library_commands.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <system_error>

#include "shell/testing/command_test_support.h"
#include "shell/service/daemon_cli.h"
#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "shell/process/shell_threads.h"
#ifndef _WIN32
#include "platform/host/host_root.h"
#include "platform/service/service_control.h"
#include "platform/service/service_host.h"
#endif

namespace tolvane::shell {
namespace {

using nlohmann::json;
using testing::CommandHarness;
namespace fs = std::filesystem;

using testing::key_of;

// The commands that apply the picked folder or move the library there, with their arguments.
struct Applying {
  std::string_view command;
  json args;
};
const Applying kApplying[] = {
    {"set_library_dir", json::object()},
    {"write_config", json::object()},
    {"relocate_library", {{"dryRun", false}}},
};

TEST(LibraryCommands, PickAndApplyWithoutALiveServiceGoThroughTheSidecar) {
  // The sidecar makes its demo library before it answers: the deadlines are only halved.
  CommandHarness h({}, testing::scaled(2));
  auto a = h.invoke("set_library_dir");
  EXPECT_EQ(key_of(a), "ui.err_generic") << a.body;
  EXPECT_TRUE(h.journal().empty());

  const fs::path default_dir = h.root.path() / "Pictures" / "Tolvane Library";
  a = h.invoke("use_default_library_dir");
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(h.pick(), default_dir.string());

  // A cancelled pick keeps the folder picked before it.
  h.backend->script_dialog_answer(std::nullopt);
  a = h.invoke("pick_library_dir", {{"fromDefault", true}});
  EXPECT_EQ(a.body, "null");
  EXPECT_EQ(h.pick(), default_dir.string());

  a = h.invoke("write_config");
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(h.pick(), std::nullopt);
  EXPECT_EQ(read_config_data_dir(h.service_dir()), default_dir.string());
  const auto sent = h.requests("config.set_library");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"], json({{"library", default_dir.string()}}));
  EXPECT_EQ(h.requests("daemon.step_down").size(), 1u);
  EXPECT_EQ(h.library_dirs_asked, std::vector<fs::path>{default_dir}) << "made private before it was applied";
}

TEST(LibraryCommands, ServiceModeWithoutAServiceFailsAndStartsNoSidecar) {
  CommandHarness h;
  h.machine.wanted_state_path = h.root.path() / "wanted-state";
  const auto before = read_config_data_dir(h.service_dir());
  h.set_pick((h.root.path() / "elsewhere").string());
  const auto a = h.invoke("write_config");
  EXPECT_EQ(a.status, 400);
  // The link's own refusal: no service answers on the service's pipe.
  EXPECT_EQ(key_of(a), "ui.err_daemon_unresponsive") << a.body;
  EXPECT_TRUE(h.journal().empty());
  EXPECT_EQ(read_config_data_dir(h.service_dir()), before);
  EXPECT_EQ(h.pick(), (h.root.path() / "elsewhere").string());
}

TEST(LibraryCommands, PickAndApplyThroughTheLiveService) {
  CommandHarness h;
  h.start_daemon();
  const fs::path chosen = h.root.path() / "Photos 2";
  h.backend->script_dialog_answer(chosen.string());
  auto a = h.invoke("pick_library_dir", {{"title", "Choose"}, {"fromDefault", true}});
  EXPECT_EQ(a.value, chosen.string());
  const auto calls = h.backend->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "pick_folder " + (h.root.path() / "Pictures" / "Tolvane Library").string()),
            calls.end());
  a = h.invoke("set_library_dir");
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(h.requests("config.set_library").at(0)["params"], json({{"library", chosen.string()}}));
  EXPECT_EQ(h.pick(), std::nullopt);

  h.machine.autostart_registered = true;
  a = h.invoke("wizard_state");
  EXPECT_EQ(a.value, json({{"configured_library_dir", chosen.string()},
                           {"default_dir", (h.root.path() / "Pictures" / "Tolvane Library").string()},
                           {"show_wizard", false},
                           {"unconfigured", false}}));
  h.machine.autostart_registered = false;
  EXPECT_EQ(h.invoke("wizard_state").value["show_wizard"], true);
}

// The folder the wizard offers is the one the service is told: absolute, in the user's own
// folders, whatever the shell's and the service's working folders are.
TEST(LibraryCommands, TheDefaultLibraryIsOneAbsoluteFolderOfTheUser) {
  enum class Known { PicturesAndProfile, ProfileOnly, Neither };
  struct Case {
    std::string_view name;
    Known known;
  } cases[] = {
      {"in Pictures", Known::PicturesAndProfile},
      {"no Pictures folder: in the profile", Known::ProfileOnly},
      {"neither known: in the shell's data folder", Known::Neither},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandHarness h;
    const fs::path profile = h.root.path() / "Users" / "me";
    h.env.pictures_dir = [&]() -> std::optional<fs::path> {
      if (c.known == Known::PicturesAndProfile) return profile / "Pictures";
      return std::nullopt;
    };
    h.env.profile_dir = [&]() -> std::optional<fs::path> {
      if (c.known == Known::Neither) return std::nullopt;
      return profile;
    };
    const fs::path want = (c.known == Known::PicturesAndProfile ? profile / "Pictures"
                           : c.known == Known::ProfileOnly      ? profile
                                                                : h.shell_dir()) /
                          "Tolvane Library";
    ASSERT_TRUE(want.is_absolute());
    testing::write_file(h.service_dir() / "config.toml", "");
    h.start_daemon();
    EXPECT_EQ(h.invoke("wizard_state").value["default_dir"], want.string());
    ASSERT_TRUE(h.invoke("use_default_library_dir").ok());
    const auto written = h.invoke("write_config");
    ASSERT_TRUE(written.ok()) << written.body;
    const auto sent = h.requests("config.set_library");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"], json({{"library", want.string()}}));
    EXPECT_EQ(h.library_dirs_asked, std::vector<fs::path>{want}) << "the folder made is the one sent";
  }
}

TEST(LibraryCommands, WizardShowsForAnUnconfiguredServiceEvenWhileRunning) {
  CommandHarness h;
  // Its answer is what is checked, never its deadline (which a loaded machine has reached first):
  // the quick probe too, which asks whether the service is configured.
  h.ctx->timings.request_timeout = h.ctx->timings.quick_probe_timeout = std::chrono::minutes(10);
  testing::write_file(h.service_dir() / "config.toml", "");
  h.start_daemon();
  h.ctx->manager->set_state(h.sink, ServiceState::Running, "event stream open");
  const auto a = h.invoke("wizard_state");
  EXPECT_EQ(a.value["show_wizard"], true) << a.body;
  EXPECT_EQ(a.value["unconfigured"], true);
  EXPECT_EQ(a.value["configured_library_dir"], nullptr);
}

TEST(LibraryCommands, DryRunFillsInWhetherTheTargetHoldsUserFiles) {
  CommandHarness h;
  h.start_daemon();
  const fs::path base = h.root.path() / "targets";
  fs::create_directories(base / "junk");
  testing::write_file(base / "junk" / ".DS_Store", "x");
  testing::write_file(base / "junk" / "._IMG_1.jpg", "x");
  fs::create_directories(base / "folder" / "empty");
  fs::create_directories(base / "files");
  testing::write_file(base / "files" / "a.jpg", "x");
  testing::write_file(base / "a-file", "x");
  const std::string without = R"({"id":"library.relocate","ok":true,"result":{"to":"t"}})";
  const std::string with_false = R"({"id":"library.relocate","ok":true,"result":{"non_empty":false,"to":"t"}})";
  const std::string null_result = R"({"id":"library.relocate","ok":true,"result":null})";
  struct Case {
    std::string_view name;
    fs::path target;
    std::string reply;
    json answer;
    std::string_view error_key = {};
  } cases[] = {
      {"missing target", base / "missing", without, {{"non_empty", false}, {"to", "t"}}},
      {"only junk", base / "junk", without, {{"non_empty", false}, {"to", "t"}}},
      {"one empty folder", base / "folder", without, {{"non_empty", true}, {"to", "t"}}},
      {"null reply", base / "files", null_result, {{"non_empty", true}}},
      {"the service's false stands", base / "files", with_false, {{"non_empty", false}, {"to", "t"}}},
      {"a target that cannot be listed", base / "a-file", without, nullptr, "ui.err_set_library"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.faults({{"library.relocate", {{"do", "reply"}, {"line", c.reply}}}});
    h.set_pick(c.target.string());
    h.clear_journal();
    const auto a = h.invoke("relocate_library", {{"dryRun", true}});
    if (c.error_key.empty()) {
      EXPECT_EQ(a.value, c.answer) << a.body;
    } else {
      EXPECT_EQ(key_of(a), c.error_key) << a.body;
    }
    EXPECT_EQ(h.pick(), c.target.string());
    const auto sent = h.requests("library.relocate");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["params"], json({{"dry_run", true}, {"target", c.target.string()}}));
  }
}

// Whether a relocation target already holds the user's files, read from its listing: junk names do
// not count, and an entry that cannot be read may be the user's.
TEST(LibraryCommands, AnEntryThatCannotBeReadCountsAsTheUsers) {
  using S = ListingStep;
  struct Step {
    S step;
    std::string name;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> listing;
    bool has;
  } const cases[] = {
      {"empty", {{S::End, ""}}, false},
      {"only junk", {{S::Entry, ".DS_Store"}, {S::Entry, "._IMG_1.jpg"}, {S::End, ""}}, false},
      {"a photo after junk", {{S::Entry, ".DS_Store"}, {S::Entry, "IMG_1.jpg"}}, true},
      {"unreadable at once", {{S::Failed, ""}}, true},
      {"unreadable after junk", {{S::Entry, "._a"}, {S::Failed, ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t read = 0;
    const bool has = listing_has_user_entries([&](fs::path& name) {
      const auto& step = c.listing.at(read++);
      name = step.name;
      return step.step;
    });
    EXPECT_EQ(has, c.has);
    EXPECT_EQ(read, c.listing.size()) << "the listing is read up to the decision and no further";
  }
}

// A folder that cannot be made private is never handed to the service: each command that applies
// or moves the library stops before its first request, and the pick waits for another try.
TEST(LibraryCommands, AFolderThatCannotBeMadePrivateStopsBeforeAnyRequest) {
  CommandHarness h;
  h.start_daemon();
  h.library_dir_refusal = "拒绝访问。 (os error 5)";
  const auto chosen = (h.root.path() / "Photos 2").string();
  for (const auto& c : kApplying) {
    SCOPED_TRACE(c.command);
    h.set_pick(chosen);
    h.clear_journal();
    const auto a = h.invoke(std::string(c.command), c.args);
    EXPECT_EQ(key_of(a), "ui.err_library_private_failed") << a.body;
    EXPECT_EQ(json::parse(a.error())["params"]["err"], "拒绝访问。 (os error 5)");
    EXPECT_TRUE(h.journal().empty()) << "no request at all, not even a status probe";
    EXPECT_EQ(h.pick(), chosen);
  }
}

TEST(LibraryCommands, ARelocationIsRefusedWhileOneRuns) {
  CommandHarness h({}, testing::scaled(2));
  h.start_daemon();
  // The move runs until the test lets it end, however slowly the test goes.
  h.faults({{"relocate.run", {{"steps", 40}, {"step_ms", 25}, {"hold", true}}}});
  const fs::path target = h.root.path() / "moved";
  h.set_pick(target.string());
  auto a = h.invoke("relocate_library", {{"dryRun", false}});
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(h.pick(), std::nullopt);
  // The library that is there now and the target are both made private before the move.
  EXPECT_EQ(h.library_dirs_asked, (std::vector<fs::path>{h.library_dir(), target}));

  auto status = h.invoke("daemon_status");
  EXPECT_EQ(status.value["relocating"], true) << status.body;
  EXPECT_EQ(status.value["relocate_to"], target.string());
  EXPECT_GT(status.value["relocate_total_bytes"].get<std::uint64_t>(), 0u);

  h.set_pick((h.root.path() / "second").string());
  a = h.invoke("relocate_library", {{"dryRun", false}});
  EXPECT_EQ(key_of(a), "ui.err_relocate_conflict") << a.body;
  EXPECT_EQ(h.pick(), (h.root.path() / "second").string());

  testing::write_file(h.control_dir() / "release", "");
  EXPECT_TRUE(CommandHarness::eventually([&] { return h.invoke("daemon_status").value.value("relocating", true) == false; }));
  status = h.invoke("daemon_status");
  EXPECT_EQ(status.value["relocate_done_bytes"], status.value["relocate_total_bytes"]);
  EXPECT_EQ(read_config_data_dir(h.service_dir()), target.string());
}

TEST(LibraryCommands, ARelocationThatFailsReportsItsError) {
  CommandHarness h({}, testing::scaled(2));
  h.start_daemon();
  h.faults({{"relocate.run", {{"steps", 2}, {"step_ms", 5}, {"fail", "ui.err_relocate_copy_failed"}}}});
  const auto before = read_config_data_dir(h.service_dir());
  h.set_pick((h.root.path() / "moved").string());
  ASSERT_TRUE(h.invoke("relocate_library", {{"dryRun", false}}).ok());
  EXPECT_TRUE(CommandHarness::eventually(
      [&] { return h.invoke("daemon_status").value.value("relocating", true) == false; }));
  EXPECT_EQ(h.invoke("daemon_status").value["relocate_error"], "ui.err_relocate_copy_failed");
  EXPECT_EQ(read_config_data_dir(h.service_dir()), before);
}

TEST(LibraryCommands, AlertMarksTheWindowInTheGivenLanguage) {
  CommandHarness h;
  struct Case {
    bool active;
    std::string lang;
    std::string title;
    std::optional<std::string> badge;
  } cases[] = {
      {true, "  ZH-CN ", "Tolvane · 找不到照片库", "!"},
      {false, "zh", "Tolvane", std::nullopt},
      {true, "z", "Tolvane · Photo library not found", "!"},
      {true, " ZH ", "Tolvane · 找不到照片库", "!"},
      {false, "en", "Tolvane", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + (c.active ? " active" : " cleared"));
    // From the tray, where the window waits hidden: only an alert brings it out.
    ASSERT_TRUE(h.app->window("main")->hide());
    ASSERT_FALSE(h.backend->window_state("main")->visible);
    ASSERT_TRUE(h.invoke("set_library_alert", {{"active", c.active}, {"lang", c.lang}}).ok());
    const auto w = h.backend->window_state("main");
    EXPECT_EQ(w->title, c.title);
    EXPECT_EQ(w->badge, c.badge);
    EXPECT_EQ(w->visible, c.active);
  }
}

// A folder that holds the library, or lies in it, is refused before any folder is made private:
// making it private would rewrite the rules of the other's whole tree first.
TEST(LibraryCommands, AFolderNestedWithTheLibraryIsRefusedBeforeAnyRuleChanges) {
  CommandHarness h;
  h.start_daemon();
  const fs::path library = h.library_dir();
  struct Case {
    std::string_view name;
    std::string folder;
  } const cases[] = {
      {"the folder that holds the library", library.parent_path().string()},
      {"the same with a trailing separator", library.parent_path().string() + "/"},
      {"a folder in the library", (library / "2024").string()},
  };
  for (const auto& c : cases) {
    for (const auto& command : kApplying) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(command.command));
      h.set_pick(c.folder);
      h.clear_journal();
      h.library_dirs_asked.clear();
      const auto a = h.invoke(std::string(command.command), command.args);
      EXPECT_EQ(key_of(a), "ui.err_library_nested") << a.body;
      EXPECT_TRUE(h.library_dirs_asked.empty()) << "a folder was made private";
      EXPECT_TRUE(h.journal().empty()) << "the service was asked";
      EXPECT_EQ(h.pick(), c.folder);
    }
  }
  // A neighbour whose name only begins like the library's is a folder of its own.
  const auto neighbour = library.string() + " 2";
  h.set_pick(neighbour);
  h.library_dirs_asked.clear();
  const auto a = h.invoke("set_library_dir");
  ASSERT_TRUE(a.ok()) << a.body;
  EXPECT_EQ(h.library_dirs_asked, std::vector<fs::path>{neighbour});
}

// A link to a folder; the C++ library makes none on Windows.
std::error_code link_folder(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | kUnprivileged)) return {};
  return {static_cast<int>(GetLastError()), std::system_category()};
#else
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return ec;
#endif
}

// The same refusal where the text hides the nesting: the folders are one tree on the disk, reached
// through a link back up, a link into the library, a "." or a short name, or a library moved to
// another drive and reached through a junction in the profile (links stand in for junctions and
// short names here). Each would have had its whole tree's rules rewritten before the service refused.
TEST(LibraryCommands, AFolderNestedWithTheLibraryOnTheDiskIsRefusedWhateverItsPath) {
  testing::MachineNames names;
  names.library = "Photos/Tolvane Library";
  CommandHarness h({}, testing::fast_timings(), names);
  h.start_daemon();
  const fs::path root = h.root.path(), library = h.library_dir();
  const fs::path profile_link = root / "C" / "Users" / "me" / "Pictures" / "Moved", moved = root / "D" / "Photos";
  fs::create_directories(library / "2024");
  fs::create_directories(moved / "2024");
  fs::create_directories(profile_link.parent_path());
  // Windows lets only some accounts make links.
  if (const auto ec = link_folder(root, root / "up")) GTEST_SKIP() << "no link can be made here: " << ec.message();
  ASSERT_FALSE(link_folder(library, root / "into"));
  ASSERT_FALSE(link_folder("Tolvane Library", root / "Photos" / "TOLVAN~1"));
  ASSERT_FALSE(link_folder(moved, profile_link));
  if (platform::final_path_text(root / "into") != platform::final_path_text(library)) {
    GTEST_SKIP() << "this system's final path leaves a link as it is (Wine 8)";
  }
  struct Case {
    std::string_view name;
    fs::path folder;
    fs::path library;
  } const cases[] = {
      {"a link on the way leading back up", root / "up" / "Photos", library},
      {"a link into the library", root / "into" / "2024", library},
      {"a link into the library, a folder not made yet", root / "into" / "2025", library},
      {"a dot", root / "Photos" / ".", library},
      {"a short name", root / "Photos" / "TOLVAN~1" / "2024", library},
      {"dot-dots past a missing folder", root / "into" / "new" / ".." / "..", library},
      {"the moved library reached through the profile", moved / "2024", profile_link},
      {"the moved library, a new folder through the profile", profile_link / "2025", moved},
  };
  for (const auto& c : cases) {
    testing::write_file(h.service_dir() / "config.toml", "data_dir = '" + c.library.string() + "'\n");
    for (const auto& command : kApplying) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::string(command.command));
      h.set_pick(c.folder.string());
      h.clear_journal();
      h.library_dirs_asked.clear();
      const auto a = h.invoke(std::string(command.command), command.args);
      EXPECT_EQ(key_of(a), "ui.err_library_nested") << a.body;
      EXPECT_TRUE(h.library_dirs_asked.empty()) << "a folder was made private";
      EXPECT_TRUE(h.journal().empty()) << "the service was asked";
    }
  }
}

#ifndef _WIN32
// The process's end waits for a rewrite of the library's rules under way; once the shell is ending,
// none begins, so the end never waits for a whole tree it could have spared.
TEST(LibraryCommands, NoRewriteOfTheRulesBeginsOnceTheShellEnds) {
  CommandHarness h;
  ASSERT_TRUE(platform::host::install_service(platform::kServiceName, "\"/nonexistent/tvx-daemon\""));
  const fs::path folder = h.root.path() / "C" / "Photos";
  const auto rules = [&] { return platform::host::read_text(h.root.path() / "acls").value_or(""); };
  (void)begin_shell_end();
  const auto ending = create_private_library_dir(folder);
  open_shell_threads();
  EXPECT_FALSE(ending);
  EXPECT_EQ(rules(), "");
  ASSERT_TRUE(create_private_library_dir(folder));
  EXPECT_NE(rules().find(platform::normalize_path_text(platform::host::to_windows_path(folder))), std::string::npos);
}
#endif

// A folder the user picks while an apply or a move runs is the next one to apply: the one that
// finishes takes only its own folder out of the pick.
TEST(LibraryCommands, AFolderPickedWhileAnotherIsAppliedIsKept) {
  for (const auto& c : kApplying) {
    SCOPED_TRACE(c.command);
    CommandHarness h;
    h.start_daemon();
    const auto newer = (h.root.path() / "picked meanwhile").string();
    // The user picks again while the folder is being made private, before the service answers.
    h.env.create_library_dir = [&](const fs::path&) -> std::expected<void, std::string> {
      h.set_pick(newer);
      return {};
    };
    h.set_pick((h.root.path() / "first").string());
    const auto a = h.invoke(std::string(c.command), c.args);
    ASSERT_TRUE(a.ok()) << a.body;
    EXPECT_EQ(h.pick(), newer);
  }
}

}  // namespace
}  // namespace tolvane::shell
