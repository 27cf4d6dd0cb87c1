/*
 * Takes an update from the configured endpoints to a running installer. check yields an offer,
 * download fetches its package and returns the bytes only after verify has accepted their
 * signature, and install writes those bytes to a new folder, launches them and ends the
 * application. install does not verify again, so its caller must pass bytes that verify has
 * accepted for the same offer. Errors travel as text throughout.
 */
#include "framework/update/updater.h"

#include "framework/app/app.h"
#include "framework/launch/launch.h"
#include "framework/update/installer_sweep.h"
#include "framework/update/update_transport.h"
#include "platform/files/path_text.h"

namespace tolvane::framework {
std::expected<Updater, std::string> Updater::create(const UpdaterSettings& settings, std::string current_version,
                                                    VersionIsNewer is_newer) {
  if (settings.endpoints.empty()) return std::unexpected("updater has no endpoint configured");
  // Decoded up front, so a malformed key shows when the updater is set up and not after a whole
  // download.
  auto key = minisign::decode_public_key(settings.pubkey);
  if (!key) return std::unexpected("updater public key is invalid: " + key.error());
  Updater u;
  u.endpoints_ = settings.endpoints;
  u.key_ = *key;
  u.install_mode_ = settings.windows_install_mode;
  u.current_version_ = std::move(current_version);
  u.is_newer_ = std::move(is_newer);
  return u;
}

std::expected<Updater, std::string> Updater::for_app(const App& app, VersionIsNewer is_newer) {
#ifdef TOLVANE_TEST_HOOKS
  if (auto overrides = app.state<UpdaterTestOverrides>()) {
    auto u = create(overrides->settings.value_or(app.context().updater), app.version(), std::move(is_newer));
    // create may have refused the settings, and then there is no updater to carry the file.
    if (u) u->ca_file_ = overrides->ca_file;
    return u;
  }
#endif
  return create(app.context().updater, app.version(), std::move(is_newer));
}

// Three results are possible: an offer, an empty optional when the current version is up to date,
// or an error. Endpoints are asked in order and the first manifest that parses settles the answer,
// even if a later endpoint would offer something newer.
std::expected<std::optional<UpdateOffer>, std::string> Updater::check(const KeepWaiting& keep_waiting) const {
  // Overwritten by each failure, so after three failing endpoints the error names only the third
  // one's reason.
  std::string last_failure;
  for (const auto& endpoint : endpoints_) {
    FetchRequest request;
    request.url = endpoint;
    request.max_body = kManifestMaxBytes;
    request.keep_waiting = keep_waiting;
    request.ca_file = ca_file_;
    auto body = https_get(request);
    if (!body) {
      // The same keep_waiting serves all endpoints, so a stop ends the whole check instead of
      // moving on to the next address.
      if (body.error().kind == FetchFailure::Dropped) return std::unexpected(body.error().text);
      last_failure = body.error().text;
      continue;
    }
    auto offer = parse_update_manifest(*body);
    if (!offer) {
      last_failure = endpoint + ": " + offer.error();
      continue;
    }
    auto newer = is_newer_(offer->version, current_version_);
    // Unlike a manifest that does not parse, a version that cannot be compared ends the check
    // without trying further endpoints.
    if (!newer) return std::unexpected("update manifest version is invalid: " + newer.error());
    if (!*newer) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(std::move(*offer));
  }
  return std::unexpected("no update endpoint answered: " + last_failure);
}

std::expected<std::vector<std::uint8_t>, std::string> Updater::download(const UpdateOffer& offer,
                                                                        const OnPiece& on_piece,
                                                                        const std::function<void()>& on_finish,
                                                                        const KeepWaiting& keep_waiting) const {
  FetchRequest request;
  request.url = offer.url;
  request.on_piece = on_piece;
  request.keep_waiting = keep_waiting;
  request.ca_file = ca_file_;
  auto body = https_get(request);
  if (!body) return std::unexpected(body.error().text);
  // Signals that the last byte has arrived, not that the package is accepted: verification comes
  // after it and can still fail.
  if (on_finish) on_finish();
  std::vector<std::uint8_t> bytes(body->begin(), body->end());
  if (auto ok = verify(offer, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

// The signature comes from the offer but the key from the settings, so a manifest cannot bring its
// own key. The check covers the package exactly as received; one changed byte makes it fail.
std::expected<void, std::string> Updater::verify(const UpdateOffer& offer,
                                                 std::span<const std::uint8_t> package) const {
  auto sig = minisign::decode_signature(offer.signature);
  if (!sig) return std::unexpected("update signature is invalid: " + sig.error());
  if (auto ok = minisign::verify(key_, *sig, package); !ok) {
    return std::unexpected("update package failed signature verification: " + ok.error());
  }
  return {};
}

namespace {

// Names the folder install creates and is also what the sweep is given; the two have to stay the
// same for earlier folders to be found.
constexpr std::string_view kInstallerDirPrefix = "tolvane-update-";

}  // namespace

void Updater::sweep_earlier_installers(const std::filesystem::path& base) {
  // Clean-up is best effort: a base that cannot be opened is passed over without an error.
  if (auto folder = sweep::open_entry(base)) sweep::sweep_folder(*folder, kInstallerDirPrefix);
}

void Updater::sweep_earlier_installers() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  // The error_code overload does not throw for a missing temporary folder; the sweep is then
  // skipped and install carries on.
  if (!ec) sweep_earlier_installers(base);
}

// An empty mode gives "/MODE=passive"; another value is passed on unchanged, so "quiet" gives
// "/MODE=quiet".
std::vector<std::string> Updater::installer_args(std::string_view install_mode) {
  return {"/UPDATE", "/MODE=" + std::string(install_mode.empty() ? "passive" : install_mode)};
}

std::string Updater::install(const UpdateOffer& offer, std::span<const std::uint8_t> package,
                             const std::function<void()>& before_exit, const std::function<void()>& end_app,
                             const std::function<void(std::uint32_t pid)>& installer_started) const {
  // The folder of an earlier attempt cannot go while its installer runs from it; it goes now.
  sweep_earlier_installers();
  // Created after the sweep, which looks for the same prefix and could otherwise meet this
  // attempt's own folder.
  auto dir = create_private_dir(std::string(kInstallerDirPrefix));
  if (!dir) return dir.error();
  // For failures once the folder exists: tries to remove it, then passes the text through as
  // install's result.
  const auto fail = [&](std::string text) {
    if (auto made = sweep::open_entry(*dir)) sweep::remove_entry(*made, 0);
    return text;
  };
  // The version was checked as a semantic version, so it is safe inside a file name.
  const auto installer = *dir / platform::path_from_utf8("tolvane-" + offer.version + "-setup.exe");
  const std::string_view bytes(reinterpret_cast<const char*>(package.data()), package.size());
  // Held across the launch and replaced by an empty HeldFile straight after it, before fail may
  // try to remove the folder.
  auto held = write_new_executable(installer, bytes);
  if (!held) return fail(held.error());
  auto started = launch_detached(installer, installer_args(install_mode_));
  *held = HeldFile();
  // A start that failed (the elevation prompt answered No) leaves this shell as it was, the
  // single-instance claim too: the clean-up before the exit comes only once the installer runs.
  if (!started) return fail(started.error());
  // A launch can succeed without yielding a process id; the callback then stays silent.
  if (installer_started && *started) installer_started(**started);
  if (before_exit) before_exit();
  // end_process_now must not return here: calling the empty end_app below would throw
  // std::bad_function_call.
  if (!end_app) end_process_now(0);
  end_app();
  // Empty text means success, and is reached only when end_app returns.
  return {};
}

}  // namespace tolvane::framework
