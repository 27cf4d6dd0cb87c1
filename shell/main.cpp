/*
 * Starts the shell: takes the default run options, hands them to run() and returns its result as
 * the exit code. With TOLVANE_TEST_HOOKS defined, main() first makes the GTK backend itself and
 * lets an argument and environment variables change the run. The snapshot hook then goes from the
 * page-loaded callback through a repeating timer to a check inside the page, and ends the process
 * once the picture is taken.
 */
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "framework/gtk/gtk_backend.h"
#include "shell/app.h"

namespace {

#ifdef TOLVANE_TEST_HOOKS
// Test builds only: photograph the window once the page has mounted, then quit.
void snapshot_when_mounted(const std::shared_ptr<tolvane::framework::GtkBackend>& backend, std::string path) {
  // One count shared by all timers, so a second load of the page does not start the limit afresh.
  auto polls = std::make_shared<int>(0);
  backend->set_on_page_loaded([backend, path, polls](const std::string& label) {
    if (label != "main") return;
    struct Poll {
      std::shared_ptr<tolvane::framework::GtkBackend> backend;
      std::string path;
      std::shared_ptr<int> polls;
    };
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* p = static_cast<Poll*>(data);
      // At one poll per 100 ms, 300 polls give the page about 30 seconds; the next one ends the
      // process with code 3.
      if (++*p->polls > 300) std::_Exit(3);
      auto backend = p->backend;
      auto path = p->path;
      backend->evaluate("main", "document.getElementById('app') && document.getElementById('app').childElementCount > 0 && !document.body.textContent.includes('\\u2026')",
                        [backend, path](std::string mounted) {
                          if (mounted != "true") return;
                          // The answer comes through a callback while the timer goes on, so
                          // several may say "true"; only the first takes the picture.
                          static bool taken = false;
                          if (taken) return;
                          taken = true;
                          backend->snapshot("main", path, [](bool ok) { std::_Exit(ok ? 0 : 4); });
                        });
      // Ticking on after the snapshot has begun keeps the time limit in force for it too.
      return G_SOURCE_CONTINUE;
    }, new Poll{backend, path, polls});
  });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  auto options = tolvane::shell::default_run_options();
  (void)argc;
  (void)argv;
#ifdef TOLVANE_TEST_HOOKS
  tolvane::framework::GtkBackend::Options gtk_options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) gtk_options.allow_automation = true;
  }
  if (const char* prelude = std::getenv("TOLVANE_TEST_PAGE_PRELUDE"); prelude && *prelude) {
    std::ifstream in(prelude);
    gtk_options.prelude_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto backend = std::make_shared<tolvane::framework::GtkBackend>(gtk_options);
  options.backend = backend;
  // The callback is registered before run(), so the first page load already finds it.
  if (const char* path = std::getenv("TOLVANE_TEST_SNAPSHOT"); path && *path) snapshot_when_mounted(backend, path);
  if (const char* fail = std::getenv("TOLVANE_TEST_FAIL_CONTEXT"); fail && *fail) {
    options.build_context = [](tolvane::framework::AssetTable) -> tolvane::framework::AppContext {
      throw std::runtime_error("configuration build failed on request");
    };
  }
#endif
  return tolvane::shell::run(std::move(options));
}
