// The seventeen commands through which the page reaches the service's request API: one method
// each, the page's arguments as the method's parameters under their own names.
#include "shell/commands/forwarding_commands.h"

#include <mutex>

#include "shell/link/ipc.h"
#include "shell/service/daemon_call.h"

namespace tolvane::shell {

namespace {

// One row of the forwarding table. The views point at string literals, so copies of them in the
// command rows stay valid for the whole run.
struct Forward {
  std::string_view command;
  std::string_view method;
  std::vector<ArgSpec> args;
};

// The order of a row's arguments is the order in which they are extracted and checked, so it
// decides which bad argument is named first.
const std::vector<Forward>& forwards() {
  static const std::vector<Forward> rows = {
      {"daemon_status", "status", {{"shell_version", ArgKind::OptionalText}}},
      {"daemon_low_space_ack", "low_space.ack", {}},
      {"daemon_library_recheck", "library.recheck", {}},
      {"daemon_pairing_start", "pairing.start", {}},
      {"daemon_pairing_stop", "pairing.stop", {}},
      {"daemon_pairing_pending", "pairing.pending", {}},
      {"daemon_pairing_confirm",
       "pairing.confirm",
       {{"accept", ArgKind::Bool},
        {"node_id", ArgKind::OptionalText},
        {"device_name", ArgKind::OptionalText},
        {"code", ArgKind::OptionalText}}},
      {"daemon_devices_list", "devices.list", {{"include_departed", ArgKind::Bool}}},
      {"daemon_device_watermarks", "device.watermarks", {}},
      {"daemon_device_revoke", "device.revoke", {{"node_id", ArgKind::Text}}},
      {"daemon_device_rename", "device.rename", {{"node_id", ArgKind::Text}, {"name", ArgKind::Text}}},
      {"daemon_device_folder", "device.folder", {{"node_id", ArgKind::Text}}},
      {"daemon_audit_list", "audit.list", {{"limit", ArgKind::U32}, {"visibility", ArgKind::Text}}},
      {"daemon_timeline_page", "timeline.page", {{"cursor", ArgKind::OptionalText}, {"limit", ArgKind::U32}}},
      {"daemon_thumb_get", "thumb.get", {{"hash", ArgKind::Text}, {"size", ArgKind::U32}}},
      {"daemon_asset_original", "asset.original", {{"hash", ArgKind::Text}}},
      {"daemon_asset_path", "asset.path", {{"hash", ArgKind::Text}}},
  };
  return rows;
}

// Turns one extracted argument into its JSON form. An optional text without a value becomes null
// instead of being left out, so the service sees the member either way.
nlohmann::json param_value(const ArgValue& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          return x ? nlohmann::json(*x) : nlohmann::json(nullptr);
        } else if constexpr (std::is_same_v<T, framework::Channel>) {
          // None of the rows above takes a channel; the branch is there because the visitor must
          // accept every alternative of ArgValue.
          return nullptr;
        } else {
          return nlohmann::json(x);
        }
      },
      v);
}

}  // namespace

DiskEncryptionCache& disk_encryption_cache() {
  static DiskEncryptionCache cache;
  return cache;
}

// The lock is held for reading and for writing the slot, but not during the query, so a slow query
// does not hold up other callers. Two calls that both find the slot too old may therefore both
// query, and the later write stays.
std::optional<std::string> DiskEncryptionCache::param(bool service_mode, const std::function<Clock::time_point()>& now,
                                                      const std::function<platform::DiskEncryption()>& query) {
  if (!service_mode) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (slot_) {
      const auto elapsed = now() - slot_->first;
      // Strictly less: at 599 s the slot still answers, at 600 s it does not. A negative age also
      // counts as young.
      if (elapsed < kDiskEncryptionTtl) return std::string(platform::disk_encryption_text(slot_->second));
    }
  }
  platform::DiskEncryption state = platform::DiskEncryption::Unknown;
  try {
    state = query();
  } catch (...) {
    state = platform::DiskEncryption::Unknown;
  }
  // Read after the query, so the time the query took does not shorten the life of its answer.
  const auto at = now();
  {
    std::lock_guard lock(mutex_);
    slot_ = {at, state};
  }
  return std::string(platform::disk_encryption_text(state));
}

// Pairs names and values by position, so the values must be in the order of the specs; if one list
// is shorter, the rest of the other is ignored.
nlohmann::json forward_params(const std::vector<ArgSpec>& specs, const std::vector<ArgValue>& values) {
  nlohmann::json params = nlohmann::json::object();
  for (std::size_t i = 0; i < specs.size() && i < values.size(); ++i) {
    params[std::string(specs[i].name)] = param_value(values[i]);
  }
  return params;
}

CommandResult daemon_call(const CommandCall& call, std::string_view method, nlohmann::json params) {
  // Held in a local for the whole blocking call, since the request works on a reference to the
  // context.
  const auto ctx = call.service();
  return from_service(daemon_call_blocking(*ctx, method, std::move(params)));
}

void add_forwarding_commands(std::vector<CommandRow>& rows) {
  for (const Forward& f : forwards()) {
    CommandRow row{f.command, RunKind::Forward, f.args, {}, "ui.err_worker_thread", f.method};
    const bool status = f.method == "status";
    // Captures its own copy of the argument specs, as the body runs long after this loop has
    // ended.
    row.body = [specs = f.args, method = f.method, status](const CommandCall& call) -> CommandResult {
      nlohmann::json params = forward_params(specs, call.args);
      if (status) {
        const auto ctx = call.service();
        // Service mode means that the host has a wanted-state path function and that it returns a
        // path. An unset function is tested first, because calling it would throw.
        const bool service_mode = ctx->host.wanted_state_path && ctx->host.wanted_state_path().has_value();
        const auto encryption = disk_encryption_cache().param(service_mode, call.env.now, call.env.drive_encryption);
        // The member is sent in both modes. Outside service mode, shell_version "0.11.1" goes out
        // as {"disk_encryption":null,"shell_version":"0.11.1"}.
        params["disk_encryption"] = encryption ? nlohmann::json(*encryption) : nlohmann::json(nullptr);
      }
      return daemon_call(call, method, std::move(params));
    };
    rows.push_back(std::move(row));
  }
}

}  // namespace tolvane::shell
