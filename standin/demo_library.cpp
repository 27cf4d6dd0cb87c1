#include "standin/demo_library.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/files/path_text.h"
#include "standin/images.h"

namespace tolvane::standin {

namespace {

// The path with / between its parts, as UTF-8 whatever the system's code page.
std::string generic_utf8(const std::filesystem::path& p) {
  const auto text = p.generic_u8string();
  return std::string(text.begin(), text.end());
}


std::string hex_digest(std::string_view bytes) {
  // Two FNV-1a passes with different bases: stable, content-derived, 32 hex digits.
  std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : bytes) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
  }
  return fmt::format("{:016x}{:016x}", a, b);
}

bool write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

nlohmann::json read_json(const std::filesystem::path& p, nlohmann::json fallback) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fallback;
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
  return doc.is_discarded() ? fallback : doc;
}

// The demo library tells one story on every page: each device's photos were taken before its last
// backup round, the round's end is the device's last backup, and the activity log tells the same
// rounds with the same counts, names and files.
constexpr std::int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;

struct DemoDevice {
  const char* node_id;
  const char* name;       // as listed now
  const char* paired_as;  // the name it asked to join under
  std::int64_t paired_ago;
  int photos;              // photos its last round brought
  int first_number;        // of its IMG_ files, numbered in the order they were taken
  std::int64_t round_ago;  // its last round's end
  std::int64_t spacing;    // between its photos
  int skipped;
  int removed;             // the index of the photo since deleted outside the library, -1 for none
};

constexpr DemoDevice kDevices[] = {
    {"7f3a9c2e51d84b06a1e2f3c4d5b6a798e0f1a2b3c4d5e6f708192a3b4c5d6e7f", "Mia's iPhone", "iPhone", 30 * kDay, 7, 2031,
     kHour, 18 * kHour, 0, -1},
    {"c41d0e9b2a7f4c38b5e6d7a8f9012b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f90", "Dad's Pixel", "Dad's Pixel", 20 * kDay, 6, 40,
     3 * kDay, 2 * kDay, 1, 2},
    // Paired before the log begins and disconnected by the user since; it never backed up.
    {"0b9e8d7c6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d", "Old Galaxy", "Old Galaxy", 0, 0, 0, 0, 0, 0, -1},
};
constexpr std::int64_t kDeparted = 40 * kDay;
constexpr std::int64_t kRenamedAgo = 2 * kDay;  // Mia's phone got her name
constexpr std::int64_t kRemovedAgo = 26 * kHour;

// "<device folder>/<year>/<month>/IMG_<number>.<ext>", dated by the photo's capture day (UTC).
std::filesystem::path photo_path(const DemoDevice& d, std::int64_t taken_ms, int number, bool png) {
  using namespace std::chrono;
  const year_month_day day{floor<days>(sys_time<milliseconds>(milliseconds(taken_ms)))};
  return platform::path_from_utf8(fmt::format("{}/{:04d}/{:02d}/IMG_{:04d}.{}", d.name, static_cast<int>(day.year()),
                                              static_cast<unsigned>(day.month()), number, png ? "png" : "jpg"));
}

}  // namespace

std::filesystem::path records_dir(const std::filesystem::path& library) { return library / ".tolvane"; }

