/*
 * Runs the desktop's message, folder and save dialogs, opens addresses in their default
 * application, shows files in the file manager and reports startup problems. Each dialog blocks
 * its caller in gtk_dialog_run and is destroyed before the method returns. A cancelled dialog is
 * an ordinary result, an empty optional or the cancel label; errors come from opening and
 * revealing. reveal_item falls back on open_url when no file manager answers. In builds with test
 * hooks, some methods answer from a file or write to one before touching the desktop.
 */
#include "framework/gtk/gtk_backend.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane::framework {

namespace {

#ifdef TOLVANE_TEST_HOOKS
// Test builds: the scripted answer to a native dialog (`key` of the answers file), or nothing
// when no file is set and a real dialog runs.
std::optional<nlohmann::json> scripted_dialog_answer(const std::string& file, const char* key) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  // Parsing runs without exceptions: a missing or broken file gives a value that is not an object,
  // and the next line turns it into JSON null. Null still counts as an answer, so no real dialog
  // opens; pick_folder takes it as cancelled and message_dialog as OK.
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains(key)) return nlohmann::json(nullptr);
  return doc[key];
}
#endif

// Runs a file chooser to its end and destroys it; the chosen path, or nothing when cancelled.
std::optional<std::string> run_file_chooser(GtkWidget* dialog) {
  std::optional<std::string> out;
  // Closing the chooser's window gives another response than accept, so it counts as cancelling.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name can be null even after accept, when the choice has no local path; the result then
    // stays empty. The string belongs to the caller and is freed once copied.
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return out;
}

// Info leaves the switch and shares the final return, which also catches a value outside the enum.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

}  // namespace

// The window that dialogs are placed over: "main", but only while it is visible. Otherwise the
// result is null and the dialog stands on its own. The pointer is borrowed from windows_.
GtkWidget* GtkBackend::parent_window() const {
  auto it = windows_.find("main");
  return it != windows_.end() && gtk_widget_get_visible(it->second.window) ? it->second.window : nullptr;
}

// Returns the label of the chosen button, not a flag, with the default labels standing in for
// empty ones. Callers therefore compare the result with the labels they passed.
Result<std::string> GtkBackend::message_dialog(const MessageDialogSpec& layout) {
#ifdef TOLVANE_TEST_HOOKS
  if (auto answer = scripted_dialog_answer(options_.dialog_answers, "message")) {
    const bool ok = !layout.with_cancel || *answer != "cancel";
    if (ok) return layout.ok_label.empty() ? std::string(kDefaultOkLabel) : layout.ok_label;
    return layout.cancel_label.empty() ? std::string(kDefaultCancelLabel) : layout.cancel_label;
  }
#endif
  // The message goes through "%s" so that a percent sign in it is shown as it is and not read as a
  // format. No stock buttons are requested because the labelled ones are added below.
  GtkWidget* dialog = gtk_message_dialog_new(parent_window() ? GTK_WINDOW(parent_window()) : nullptr,
                                             GTK_DIALOG_MODAL, message_type(layout.kind), GTK_BUTTONS_NONE,
                                             "%s", layout.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), layout.title.c_str());
  const std::string ok = layout.ok_label.empty() ? std::string(kDefaultOkLabel) : layout.ok_label;
  const std::string cancel = layout.cancel_label.empty() ? std::string(kDefaultCancelLabel) : layout.cancel_label;
  if (layout.with_cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  if (response == GTK_RESPONSE_OK) return ok;
  // Reached when the dialog is cancelled or closed without a button. Where there is no cancel
  // button the result is the OK label, so a caller never gets a label it did not offer.
  return layout.with_cancel ? cancel : ok;
}

Result<std::optional<std::string>> GtkBackend::pick_folder(const FolderDialogSpec& layout) {
#ifdef TOLVANE_TEST_HOOKS
  if (auto answer = scripted_dialog_answer(options_.dialog_answers, "folder")) {
    // Anything but a string, including the null of a missing key, plays a cancelled dialog.
    if (!answer->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(answer->get<std::string>());
  }
#endif
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      layout.title.c_str(), parent_window() ? GTK_WINDOW(parent_window()) : nullptr,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  if (!layout.start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), layout.start_dir.c_str());
  return run_file_chooser(dialog);
}

Result<std::optional<std::string>> GtkBackend::save_file(const SaveDialogSpec& layout) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      layout.title.c_str(), parent_window() ? GTK_WINDOW(parent_window()) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
      "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  // The chooser itself asks before an existing file is accepted, so a returned path may name a
  // file the user has agreed to replace.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!layout.start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), layout.start_dir.c_str());
  if (!layout.default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), layout.default_name.c_str());
  if (!layout.extensions.empty()) {
    // The filter starts with a floating reference that the chooser takes over, so it is not
    // released here.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, layout.filter_name.c_str());
    // Extensions are expected without their dot: "txt" becomes the pattern *.txt. The pattern only
    // limits what is listed and does not add an extension to a typed name.
    for (const auto& ext : layout.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  }
  return run_file_chooser(dialog);
}

Result<> GtkBackend::open_url(const std::string& url) {
#ifdef TOLVANE_TEST_HOOKS
  if (!options_.opened_urls.empty()) {
    std::ofstream out(options_.opened_urls, std::ios::app);
    out << url << '\n';
    if (!out) return std::unexpected("cannot record " + url);
    return {};
  }
#endif
  GError* error = nullptr;
  // On failure GLib fills error, whose message is copied before it is freed; the text with the
  // address serves when no error was set.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "cannot open " + url;
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  return {};
}

Result<> GtkBackend::reveal_item(const std::string& path) {
  // Only an existing item is shown; nothing is opened in its place.
  if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return std::unexpected("no such file or folder: " + path);
  // On a machine played by the host backend there is no file manager to ask: what would be
  // revealed is recorded, one path a line, for the tests to read.
  if (const char* root = std::getenv("TOLVANE_HOST_ROOT"); root != nullptr && *root != 0) {
    std::ofstream out(std::string(root) + "/revealed", std::ios::app);
    out << path << '\n';
    if (!out) return std::unexpected("cannot record the revealed item");
    return {};
  }
  GError* error = nullptr;
  // The conversion needs an absolute path; a relative one fails here and its message is returned.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string message = error ? error->message : "bad path";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  // Errors from the bus are not collected, because a failure here only leads to the fallback
  // below.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // The call waits for the answer and blocks the caller for up to 5000 ms. A missing service, an
    // error and a timeout all give a null reply, which leaves shown false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return {};
  // Without a file manager service, the containing folder opens instead.
  gchar* parent = g_path_get_dirname(path.c_str());
  gchar* parent_uri = g_filename_to_uri(parent, nullptr, nullptr);
  g_free(parent);
  // For /home/u/a.txt this opens /home/u, without the file being selected. parent_uri may be null,
  // which g_free accepts.
  Result<> r = parent_uri ? open_url(parent_uri) : std::unexpected(std::string("bad path"));
  g_free(parent_uri);
  return r;
}

void show_startup_message_box(const std::string& title, const std::string& text) {
#ifdef TOLVANE_TEST_HOOKS
  // Test builds: a process test reads the box instead of clicking it away.
  if (const char* log = std::getenv("TOLVANE_TEST_MESSAGE_BOX_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app);
    out << title << '\n' << text << '\n';
    return;
  }
#endif
  // This can run before GTK has been started, so it starts it itself. gtk_init_check returns false
  // without a display, where gtk_init would end the process, and the text then goes to stderr.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n%s\n", title.c_str(), text.c_str());
    return;
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tolvane::framework
