// The update flow's two commands, `update_download` and `update_install`, over the framework's
// updater, with the deadline wrapper and the limited download they run under.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app/app.h"
#include "framework/update/updater.h"
#include "platform/update/update_limits.h"
#include "shell/update/app_state.h"
#include "shell/process/shell_threads.h"
#include "shell/link/timings.h"

namespace tolvane::shell {

// A failure of a limited update step.
struct UpdateLimitError {
  enum class Kind { Updater, TooLarge, TimedOut };
  Kind kind = Kind::Updater;
  std::string updater_text;      // Updater
  std::uint64_t limit_bytes = 0;  // TooLarge
  std::int64_t seconds = 0;       // TimedOut
  [[nodiscard]] std::string text() const;
};

inline constexpr std::chrono::milliseconds kUpdateCheckDeadline{30'000};
inline constexpr std::chrono::milliseconds kUpdateDownloadDeadline{3'600'000};

// One `DownloadEvent` as compact JSON text, handed to the page's channel.
using DownloadEventSink = std::function<void(const std::string& event_json)>;

// Runs `operation` with a deadline `nominal` (as `timings` waits it) after now: the operation is
// asked to stop at its next wait after the deadline, giving TimedOut with the nominal seconds.
template <class T>
using UpdateStep = std::function<std::expected<T, std::string>(const framework::KeepWaiting&)>;
template <class T>
[[nodiscard]] std::expected<T, UpdateLimitError> with_update_timeout(std::chrono::milliseconds nominal,
                                                                     const Timings& timings,
                                                                     const UpdateStep<T>& operation);

template <class T>
std::expected<T, UpdateLimitError> with_update_timeout(std::chrono::milliseconds nominal, const Timings& timings,
                                                       const UpdateStep<T>& operation) {
  const auto deadline = std::chrono::steady_clock::now() + timings.real(nominal);
  bool timed_out = false;
  auto result = operation([&] {
    timed_out = std::chrono::steady_clock::now() >= deadline;
    // A quitting shell stops waiting for the network too.
    return !timed_out && !shell_stopping().load();
  });
  // An operation that completed wins over a deadline that passed meanwhile.
  if (result) return std::move(*result);
  if (timed_out) {
    return std::unexpected(
        UpdateLimitError{UpdateLimitError::Kind::TimedOut, {}, 0, Timings::whole_seconds(nominal)});
  }
  return std::unexpected(UpdateLimitError{UpdateLimitError::Kind::Updater, result.error(), 0, 0});
}

// The updater's download with the guard fed by every piece (and `Started`, `Progress`, `Finished`
// sent), stopped as soon as the guard reports its limit exceeded, under the deadline.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, UpdateLimitError> download_with_limit(
    const framework::Updater& updater, const framework::UpdateOffer& offer,
    const std::shared_ptr<platform::UpdateSizeGuard>& guard, std::chrono::milliseconds nominal,
    const Timings& timings, const DownloadEventSink& on_event);

// What the two commands work with; the App bodies below fill it from the application.
struct UpdateFlow {
  std::function<std::expected<framework::Updater, std::string>()> obtain_updater;
  std::shared_ptr<PendingUpdate> pending;
  std::string shell_version;
  // Nominal deadlines (what the texts name); waited as `timings` scales them.
  std::chrono::milliseconds check_deadline = kUpdateCheckDeadline;
  std::chrono::milliseconds download_deadline = kUpdateDownloadDeadline;
  Timings timings;
  // Runs before the installer starts: the single-instance claim goes, so that the shell the
  // installer starts afterwards opens its own window instead of handing over to this one.
  std::function<void()> before_exit;
  // Runs once the installer started, before `before_exit`, with its process id: the update's pause
  // names it, so that a shell opened during the install holds its starts while it runs.
  std::function<void(std::uint32_t pid)> installer_started;
  // Ends the application once the installer runs, as the tray's quit does (the tray icon goes and
  // the shell's threads end before the process); unset: the process ends at once.
  std::function<void()> end_app;
};

// Semantic-version precedence: whether `offered` is newer than `current`.
[[nodiscard]] std::expected<bool, std::string> update_version_is_newer(std::string_view offered,
                                                                       std::string_view current);

[[nodiscard]] std::expected<nlohmann::json, std::string> run_update_download(const UpdateFlow& flow,
                                                                             const std::string& expected_version,
                                                                             const DownloadEventSink& on_event);
// The failure text; null once the installer runs and the application is ending.
[[nodiscard]] std::expected<nlohmann::json, std::string> run_update_install(const UpdateFlow& flow);

// ---- command bodies (async run kind: run on a task of their own, off the window's thread) ----
[[nodiscard]] UpdateFlow update_flow_of(const framework::App& app);
// `update_download` {expected_version: text, on_event: channel}: null or the failure text.
[[nodiscard]] std::expected<nlohmann::json, std::string> update_download(const framework::App& app,
                                                                         const std::string& expected_version,
                                                                         const framework::Channel& on_event);
// `update_install` {}: never answers on success; else the failure text. `installer_started` as
// the flow's.
[[nodiscard]] std::expected<nlohmann::json, std::string> update_install(
    const framework::App& app, std::function<void(std::uint32_t pid)> installer_started = {});

// What the page is told of a failed check: the UiError "ui.err_update_unreachable" (the failure's
// text as `detail`) when no update server answered, none within the deadline included, so that the
// page can say so; the failure's plain text otherwise.
[[nodiscard]] std::string update_check_failure(const UpdateLimitError& error);

// The framework's `updater:check` operation for the page (AppBuilder::update_check).
[[nodiscard]] framework::UpdateCheck updater_check_operation();

}  // namespace tolvane::shell
