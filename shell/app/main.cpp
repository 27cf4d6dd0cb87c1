/*
 * Takes the default run options, lets the window system's preparation step change them, and
 * returns what run() gives as the exit code. Test builds can swap in a context builder that
 * throws.
 */
#include <cstdlib>
#include <stdexcept>

#include "shell/app/app.h"
#include "shell/app/main_backend.h"

int main(int argc, char** argv) {
  auto options = tolvane::shell::default_run_options();
  tolvane::shell::prepare_process(options, argc, argv);
#ifdef TOLVANE_TEST_HOOKS
  if (const char* fail = std::getenv("TOLVANE_TEST_FAIL_CONTEXT"); fail && *fail) {
    options.build_context = [](tolvane::framework::AssetTable) -> tolvane::framework::AppContext {
      throw std::runtime_error("configuration build failed on request");
    };
  }
#endif
  return tolvane::shell::run(std::move(options));
}
