#include "framework/gtk/gtk_backend.h"

#include "framework/gtk/window_hints.h"
#include "framework/web/web_request.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cairo.h>
#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>
#include <vector>

namespace tolvane::framework {

namespace {

constexpr const char* kLabelKey = "tolvane-window-label";

// Owns one scheme request until the framework answers it, from whichever thread.
struct PendingRequest {
  WebKitURISchemeRequest* request;
};

// A stream of a file segment: a thread copies it into a socket as the web view reads the other
// end, and stops when the web view closes it.
GInputStream* segment_stream(std::shared_ptr<FileSegment> segment) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
  try {
    std::thread([segment = std::move(segment), fd = fds[1]] {
      std::vector<char> buffer(256 * 1024);
      unsigned long long at = 0;
      while (at < segment->length()) {
        const long long n = segment->read_at(at, buffer.data(), buffer.size());
        if (n <= 0) break;
        long long sent = 0;
        while (sent < n) {
          const ssize_t w = ::send(fd, buffer.data() + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += w;
        }
        if (sent < n) break;
        at += static_cast<unsigned long long>(n);
      }
      ::close(fd);
    }).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  return g_unix_input_stream_new(fds[0], TRUE);
}

void finish_request(WebKitURISchemeRequest* request, const HttpResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = nullptr;
  gint64 length = static_cast<gint64>(response.body.size());
  if (response.file) {
    stream = segment_stream(response.file);
    length = static_cast<gint64>(response.file->length());
    if (!stream) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot stream the file");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      g_bytes_unref(bytes);
      return;
    }
  } else {
    stream = g_memory_input_stream_new_from_bytes(bytes);
  }
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  if (!response.content_type.empty()) webkit_uri_scheme_response_set_content_type(r, response.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : response.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes ownership of headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return body;
  char buffer[16384];
  while (true) {
    const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
    if (body.size() > (64u << 20)) break;
  }
  g_object_unref(stream);
  return body;
}

struct SchemeData {
  GtkBackend* backend;
  std::weak_ptr<void> app;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* data = static_cast<SchemeData*>(user_data);
  auto app = App::upgrade(data->app);
  if (!app) return;
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method ? method : "GET";
  r.url = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          std::string key(name);
          for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
          (*static_cast<std::map<std::string, std::string>*>(out))[key] = value;
        },
        &r.headers);
  }
  r.body = read_body(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey))) {
      r.window_label = label;
    }
    if (const char* uri = webkit_web_view_get_uri(view)) r.page_url = uri;
  }
  g_object_ref(request);
  auto backend = data->backend;
  app->handle_scheme(r, [backend, request](HttpResponse response) {
    auto finish = [request, response = std::move(response)] {
      finish_request(request, response);
      g_object_unref(request);
    };
    if (backend->on_main_thread()) {
      finish();
    } else {
      backend->dispatch(finish);
    }
  });
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  try {
    (*task)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

#ifdef TOLVANE_TEST_HOOKS
// Test builds: the scripted answer to a native dialog (`key` of the answers file), or nothing
// when no file is set and a real dialog runs.
std::optional<nlohmann::json> scripted_dialog_answer(const std::string& file, const char* key) {
  if (file.empty()) return std::nullopt;
  std::ifstream in(file);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object() || !doc.contains(key)) return nlohmann::json(nullptr);
  return doc[key];
}
#endif

// Runs a file chooser to its end and destroys it; the chosen path, or nothing when cancelled.
std::optional<std::string> run_file_chooser(GtkWidget* dialog) {
  std::optional<std::string> out;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      out = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return out;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// The PNG bytes as a pixbuf, or null when they do not decode.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

bool drag_offers_files(GdkDragContext* context) {
  std::vector<std::string> targets;
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
    targets.emplace_back(name ? name : "");
    g_free(name);
  }
  return gtk::drags_files(targets);
}

