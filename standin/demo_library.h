// The demo library the stand-in service serves: real photo files in a library folder, plus the
// service's own records (devices, pairing requests, timeline, audit log) beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::standin {

// The records live in "<library>/.tolvane".
[[nodiscard]] std::filesystem::path records_dir(const std::filesystem::path& library);

// Creates the demo content unless the library already holds records. Returns false when the folder
// cannot be written.
bool ensure_demo_library(const std::filesystem::path& library, std::int64_t now_ms);

struct DemoRecords {
  nlohmann::json devices = nlohmann::json::array();   // DeviceRecord objects
  nlohmann::json pending = nlohmann::json::array();   // pending pairing requests
  nlohmann::json timeline = nlohmann::json::array();  // {hash, taken_at, media_type, width, height, bytes, src_device, file}
  nlohmann::json audit = nlohmann::json::array();     // audit events
};

[[nodiscard]] DemoRecords load_records(const std::filesystem::path& library);
void save_records(const std::filesystem::path& library, const DemoRecords& records);

}  // namespace tolvane::standin
