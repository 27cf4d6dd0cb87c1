/*
 * Calls StandinService directly, with no pipe in between, and checks the answers its methods give
 * over a freshly made demo library. Each test builds its own Library, whose constructor points the
 * service at a new folder, so what one test renames, adds or deletes is not seen by another.
 * Requests go through handle as a method name and a JSON object, and a refusal is read from the
 * reason in the answer's value. Tests that need scripted behaviour write faults.json first, then
 * make the request it concerns.
 */
#include "standin/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>

namespace tolvane::standin {
namespace {

// One service with a temporary folder of its own. The members depend on their order: root must be
// initialised before service, which takes its data and control paths from it.
struct Library {
  // The process id separates test programs running at once, and the counter separates the
  // libraries within one of them.
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("tolvane-standin-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  StandinService service{{root / "data", root / "control", "0.11.1"}};
  Library() {
    // Only the data folder is made here. A test that scripts faults has to create the control
    // folder itself before it writes there.
    std::filesystem::create_directories(root / "data");
    EXPECT_TRUE(service.handle("config.set_library", {{"library", (root / "Photos").string()}}).ok);
  }
  ~Library() { std::filesystem::remove_all(root); }
  static inline int counter = 0;
};

TEST(StandinService, AnswersFromItsDemoLibrary) {
  Library lib;
  // The shell version sent equals the version the fixture gave the service, which is why the
  // relation below is "same".
  const auto status = lib.service.handle("status", {{"shell_version", "0.11.1"}});
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value["unconfigured"], false);
  EXPECT_EQ(status.value["shell_relation"], "same");
  EXPECT_EQ(status.value["photo_count"], 12);
  EXPECT_EQ(status.value["pending_pairs"], 1);

  // Pages of the timeline, newest first, then thumbnails and originals of real files.
  const auto first = lib.service.handle("timeline.page", {{"cursor", nullptr}, {"limit", 10}});
  ASSERT_EQ(first.value["items"].size(), 10u);
  // The cursor is the next value of the first page: 12 photos at a limit of 10 give 10 and then 2,
  // and a null next marks the end.
  const auto rest = lib.service.handle("timeline.page", {{"cursor", first.value["next"]}, {"limit", 10}});
  ASSERT_EQ(rest.value["items"].size(), 2u);
  EXPECT_TRUE(rest.value["next"].is_null());
  EXPECT_GE(first.value["items"][0]["taken_at"], first.value["items"][9]["taken_at"]);
  // The second item of the last page is the twelfth and oldest photo, so the file lookups are
  // tried on one reached through the cursor.
  const auto hash = rest.value["items"][1]["hash"];
  EXPECT_TRUE(std::filesystem::exists(lib.service.handle("asset.path", {{"hash", hash}}).value["path"].get<std::string>()));
  EXPECT_FALSE(lib.service.handle("asset.original", {{"hash", hash}}).value["data_base64"].get<std::string>().empty());
  EXPECT_EQ(lib.service.handle("thumb.get", {{"hash", "nope"}, {"size", 256}}).value["reason"], "not_found");
}

// The demo's pages read the same records from different ends; a newcomer meets them side by side,
// so they must agree: each device's last backup is its last round in the activity, the round's
// count is the photos it left in the library (less those deleted outside it since), no photo was
// taken after the backup that brought it, every file sits in its capture month's folder, and the
// names in the activity are the names the devices had then.
TEST(StandinService, TheDemoLibraryTellsOneStory) {
  Library lib;
  const auto listed = lib.service.handle("devices.list", {{"include_departed", true}}).value;
  const auto devices = listed["devices"];
  const auto events = lib.service.handle("audit.list", nlohmann::json::object()).value["events"];
  // The timeline as kept, with each photo's file (its pages leave the file out).
  const auto photos = load_records(lib.root / "Photos").timeline;
  ASSERT_EQ(devices.size(), 3u);
  ASSERT_EQ(photos.size(), 12u);

  // Built from the photos and not from the device names, since a folder keeps its name when its
  // device is renamed.
  std::map<std::string, std::string> folder_of;  // a device's folder, from its photos' files
  for (const auto& photo : photos) {
    const auto file = photo["file"].get<std::string>();
    folder_of[photo["src_device"]] = file.substr(0, file.find('/'));
    // "<folder>/<year>/<month>/<name>", the month the photo was taken in.
    const std::chrono::year_month_day day{
        std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(photo["taken_at"].get<std::int64_t>())))};
    // The day is counted in UTC. A taken_at of 1700000000 falls on 14 November 2023, so its file
    // must contain "/2023/11/".
    const std::string month = fmt::format("/{:04d}/{:02d}/", static_cast<int>(day.year()), static_cast<unsigned>(day.month()));
    EXPECT_NE(file.find(month), std::string::npos) << file << " was taken in " << month;
  }

