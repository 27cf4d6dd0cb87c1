/*
 * Creates the application's GTK windows, each holding one WebKit view, and carries out the calls
 * that later change them or run scripts in them. windows_ maps a label to its window and view, and
 * the other methods look a window up there first. create_window installs scripts and signal
 * handlers before it loads the page; the handlers find their label on the widget and report to the
 * App, if it still exists. Scripts from eval_script are collected and sent together by
 * flush_scripts, while evaluate and snapshot start at once and answer through a callback.
 */
#include "framework/gtk/gtk_backend.h"

#include "framework/gtk/window_hints.h"
#include "framework/web/web_request.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cairo.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvane::framework {

namespace {

// The PNG bytes as a pixbuf, or null when they do not decode.
GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so it gets a reference of its own before the loader is released;
    // the caller must release it.
    if (out) g_object_ref(out);
  } else {
    // Reached when either the write or the close above fails; the result stays null in both cases.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// Collects the names of the data types the drag offers and leaves the decision to
// gtk::drags_files, which works on plain strings. The list belongs to the drag context and is not
// freed; each name is a copy and is.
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
  // No value means the frame keeps its usual functions and no handler is connected. The X11 window
  // exists only from realize on, so the flags wait on the widget until then, stored as a
  // pointer-sized number because a plain C callback cannot capture them.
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
                       // Taking the mark away makes this happen on the first map only; a window
                       // hidden and shown again later does not go through here a second time.
                       // Returning FALSE lets the other handlers of the event run.
                       if (g_object_steal_data(G_OBJECT(w), "tolvane-focus-when-mapped")) gtk_window_present(GTK_WINDOW(w));
                       return FALSE;
                     }),
                     nullptr);
  }
  if (settings.zoom_hotkeys) {
    // The handler sits on the window, which gets a key before passing it to the focused view. A
    // zoom key is therefore used up here and never reaches the page, while any other key returns
    // FALSE and goes on as usual. The view is passed as the handler's data.
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer v) -> gboolean {
                       auto step = gtk::zoom_step_for_key(e->keyval, (e->state & GDK_CONTROL_MASK) != 0);
                       if (!step) return FALSE;
                       auto* view = WEBKIT_WEB_VIEW(v);
                       webkit_web_view_set_zoom_level(view, gtk::zoom_after(webkit_web_view_get_zoom_level(view), *step));
                       return TRUE;
                     }),
                     view);
    g_signal_connect(view, "scroll-event", G_CALLBACK(+[](GtkWidget* w, GdkEventScroll* e, gpointer) -> gboolean {
                       // Scrolling without Ctrl is left to the page.
                       if ((e->state & GDK_CONTROL_MASK) == 0) return FALSE;
                       double dx = 0;
                       double dy = 0;
                       // Wheel clicks are turned into the sign that smooth scrolling uses,
                       // negative for up, so one test below serves both.
                       if (e->direction == GDK_SCROLL_UP) dy = -1;
                       else if (e->direction == GDK_SCROLL_DOWN) dy = 1;
                       else if (e->direction == GDK_SCROLL_SMOOTH) gdk_event_get_scroll_deltas(reinterpret_cast<GdkEvent*>(e), &dx, &dy);
                       // Sideways scrolling leaves dy at zero and goes on to the page.
                       if (dy == 0) return FALSE;
                       auto* view = WEBKIT_WEB_VIEW(w);
                       // Only the sign counts: a dy of -0.2 and one of -3 both zoom in by one
                       // step.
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
                       // Drags without files, such as selected text, return FALSE and keep
                       // WebKit's own handling.
                       if (!drag_offers_files(c)) return FALSE;
                       // An action of zero tells the drag source that nothing can be dropped here,
                       // and TRUE then ends the handling of the event.
                       gdk_drag_status(c, static_cast<GdkDragAction>(0), time);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "drag-drop",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext* c, gint, gint, guint time, gpointer) -> gboolean {
                       if (!drag_offers_files(c)) return FALSE;
                       // Ends the drag as unsuccessful and without asking the source to delete its
                       // data, so the dragged files stay where they are.
                       gtk_drag_finish(c, FALSE, FALSE, time);
                       return TRUE;
                     }),
                     nullptr);
  }
}

}  // namespace