// The window settings that GTK has no property for: the frame functions once the window has its
// X11 window, the zoom keys and the host's taking of file drops.
void apply_window_behaviour(GtkWidget* window, WebKitWebView* view, const WindowSettings& settings) {
  if (auto functions = gtk::frame_functions(settings)) {
    g_object_set_data(G_OBJECT(window), "tolvane-functions", GUINT_TO_POINTER(*functions));
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                       const auto f = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), "tolvane-functions"));
                       gdk_window_set_functions(gtk_widget_get_window(w), static_cast<GdkWMFunction>(f));
                     }),
                     nullptr);
  }
  if (settings.focused) {
    // Without a window manager nobody hands the keyboard to a new window, so it takes it itself
    // once it is on screen (with one, this agrees with what the manager did).
    g_object_set_data(G_OBJECT(window), "tolvane-focus-when-mapped", GINT_TO_POINTER(1));
    g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       if (g_object_steal_data(G_OBJECT(w), "tolvane-focus-when-mapped")) gtk_window_present(GTK_WINDOW(w));
                       return FALSE;
                     }),
                     nullptr);
  }
  if (settings.zoom_hotkeys) {
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer v) -> gboolean {
                       auto step = gtk::zoom_step_for_key(e->keyval, (e->state & GDK_CONTROL_MASK) != 0);
                       if (!step) return FALSE;
                       auto* view = WEBKIT_WEB_VIEW(v);
                       webkit_web_view_set_zoom_level(view, gtk::zoom_after(webkit_web_view_get_zoom_level(view), *step));
                       return TRUE;
                     }),
                     view);
    g_signal_connect(view, "scroll-event", G_CALLBACK(+[](GtkWidget* w, GdkEventScroll* e, gpointer) -> gboolean {
                       if ((e->state & GDK_CONTROL_MASK) == 0) return FALSE;
                       double dx = 0;
                       double dy = 0;
                       if (e->direction == GDK_SCROLL_UP) dy = -1;
                       else if (e->direction == GDK_SCROLL_DOWN) dy = 1;
                       else if (e->direction == GDK_SCROLL_SMOOTH) gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), &dx, &dy);
                       if (dy == 0) return FALSE;
                       auto* view = WEBKIT_WEB_VIEW(w);
                       webkit_web_view_set_zoom_level(
                           view, gtk::zoom_after(webkit_web_view_get_zoom_level(view),
                                                 dy < 0 ? gtk::ZoomStep::In : gtk::ZoomStep::Out));
                       return TRUE;
                     }),
                     nullptr);
  }
  if (settings.file_drop) {
    // Files dragged onto the window are refused before the page sees the drag.
    g_signal_connect(view, "drag-motion",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
                       if (!drag_offers_files(c)) return FALSE;
                       gdk_drag_status(c, static_cast<GdkDragAction>(0), time);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
                       if (!drag_offers_files(c)) return FALSE;
                       gtk_drag_finish(c, FALSE, FALSE, time);
                       return TRUE;
                     }),
                     nullptr);
  }
}

}  // namespace

GtkBackend::GtkBackend() : GtkBackend(Options{}) {}
GtkBackend::GtkBackend(Options options) : options_(options), main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  if (flush_source_ != 0) g_source_remove(flush_source_);
  if (!icon_dir_.empty()) {
    std::remove((icon_dir_ + "/tolvane-tray.png").c_str());
    ::rmdir(icon_dir_.c_str());
  }
}

void GtkBackend::set_on_page_loaded(std::function<void(const std::string&)> callback) {
  on_page_loaded_ = std::move(callback);
}

Result<> GtkBackend::start(const App& app) {
  app_ = app.downgrade();
  main_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
  web_context_ = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  auto* data = new SchemeData{this, app_};  // lives as long as the web context, the whole run
  for (const std::string& origin : {app.page_origin(), app.ipc_origin(), app.media_origin()}) {
    const std::string scheme = split_url(origin).scheme;
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, data, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  if (options_.allow_automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "tolvane_desktop");
                       webkit_application_info_set_version(info, 0, 11, 1);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* backend = static_cast<GtkBackend*>(self);
                                          auto it = backend->windows_.find("main");
                                          return it == backend->windows_.end() ? nullptr : it->second.view;
                                        }),
                                        self);
                     }),
                     this);
  }
  return {};
}

int GtkBackend::run_loop() {
  gtk_main();
  return exit_code_;
}

void GtkBackend::quit(int code) {
  exit_code_ = code;
  gtk_main_quit();
}

