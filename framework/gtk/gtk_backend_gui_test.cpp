// The real window under a display: the page loads from the page scheme, reaches the bridge and
// the media scheme with fetch, runs under the policy with a frozen Object.prototype, and is
// photographed for the artifacts.
#include "framework/gtk/gtk_backend.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "framework/gtk/window_hints.h"
#include "framework/web/test_page.h"

// Last: Xlib defines macros (None, Bool) that the headers above use as names.
#include <gdk/gdkx.h>

namespace tolvane::framework {
namespace {

namespace fs = std::filesystem;

// How long a window test waits for what it checks; only a failing run reaches it.
constexpr std::chrono::seconds kPatience{90};

// The page's half of the test. Each step adds a line to the element with id app, and the steps run
// in order because each one awaits the one before. The last line is "done", or "failed" when
// something throws, and the test polls for those two words. MEDIA and SECRET are not declared
// here; the test puts them in front of this text.
constexpr const char* kPageScript = R"JS(
const out = document.getElementById('app');
const lines = [];
const show = (l) => { lines.push(l); out.textContent = lines.join('\n'); };
window.__tvIpc = { deliver(m) { show('push ' + JSON.stringify(m)); } };
const invoke = (cmd, args) => fetch('ipc://localhost/' + cmd, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args) })
  .then(async (r) => (r.ok ? 'ok ' : 'err ') + await r.text());
(async () => {
  show('echo ' + await invoke('echo', { a: 1 }));
  show('denied ' + await invoke('window:close', {}));
  show('listen ' + await invoke('event:listen', { event: 'ping' }));
  const media = await fetch('asset://localhost/' + encodeURIComponent(MEDIA));
  const body = await media.text();
  show('media ' + media.status + ' ' + body.length + ' ' + body.slice(-10));
  const denied = await fetch('asset://localhost/' + encodeURIComponent(SECRET)).then((r) => r.status, () => 'blocked');
  show('media-denied ' + denied);
  show('frozen ' + Object.isFrozen(Object.prototype));
  show('done');
})().catch((e) => show('failed ' + e));
)JS";

