#include "standin/service.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/files/file_io.h"
#include "platform/files/path_text.h"
#include "standin/images.h"

namespace tolvane::standin {

namespace {


std::optional<std::filesystem::path> configured_library(const std::filesystem::path& data_dir) {
  try {
    // Parsed from its bytes: toml++ would open the file by a narrow name, which Windows reads in the
    // ANSI code page.
    const auto doc = toml::parse(read_all(data_dir / "config.toml"));
    if (const auto v = doc["data_dir"].value<std::string>(); v && !v->empty()) return platform::path_from_utf8(*v);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void write_library(const std::filesystem::path& data_dir, const std::string& library) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  toml::table doc{{"data_dir", library}};
  // Whole or not at all: `status` reads it while other work may be writing it.
  const auto partial =
      data_dir / platform::path_from_utf8("config.toml." +
                                          std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                                          ".partial");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << doc << "\n";
  }
  // Windows refuses to replace a file while a reader has it open, and `status` reads it on every
  // call: a refused move waits for that short read to end.
  for (int attempt = 0; attempt < 200 && platform::replace_file(partial, data_dir / "config.toml"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string param_text(const nlohmann::json& params, const char* name) {
  const auto it = params.is_object() ? params.find(name) : params.end();
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string read_all(const std::filesystem::path& p) {
  // Read with the sharing that lets a writer replace the file meanwhile.
  const auto bytes = platform::read_whole_file(p);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<nlohmann::json> fault_for(const std::filesystem::path& control_dir, std::string_view key) {
  const auto text = read_all(control_dir / "faults.json");
  if (text.empty()) return std::nullopt;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find(std::string(key));
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  return *it;
}

namespace {

void append_line(const std::filesystem::path& file, std::string_view line) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Connections answer on their own threads: one line at a time, so lines never interleave.
  static std::mutex append_lock;
  std::string whole(line);
  if (whole.empty() || whole.back() != '\n') whole += '\n';
  std::lock_guard lock(append_lock);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(whole.data(), static_cast<std::streamsize>(whole.size()));
}

}  // namespace

void journal(const std::filesystem::path& control_dir, std::string_view line) {
  append_line(control_dir / "journal", line);
}

void note_silenced(const std::filesystem::path& control_dir, std::string_view method) {
  append_line(control_dir / "silenced", method);
}

void hold_until_released(const std::filesystem::path& control_dir) {
  write_file(control_dir / "holding", "");
  std::error_code ec;
  while (!std::filesystem::exists(control_dir / "release", ec)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Answer error_answer(std::string_view reason, int code, nlohmann::json params) {
  return Answer{false, {{"reason", reason}, {"code", code}, {"params", std::move(params)}}};
}

std::string answer_line(const nlohmann::json& id, const Answer& answer) {
  nlohmann::json line = {{"id", id}, {"ok", answer.ok}};
  line[answer.ok ? "result" : "error"] = answer.value;
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

StandinService::StandinService(StandinConfig config) : config_(std::move(config)) {}

StandinService::~StandinService() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (relocation_.joinable()) relocation_.join();
}

Answer StandinService::start_relocation(const std::string& target) {
  std::unique_lock lock(m_);
  if (relocating_) {
    // A UiError the shell passes on unchanged.
    return error_answer("bad_request", 409, {{"ui_error", R"({"key":"ui.err_relocate_conflict","params":{}})"}});
  }
  const auto script = fault_for(config_.control_dir, "relocate.run").value_or(nlohmann::json::object());
  const int steps = std::max(1, script.value("steps", 1));
  const int step_ms = std::max(0, script.value("step_ms", 0));
  const std::string fail = script.value("fail", "");
  // Held after its last step until the test lets it end (a "release" file): a test that asks
  // while the move runs then does not race its steps.
  const bool hold = script.value("hold", false);
  // Each step waits for the test to ask for it (a "step-<n>" file, from 1): a test that watches the
  // progress sees every step however slowly it looks.
  const bool gated = script.value("gated", false);
  if (relocation_.joinable()) {
    // The last one has ended (`relocating_` is false): only its thread is left to join.
    lock.unlock();
    relocation_.join();
    lock.lock();
  }
  relocating_ = true;
  relocate_to_ = target;
  relocate_done_ = 0;
  relocate_total_ = static_cast<std::uint64_t>(steps) * 1'000'000;
  relocate_error_ = nullptr;
  relocation_ = std::thread([this, target, steps, step_ms, fail, hold, gated] {
    std::unique_lock lock(m_);
    for (int i = 0; i < steps; ++i) {
      const auto asked = config_.control_dir / platform::path_from_utf8("step-" + std::to_string(i + 1));
      while (gated && !std::filesystem::exists(asked)) {
        if (stop_cv_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; })) return;
      }
      if (stop_cv_.wait_for(lock, std::chrono::milliseconds(step_ms), [this] { return stopping_; })) return;
      relocate_done_ += 1'000'000;
    }
    if (hold) {
      lock.unlock();
      hold_until_released(config_.control_dir);
      lock.lock();
    }
    if (!fail.empty()) {
      relocate_error_ = fail;
    } else {
      std::error_code ec;
      std::filesystem::create_directories(platform::path_from_utf8(target), ec);
      write_library(config_.service_data_dir, target);
    }
    relocating_ = false;
  });
  return Answer{true, {{"relocating", true}, {"to", target}}};
}

std::optional<std::filesystem::path> StandinService::library() const {
  return configured_library(config_.service_data_dir);
}

std::optional<nlohmann::json> StandinService::find_item(std::string_view hash) {
  for (const auto& item : records_.timeline) {
    if (item.value("hash", "") == hash) return item;
  }
  return std::nullopt;
}

nlohmann::json StandinService::low_space_notice() const {
  {
    std::lock_guard lock(m_);
    if (low_space_acked_) return nullptr;
  }
  return fault_for(config_.control_dir, "low_space.notice").value_or(nlohmann::json(nullptr));
}

void StandinService::load_library(const std::optional<std::filesystem::path>& lib) {
  if (lib == loaded_for_) return;
  records_ = {};
  if (lib && ensure_demo_library(*lib, now_unix_ms())) records_ = load_records(*lib);
  loaded_for_ = lib;
}

void StandinService::count_records() {
  Counts c;
  c.photos = records_.timeline.size();
  std::set<std::string> sources;
  for (const auto& i : records_.timeline) sources.insert(i.value("src_device", ""));
  c.sources = sources.size();
  for (const auto& d : records_.devices) {
    if (d.value("removal", "none") == "removed") {
      ++c.removed;
      continue;
    }
    ++c.paired;
    if (d.value("presence", "offline") != "online") ++c.disconnected;
  }
  c.pending = records_.pending.size();
  std::lock_guard lock(m_);
  counts_ = c;
}

Answer StandinService::status(const nlohmann::json& params) {
  const auto lib = library();
  {
    // Idle: the library is made when first asked for, as before. Busy: the counts as they were
    // last taken, at once.
    std::unique_lock work(work_, std::try_to_lock);
    if (work.owns_lock()) {
      load_library(lib);
      count_records();
    }
  }
  const auto notice = low_space_notice();
  std::lock_guard lock(m_);
  nlohmann::json s = {{"pid", static_cast<std::int64_t>(::getpid())},
                      {"version", config_.version},
                      {"unconfigured", !lib.has_value()},
                      {"relocating", relocating_},
                      {"relocate_to", relocate_to_.empty() ? nlohmann::json(nullptr) : nlohmann::json(relocate_to_)},
                      {"relocate_done_bytes", relocate_done_},
                      {"relocate_total_bytes", relocate_total_},
                      {"transfer_active", false},
                      {"desktop_name", "DESKTOP-TOLVANE"},
                      {"desktop_fingerprint", "5E2D-81A6-F04C"},
                      {"low_space_notice", notice},
                      {"relocate_error", relocate_error_},
                      {"relocate_leftover", nullptr}};
  const auto shell_version = param_text(params, "shell_version");
  s["shell_relation"] = shell_version.empty() ? nlohmann::json(nullptr)
                        : shell_version == config_.version ? nlohmann::json("same")
                        : shell_version > config_.version ? nlohmann::json("shell_newer")
                                                          : nlohmann::json("shell_older");
  if (params.is_object() && params.contains("disk_encryption")) s["disk_encryption"] = params["disk_encryption"];
  if (lib) {
    s["library_dir"] = tolvane::platform::path_display(*lib);
    s["library_missing"] = !std::filesystem::is_directory(*lib);
    s["photo_count"] = counts_.photos;
    s["photo_sources"] = counts_.sources;
    s["paired_devices"] = counts_.paired;
    s["disconnected_devices"] = counts_.disconnected;
    s["removed_devices"] = counts_.removed;
    s["pending_pairs"] = counts_.pending;
    std::error_code space_ec;
    const auto space = std::filesystem::space(*lib, space_ec);
    if (!space_ec) {
      s["disk_free_bytes"] = static_cast<std::uint64_t>(space.available);
      s["disk_total_bytes"] = static_cast<std::uint64_t>(space.capacity);
    }
  }
  return Answer{true, s};
}

Answer StandinService::handle(std::string_view method, const nlohmann::json& params) {
  if (method == "status") return status(params);
  std::lock_guard work(work_);
  if (fault_for(config_.control_dir, "work.hold")) hold_until_released(config_.control_dir);
  Answer answer = handle_work(method, params);
  count_records();
  return answer;
}

Answer StandinService::handle_work(std::string_view method, const nlohmann::json& params) {
  // Answered before the records are touched: a temporary service is asked these right after the
  // library folder changed and must not first fill a new demo library.
  if (method == "daemon.step_down") return Answer{true, nullptr};
  if (method == "config.set_library") {
    const auto target = param_text(params, "library");
    if (target.empty()) return error_answer("bad_request", 400);
    write_library(config_.service_data_dir, target);
    return Answer{true, {{"library_dir", target}}};
  }
  const auto lib = library();
  load_library(lib);
  const auto save = [&] {
    if (lib) save_records(*lib, records_);
  };
  const auto find_device = [&](const std::string& node_id) -> nlohmann::json* {
    for (auto& d : records_.devices) {
      if (d.value("node_id", "") == node_id) return &d;
    }
    return nullptr;
  };
  const auto add_audit = [&](std::string kind, std::string actor, nlohmann::json payload) {
    const auto id = static_cast<std::int64_t>(records_.audit.size()) + 1;
    records_.audit.push_back({{"id", id}, {"kind", kind}, {"ts", now_unix_ms()}, {"actor", actor}, {"payload", payload}});
  };

  if (!lib) return error_answer("library_unavailable", 503);
  if (method == "library.relocate") {
    const auto target = param_text(params, "target");
    if (target.empty()) return error_answer("bad_request", 400);
    std::error_code ec;
    const auto folder = platform::path_from_utf8(target);
    const bool non_empty = std::filesystem::is_directory(folder, ec) && !std::filesystem::is_empty(folder, ec);
    if (params.value("dry_run", false)) return Answer{true, {{"non_empty", non_empty}, {"to", target}}};
    return start_relocation(target);
  }
  if (method == "asset.path" || method == "asset.original" || method == "thumb.get") {
    const auto item = find_item(param_text(params, "hash"));
    if (!item) return error_answer("not_found", 404);
    const auto file = *lib / platform::path_from_utf8(item->value("file", ""));
    if (method == "asset.path") return Answer{true, {{"path", platform::path_display(file)}}};
    if (method == "asset.original") {
      return Answer{true, {{"media_type", item->value("media_type", "")}, {"data_base64", base64(read_all(file))}}};
    }
    const auto image = decode_file(file);
    if (!image) return error_answer("storage_failed", 500);
    const int size = params.value("size", 256);
    return Answer{true,
                  {{"jpeg_base64", base64(encode_jpeg(shrink_to_fit(*image, size), 80))},
                   {"placeholder", false},
                   {"retry_after_ms", 0}}};
  }
  if (method == "device.folder") {
    const auto node_id = param_text(params, "node_id");
    const auto* d = find_device(node_id);
    if (d == nullptr) return error_answer("not_found", 404);
    // Where the device's photos were stored: a rename changes the name, not the folder.
    for (const auto& item : records_.timeline) {
      if (item.value("src_device", "") != node_id) continue;
      const auto file = platform::path_from_utf8(item.value("file", ""));
      if (!file.empty()) return Answer{true, {{"path", platform::path_display(*lib / *file.begin())}}};
    }
    return Answer{true, {{"path", platform::path_display(*lib / platform::path_from_utf8(d->value("name", "")))}}};
  }
  if (method == "library.recheck") {
    std::error_code ec;
    return Answer{true, {{"found", std::filesystem::is_directory(*lib, ec)}}};
  }
  if (method == "low_space.ack") {
    std::lock_guard lock(m_);
    low_space_acked_ = true;
    return Answer{true, nullptr};
  }
  if (method == "pairing.start") {
    pairing_open_ = true;
    const auto code = fault_for(config_.control_dir, "pairing.code").value_or(nlohmann::json::object());
    return Answer{true,
                  {{"qr", fmt::format("tvx1:pair?d=DESKTOP-TOLVANE&fp=5E2D81A6F04C&n={:x}", now_unix_ms())},
                   {"expires_at_ms", now_unix_ms() + code.value("ttl_ms", std::int64_t{300'000})}}};
  }
  if (method == "pairing.stop") {
    pairing_open_ = false;
    return Answer{true, nullptr};
  }
  if (method == "pairing.pending") return Answer{true, {{"pending", records_.pending}}};
  if (method == "pairing.confirm") {
    const auto node_id = param_text(params, "node_id");
    auto it = std::find_if(records_.pending.begin(), records_.pending.end(),
                           [&](const nlohmann::json& p) { return p.value("node_id", "") == node_id; });
    if (it == records_.pending.end()) return error_answer("pairing_mismatch", 409);
    const std::string name = it->value("name", "phone");
    if (!params.value("accept", false)) {
      records_.pending.erase(it);
      add_audit("pair.denied", node_id, {{"deviceName", name}});
      save();
      return Answer{true, {{"device", name}, {"verifying", false}}};
    }
    if (param_text(params, "code") != "246810") {
      add_audit("pair.code_failed", node_id, {{"deviceName", name}});
      save();
      return error_answer("pair_code_wrong", 403);
    }
    records_.pending.erase(it);
    records_.devices.push_back({{"node_id", node_id}, {"name", name}, {"presence", "online"}, {"connection", "direct"},
                                {"last_seen", now_unix_ms()}, {"removal", "none"}, {"last_activity_at", now_unix_ms()}});
    add_audit("pair.accepted", node_id, {{"deviceName", name}});
    save();
    return Answer{true, {{"device", name}, {"verifying", true}}};
  }
  if (method == "devices.list") {
    const bool departed = params.value("include_departed", false);
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json overall = nullptr;
    std::int64_t newest = 0;
    for (const auto& d : records_.devices) {
      if (!departed && d.contains("departed_at")) continue;
      list.push_back(d);
      const std::int64_t at = d.value("last_backup_at", std::int64_t{0});
      if (at > newest) newest = at, overall = {{"at", at}, {"name", d.value("name", "")}};
    }
    return Answer{true, {{"devices", list}, {"last_backup_overall", overall}}};
  }
  if (method == "device.watermarks") {
    nlohmann::json marks = nlohmann::json::array();
    for (const auto& d : records_.devices) {
      if (d.contains("last_backup_at")) marks.push_back({{"node_id", d["node_id"]}, {"last_backup_at", d["last_backup_at"]}});
    }
    return Answer{true, {{"watermarks", marks}}};
  }
  if (method == "device.revoke" || method == "device.rename") {
    const auto node_id = param_text(params, "node_id");
    auto* d = find_device(node_id);
    if (d == nullptr) return error_answer("not_found", 404);
    if (method == "device.revoke") {
      (*d)["removal"] = "removed";
      add_audit("device.revoked", "", {{"deviceName", d->value("name", "")}});
    } else {
      const auto name = param_text(params, "name");
      if (name.empty()) return error_answer("bad_request", 400);
      add_audit("device.renamed", "", {{"oldName", d->value("name", "")}, {"newName", name}});
      (*d)["name"] = name;
    }
    save();
    return Answer{true, nullptr};
  }
  if (method == "standin.device") {
    auto* d = find_device(param_text(params, "node_id"));
    if (d == nullptr) return error_answer("not_found", 404);
    const auto set = params.find("set");
    if (set == params.end() || !set->is_object()) return error_answer("bad_request", 400);
    d->update(*set);
    save();
    return Answer{true, nullptr};
  }
  if (method == "standin.pending") {
    const auto request = params.find("request");
    if (request == params.end() || !request->is_object()) return error_answer("bad_request", 400);
    records_.pending.push_back(*request);
    save();
    return Answer{true, nullptr};
  }
  if (method == "standin.photo") {
    const auto hash = param_text(params, "hash");
    if (hash.empty()) return error_answer("bad_request", 400);
    if (records_.timeline.empty()) return error_answer("not_found", 404);
    // Capture dates are Unix seconds, as in every other record; a test may date the photo itself,
    // as a phone backing up older pictures does.
    const auto taken_at = params.find("taken_at");
    if (taken_at != params.end() && !taken_at->is_null() && !taken_at->is_number_integer()) {
      return error_answer("bad_request", 400);
    }
    auto item = records_.timeline.front();
    item["hash"] = hash;
    const bool dated = taken_at != params.end() && !taken_at->is_null();
    item["taken_at"] = dated ? taken_at->get<std::int64_t>() : now_unix_ms() / 1000;
    records_.timeline.push_back(item);
    save();
    return Answer{true, nullptr};
  }
  if (method == "audit.list") {
    auto events = records_.audit;
    // Newest first; events of the same millisecond in the order they happened, latest first.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
      const auto ta = a.value("ts", std::int64_t{0}), tb = b.value("ts", std::int64_t{0});
      return ta != tb ? ta > tb : a.value("id", std::int64_t{0}) > b.value("id", std::int64_t{0});
    });
    const auto limit = static_cast<size_t>(params.value("limit", 500));
    if (events.size() > limit) events.erase(events.begin() + static_cast<std::ptrdiff_t>(limit), events.end());
    return Answer{true, {{"events", events}}};
  }
  if (method == "timeline.page") {
    auto items = records_.timeline;
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      const auto ta = a.value("taken_at", std::int64_t{0}), tb = b.value("taken_at", std::int64_t{0});
      return ta != tb ? ta > tb : a.value("hash", "") < b.value("hash", "");
    });
    size_t start = 0;
    if (params.contains("cursor") && params["cursor"].is_string()) {
      start = static_cast<size_t>(std::strtoull(params["cursor"].get<std::string>().c_str(), nullptr, 10));
    }
    const auto limit = static_cast<size_t>(params.value("limit", 60));
    nlohmann::json page = nlohmann::json::array();
    for (size_t i = start; i < items.size() && i < start + limit; ++i) {
      auto item = items[i];
      item.erase("file");
      page.push_back(item);
    }
    const size_t end = start + page.size();
    return Answer{true, {{"items", page}, {"next", end < items.size() ? nlohmann::json(std::to_string(end)) : nlohmann::json(nullptr)}}};
  }
  return error_answer("unsupported_method", 501, {{"method", method}});
}

}  // namespace tolvane::standin
