/*
 * Downloads, checks and installs a shell update in two steps that meet in one pending slot. The
 * download asks for the offer again, fetches the package under a deadline and a size limit, checks
 * the installer's version and stores the result; the install takes it out, verifies it again and
 * starts the installer. Both work on an UpdateFlow, which is filled from the application and
 * carries the updater, the slot and the ways to end the shell. The check for updates stands apart
 * and leaves the slot untouched.
 */
#include "shell/update/update_commands.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/update/pe_version.h"
#include "platform/update/semver.h"
#include "shell/process/shell_threads.h"
#include "shell/update/relaunch.h"
#include "shell/link/ui_error.h"

namespace tolvane::shell {
namespace {

// An unknown length is sent as null: {"event":"Started","data":{"contentLength":null}}. Only
// numbers and null are put in, so the text needs no JSON escaping.
std::string started_event(std::optional<std::uint64_t> total) {
  return R"({"event":"Started","data":{"contentLength":)" + (total ? std::to_string(*total) : "null") + "}}";
}
std::string progress_event(std::uint64_t piece) {
  return R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(piece) + "}}";
}
constexpr std::string_view kFinishedEvent = R"({"event":"Finished"})";

void clear_slot(PendingUpdate& pending) {
  // Declared before the lock, so it is destroyed after it: the package's memory is freed with the
  // mutex already released.
  std::optional<DownloadedUpdate> dropped;
  std::lock_guard lock(pending.mutex);
  dropped.swap(pending.update);
}

}  // namespace

std::string UpdateLimitError::text() const {
  switch (kind) {
    case Kind::TooLarge:
      // Shifting by 20 turns bytes into whole MiB: 209715200 becomes 200.
      return fmt::format("update package exceeds the {} MiB size limit; download aborted", limit_bytes >> 20);
    case Kind::TimedOut:
      return fmt::format("update did not complete within {} s; aborted", seconds);
    case Kind::Updater:
      break;
  }
  return updater_text;
}

// Downloads the offer's package and reports its course to `on_event`. The guard is asked after
// each piece and again whenever the updater asks whether to keep waiting, so an oversized body is
// stopped by either. Its verdict outranks the updater's own result: a download it stopped is
// reported as TooLarge, whatever error the updater made of the stop.
std::expected<std::vector<std::uint8_t>, UpdateLimitError> download_with_limit(
    const framework::Updater& updater, const framework::UpdateOffer& offer,
    const std::shared_ptr<platform::UpdateSizeGuard>& guard, std::chrono::milliseconds nominal,
    const Timings& timings, const DownloadEventSink& on_event) {
  bool started = false;
  const auto send = [&](const std::string& event) {
    try {
      if (on_event) on_event(event);
    } catch (...) {
      // A page that is gone does not stop the download.
    }
  };
  const auto too_large = [&] {
    return std::unexpected(UpdateLimitError{UpdateLimitError::Kind::TooLarge, {}, guard->max_bytes(), 0});
  };
  auto result = with_update_timeout<std::vector<std::uint8_t>>(
      nominal, timings, [&](const framework::KeepWaiting& deadline_not_passed) {
        return updater.download(
            offer,
            [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
              guard->record_chunk(piece, total);
              // Started waits for the first piece, because the total length arrives with it. That
              // piece then gets its own Progress event too, so adding up the chunk lengths gives
              // the full size.
              if (!started) {
                started = true;
                send(started_event(total));
              }
              send(progress_event(piece));
              // Stopping here too keeps an oversized body from growing in memory until the next wait.
              return !guard->exceeded();
            },
            [&] { send(std::string(kFinishedEvent)); },
            [&] { return !guard->exceeded() && deadline_not_passed(); });
      });
  // The guard also decides after a completed body: the last piece may have taken it over.
  if (guard->exceeded()) return too_large();
  return result;
}

// Equal versions are not newer: 1.2.0 against 1.2.0 compares as 0 and gives false. A version that
// does not parse is an error, and the prefix tells a bad running version from a bad offered one.
std::expected<bool, std::string> update_version_is_newer(std::string_view offered, std::string_view current) {
  auto a = platform::SemVer::parse(offered);
  if (!a) return std::unexpected(a.error());
  auto b = platform::SemVer::parse(current);
  if (!b) return std::unexpected("running version: " + b.error());
  return platform::compare(*a, *b) > 0;
}

std::expected<nlohmann::json, std::string> run_update_download(const UpdateFlow& flow,
                                                               const std::string& expected_version,
                                                               const DownloadEventSink& on_event) {
  // Dropped before anything can fail, so a failed download does not leave an earlier package
  // behind to be installed.
  clear_slot(*flow.pending);
  auto updater = flow.obtain_updater();
  if (!updater) return std::unexpected(updater.error());

  auto offer = with_update_timeout<std::optional<framework::UpdateOffer>>(
      flow.check_deadline, flow.timings,
      [&](const framework::KeepWaiting& keep_waiting) { return updater->check(keep_waiting); });
  // Two levels: the outer one holds a failed or timed-out check, the inner one is empty when the
  // check worked but found no update.
  if (!offer) return std::unexpected(offer.error().text());
  if (!*offer) return std::unexpected(ui_error("ui.err_update_none"));
  // The offer is fetched anew, so it may differ from the one the user saw. If 1.4.0 was shown and
  // 1.4.1 is offered now, nothing is downloaded and the message names both.
  if ((*offer)->version != expected_version) {
    return std::unexpected(
        ui_error("ui.err_update_version_changed", {{"found", (*offer)->version}, {"shown", expected_version}}));
  }

  auto guard = platform::UpdateSizeGuard::create(platform::kUpdatePackageMaxBytes);
  auto bytes = download_with_limit(*updater, **offer, guard, flow.download_deadline, flow.timings, on_event);
  if (!bytes) return std::unexpected(bytes.error().text());

  // Only Rejected ends the download here. The two weaker verdicts leave a line on standard error,
  // and the package is still stored.
  const auto verdict = platform::check_installer_version(*bytes, flow.shell_version);
  switch (verdict.kind) {
    case platform::InstallerVerdict::Kind::Accepted:
      break;
    case platform::InstallerVerdict::Kind::Rejected:
      return std::unexpected(ui_error("ui.err_update_publisher_rejected", {{"reason", verdict.reason}}));
    case platform::InstallerVerdict::Kind::PublisherUnchecked:
      std::fprintf(stderr, "#1121: 更新包未做发布者校验：%s\n", verdict.reason.c_str());
      break;
    case platform::InstallerVerdict::Kind::DowngradeCheckOnly:
      std::fprintf(stderr, "#1155: Windows 更新包只做了防降级校验（无发布者签名）\n");
      break;
  }

  // Another download may have filled the slot since it was cleared. Its package is swapped out
  // here and freed after the lock's block ends.
  std::optional<DownloadedUpdate> replaced;
  {
    std::lock_guard lock(flow.pending->mutex);
    replaced.swap(flow.pending->update);
    // The braces are evaluated from left to right, so the version is copied before the offer
    // holding it is moved away.
    flow.pending->update = DownloadedUpdate{(*offer)->version, std::move(*bytes), std::move(**offer)};
  }
  return nullptr;
}

std::expected<nlohmann::json, std::string> run_update_install(const UpdateFlow& flow) {
  // Taking the package out under the lock means that two installs at once cannot both get it. It
  // is not put back, so after any failure below the update has to be downloaded again.
  std::optional<DownloadedUpdate> taken;
  {
    std::lock_guard lock(flow.pending->mutex);
    taken.swap(flow.pending->update);
  }
  if (!taken) return std::unexpected(ui_error("ui.err_update_not_downloaded"));
  auto updater = flow.obtain_updater();
  if (!updater) return std::unexpected(updater.error());
  if (auto ok = updater->verify(taken->offer, taken->bytes); !ok) return std::unexpected(ok.error());
  // The updater answers with a text: an empty one means success, anything else is the reason for
  // the failure.
  auto failed = updater->install(taken->offer, taken->bytes, flow.before_exit, flow.end_app, flow.installer_started);
  if (failed.empty()) return nullptr;
  return std::unexpected(std::move(failed));
}

UpdateFlow update_flow_of(const framework::App& app) {
  UpdateFlow flow;
  flow.obtain_updater = [app] { return framework::Updater::for_app(app, update_version_is_newer); };
  // May be null when the state was not registered. The run functions dereference it unchecked, so
  // callers must test it first.
  flow.pending = app.state<PendingUpdate>();
  flow.shell_version = app.version();
  flow.timings = Timings::standard();
  auto way = make_way_of(app);
  // Despite its name here, this also begins the shell's end before it releases the single-instance
  // claim.
  flow.before_exit = std::move(way.release_claim);
  flow.end_app = std::move(way.end_app);
  return flow;
}

std::expected<nlohmann::json, std::string> update_download(const framework::App& app,
                                                           const std::string& expected_version,
                                                           const framework::Channel& on_event) {
  auto flow = update_flow_of(app);
  if (!flow.pending) return std::unexpected("update state is not registered");
  // The channel is captured by value, and a failed send is ignored so that it does not stop the
  // download.
  return run_update_download(flow, expected_version,
                             [on_event](const std::string& event) { (void)on_event.send_json(event); });
}

std::expected<nlohmann::json, std::string> update_install(const framework::App& app,
                                                          std::function<void(std::uint32_t pid)> installer_started) {
  auto flow = update_flow_of(app);
  flow.installer_started = std::move(installer_started);
  if (!flow.pending) return std::unexpected("update state is not registered");
  auto r = run_update_install(flow);
  // A failure goes back to the page at once, as the shell runs on; only success waits for the end.
  if (!r) return r;
  // The page is never answered after a successful start of the installer (it would offer a
  // restart): the answer waits for the shell's end, which comes right after.
  wait_for_shell_end();
  return std::unexpected("the application is ending for the installer");
}

// How the updater's check fails when every endpoint failed to answer with a manifest (the updater
// tells nothing finer: a refused connection, an HTTP error and an unreadable manifest alike).
constexpr std::string_view kNoEndpointAnswered = "no update endpoint answered: ";

// Turns a timeout, or a check no endpoint answered, into the page's "unreachable" message with the
// original text as its detail. Other errors pass unchanged. The second case is known only by the
// start of the updater's text, so the prefix above must match its wording exactly.
std::string update_check_failure(const UpdateLimitError& error) {
  const bool unanswered =
      error.kind == UpdateLimitError::Kind::TimedOut ||
      (error.kind == UpdateLimitError::Kind::Updater && error.updater_text.starts_with(kNoEndpointAnswered));
  if (!unanswered) return error.text();
  return ui_error("ui.err_update_unreachable", {{"detail", error.text()}});
}

framework::UpdateCheck updater_check_operation() {
  return [](const framework::App& app, std::uint64_t timeout_ms) -> framework::Result<nlohmann::json> {
    auto updater = framework::Updater::for_app(app, update_version_is_newer);
    if (!updater) return std::unexpected(updater.error());
    auto offer = with_update_timeout<std::optional<framework::UpdateOffer>>(
        std::chrono::milliseconds(timeout_ms), Timings::standard(),
        [&](const framework::KeepWaiting& keep_waiting) { return updater->check(keep_waiting); });
    if (!offer) return std::unexpected(update_check_failure(offer.error()));
    // No update is a successful answer of null, which the caller can tell from a failed check.
    if (!*offer) return nlohmann::json(nullptr);
    nlohmann::json answer;
    answer["version"] = (*offer)->version;
    answer["notes"] = (*offer)->notes;
    answer["pub_date"] = (*offer)->pub_date;
    return answer;
  };
}

}  // namespace tolvane::shell
