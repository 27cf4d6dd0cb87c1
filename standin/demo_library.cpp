#include "standin/demo_library.h"

#include <fstream>
#include <sstream>
#include <system_error>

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

struct DemoDevice {
  const char* node_id;
  const char* name;
  const char* folder;
  int photos;
};

constexpr DemoDevice kDevices[] = {
    {"7f3a9c2e51d84b06a1e2f3c4d5b6a798e0f1a2b3c4d5e6f708192a3b4c5d6e7f", "Mia's iPhone", "Mia's iPhone", 7},
    {"c41d0e9b2a7f4c38b5e6d7a8f9012b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f90", "Dad's Pixel", "Dad's Pixel", 5},
    {"0b9e8d7c6a5f4e3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8a7f6e5d4c3b2a1f0e9d", "Old Galaxy", "Old Galaxy", 0},
};

}  // namespace

std::filesystem::path records_dir(const std::filesystem::path& library) { return library / ".tolvane"; }

bool ensure_demo_library(const std::filesystem::path& library, std::int64_t now_ms) {
  if (std::filesystem::exists(records_dir(library) / "devices.json")) return true;
  DemoRecords r;
  const std::int64_t day = 86'400'000;
  std::uint32_t seed = 11;
  std::int64_t newest_backup = 0;
  for (const auto& d : kDevices) {
    std::int64_t last_backup = 0;
    for (int i = 0; i < d.photos; ++i, seed += 37) {
      const bool png = i % 4 == 3;
      const int w = png ? 480 : 640, h = png ? 360 : 480;
      const auto image = synthetic_photo(w, h, seed);
      const std::string bytes = png ? encode_png(image) : encode_jpeg(image, 85);
      const std::int64_t taken_ms = now_ms - (seed % 40) * day / 3 - i * 3'600'000;
      const auto rel = platform::path_from_utf8(d.folder) / "2026" / "12" /
                       platform::path_from_utf8(
                           fmt::format("IMG_{:04d}.{}", 1000 + static_cast<int>(seed % 9000), png ? "png" : "jpg"));
      if (!write_bytes(library / rel, bytes)) return false;
      r.timeline.push_back({{"hash", hex_digest(bytes)},
                            {"taken_at", taken_ms / 1000},
                            {"media_type", png ? "image/png" : "image/jpeg"},
                            {"width", w},
                            {"height", h},
                            {"bytes", bytes.size()},
                            {"src_device", d.node_id},
                            {"file", generic_utf8(rel)}});
      last_backup = std::max(last_backup, taken_ms + 600'000);
    }
    const bool departed = d.photos == 0;
    nlohmann::json dev = {{"node_id", d.node_id},
                          {"name", d.name},
                          {"presence", departed ? "offline" : (newest_backup == 0 ? "online" : "recent")},
                          {"connection", "direct"},
                          {"last_seen", now_ms - (departed ? 40 * day : 120'000)},
                          {"needs_attention", false},
                          {"removal", "none"},
                          {"last_activity_at", departed ? now_ms - 40 * day : last_backup},
                          {"last_backup_at", last_backup}};
    if (departed) {
      dev["row_state"] = "disconnected";
      dev["departed_at"] = now_ms - 40 * day;
      dev["departed_by"] = "user";
    }
    r.devices.push_back(dev);
    newest_backup = std::max(newest_backup, last_backup);
  }
  r.pending.push_back({{"name", "Grandma's iPad"},
                       {"node_id", "5e4d3c2b1a0f9e8d7c6b5a49382716050f1e2d3c4b5a69788796a5b4c3d2e1f0"},
                       {"requested_at", now_ms - 45'000},
                       {"known", false}});
  const struct {
    const char* kind;
    int device;
    std::int64_t ago;
    nlohmann::json extra;
  } audit[] = {
      {"pair.requested", 0, 30 * day, {{"payload", {{"deviceName", "Mia's iPhone"}}}}},
      {"pair.accepted", 0, 30 * day - 60'000, {{"payload", {{"deviceName", "Mia's iPhone"}}}}},
      {"pair.accepted", 1, 20 * day, {{"payload", {{"deviceName", "Dad's Pixel"}}}}},
      {"flow.round.finished", 1, 3 * day, {{"counts", {{"backedUp", 5}, {"needsAttention", 0}, {"skipped", 1}}}}},
      {"device.renamed", 0, 2 * day, {{"payload", {{"oldName", "iPhone"}, {"newName", "Mia's iPhone"}}}}},
      {"asset.removed_external", -1, day, {{"payload", {{"relPath", "Dad's Pixel/2026/11/IMG_0042.jpg"}}}}},
      {"flow.round.finished", 0, 3'600'000, {{"counts", {{"backedUp", 7}, {"needsAttention", 0}, {"skipped", 0}}}}},
      {"pair.requested", -1, 45'000, {{"payload", {{"deviceName", "Grandma's iPad"}}}}},
  };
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
