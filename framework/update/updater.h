// The application's updater: finds the release manifest at the configured endpoints (in order),
// offers a version newer than the running one, downloads the package over HTTPS, verifies its
// minisign signature with the configured public key, and installs it by starting the package (an
// installer) from a private folder and ending the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/context.h"
#include "framework/update/minisign.h"
#include "framework/update/update_manifest.h"

namespace tolvane::framework {

class App;

// Whether `offered` is newer than `current`; an error text when `offered` is no valid version.
using VersionIsNewer = std::function<std::expected<bool, std::string>(std::string_view offered,
                                                                       std::string_view current)>;
// Asked whenever the updater waits for the network; false drops the step.
using KeepWaiting = std::function<bool()>;
// Each received piece of the package with the announced total; false drops the download.
using OnPiece = std::function<bool(std::uint64_t piece_length, std::optional<std::uint64_t> total)>;

#ifdef TOLVANE_TEST_HOOKS
// Test builds only: managed state that points the updater elsewhere than the shipped settings.
struct UpdaterTestOverrides {
  std::optional<UpdaterSettings> settings;
  std::string ca_file;
};
#endif

class Updater {
 public:
  // Fails when the settings have no endpoint or the public key does not decode.
  [[nodiscard]] static std::expected<Updater, std::string> create(const UpdaterSettings& settings,
                                                                  std::string current_version,
                                                                  VersionIsNewer is_newer);
  // The updater of the application's configuration.
  [[nodiscard]] static std::expected<Updater, std::string> for_app(const App& app, VersionIsNewer is_newer);

  // The first endpoint that answers with a manifest decides; nothing when it offers no newer
  // version. Fails with the last endpoint's failure when none answers.
  [[nodiscard]] std::expected<std::optional<UpdateOffer>, std::string> check(const KeepWaiting& keep_waiting) const;

  // The package bytes, after the piece callbacks, `on_finish` at the end of the body and the
  // signature check.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> download(
      const UpdateOffer& offer, const OnPiece& on_piece, const std::function<void()>& on_finish,
      const KeepWaiting& keep_waiting) const;

  [[nodiscard]] std::expected<void, std::string> verify(const UpdateOffer& offer,
                                                        std::span<const std::uint8_t> package) const;

  // Writes the package into a new private folder, holds it while it starts the installer in the
  // configured mode, gives `installer_started` the installer's process id (when the system named
  // one), runs `before_exit`, then runs `end_app`, which ends the application with 0 as a quit
  // does, and answers an empty text. Without `end_app` the process ends at once with 0. A
  // failure's text otherwise; `before_exit` has not run then.
  [[nodiscard]] std::string install(const UpdateOffer& offer, std::span<const std::uint8_t> package,
                                    const std::function<void()>& before_exit,
                                    const std::function<void()>& end_app = {},
                                    const std::function<void(std::uint32_t pid)>& installer_started = {}) const;

  // Removes the private folders of earlier installs from `base` (the temporary folder when not
  // given): at the application's start (its setup calls it), and before each install.
  static void sweep_earlier_installers(const std::filesystem::path& base);
  static void sweep_earlier_installers();

  // The installer's arguments for an install mode ("passive" when empty, "basicUi", "quiet").
  [[nodiscard]] static std::vector<std::string> installer_args(std::string_view install_mode);

  [[nodiscard]] const std::string& current_version() const { return current_version_; }

#ifdef TOLVANE_TEST_HOOKS
  void set_test_ca_file(std::string ca_file) { ca_file_ = std::move(ca_file); }
#endif

 private:
  Updater() = default;

  std::vector<std::string> endpoints_;
  minisign::PublicKey key_;
  std::string install_mode_;
  std::string current_version_;
  VersionIsNewer is_newer_;
  std::string ca_file_;
};

}  // namespace tolvane::framework