// Builds the window from the outside in: frame settings, scripts for the page, the view, signal
// handlers, and last the load and the showing. An error can only come from a duplicate label or an
// icon that does not decode, and in both cases nothing is added to windows_.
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
      // The window is not in windows_ yet, so nothing else would destroy it.
      gtk_widget_destroy(window);
      return std::unexpected("window icon bytes");
    }
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // One positive value is enough to set the hint; a width of 400 with a height of 0 is passed on
  // as 400 x 0.
  if (settings.min_width > 0 || settings.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // The scripts are added before the view exists and run at document start, ahead of the page's
  // own scripts. They go into the top frame only, so embedded frames do not get them.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!options_.prelude_script.empty()) {
    WebKitUserScript* prelude = webkit_user_script_new(
        options_.prelude_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, prelude);
    webkit_user_script_unref(prelude);
  }
  // The prelude has been added before this one, so it is not placed behind the freeze. If the App
  // no longer exists, its settings cannot be read and nothing is frozen.
  if (auto app = App::upgrade(app_); app && app->context().security.freeze_prototype) {
    WebKitUserScript* freeze = webkit_user_script_new(
        "Object.freeze(Object.prototype);", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, freeze);
    webkit_user_script_unref(freeze);
  }
  // These properties can be set only while the view is being constructed, which is why
  // g_object_new is used and no setters follow.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            options_.allow_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  // View and window each get their own copy of the label, freed along with the widget. The signal
  // handlers read it from there because their data pointer already carries the backend.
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
                     // TRUE keeps GTK from destroying the window on its own, which would leave a
                     // dead pointer in windows_. The entry and the widget go together in
                     // destroy_window.
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer self) {
                     auto* backend = static_cast<GtkBackend*>(self);
                     const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(v), kLabelKey));
                     if (!label) return;
                     // The App hears of the page when its content starts to arrive, and the
                     // page-loaded callback only when loading has finished. One load can therefore
                     // reach both, in that order.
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
                     // Only navigations are judged here; FALSE leaves other decisions, such as
                     // those about responses, to WebKit's default.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* backend = static_cast<GtkBackend*>(self);
                     WebKitNavigationAction* action =
                         webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     // Addresses under the page, bridge and media origins go on. A missing address
                     // fails the test and is ignored like a foreign one.
                     if (uri && navigation_stays({backend->page_origin(), backend->ipc_origin(), backend->media_origin()}, uri)) {
                       return FALSE;
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   this);
  // The handlers for realize and map-event must be connected before the window is shown below, or
  // the first of these events would pass unnoticed.
  apply_window_behaviour(window, view, settings);
  // The entry is made before the load starts, so calls that come in while the page loads already
  // find the window.
  windows_[settings.label] = {window, view};
  webkit_web_view_load_uri(view, url.c_str());
  // The view is made visible even when the window stays hidden, so show_window only has to show
  // the window itself.
  gtk_widget_show_all(GTK_WIDGET(view));
  if (settings.visible) gtk_widget_show(window);
  return {};
}

// An unknown label is ignored. Scripts still queued for the window are dropped later by
// flush_scripts, which no longer finds the label.
void GtkBackend::destroy_window(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  gtk_widget_destroy(it->second.window);
  windows_.erase(it);
}

// Declares it and w in the function that uses it, and returns from that function with an error
// when the label is unknown. It can therefore stand only once in a scope, in functions whose
// result can hold that error.
#define TV_GTK_WINDOW(label)                                             \
  auto it = windows_.find(label);                                        \
  if (it == windows_.end()) return std::unexpected("no window " + label); \
  GtkWindow* w = GTK_WINDOW(it->second.window)