void GtkBackend::dispatch(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

Result<> GtkBackend::create_window(const WindowSettings& settings, const std::string& url) {
  if (windows_.contains(settings.label)) return std::unexpected("window exists: " + settings.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), settings.closable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), settings.focused);
  if (!settings.icon_png.empty()) {
    GdkPixbuf* icon = pixbuf_from_png(settings.icon_png);
    if (!icon) {
      gtk_widget_destroy(window);
      return std::unexpected("window icon bytes");
    }
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options_.prelude_script.empty()) {
    WebKitUserScript* prelude = webkit_user_script_new(
        options_.prelude_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, prelude);
    webkit_user_script_unref(prelude);
  }
  if (auto app = App::upgrade(app_); app && app->context().security.freeze_prototype) {
    WebKitUserScript* freeze = webkit_user_script_new(
        "Object.freeze(Object.prototype);", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, freeze);
    webkit_user_script_unref(freeze);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            options_.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_set_data_full(G_OBJECT(view), kLabelKey, g_strdup(settings.label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(window), kLabelKey, g_strdup(settings.label.c_str()), g_free);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     auto* backend = static_cast<GtkBackend*>(self);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kLabelKey));
                     if (auto app = App::upgrade(backend->app_); app && label) {
                       // The framework destroys the window itself when nobody prevents the close.
                       app->handle_window_event(label, WindowEventKind::CloseRequested);
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* backend = static_cast<GtkBackend*>(self);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), kLabelKey));
                     if (!label) return;
                     if (event == WEBKIT_LOAD_COMMITTED) {
                       if (auto app = App::upgrade(backend->app_)) app->handle_page_loaded(label);
                     } else if (event == WEBKIT_LOAD_FINISHED && backend->on_page_loaded_) {
                       backend->on_page_loaded_(label);
                     }
                   }),
                   this);
  // The window shows the embedded page only: links, dropped files and scripts cannot take it
  // elsewhere (the bridge would refuse any other origin anyway).
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) -> gboolean {
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* backend = static_cast<GtkBackend*>(self);
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (uri && navigation_stays({backend->page_origin(), backend->ipc_origin(), backend->media_origin()}, uri)) {
                       return FALSE;
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  apply_window_behaviour(window, view, settings);
  windows_[settings.label] = {window, view};
  webkit_web_view_load_uri(view, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(view));
  if (settings.visible) gtk_widget_show(window);
  return {};
}

void GtkBackend::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gtk_widget_destroy(it->second.window);
  windows_.erase(it);
}

#define TV_GTK_WINDOW(label)                                             \
  auto it = windows_.find(label);                                        \
  if (it == windows_.end()) return std::unexpected("no window " + label); \
  GtkWindow* w = GTK_WINDOW(it->second.window)

Result<> GtkBackend::show_window(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_widget_show(GTK_WIDGET(w));
  return {};
}
Result<> GtkBackend::hide_window(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_widget_hide(GTK_WIDGET(w));
  return {};
}
Result<> GtkBackend::focus_window(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_window_present(w);
  return {};
}
Result<> GtkBackend::unminimize_window(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_window_deiconify(w);
  return {};
}
Result<> GtkBackend::set_window_title(const std::string& label, const std::string& title) {
  TV_GTK_WINDOW(label);
  gtk_window_set_title(w, title.c_str());
  return {};
}
Result<> GtkBackend::set_window_badge(const std::string& label, const std::optional<std::string>&) {
  TV_GTK_WINDOW(label);
  (void)w;
  return std::unexpected("window badges are not supported on this desktop");
}
Result<> GtkBackend::request_attention(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_window_set_urgency_hint(w, TRUE);
  return {};
}
Result<> GtkBackend::set_min_size(const std::string& label, int width, int height) {
  TV_GTK_WINDOW(label);
  GdkGeometry hints{};
  hints.min_width = width;
  hints.min_height = height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  return {};
}
Result<> GtkBackend::start_dragging(const std::string& label) {
  TV_GTK_WINDOW(label);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  return {};
}
#undef TV_GTK_WINDOW

bool GtkBackend::window_visible(const std::string& label) const {
  auto it = windows_.find(label);
  return it != windows_.end() && gtk_widget_get_visible(it->second.window);
}

void GtkBackend::eval_script(const std::string& label, const std::string& script) {
  if (!windows_.contains(label)) return;
  // Each script on its own: one that throws does not stop those after it.
  pending_scripts_[label].append("try{").append(script).append("}catch(e){}\n");
  if (flush_source_ != 0) return;
  flush_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) -> gboolean {
        static_cast<GtkBackend*>(self)->flush_scripts();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkBackend::flush_scripts() {
  flush_source_ = 0;
  auto pending = std::exchange(pending_scripts_, {});
  for (const auto& [label, script] : pending) {
    auto it = windows_.find(label);
    if (it == windows_.end()) continue;
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkBackend::evaluate(const std::string& label, const std::string& script,
                          std::function<void(std::string)> done) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    done("error: no window");
    return;
  }
  auto* callback = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      it->second.view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* cb = static_cast<std::function<void(std::string)>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*cb)(std::string("error: ") + (error ? error->message : "unknown"));
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          (*cb)(json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        }
        delete cb;
      },
      callback);
}