  std::int64_t newest_backup = 0;
  for (const auto& device : devices) {
    const auto node = device["node_id"].get<std::string>();
    // A device without the field counts as 0, which the branch for devices with no round expects
    // below.
    const std::int64_t last_backup = device.value("last_backup_at", std::int64_t{0});
    newest_backup = std::max(newest_backup, last_backup);
    int kept = 0;
    for (const auto& photo : photos) {
      if (photo["src_device"] != node) continue;
      ++kept;
      // Photos are dated in seconds and backups in milliseconds, hence the factor of 1000.
      EXPECT_LT(photo["taken_at"].get<std::int64_t>() * 1000, last_backup) << node << ": taken after its last backup";
    }
    int removed = 0;
    for (const auto& e : events) {
      const auto path = e.contains("payload") ? e["payload"].value("relPath", "") : "";
      // The contains test comes first because operator[] on the map would insert an empty folder
      // for a device without photos. The added slash keeps a folder "Anna" from matching files
      // under "Anna 2/".
      if (e["kind"] == "asset.removed_external" && folder_of.contains(node) && path.starts_with(folder_of[node] + "/")) {
        ++removed;
      }
    }
    // Newest first: the first round of this device is its last.
    const auto round = std::find_if(events.begin(), events.end(), [&](const nlohmann::json& e) {
      return e["kind"] == "flow.round.finished" && e["actor"] == node;
    });
    // A device with no finished round must show no backup time and no photos. The continue also
    // keeps the end iterator from being dereferenced below.
    if (round == events.end()) {
      EXPECT_EQ(last_backup, 0) << node;
      EXPECT_EQ(kept, 0) << node;
      continue;
    }
    EXPECT_EQ((*round)["ts"], last_backup) << device["name"];
    // Photos deleted outside the library still count towards the round that brought them: 5 kept
    // and 1 removed need a backedUp of 6.
    EXPECT_EQ((*round)["counts"]["backedUp"], kept + removed) << device["name"];
  }
  EXPECT_EQ(listed["last_backup_overall"]["at"], newest_backup);

  // Read oldest first, the names a device went by end in the name it has now.
  std::map<std::string, std::string> name_then;
  // The list is newest first, so reverse iterators replay it in the order it happened. An event
  // naming "A", a rename from "A" to "B" and a later event naming "B" pass; a later event still
  // naming "A" fails.
  for (auto e = events.rbegin(); e != events.rend(); ++e) {
    const auto actor = (*e)["actor"].get<std::string>();
    const auto payload = e->value("payload", nlohmann::json::object());
    const bool renamed = (*e)["kind"] == "device.renamed";
    const char* before = renamed ? "oldName" : "deviceName";
    // Events without an actor or without the name field say nothing about names. Skipping them
    // also keeps the const lookup of that key below valid, as it needs the key to exist.
    if (actor.empty() || !payload.contains(before)) continue;
    // The first event of an actor has nothing to be compared with and only sets the starting name.
    if (name_then.contains(actor)) {
      EXPECT_EQ(payload[before], name_then[actor]) << e->dump();
    }
    name_then[actor] = payload[renamed ? "newName" : before];
  }
  for (const auto& device : devices) {
    const auto node = device["node_id"].get<std::string>();
    // A device that no event named has no history to compare, so it is passed over.
    if (name_then.contains(node)) {
      EXPECT_EQ(name_then[node], device["name"]);
    }
  }
}