Result<> GtkBackend::show_window(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_widget_show(GTK_WIDGET(w));
  return {};
}
// Only hides: the window keeps its entry, its view and the loaded page, and show_window brings it
// back.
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
  // The lookup comes first so that an unknown label is reported as such; a known one gets the
  // message that badges are not supported.
  TV_GTK_WINDOW(label);
  (void)w;
  return std::unexpected("window badges are not supported on this desktop");
}
Result<> GtkBackend::request_attention(const std::string& label) {
  TV_GTK_WINDOW(label);
  gtk_window_set_urgency_hint(w, TRUE);
  return {};
}
// Sets the same hint as create_window but without its test for values above zero, so each call
// replaces the earlier minimum with exactly what it is given.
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
  // The display may have no seat and a seat no pointer; either one ends in the error below.
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::unexpected("no pointer");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Hands the move over to the window manager, as if the left button (1) had been pressed at the
  // pointer's present place on the screen.
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
  return {};
}
#undef TV_GTK_WINDOW

bool GtkBackend::window_visible(const std::string& label) const {
  auto it = windows_.find(label);
  return it != windows_.end() && gtk_widget_get_visible(it->second.window);
}

// Queues a script and returns before it has run; no result or error comes back. An unknown label
// drops the script silently. Scripts for one window are joined in call order, so a() and b()
// become try{a()}catch(e){} and try{b()}catch(e){} on two lines of one evaluation.
void GtkBackend::eval_script(const std::string& label, const std::string& script) {
  if (!windows_.contains(label)) return;
  // Each script on its own: one that throws does not stop those after it.
  pending_scripts_[label].append("try{").append(script).append("}catch(e){}\n");
  // A flush is already waiting and will take this script along.
  if (flush_source_ != 0) return;
  // Default priority is higher than the usual one for idle work, so the scripts do not wait behind
  // redrawing.
  flush_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) -> gboolean {
        static_cast<GtkBackend*>(self)->flush_scripts();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkBackend::flush_scripts() {
  // Cleared first, so that a script queued from now on schedules a flush of its own.
  flush_source_ = 0;
  // The queue is taken out whole and left empty, so the loop works on a fixed set that new calls
  // cannot change.
  auto pending = std::exchange(pending_scripts_, {});
  for (const auto& [label, script] : pending) {
    auto it = windows_.find(label);
    // The window may have been destroyed after its scripts were queued.
    if (it == windows_.end()) continue;
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

// Runs one script and hands its result to done as text: JSON for a value, "undefined" when there
// is no JSON form, or a text starting with "error: ". With an unknown label done is called before
// this returns, otherwise later from the main loop. The script does not pass through the queue of
// eval_script, so scripts queued earlier may run after it.
void GtkBackend::evaluate(const std::string& label, const std::string& script,
                          std::function<void(std::string)> done) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    done("error: no window");
    return;
  }
  // The callback has to outlive this call, so it moves to the heap and is deleted after its one
  // use.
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
          // A string result keeps its JSON quotes and escapes: the text ok arrives as "ok" with
          // the quotes included.
          char* json = jsc_value_to_json(value, 0);
          (*cb)(json ? json : "undefined");
          g_free(json);
          g_object_unref(value);
        }
        delete cb;
      },
      callback);
}

// Writes the visible part of the page to a PNG and reports success through done. With an unknown
// label done gets false before this returns; otherwise the answer comes later from the main loop.
void GtkBackend::snapshot(const std::string& label, const std::string& png_path, std::function<void(bool)> done) {
  auto it = windows_.find(label);
  if (it == windows_.end()) {
    done(false);
    return;
  }
  // WebKit passes a single pointer through to its callback, so the path and done travel together
  // in one heap object.
  struct Job {
    std::string path;
    std::function<void(bool)> done;
  };
  webkit_web_view_get_snapshot(
      it->second.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* job = static_cast<Job*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        // False covers both a picture that could not be taken, where the surface is null, and a
        // file that could not be written.
        bool ok = surface && cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
        if (surface) cairo_surface_destroy(surface);
        job->done(ok);
        delete job;
      },
      new Job{png_path, std::move(done)});
}

}  // namespace tolvane::framework
