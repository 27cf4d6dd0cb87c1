// The stand-in service's answers: the methods the shell sends itself and those the page forwards,
// over the demo library named by data_dir in config.toml. Every request line received is appended
// to "<control>/journal". Faults are scripted in "<control>/faults.json" (read afresh for every
// request), one object per method or command-line mode:
//   {"do":"error","reason":r,"code":c,"params":{…}}   answer ok false (params may carry ui_error)
//   {"do":"reply","line":text} / {"do":"reply","hex":bytes}  write exactly this line ("bare": no LF)
//   {"do":"reply","nest":n} n arrays nested n deep   {"do":"reply","fill":n} a JSON string of n bytes
//   {"do":"invalid"} a line that is not JSON   {"do":"close"} close without a line
//   {"do":"silence"} never answer              {"do":"delay","ms":n} answer n ms late
//   "events.subscribe": {"do":"refuse"} (unsupported_method), or
//                       {"do":"events","lines":[…],"then":"close"|"hold"} accept, send, then end or hold;
//                       a line may be a reply object as above with "repeat": n (a flood)
//   {"do":"silence"} on "events.subscribe" is a handshake that never comes
//   "cli.version", "cli.diag", "cli.run": {"sleep_ms":n,"stdout":…,"stdout_fill":n,"stderr":…,"exit":n}
//                       "cli.run" also {"daemon_err":line}: appended to the shell's logs/daemon.err first
//   "low_space.notice": {…}  what `status` reports as `low_space_notice` until "low_space.ack"
//   "pairing.code": {"ttl_ms":n}  how long a pairing code from "pairing.start" lives (default 300 s)
//   "relocate.run": {"steps":n,"step_ms":m,"fail":key}  how a real relocation moves (default 1 step
//                       of 0 ms): `status` reports its progress; a failing one reports `relocate_error`
//   "work.hold": {}     every method but `status` holds the service's work (as making a large library
//                       does): "<control>/holding" appears, and the work goes on once "<control>/release"
//                       exists; `status` answers meanwhile
//   {"do":"hold"}       this method alone is answered once "<control>/release" exists ("<control>/holding"
//                       appears meanwhile), as a service busy with it; other work goes on
//   {"do":"hold_answer"} this method is answered as the service saw it when it came, but the answer is
//                       sent only once "<control>/release" exists ("<control>/holding" appears meanwhile)
// The request "standin.broadcast" {"line":text,"repeat":n} writes the line n times to every event
// subscriber and answers {"subscribers":k} once all is written: a flood at the moment a test chooses.
// The request "standin.device" {"node_id":id,"set":{…}} changes that device's record as the service
// would when the device comes online or backs up, and tells subscribers "device.changed".
// The request "standin.photo" {"hash":h,"taken_at":s} adds a photo under that hash (the newest photo's
// file), taken at s Unix seconds, or now without s, as a backup would; what the service tells of it
// is the test's to broadcast.
// The request "standin.pending" {"request":{…}} lists one more pairing request, as a phone that scanned
// the code makes; what the service tells of it is the test's to broadcast.
// "service.stop": what the service manager's stop does (see stop_request.h).
// "<control>/version", when present, is the version this copy reports (read once at its start).
// With TOLVANE_STANDIN_OWNER_PID set, the service ends once that process is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "standin/demo_library.h"

namespace tolvane::standin {

inline constexpr std::string_view kProduct = "Tolvane daemon";

struct StandinConfig {
  std::filesystem::path service_data_dir;  // holds config.toml
  std::filesystem::path control_dir;       // faults.json and journal
  std::string version;
};

// The scripted fault of one method or command-line mode; none when the script has no entry.
[[nodiscard]] std::optional<nlohmann::json> fault_for(const std::filesystem::path& control_dir, std::string_view key);
// Appends one received request line as it arrived.
void journal(const std::filesystem::path& control_dir, std::string_view line);
// A request the faults silence is journaled when it arrives and read against the faults after; the
// method of each one silenced is added to "<control>/silenced" once it is being held.
void note_silenced(const std::filesystem::path& control_dir, std::string_view method);
// Waits until "<control>/release" exists, with "<control>/holding" there meanwhile.
void hold_until_released(const std::filesystem::path& control_dir);

struct Answer {
  bool ok = true;
  nlohmann::json value;  // result, or the error object {code, params, reason}
};

class StandinService {
 public:
  explicit StandinService(StandinConfig config);
  ~StandinService();
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  [[nodiscard]] Answer handle(std::string_view method, const nlohmann::json& params);
  [[nodiscard]] const StandinConfig& config() const { return config_; }
  [[nodiscard]] std::optional<std::filesystem::path> library() const;

 private:
  // What `status` reports of the records, counted after every change.
  struct Counts {
    std::size_t photos = 0;
    std::size_t sources = 0;
    int paired = 0;
    int disconnected = 0;
    int removed = 0;
    std::size_t pending = 0;
  };

  [[nodiscard]] Answer status(const nlohmann::json& params);
  // Every other method, under the work lock.
  [[nodiscard]] Answer handle_work(std::string_view method, const nlohmann::json& params);
  // Makes and loads the demo library of the configured folder when it changed (slow the first time).
  void load_library(const std::optional<std::filesystem::path>& lib);
  void count_records();
  [[nodiscard]] std::optional<nlohmann::json> find_item(std::string_view hash);

  [[nodiscard]] Answer start_relocation(const std::string& target);
  [[nodiscard]] nlohmann::json low_space_notice() const;

  StandinConfig config_;
  // The records and the slow work on them (making the demo library, thumbnails). `status` does not
  // wait for it, as the real service answers its status while it works.
  std::mutex work_;
  std::optional<std::filesystem::path> loaded_for_;
  DemoRecords records_;
  bool pairing_open_ = false;

  // What `status` reads: the relocation and the counts. Held only briefly.
  mutable std::mutex m_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // A real relocation in progress (or ended: `relocating_` false, its outcome kept for `status`).
  bool relocating_ = false;
  std::string relocate_to_;
  std::uint64_t relocate_done_ = 0;
  std::uint64_t relocate_total_ = 0;
  nlohmann::json relocate_error_ = nullptr;
  std::thread relocation_;
  Counts counts_;
  bool low_space_acked_ = false;
};

[[nodiscard]] Answer error_answer(std::string_view reason, int code, nlohmann::json params = nlohmann::json::object());
// The answer line: {"error"|"result":…,"id":…,"ok":…} and a line feed.
[[nodiscard]] std::string answer_line(const nlohmann::json& id, const Answer& answer);

[[nodiscard]] std::int64_t now_unix_ms();
// A whole file's bytes; empty when it cannot be read.
[[nodiscard]] std::string read_all(const std::filesystem::path& p);

}  // namespace tolvane::standin