TEST(StandinService, PairingAndDeviceChangesAreRemembered) {
  Library lib;
  const auto pending = lib.service.handle("pairing.pending", nlohmann::json::object()).value["pending"];
  ASSERT_EQ(pending.size(), 1u);
  const auto node = pending[0]["node_id"];
  // The same request is confirmed twice, with only the code changed, which shows that a wrong code
  // does not use up the pending request.
  nlohmann::json confirm = {{"accept", true}, {"node_id", node}, {"device_name", nullptr}, {"code", "000000"}};
  EXPECT_EQ(lib.service.handle("pairing.confirm", confirm).value["reason"], "pair_code_wrong");
  confirm["code"] = "246810";
  EXPECT_EQ(lib.service.handle("pairing.confirm", confirm).value["verifying"], true);
  EXPECT_TRUE(lib.service.handle("device.rename", {{"node_id", node}, {"name", "Oma's iPad"}}).ok);
  const auto devices = lib.service.handle("devices.list", {{"include_departed", false}}).value["devices"];
  // The demo has three devices with the departed one included. Leaving that one out gives two, and
  // the newly paired one makes three again, listed last.
  EXPECT_EQ(devices.size(), 3u) << "the departed device is left out";
  EXPECT_EQ(devices.back()["name"], "Oma's iPad");
  const auto audit = lib.service.handle("audit.list", {{"limit", 2}, {"visibility", "user"}}).value["events"];
  ASSERT_EQ(audit.size(), 2u);
  // The rename came after the pairing, so it heads the newest-first list.
  EXPECT_EQ(audit[0]["kind"], "device.renamed");
  EXPECT_EQ(lib.service.handle("no.such", nlohmann::json::object()).value["reason"], "unsupported_method");
}

TEST(StandinService, ReportsStateTheTestsSteer) {
  Library lib;
  std::filesystem::create_directories(lib.root / "control");
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before the next request reads it.
  std::ofstream(lib.root / "control" / "faults.json")
      << R"({"low_space.notice":{"free_bytes":1024},"pairing.code":{"ttl_ms":1500}})";
  EXPECT_EQ(lib.service.handle("status", nlohmann::json::object()).value["low_space_notice"]["free_bytes"], 1024);
  EXPECT_TRUE(lib.service.handle("low_space.ack", nlohmann::json::object()).ok);
  // The script still holds the notice at this point; the acknowledgement alone makes status report
  // null.
  EXPECT_TRUE(lib.service.handle("status", nlohmann::json::object()).value["low_space_notice"].is_null());
  const auto before = now_unix_ms();
  const auto pairing = lib.service.handle("pairing.start", nlohmann::json::object()).value;
  // The code lives 1500 ms, and another 1000 ms allows for a slow call after the clock was read.
  // An expiry based on the default of 300 s would fail this.
  EXPECT_LE(pairing["expires_at_ms"].get<std::int64_t>() - before, 1500 + 1000);
  EXPECT_EQ(lib.service.handle("library.recheck", nlohmann::json::object()).value["found"], true);
  // Deleting the folder behind the service's back shows that a recheck looks at the disk again
  // instead of repeating its earlier answer.
  std::filesystem::remove_all(lib.root / "Photos");
  EXPECT_EQ(lib.service.handle("library.recheck", nlohmann::json::object()).value["found"], false);
}

