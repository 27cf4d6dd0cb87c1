// The GTK build's part of the program's entry: in test builds, the switches that let the tests
// drive and photograph the window.
#include "shell/app/main_backend.h"

#ifdef TOLVANE_TEST_HOOKS
#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/gtk/gtk_backend.h"

namespace {

// Test builds only: photograph the window once the page has mounted, then quit.
void snapshot_when_mounted(const std::shared_ptr<tolvane::framework::GtkBackend>& backend, std::string path) {
  // The page has painted once its text has held still for half a second: labels such as "Change…"
  // stay for good, so no single text can tell that loading is over.
  struct Poll {
    std::shared_ptr<tolvane::framework::GtkBackend> backend;
    std::string path;
    // Given up only where the page never settles: a loaded machine takes many seconds to mount it.
    std::chrono::steady_clock::time_point give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int steady = 0;
    std::string last;
    bool taken = false;
  };
  auto poll = std::make_shared<Poll>(Poll{backend, std::move(path)});
  backend->set_on_page_loaded([poll](const std::string& label) {
    if (label != "main") return;
    g_timeout_add(100, +[](gpointer data) -> gboolean {
      auto* p = static_cast<std::shared_ptr<Poll>*>(data);
      auto poll = *p;
      if (std::chrono::steady_clock::now() > poll->give_up) std::_Exit(3);
      poll->backend->evaluate("main", "(document.getElementById('app') && document.getElementById('app').childElementCount > 0) ? document.body.innerText : ''",
                              [poll](std::string text) {
                                if (poll->taken) return;
                                if (text.empty() || text == "\"\"" || text != poll->last) {
                                  poll->last = std::move(text);
                                  poll->steady = 0;
                                  return;
                                }
                                if (++poll->steady < 5) return;
                                poll->taken = true;
                                poll->backend->snapshot("main", poll->path, [](bool ok) { std::_Exit(ok ? 0 : 4); });
                              });
      return G_SOURCE_CONTINUE;
    }, new std::shared_ptr<Poll>(poll));
  });
}
}  // namespace
#endif

namespace tolvane::shell {

void prepare_process([[maybe_unused]] RunOptions& options, [[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef TOLVANE_TEST_HOOKS
  tolvane::framework::GtkBackend::Options gtk_options;
  gtk_options.web_data_dir = web_view_data_dir;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) gtk_options.allow_automation = true;
  }
  if (const char* prelude = std::getenv("TOLVANE_TEST_PAGE_PRELUDE"); prelude && *prelude) {
    std::ifstream in(prelude);
    gtk_options.prelude_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (const char* answers = std::getenv("TOLVANE_TEST_DIALOG_ANSWERS"); answers && *answers) {
    gtk_options.dialog_answers = answers;
  }
  if (const char* clicks = std::getenv("TOLVANE_TEST_TRAY_CLICKS"); clicks && *clicks) gtk_options.tray_clicks = clicks;
  if (const char* opened = std::getenv("TOLVANE_TEST_OPENED_URLS"); opened && *opened) gtk_options.opened_urls = opened;
  auto backend = std::make_shared<tolvane::framework::GtkBackend>(gtk_options);
  options.backend = backend;
  if (const char* path = std::getenv("TOLVANE_TEST_SNAPSHOT"); path && *path) snapshot_when_mounted(backend, path);
#endif
}

}  // namespace tolvane::shell
