/*
 * Fills the options that run() takes with the embedded assets and the platform's default backend.
 */
#include "config/app_config.h"
#include "shell/app/app.h"

namespace tolvane::shell {

RunOptions default_run_options() {
  RunOptions options;
  options.backend = default_backend();
  options.assets = embedded_asset_table;
  options.build_context = config::context_thread_body;
  options.message_box = framework::show_startup_message_box;
  // Fields not set above, such as single_instance_dir, keep their defaults.
  return options;
}

}  // namespace tolvane::shell