TEST(StandinService, ARealRelocationMovesInStepsAndRefusesASecond) {
  Library lib;
  std::filesystem::create_directories(lib.root / "control");
  // Three steps of 20 ms keep the move going for about 60 ms, the time in which the next two
  // requests must find it still running.
  std::ofstream(lib.root / "control" / "faults.json") << R"({"relocate.run":{"steps":3,"step_ms":20}})";
  const auto target = (lib.root / "Moved").string();
  ASSERT_TRUE(lib.service.handle("library.relocate", {{"dry_run", false}, {"target", target}}).ok);
  EXPECT_EQ(lib.service.handle("status", nlohmann::json::object()).value["relocating"], true);
  const auto second = lib.service.handle("library.relocate", {{"dry_run", false}, {"target", target}});
  EXPECT_FALSE(second.ok);
  EXPECT_NE(second.value["params"]["ui_error"].get<std::string>().find("ui.err_relocate_conflict"), std::string::npos);
  // Polls for at least 5 s in all (500 rounds of 10 ms), so a move that does not end fails the
  // checks below instead of hanging the test.
  for (int i = 0; i < 500 && lib.service.handle("status", nlohmann::json::object()).value["relocating"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto status = lib.service.handle("status", nlohmann::json::object()).value;
  EXPECT_EQ(status["relocating"], false);
  EXPECT_EQ(status["relocate_done_bytes"], status["relocate_total_bytes"]);
  // The service must have switched to the new folder by the time it reports the move as ended.
  EXPECT_EQ(lib.service.library(), std::filesystem::path(target));
}

TEST(StandinService, ADeviceFolderStaysWhereItsPhotosAreAfterARename) {
  Library lib;
  const auto devices = lib.service.handle("devices.list", nlohmann::json::object()).value["devices"];
  ASSERT_FALSE(devices.empty());
  const auto node = devices[0]["node_id"];
  const auto before = lib.service.handle("device.folder", {{"node_id", node}}).value["path"].get<std::string>();
  ASSERT_TRUE(std::filesystem::is_directory(before)) << before;
  ASSERT_TRUE(lib.service.handle("device.rename", {{"node_id", node}, {"name", "Renamed phone"}}).ok);
  // The path must be the same text as before, since the photos were not moved and a folder derived
  // from the new name would not hold them.
  EXPECT_EQ(lib.service.handle("device.folder", {{"node_id", node}}).value["path"], before);
}

// The window tests' own controls: a device's record changed as its coming online would, and a photo
// added as a backup would, both kept with the records and seen by what reads them.
TEST(StandinService, TestControlsChangeADeviceAndAddAPhoto) {
  Library lib;
  const auto devices = lib.service.handle("devices.list", nlohmann::json::object()).value["devices"];
  ASSERT_FALSE(devices.empty());
  const auto node = devices.back()["node_id"];
  const nlohmann::json set = {{"last_activity_at", 7}, {"connection", "relay"}};
  ASSERT_TRUE(lib.service.handle("standin.device", {{"node_id", node}, {"set", set}}).ok);
  const auto changed = lib.service.handle("devices.list", nlohmann::json::object()).value["devices"].back();
  EXPECT_EQ(changed["last_activity_at"], 7);
  EXPECT_EQ(changed["connection"], "relay");
  EXPECT_EQ(changed["name"], devices.back()["name"]) << "only what was set changes";
  EXPECT_EQ(lib.service.handle("standin.device", {{"node_id", "nope"}, {"set", set}}).value["reason"], "not_found");
  // An unknown device and a set that is not an object are refused for different reasons.
  EXPECT_EQ(lib.service.handle("standin.device", {{"node_id", node}, {"set", 1}}).value["reason"], "bad_request");

  ASSERT_TRUE(lib.service.handle("standin.photo", {{"hash", "arrived"}}).ok);
  // The 12 demo photos and the new one: status has to recount after the change.
  EXPECT_EQ(lib.service.handle("status", nlohmann::json::object()).value["photo_count"], 13);
  const auto top = lib.service.handle("timeline.page", {{"cursor", nullptr}, {"limit", 1}}).value["items"];
  ASSERT_EQ(top.size(), 1u);
  // With no taken_at the photo is dated now, which puts it ahead of the demo's photos on a page of
  // one item.
  EXPECT_EQ(top[0]["hash"], "arrived");
  EXPECT_TRUE(lib.service.handle("thumb.get", {{"hash", "arrived"}, {"size", 64}}).ok);
  EXPECT_EQ(lib.service.handle("standin.photo", nlohmann::json::object()).value["reason"], "bad_request");
}

// A photo the test adds is dated in Unix seconds like the rest of the timeline: taken now unless
// the test names its capture date, which places it among the others by that date.
TEST(StandinService, AddsAPhotoDatedInSecondsNowOrWhenTheTestSays) {
  Library lib;
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const auto page = [&] {
    return lib.service.handle("timeline.page", {{"cursor", nullptr}, {"limit", 100}}).value["items"];
  };
  // Readings before and after the call bracket the service's own. Both bounds allow equality, as
  // all of this usually happens within one second.
  const auto before = seconds_now();
  ASSERT_TRUE(lib.service.handle("standin.photo", {{"hash", "now"}}).ok);
  const auto after = seconds_now();
  const auto newest = page().front();
  ASSERT_EQ(newest["hash"], "now");
  EXPECT_GE(newest["taken_at"].get<std::int64_t>(), before);
  EXPECT_LE(newest["taken_at"].get<std::int64_t>(), after);

  // Each call fetches the page again, so an index means the position at that moment. Both dates
  // below are therefore worked out before the next photos shift the list.
  const auto taken = [&](std::size_t at) { return page()[at]["taken_at"].get<std::int64_t>(); };
  const std::int64_t oldest = taken(page().size() - 1) - 60;
  // Position 0 holds "now", so this is the midpoint of the two newest demo photos.
  const std::int64_t between = (taken(1) + taken(2)) / 2;
  ASSERT_TRUE(lib.service.handle("standin.photo", {{"hash", "old"}, {"taken_at", oldest}}).ok);
  ASSERT_TRUE(lib.service.handle("standin.photo", {{"hash", "between"}, {"taken_at", between}}).ok);
  ASSERT_TRUE(lib.service.handle("standin.photo", {{"hash", "undated"}, {"taken_at", nullptr}}).ok);
  const auto items = page();
  // The 12 demo photos, "now" and the three just added.
  ASSERT_EQ(items.size(), 16u);
  EXPECT_EQ(items.back()["hash"], "old");
  EXPECT_EQ(items.back()["taken_at"], oldest);
  // "undated" and "now" may carry the same second, so either may come first.
  EXPECT_EQ(items[0]["hash"] == "undated" || items[1]["hash"] == "undated", true) << "null is taken now";
  // "now" and "undated" take positions 0 and 1 and the newest demo photo takes 2, so the midpoint
  // date lands at 3.
  EXPECT_EQ(items[3]["hash"], "between") << items.dump();
  // Text, a fraction and an array are each refused, even where the text reads as a valid number of
  // seconds.
  for (const auto& bad : {nlohmann::json("1700000000"), nlohmann::json(1.5), nlohmann::json::array()}) {
    EXPECT_EQ(lib.service.handle("standin.photo", {{"hash", "bad"}, {"taken_at", bad}}).value["reason"], "bad_request")
        << bad.dump();
  }
}

// The real service answers its status while it works: a status request never waits behind a
// slow one (here held until the test lets it go), and reports the records as last counted.
TEST(StandinService, AnswersStatusWhileOtherWorkHoldsTheRecords) {
  Library lib;
  const auto control = lib.root / "control";
  // Read before the hold is scripted, as the value that status must still report during it.
  const auto paired = lib.service.handle("status", nlohmann::json::object()).value["paired_devices"];
  std::filesystem::create_directories(control);
  std::ofstream(control / "faults.json") << R"({"work.hold":{}})";
  // The held call blocks its thread until the release file exists, so it runs on another one and
  // leaves this thread free to write that file.
  auto slow = std::async(std::launch::async, [&] {
    return lib.service.handle("devices.list", {{"include_departed", true}});
  });
  // Waits until the work is really held. Asking for status earlier could pass simply because the
  // slow call had not started.
  for (int i = 0; i < 2000 && !std::filesystem::exists(control / "holding"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(std::filesystem::exists(control / "holding"));
  auto status = std::async(std::launch::async, [&] { return lib.service.handle("status", nlohmann::json::object()); });
  // The bounded wait turns a blocked status into a failed check instead of a test that hangs.
  const bool answered = status.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Must be read before the release is written, because afterwards the slow call may finish at any
  // moment.
  const bool slow_still_held = slow.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  // Released before the results are checked, since both get calls, and the destructors of futures
  // from std::async, wait for their tasks to end.
  std::ofstream(control / "release") << "";
  EXPECT_TRUE(answered) << "status waited for the held work";
  EXPECT_TRUE(slow_still_held);
  EXPECT_EQ(status.get().value["paired_devices"], paired);
  EXPECT_TRUE(slow.get().ok);
}

}  // namespace
}  // namespace tolvane::standin
