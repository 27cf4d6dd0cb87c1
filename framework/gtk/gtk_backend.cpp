/*
 * Runs the GTK main loop and answers the web views' custom-scheme requests through the App.
 * start() sets up GTK and the web context and registers on_scheme_request for each origin, so it
 * has to come before run_loop(). A request is copied into a SchemeRequest and handed to
 * App::handle_scheme; the answer comes back through a callback, crosses to the main thread with
 * dispatch() when needed, and finish_request() gives it to WebKit. File bodies are streamed from a
 * detached thread through a socket pair, so they are never held whole in memory here.
 */
#include "framework/gtk/gtk_backend.h"

#include "framework/web/web_request.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
    // The thread shares ownership of the segment and owns fds[1], so it can outlive the request.
    // Closing that end is what tells the reader the stream is over.
    std::thread([segment = std::move(segment), fd = fds[1]] {
      std::vector<char> buffer(256 * 1024);
      unsigned long long at = 0;
      while (at < segment->length()) {
        // Reads go in steps of up to 262144 bytes: if each read fills the buffer, a 600000-byte
        // segment takes two full reads and one of 75712.
        const long long n = segment->read_at(at, buffer.data(), buffer.size());
        if (n <= 0) break;
        long long sent = 0;
        while (sent < n) {
          // send() may take only part of the buffer, hence the inner loop. MSG_NOSIGNAL turns a
          // closed reader into an error return; without it SIGPIPE would end the process by
          // default.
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
  // TRUE hands fds[0] to the stream, which closes it; that is how the copying thread learns that
  // the reader has gone.
  return g_unix_input_stream_new(fds[0], TRUE);
}

// Answers the request with the file segment when there is one, otherwise with the body. Each
// object made here is released before returning, because WebKit takes the references it needs
// itself; the headers are the exception.
void finish_request(WebKitURISchemeRequest* request, const HttpResponse& response) {
  // g_bytes_new copies the body, so the memory stream stays valid after the response is destroyed.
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

// Collects the request body in steps of up to 16 KiB; a request without a body stream gives an
// empty string.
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

// What the scheme callback gets as user data; one instance serves all the registered schemes. The
// app is held weakly, so a registration does not keep it alive.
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
          // Names are lowercased so that lookups need only one spelling: "Content-Type" is stored
          // as "content-type". If a name repeats, its last value stays.
          for (char& c : key) c = static_cast<char>(g_ascii_tolower(c));
          (*static_cast<std::map<std::string, std::string>*>(out))[key] = value;
        },
        &r.headers);
  }
  r.body = read_body(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // The label is read from the view itself and not from anything the page sends, so it names the
    // window that made the request.
    if (const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), GtkBackend::kLabelKey))) {
      r.window_label = label;
    }
    if (const char* uri = webkit_web_view_get_uri(view)) r.page_url = uri;
  }
  // The answer may come after this callback has returned, when WebKit's own reference can be gone.
  // This one keeps the request alive until finish releases it.
  g_object_ref(request);
  auto backend = data->backend;
  app->handle_scheme(r, [backend, request](HttpResponse response) {
    auto finish = [request, response = std::move(response)] {
      finish_request(request, response);
      g_object_unref(request);
    };
    // WebKit objects may be used only on the main thread, while the framework may answer from
    // another one.
    if (backend->on_main_thread()) {
      finish();
    } else {
      backend->dispatch(finish);
    }
  });
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<std::function<void()>*>(data);
  // An exception must not unwind through GLib's C frames, so it ends here and the loop goes on.
  try {
    (*task)();
  } catch (...) {
  }
  // Each source runs its task once; removing it makes GLib call delete_task, which frees the
  // function.
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GtkBackend::GtkBackend() : GtkBackend(Options{}) {}
GtkBackend::GtkBackend(Options options) : options_(options), main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  // A flush still scheduled would otherwise fire after this object is gone.
  if (flush_source_ != 0) g_source_remove(flush_source_);
  if (!icon_dir_.empty()) {
    // The file goes first, since rmdir removes only an empty folder.
    std::remove((icon_dir_ + "/tolvane-tray.png").c_str());
    ::rmdir(icon_dir_.c_str());
  }
}

void GtkBackend::set_on_page_loaded(std::function<void(const std::string&)> callback) {
  on_page_loaded_ = std::move(callback);
}

Result<> GtkBackend::start(const App& app) {
  // App's shared state owns the backend through a shared_ptr, so a strong handle here would form a
  // cycle and neither would be freed.
  app_ = app.downgrade();
  // Replaces the id taken in the constructor: the thread that calls start() is the one
  // on_main_thread() recognises from here on.
  main_thread_ = std::this_thread::get_id();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
  // The page's stored choices belong to this program and this user's data folder alone, as the
  // Windows web view's profile does: a context of its own, never the engine's default.
  WebKitWebsiteDataManager* website_data = nullptr;
  if (options_.web_data_dir) {
    const std::filesystem::path base = options_.web_data_dir();
    website_data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(),
                                                   "base-cache-directory", (base / "cache").c_str(), nullptr);
  } else {
    website_data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(website_data);
  g_object_unref(website_data);
  // The window shows one page whose files the shell serves from memory and whose media come from
  // the local disk: the engine's caches for pages and resources would hold second copies of both.
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  auto* data = new SchemeData{this, app_};  // lives as long as the web context, the whole run
  for (const std::string& origin : {app.page_origin(), app.ipc_origin(), app.media_origin()}) {
    const std::string scheme = split_url(origin).scheme;
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, data, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    // Marked as CORS-enabled, the scheme can be the target of cross-origin requests, which a page
    // on one scheme needs to fetch from another.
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
                                          // The session is given the existing "main" view and not
                                          // a new one, or null while that window does not exist.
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
  // Stored before the loop is told to end, because run_loop() returns it once gtk_main() comes
  // back.
  exit_code_ = code;
  gtk_main_quit();
}

void GtkBackend::dispatch(std::function<void()> task) {
  // May be called from any thread, as GLib locks its main context. Default priority puts tasks
  // ahead of GTK's redraws, and sources of equal priority run in the order they were added, which
  // keeps the order that Backend::dispatch promises.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)), delete_task);
}

bool GtkBackend::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

}  // namespace tolvane::framework