bool ensure_demo_library(const std::filesystem::path& library, std::int64_t now_ms) {
  if (std::filesystem::exists(records_dir(library) / "devices.json")) return true;
  DemoRecords r;
  std::uint32_t seed = 11;
  std::string removed_file;
  for (const auto& d : kDevices) {
    const std::int64_t round_end = now_ms - d.round_ago;
    for (int i = 0; i < d.photos; ++i, seed += 37) {
      const bool png = i % 4 == 3;
      // The newest a little before the round ended, each earlier one about `spacing` before the next.
      const std::int64_t taken_ms =
          round_end - 20 * kMinute - (d.photos - 1 - i) * d.spacing - static_cast<std::int64_t>(seed % 5) * kHour;
      const auto rel = photo_path(d, taken_ms, d.first_number + i, png);
      if (i == d.removed) {
        removed_file = generic_utf8(rel);
        continue;
      }
      const int w = png ? 480 : 640, h = png ? 360 : 480;
      const auto image = synthetic_photo(w, h, seed);
      const std::string bytes = png ? encode_png(image) : encode_jpeg(image, 85);
      if (!write_bytes(library / rel, bytes)) return false;
      r.timeline.push_back({{"hash", hex_digest(bytes)},
                            {"taken_at", taken_ms / 1000},
                            {"media_type", png ? "image/png" : "image/jpeg"},
                            {"width", w},
                            {"height", h},
                            {"bytes", bytes.size()},
                            {"src_device", d.node_id},
                            {"file", generic_utf8(rel)}});
    }
    const bool departed = d.photos == 0;
    const bool online = d.round_ago < kDay && !departed;
    nlohmann::json dev = {
        {"node_id", d.node_id},
        {"name", d.name},
        {"presence", online ? "online" : "offline"},
        {"connection", "direct"},
        // Online now, or last seen as its round ended.
        {"last_seen", departed ? now_ms - kDeparted : online ? now_ms - 2 * kMinute : round_end + 5 * kMinute},
        {"needs_attention", false},
        {"removal", "none"},
        {"last_activity_at", departed ? now_ms - kDeparted : round_end},
        {"last_backup_at", departed ? 0 : round_end}};
    if (departed) {
      dev["row_state"] = "disconnected";
      dev["departed_at"] = now_ms - kDeparted;
      dev["departed_by"] = "user";
    }
    r.devices.push_back(dev);
  }
  r.pending.push_back({{"name", "Grandma's iPad"},
                       {"node_id", "5e4d3c2b1a0f9e8d7c6b5a49382716050f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                       {"requested_at", now_ms - 45'000},
                       {"known", false}});

  struct Event {
    const char* kind;
    int device;  // -1: this computer
    std::int64_t ago;
    nlohmann::json extra;
  };
  std::vector<Event> audit;
  for (int i = 0; i < static_cast<int>(std::size(kDevices)); ++i) {
    const auto& d = kDevices[i];
    if (d.paired_ago > 0) {
      const nlohmann::json named = {{"payload", {{"deviceName", d.paired_as}}}};
      audit.push_back({"pair.requested", i, d.paired_ago + kMinute, named});
      audit.push_back({"pair.accepted", i, d.paired_ago, named});
    }
    if (d.photos > 0) {
      audit.push_back({"flow.round.finished", i, d.round_ago,
                       {{"counts", {{"backedUp", d.photos}, {"needsAttention", 0}, {"skipped", d.skipped}}}}});
    }
  }
  audit.push_back({"device.renamed", 0, kRenamedAgo,
                   {{"payload", {{"oldName", kDevices[0].paired_as}, {"newName", kDevices[0].name}}}}});
  audit.push_back({"asset.removed_external", -1, kRemovedAgo, {{"payload", {{"relPath", removed_file}}}}});
  audit.push_back({"pair.requested", -1, 45'000, {{"payload", {{"deviceName", "Grandma's iPad"}}}}});
  std::stable_sort(audit.begin(), audit.end(), [](const Event& a, const Event& b) { return a.ago > b.ago; });
  int id = 1;
  for (const auto& a : audit) {
    nlohmann::json e = {{"id", id++}, {"kind", a.kind}, {"ts", now_ms - a.ago}, {"actor", a.device >= 0 ? kDevices[a.device].node_id : ""}};
    for (const auto& [k, v] : a.extra.items()) e[k] = v;
    r.audit.push_back(e);
  }
  save_records(library, r);
  return std::filesystem::exists(records_dir(library) / "devices.json");
}

DemoRecords load_records(const std::filesystem::path& library) {
  const auto dir = records_dir(library);
  DemoRecords r;
  r.devices = read_json(dir / "devices.json", nlohmann::json::array());
  r.pending = read_json(dir / "pending.json", nlohmann::json::array());
  r.timeline = read_json(dir / "timeline.json", nlohmann::json::array());
  r.audit = read_json(dir / "audit.json", nlohmann::json::array());
  return r;
}

void save_records(const std::filesystem::path& library, const DemoRecords& r) {
  const auto dir = records_dir(library);
  write_bytes(dir / "timeline.json", r.timeline.dump(1));
  write_bytes(dir / "pending.json", r.pending.dump(1));
  write_bytes(dir / "audit.json", r.audit.dump(1));
  // Written last: its presence marks a complete library.
  write_bytes(dir / "devices.json", r.devices.dump(1));
}

}  // namespace tolvane::standin