void GtkBackend::snapshot(const std::string& label, const std::string& png_path, std::function<void(bool)> done) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    done(false);
    return;
  }
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      it->second.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Job*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool ok = surface && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface) cairo_surface_destroy(surface);
        job->done(ok);
        delete job;
      },
      new Job{png_path, std::move(done)});
}

Result<> GtkBackend::create_tray(const TrayIconSpec& layout) {
  if (indicator_) return std::unexpected("tray exists");
  // AppIndicator takes icons by name from a folder, so the image goes to a private one.
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime ? runtime : "/tmp") + "/tolvane-tray-XXXXXX";
  if (!::mkdtemp(dir.data())) return std::unexpected("cannot create the tray icon folder");
  icon_dir_ = dir;
  {
    std::ofstream out(icon_dir_ + "/tolvane-tray.png", std::ios::binary);
    out.write(layout.icon_png.data(), static_cast<std::streamsize>(layout.icon_png.size()));
    if (!out) return std::unexpected("cannot write the tray icon");
  }
  indicator_ = app_indicator_new_with_path(layout.id.c_str(), "tolvane-tray",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir_.c_str());
  if (!indicator_) return std::unexpected("cannot create the tray icon");
  app_indicator_set_title(indicator_, layout.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& item : layout.menu) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text().c_str());
    gtk_widget_set_sensitive(widget, item.enabled());
    g_object_set_data_full(G_OBJECT(widget), "tolvane-item-id", g_strdup(item.id().c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* backend = static_cast<GtkBackend*>(self);
                       const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tolvane-item-id"));
                       if (auto app = App::upgrade(backend->app_); app && id) app->handle_tray_menu_event(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    menu_items_[item.id()] = widget;
  }
  gtk_widget_show_all(menu);
#ifdef TOLVANE_TEST_HOOKS
  // Test builds: no tray host runs under Xvfb, so a test clicks a menu item through a file.
  if (!options_.tray_clicks.empty()) {
    g_timeout_add(50, +[](gpointer self) -> gboolean {
      auto* backend = static_cast<GtkBackend*>(self);
      std::ifstream in(backend->options_.tray_clicks);
      if (!in) return G_SOURCE_CONTINUE;
      std::string id((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      std::error_code ec;
      std::filesystem::remove(backend->options_.tray_clicks, ec);
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      if (auto it = backend->menu_items_.find(id); it != backend->menu_items_.end()) {
        gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
      }
      return G_SOURCE_CONTINUE;
    }, this);
  }
#endif
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

Result<> GtkBackend::set_menu_item_text(const std::string& id, const std::string& text) {
  auto it = menu_items_.find(id);
  if (it == menu_items_.end()) return std::unexpected("no menu item " + id);
  gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  return {};
}

GtkWidget* GtkBackend::parent_window() const {
  auto it = windows_.find("main");
  return it != windows_.end() && gtk_widget_get_visible(it->second.window) ? it->second.window : nullptr;
}

Result<std::string> GtkBackend::message_dialog(const MessageDialogSpec& layout) {
#ifdef TOLVANE_TEST_HOOKS
  if (auto answer = scripted_dialog_answer(options_.dialog_answers, "message")) {
    const bool ok = !layout.with_cancel || *answer != "cancel";
    if (ok) return layout.ok_label.empty() ? std::string(kDefaultOkLabel) : layout.ok_label;
    return layout.cancel_label.empty() ? std::string(kDefaultCancelLabel) : layout.cancel_label;
  }
#endif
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
  return layout.with_cancel ? cancel : ok;
}

Result<std::optional<std::string>> GtkBackend::pick_folder(const FolderDialogSpec& layout) {
#ifdef TOLVANE_TEST_HOOKS
  if (auto answer = scripted_dialog_answer(options_.dialog_answers, "folder")) {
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
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  if (!layout.start_dir.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), layout.start_dir.c_str());
  if (!layout.default_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), layout.default_name.c_str());
  if (!layout.extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, layout.filter_name.c_str());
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
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string message = error ? error->message : "bad path";
    if (error) g_error_free(error);
    return std::unexpected(message);
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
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
