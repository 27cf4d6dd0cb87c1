/*
 * Builds the GTK backend, with the web view's storage kept under the shell's data directory.
 */
#include "framework/gtk/gtk_backend.h"
#include "platform/files/data_dirs.h"
#include "platform/files/path_text.h"
#include "shell/app/main_backend.h"

namespace tolvane::shell {

std::string web_view_data_dir() { return platform::path_display(platform::shell_data_dir() / u8"WebKit"); }

std::shared_ptr<framework::Backend> default_backend() {
  framework::GtkBackend::Options options;
  // The function itself is handed over, uncalled, so no path is worked out here.
  options.web_data_dir = web_view_data_dir;
  return std::make_shared<framework::GtkBackend>(options);
}

}  // namespace tolvane::shell
