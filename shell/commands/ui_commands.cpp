// Small commands the page adapts itself with: fixed platform answers, notifications, the tray's
// language, how the service is hosted, its last start-up error and the pairing QR code as SVG.
#include "shell/commands/ui_commands.h"

#include <system_error>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

#include "platform/files/data_dirs.h"
#include "platform/files/file_io.h"
#include "platform/update/update_limits.h"
#include "shell/commands/library_commands.h"
#include "shell/window/tray.h"
#include "shell/link/ui_error.h"
#include "shell/service/service_state.h"
#include "shell/link/utf8.h"

namespace tolvane::shell {

namespace {

// Parses without exceptions: malformed text gives a discarded value, which is not an object and so
// takes the plain-text form below. JSON counts as structured when it is an object with a string
// "detail"; "[1,2]" or {"error_key":"k"} is kept whole as the detail with a null key.
nlohmann::ordered_json startup_error_record(const std::string& line) {
  const auto doc = nlohmann::json::parse(line, nullptr, false);
  if (doc.is_object() && doc.contains("detail") && doc["detail"].is_string()) {
    const auto key = doc.find("error_key");
    nlohmann::ordered_json out;
    // A key that is absent or not a string becomes null while the detail is still used:
    // {"detail":"d","error_key":5} gives key null, detail "d". Both arms are spelled as json
    // because the conditional needs one common type.
    out["key"] = key != doc.end() && key->is_string() ? nlohmann::json(*key) : nlohmann::json(nullptr);
    out["detail"] = doc["detail"];
    return out;
  }
  nlohmann::ordered_json out;
  out["key"] = nullptr;
  out["detail"] = line;
  return out;
}

}  // namespace

std::optional<nlohmann::ordered_json> read_daemon_startup_error(const std::filesystem::path& shell_data_dir) {
  const auto path = platform::daemon_log_files(shell_data_dir).error_file;
  // The service writes the file while it runs: the read must not stand in its way.
  const auto bytes = platform::read_file_tail(path, kStartupErrorTailBytes);
  // An empty log needs no case here: zero bytes passed to the parser also end as nullopt.
  if (!bytes) return std::nullopt;
  return parse_daemon_startup_error(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Walks the lines from the end backwards and stops at the first that is not blank. The bytes may
// start in the middle of a line, so the earliest line can be a fragment; it is used when
// everything after it is blank.
std::optional<nlohmann::ordered_json> parse_daemon_startup_error(std::string_view bytes) {
  // The tail can begin inside a multi-byte character and a log can hold any bytes, while JSON
  // output needs valid UTF-8, so the text is repaired first. The views below point into this
  // string, which must outlive them.
  const std::string text = lossy_utf8(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    // The loop condition keeps size() - 1 from wrapping. For "a\nb\n" the first cut is at 3 and
    // leaves an empty line after it; rest becomes "a\nb", the next cut is at 1 and the line is
    // "b".
    const auto cut = rest.rfind('\n', rest.size() - 1);
    std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming decides blankness and nothing else: the line goes on with its own leading and
    // trailing spaces.
    if (trim(line).empty()) continue;
    return startup_error_record(std::string(line));
  }
  return std::nullopt;
}

// Draws the symbol as a white square with one path on top, holding a closed square for each dark
// module. Coordinates are whole pixels, so module edges fall on pixel boundaries at the natural
// size.
std::expected<std::string, std::string> pair_qr_svg(const std::string& text) {
  try {
    // encodeText reads a C string and would stop at the first NUL, so text that contains one is
    // encoded as bytes with its full length.
    const auto qr = text.find('\0') == std::string::npos
                        ? qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::LOW)
                        : qrcodegen::QrCode::encodeBinary(std::vector<std::uint8_t>(text.begin(), text.end()),
                                                          qrcodegen::QrCode::Ecc::LOW);
    const int n = qr.getSize();
    const int module = qr_module_px(n);
    // The quiet zone lies on both sides. For 21 modules the side is 21 + 8 = 29, the module (720 +
    // 28) / 29 = 25 px and the image 29 * 25 = 725 px.
    const int image = (n + 2 * kQrQuietZone) * module;
    std::string path;
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        if (!qr.getModule(x, y)) continue;
        if (!path.empty()) path += ' ';
        // The z draws the left edge, so three strokes are enough. With 25 px modules, module (0,0)
        // is "M100,100h25v25h-25z", the 100 being four quiet modules.
        path += fmt::format("M{},{}h{}v{}h-{}z", (x + kQrQuietZone) * module, (y + kQrQuietZone) * module, module,
                            module, module);
      }
    }
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
        "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
        "<path fill=\"#000000\" d=\"{1}\"/></svg>\n",
        image, path);
  } catch (const qrcodegen::data_too_long&) {
    // This handler must stand before the general one, which would also catch this type and answer
    // with the library's own wording instead of this fixed text.
    return std::unexpected(std::string("data too long"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Appends the rows to the shared table. A row's arguments are read by their position in its
// declared list, so reordering a list means changing the indexes in its body. A body answers null
// with nullptr and a failure with std::unexpected.
void add_ui_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"daemon_startup_error", RunKind::Inline, {}, [](const CommandCall& call) -> CommandResult {
                    const auto r = read_daemon_startup_error(call.service()->host.shell_data_dir());
                    if (!r) return nullptr;
                    return *r;
                  }});
  rows.push_back({"service_state", RunKind::Inline, {}, [](const CommandCall& call) -> CommandResult {
                    const auto ctx = call.service();
                    // The context can exist before a manager is registered in it, so this case is
                    // an error answer and not a null dereference.
                    if (!ctx->manager) return std::unexpected(std::string("the service state is not registered"));
                    return nlohmann::ordered_json(ctx->manager->snapshot());
                  }});
  rows.push_back({"platform_ux", RunKind::Inline, {}, [](const CommandCall&) -> CommandResult {
                    return nlohmann::ordered_json{
                        {"close_to_tray_hint", true}, {"overlay_titlebar", false}, {"sleep_owner", "daemon"}};
                  }});
  rows.push_back({"power_hint", RunKind::Blocking, {}, [](const CommandCall&) -> CommandResult {
                    return nlohmann::ordered_json{{"kind", "unknown"}};
                  }});
  rows.push_back({"disable_auto_sleep", RunKind::Blocking, {}, [](const CommandCall&) -> CommandResult {
                    return std::unexpected(ui_error("ui.err_sleep_fix_unsupported"));
                  }});
  rows.push_back({"open_power_settings", RunKind::Inline, {}, [](const CommandCall&) -> CommandResult {
                    return nullptr;
                  }});
  rows.push_back({"is_test_build", RunKind::Inline, {}, [](const CommandCall& call) -> CommandResult {
                    return platform::is_test_build_version(call.app.version());
                  }});
  rows.push_back({"notify_system", RunKind::Blocking, {{"title", ArgKind::Text}, {"body", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    call.env.toast(call.text(0), call.text(1));
                    return nullptr;
                  }});
  rows.push_back({"set_tray_locale", RunKind::Inline, {{"lang", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    // The page's spelling is normalised once, so the tray and the message language
                    // get the same value: " ZH " becomes "zh" for both.
                    const std::string language = tray_language(call.text(0));
                    // The tray items may not be registered; the message language is set all the
                    // same, and the outcome of relabelling does not change the answer.
                    if (const auto items = call.app.state<TrayItems>()) (void)relabel_tray(*items, language);
                    call.app.set_message_language(language);
                    return nullptr;
                  }});
  // The order decides: a wanted-state path means a Windows service and wins before detection is
  // asked. Anything detection does not report as user autostart, or a missing detector, falls
  // through to "scheduled_task".
  rows.push_back({"resident_hosting", RunKind::Blocking, {}, [](const CommandCall& call) -> CommandResult {
                    const auto ctx = call.service();
                    // Both host hooks are optional, so each is tested for being set before it is
                    // called.
                    if (ctx->host.wanted_state_path && ctx->host.wanted_state_path()) return "windows_service";
                    if (ctx->host.detect_resident_hosting && ctx->host.detect_resident_hosting() == platform::ResidentHosting::UserAutostart) {
                      return "user_autostart";
                    }
                    return "scheduled_task";
                  }});
  rows.push_back({"pair_qr_svg", RunKind::Inline, {{"text", ArgKind::Text}},
                  [](const CommandCall& call) -> CommandResult {
                    auto r = pair_qr_svg(call.text(0));
                    if (!r) return std::unexpected(r.error());
                    return *r;
                  }});
}

}  // namespace tolvane::shell