// The page does the checking and writes its findings as text. The host polls that text through
// evaluate, sends an event, photographs the window, reads the text once more and ends the run. The
// expectations then look for single lines in the last text read.
TEST(GtkBackendGui, PageReachesTheBridgeAndMediaAndIsPhotographed) {
  const fs::path dir = fs::temp_directory_path() / ("tv-gui-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    // Larger than one copy buffer, so the file is streamed in several parts.
    std::ofstream clip(dir / "clip.mp4");
    // 70000 times ten characters make 700000 bytes, the length the page must report, and its last
    // ten characters are again 0123456789. The enclosing block closes the stream, so the file is
    // complete before it is served.
    for (int i = 0; i < 70000; ++i) clip << "0123456789";
  }
  std::ofstream(dir / "secret.txt") << "secret";
  // fs::canonical needs the file to exist, so both files are written first. The same resolved
  // string is given to the page and to allow_media_file, so a temp folder reached through a
  // symbolic link cannot make the two differ.
  const std::string media = fs::canonical(dir / "clip.mp4").string();
  const std::string secret = fs::canonical(dir / "secret.txt").string();

  auto assets = testing::make_assets({
      {"/index.html",
       "<!doctype html><html><head><meta charset=utf-8><title>Tolvane</title>"
       "<style>body{font:16px sans-serif;background:#f4f1ea}</style></head>"
       "<body><h1>Tolvane</h1><pre id=app></pre><script src=\"/app.js\"></script></body></html>"},
      {"/app.js", "const MEDIA = '" + media + "'; const SECRET = '" + secret + "';" + kPageScript},
  });
  auto context = testing::make_context(assets, {"echo"});
  // connect-src has to name both schemes, or the policy would block the page's fetch calls before
  // they reach a handler. The inline style element needs 'unsafe-inline'; the script is loaded
  // from /app.js, so 'self' is enough for it.
  context.security.csp = {{"default-src", {"'self'"}},
                          {"connect-src", {"ipc://localhost", "asset://localhost"}},
                          {"script-src", {"'self'"}},
                          {"style-src", {"'self'", "'unsafe-inline'"}}};

  auto backend = std::make_shared<GtkBackend>();
  AppBuilder builder;
  // Echo answers with its own arguments, so {a: 1} comes back as the body the page prints after
  // "ok".
  builder.invoke_handler = [](const App&, Invocation inv) { inv.resolver.resolve(inv.args); };
  App app(backend, std::move(builder));
  // Only the clip is allowed. The secret lies in the same folder and is left out, which is why the
  // page must get 403 for it.
  ASSERT_TRUE(app.allow_media_file(media));

  std::string final_text;
  bool photographed = false;
  // Only a failing run waits this long: a loaded machine takes seconds to load the page.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  // A finished load does not mean the page's chain of fetches is over, so from here the text is
  // polled every 50 ms.
  backend->set_on_page_loaded([&](const std::string&) {
    // GLib takes a plain function and one pointer, so the capturing closure travels as a heap
    // std::function behind a captureless lambda. The references it captures belong to the test
    // body, which stays in app.run while the timers fire.
    g_timeout_add(50, +[](gpointer data) -> gboolean {
      auto* step = static_cast<std::function<gboolean()>*>(data);
      return (*step)();
    }, new std::function<gboolean()>([&]() -> gboolean {
      // Exit code 2 fails the check for code 0 after the run, so a stuck page ends as a failed
      // test and not as a hang.
      if (std::chrono::steady_clock::now() > give_up) {
        app.exit(2);
        return G_SOURCE_REMOVE;
      }
      backend->evaluate("main", "document.getElementById('app').textContent", [&](std::string text) {
        if (text.find("done") == std::string::npos && text.find("failed") == std::string::npos) return;
        // evaluate answers later, so the timer may have started several evaluations before the
        // first finished text arrives. Only the first one gets past this line; otherwise the event
        // would be sent and the picture taken more than once.
        if (!final_text.empty()) return;
        final_text = text;
        (void)app.emit("ping", "pong");
        const char* artifacts = std::getenv("TOLVANE_ARTIFACTS");
        const fs::path out = fs::path(artifacts ? artifacts : ".") / "framework_gui.png";
        fs::create_directories(out.parent_path());
        // The 300 ms give the pushed event time to reach the page and be drawn before the picture
        // is taken. The path is captured by value because it is a local of a callback that has
        // returned by then.
        g_timeout_add(300, +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        }, new std::function<void()>([&, out] {
          backend->snapshot("main", out.string(), [&](bool ok) {
            photographed = ok;
            // The text is read again because the first reading was made before the event was sent
            // and cannot hold its "push" line.
            backend->evaluate("main", "document.getElementById('app').textContent", [&](std::string t) {
              final_text = t;
              app.exit(0);
            });
          });
        }));
      });
      return final_text.empty() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }));
  });

  auto code = app.run(context);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 0);
  // evaluate returns the text as JSON, so a quote on the page arrives as a backslash and a quote.
  // The raw strings here and below spell out those backslashes.
  EXPECT_NE(final_text.find(R"(echo ok {\"a\":1})"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find(R"(denied err \"Command window:close not allowed by ACL\")"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("media 200 700000 0123456789"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("media-denied 403"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find("frozen true"), std::string::npos) << final_text;
  EXPECT_NE(final_text.find(R"(push {\"t\":\"event\",\"event\":\"ping\")"), std::string::npos) << final_text;
  EXPECT_TRUE(photographed);
  fs::remove_all(dir);
}

// The X11 property `name` of a window as 32-bit items; empty when it is not set.
std::vector<long> x11_property(GtkWidget* window, const char* name) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(window));
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // The length counts 32-bit units: 1 << 16 reads up to 65536 items, while a 32 x 32 icon needs 2
  // + 1024 = 1026.
  if (XGetWindowProperty(display, xid, XInternAtom(display, name, False), 0, 1 << 16, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands over 32-bit items as C longs, which take 8 bytes each on 64-bit Linux, so the
    // buffer must be read as long and not as a 32-bit type.
    const long* items = reinterpret_cast<const long*>(data);
    out.assign(items, items + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

// Finds a window by its exact title, or null. Windows without a title are skipped, and the last
// match wins, so the titles in a test must differ. The list is freed but the windows in it are
// not, since it holds no references to them.
GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t != nullptr && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// Ctrl with plus, as the keyboard would deliver it to the window.
void press_ctrl_plus(GtkWidget* window) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the event's window, so the event must be given one of its
  // own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  event->key.keyval = GDK_KEY_plus;
  event->key.state = GDK_CONTROL_MASK;
  gboolean handled = FALSE;
  // The signal is emitted directly, so the handlers run before this returns and the window does
  // not need the keyboard focus.
  g_signal_emit_by_name(window, "key-press-event", event, &handled);
  gdk_event_free(event);
}

// Opens two windows side by side, one with its settings changed and one close to the defaults, so
// each effect is checked both where it must appear and where it must not. Everything is read while
// the loop runs and kept in seen, because the comparisons come after app.run has returned.
TEST(GtkBackendGui, WindowSettingsReachTheWindowSystem) {
  auto assets = testing::make_assets({{"/index.html", "<!doctype html><title>t</title><p>window</p>"}});
  auto context = testing::make_context(assets, {});
  // A 32 x 32 icon, as the shell's own image is.
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  // The fill colour is RGBA: red 33, green 66, blue cc, alpha ff. The window property holds ARGB,
  // so the same pixel is expected below as ff3366cc.
  gdk_pixbuf_fill(image, 0x3366ccff);
  gchar* png = nullptr;
  gsize png_size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", nullptr, nullptr));
  g_object_unref(image);

  // This refers to an element of context.windows, and the push_back below may move the elements,
  // so the first window is filled in before it and the reference is not used afterwards.
  WindowSettings& locked = context.windows[0];
  locked.title = "locked";
  locked.maximizable = locked.minimizable = locked.closable = false;
  locked.zoom_hotkeys = true;
  locked.icon_png.assign(png, png_size);
  g_free(png);
  WindowSettings plain;
  plain.label = "plain";
  plain.url = "index.html";
  plain.title = "plain";
  plain.focused = false;
  context.windows.push_back(plain);

  auto backend = std::make_shared<GtkBackend>();
  App app(backend, AppBuilder{});
  std::set<std::string> loaded;
  struct Seen {
    std::vector<long> locked_hints, plain_hints, locked_icon, plain_icon;
    bool locked_deletable = true;
    bool plain_focus_on_map = true;
    ::Window focus = 0, locked_xid = 0;
    double locked_zoom = 0, plain_zoom = 0;
  } seen;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  // Runs every 50 ms until both windows are mapped and loaded and the first has the focus, or
  // until time is up. If only the focus is missing by then, the values are still collected and the
  // focus check reports it; if a window is missing, the run ends with code 2.
  std::function<gboolean()> check = [&]() -> gboolean {
    GtkWidget* l = toplevel_titled("locked");
    GtkWidget* p = toplevel_titled("plain");
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int revert = 0;
    XGetInputFocus(display, &seen.focus, &revert);
    const bool ready = l && p && gtk_widget_get_mapped(l) && gtk_widget_get_mapped(p) && loaded.size() == 2;
    // The focus comes after the map, from the X server: waited for too (its check below tells a
    // window that never gets it).
    const bool focused = ready && seen.focus == GDK_WINDOW_XID(gtk_widget_get_window(l));
    if (!focused && std::chrono::steady_clock::now() < give_up) return G_SOURCE_CONTINUE;
    if (ready) {
      seen.locked_xid = GDK_WINDOW_XID(gtk_widget_get_window(l));
      seen.locked_hints = x11_property(l, "_MOTIF_WM_HINTS");
      seen.plain_hints = x11_property(p, "_MOTIF_WM_HINTS");
      seen.locked_icon = x11_property(l, "_NET_WM_ICON");
      seen.plain_icon = x11_property(p, "_NET_WM_ICON");
      seen.locked_deletable = gtk_window_get_deletable(GTK_WINDOW(l));
      seen.plain_focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(p));
      press_ctrl_plus(l);
      press_ctrl_plus(p);
      // The web view is the direct child of its window. The key handler has already run inside
      // press_ctrl_plus, so the new zoom can be read at once.
      seen.locked_zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(l))));
      seen.plain_zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(p))));
    }
    app.exit(ready ? 0 : 2);
    return G_SOURCE_REMOVE;
  };
  backend->set_on_page_loaded([&](const std::string& label) { loaded.insert(label); });
  // Polls from the start, so that a page that never loads ends the run too.
  g_timeout_add(50, +[](gpointer data) -> gboolean { return (*static_cast<std::function<gboolean()>*>(data))(); },
                &check);
  auto code = app.run(context);
  ASSERT_TRUE(code) << code.error();
  ASSERT_EQ(*code, 0) << "the windows did not load and map";

  // _MOTIF_WM_HINTS: flags (1: functions given), then the functions.
  ASSERT_GE(seen.locked_hints.size(), 2u);
  EXPECT_EQ(seen.locked_hints[0] & 1, 1);
  // With the "all" bit set, the other bits name what is taken away, so this value withholds
  // maximize, minimize and close.
  EXPECT_EQ(static_cast<unsigned long>(seen.locked_hints[1]),
            gtk::kFuncAll | gtk::kFuncMaximize | gtk::kFuncMinimize | gtk::kFuncClose);
  EXPECT_TRUE(seen.plain_hints.empty() || (seen.plain_hints[0] & 1) == 0) << "a default window withholds nothing";
  EXPECT_FALSE(seen.locked_deletable);
  // _NET_WM_ICON: width, height, then the pixels (ARGB).
  ASSERT_GE(seen.locked_icon.size(), 2u + 32 * 32);
  EXPECT_EQ(seen.locked_icon[0], 32);
  EXPECT_EQ(seen.locked_icon[1], 32);
  // Xlib may sign-extend an item whose top bit is set, as in ff3366cc, so only the low 32 bits are
  // compared.
  EXPECT_EQ(static_cast<unsigned long>(seen.locked_icon[2]) & 0xffffffffUL, 0xff3366ccUL);
  EXPECT_TRUE(seen.plain_icon.empty());
  // The focused window has the keyboard; the other was mapped without taking it.
  EXPECT_EQ(seen.focus, seen.locked_xid);
  EXPECT_FALSE(seen.plain_focus_on_map);
  // One key press raises the zoom by one step, from 1.0 to 1.1.
  EXPECT_DOUBLE_EQ(seen.locked_zoom, 1.1);
  EXPECT_DOUBLE_EQ(seen.plain_zoom, 1.0) << "zoom keys are off by default";
}

}  // namespace
}  // namespace tolvane::framework
