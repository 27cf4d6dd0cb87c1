#include "framework/app/app.h"

#include <algorithm>
#include <thread>

#include "framework/app/app_shared.h"
#include "framework/web/bridge.h"
#include "framework/web/page_scheme.h"
#include "platform/detached_thread.h"

namespace tolvane::framework {

namespace {

HttpResponse json_response(int status, const nlohmann::json& body, const std::string& allow_origin) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = body.dump();
  r.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
  return r;
}

// Runs a blocking body on a thread of its own (started by `spawn`, else detached) and answers from
// there, so the main thread (which delivers scheme requests) is never held by a dialog or a network
// check.
void answer_off_main(const std::function<void(std::function<void()>)>& spawn, Resolver resolver,
                     std::function<Result<nlohmann::json>()> body) {
  auto work = [resolver, body = std::move(body)] {
    try {
      auto r = body();
      if (r) {
        resolver.resolve(*r);
      } else {
        resolver.reject(r.error());
      }
    } catch (const std::exception& e) {
      resolver.reject(e.what());
    } catch (...) {
      resolver.reject("unknown error");
    }
  };
  if (!spawn) {
    platform::start_detached_thread(std::move(work));
    return;
  }
  try {
    spawn(std::move(work));
  } catch (const std::exception& e) {
    resolver.reject(e.what());
  }
}

}  // namespace

void App::handle_scheme(const SchemeRequest& request, std::function<void(HttpResponse)> respond) const {
  const std::string origin = url_origin(request.url);
  try {
    if (origin == ipc_origin()) {
      handle_invoke(request, std::move(respond));
    } else if (origin == media_origin()) {
      serve_media_off_main(request, respond);
    } else if (origin == page_origin()) {
      // Only the application's own windows load the page.
      if (!window(request.window_label)) {
        HttpResponse r;
        r.status = 403;
        respond(std::move(r));
        return;
      }
      respond(serve_page_request(shared_->context, request));
    } else {
      HttpResponse r;
      r.status = 404;
      respond(std::move(r));
    }
  } catch (...) {
    HttpResponse r;
    r.status = 500;
    respond(std::move(r));
  }
}

// A media request resolves and opens its file, which can take as long as the network takes for a
// share whose server sleeps: on a worker, never on the thread that delivers requests (the window's),
// which a backend answers from whichever thread the answer comes.
void App::serve_media_off_main(const SchemeRequest& request, const std::function<void(HttpResponse)>& respond) const {
  App app = *this;
  auto work = [app, request, respond]() mutable {
    HttpResponse r;
    try {
      r = serve_media_request(app.shared_->media, request);
    } catch (...) {
      r = HttpResponse{};
      r.status = 500;
    }
    // The page reads granted media across origins (its fetches as much as its media elements).
    r.headers.emplace_back("Access-Control-Allow-Origin", app.page_origin());
    respond(std::move(r));
  };
  const auto& spawn = shared_->builder.spawn_worker;
  try {
    if (spawn) {
      spawn(std::move(work));
    } else {
      platform::start_detached_thread(std::move(work));
    }
  } catch (...) {
    HttpResponse r;
    r.status = 503;
    respond(std::move(r));
  }
}

void App::handle_invoke(const SchemeRequest& request, std::function<void(HttpResponse)> respond) const {
  const std::string allow_origin = page_origin();
  if (request.method == "OPTIONS") {
    HttpResponse r;
    r.status = 204;
    r.headers = {{"Access-Control-Allow-Origin", allow_origin},
                 {"Access-Control-Allow-Methods", "POST"},
                 {"Access-Control-Allow-Headers", "Content-Type"}};
    respond(std::move(r));
    return;
  }
  std::string command = percent_decode(split_url(request.url).path);
  if (command.starts_with("/")) command.erase(0, 1);
  const std::string page = url_origin(request.page_url);
  auto with_cors = [respond, allow_origin](HttpResponse r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
    respond(std::move(r));
  };
  if (request.method != "POST") {
    respond(json_response(400, not_allowed_text(command), allow_origin));
    return;
  }
  const CommandGrant* grant =
      find_grant(shared_->context.permissions, command, request.window_label, page, allow_origin);
  if (!grant) {
    respond(json_response(400, not_allowed_text(command), allow_origin));
    return;
  }
  Invocation invocation{request.window_label, command, nlohmann::json::object(), Resolver(with_cors)};
  if (!request.body.empty()) {
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      invocation.resolver.reject("invalid args for command " + command + ": expected a JSON object");
      return;
    }
    invocation.args = std::move(parsed);
  }
  try {
    if (command.find(':') != std::string::npos) {
      run_framework_operation(invocation, *grant);
    } else if (shared_->builder.invoke_handler) {
      shared_->builder.invoke_handler(*this, invocation);
    } else {
      invocation.resolver.reject("command " + command + " not found");
    }
  } catch (const std::exception& e) {
    invocation.resolver.reject(e.what());
  } catch (...) {
    invocation.resolver.reject("unknown error");
  }
}

void App::run_framework_operation(const Invocation& inv, const CommandGrant& grant) const {
  const auto& args = inv.args;
  auto text = [&](const char* name) -> std::optional<std::string> {
    auto it = args.find(name);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bad_args = [&](const char* name) {
    inv.resolver.reject("invalid args for command " + inv.command + ": missing required key " + name);
  };
  const std::string& op = inv.command;
  if (op == "app:version") {
    inv.resolver.resolve(version());
  } else if (op == "event:listen") {
    auto event = text("event");
    if (!event) return bad_args("event");
    long long id = 0;
    if (auto it = args.find("id"); it != args.end() && !it->is_null()) {
      if (!it->is_number_integer()) return bad_args("id");
      id = it->get<long long>();
    }
    std::lock_guard lock(shared_->mutex);
    // The page numbers its own listeners; without a number the framework gives one.
    if (id == 0) id = shared_->next_listener++;
    shared_->listeners[inv.window][id] = *event;
    inv.resolver.resolve(id);
  } else if (op == "event:unlisten") {
    auto it = args.find("id");
    if (it == args.end() || !it->is_number_integer()) return bad_args("id");
    std::lock_guard lock(shared_->mutex);
    shared_->listeners[inv.window].erase(it->get<long long>());
    inv.resolver.resolve(nullptr);
  } else if (op == "dialog:message") {
    auto message = text("message");
    if (!message) return bad_args("message");
    MessageDialogSpec layout;
    layout.message = *message;
    layout.title = text("title").value_or("");
    const std::string kind = text("kind").value_or("info");
    layout.kind = kind == "warning" ? MessageKind::Warning : kind == "error" ? MessageKind::Error : MessageKind::Info;
    if (auto it = args.find("confirm"); it != args.end() && it->is_boolean()) layout.with_cancel = it->get<bool>();
    if (auto it = args.find("buttons"); it != args.end() && it->is_object()) {
      if (auto ok = it->find("ok"); ok != it->end() && ok->is_string()) layout.ok_label = ok->get<std::string>();
      if (auto cancel = it->find("cancel"); cancel != it->end() && cancel->is_string()) {
        layout.cancel_label = cancel->get<std::string>();
      }
    }
    App app = *this;
    answer_off_main(shared_->builder.spawn_worker, inv.resolver, [app, layout]() -> Result<nlohmann::json> {
      auto r = app.message_dialog(layout);
      if (!r) return std::unexpected(r.error());
      return nlohmann::json(*r);
    });
  } else if (op == "opener:open_url") {
    auto url = text("url");
    if (!url) return bad_args("url");
    const auto& scopes = shared_->context.permissions.scopes;
    const auto scope = grant.scope ? scopes.find(*grant.scope) : scopes.end();
    // The address is judged, and opened, in its normalised form: "releases/../.." must not pass a
    // prefix rule and then lead elsewhere.
    // Control characters are refused outright: browsers strip tabs and line breaks, so the address
    // they open would not be the one judged here.
    const bool control = std::any_of(url->begin(), url->end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7f;
    });
    const std::string normal = control ? std::string() : normalize_url(*url);
    if (scope == scopes.end() || normal.empty() || !scope_admits(scope->second, normal)) {
      inv.resolver.reject("Not allowed to open url " + *url);
      return;
    }
    auto r = open_url(normal);
    r ? inv.resolver.resolve(nullptr) : inv.resolver.reject(r.error());
  } else if (op == "updater:check") {
    if (!shared_->builder.updater || !shared_->builder.update_check) {
      inv.resolver.reject("updater plugin not initialized");
      return;
    }
    std::uint64_t timeout = 30000;
    if (auto it = args.find("timeout_ms"); it != args.end() && it->is_number_unsigned()) {
      timeout = it->get<std::uint64_t>();
    }
    App app = *this;
    auto check = shared_->builder.update_check;
    answer_off_main(shared_->builder.spawn_worker, inv.resolver, [app, check, timeout] { return check(app, timeout); });
  } else if (op == "window:start_dragging") {
    auto r = shared_->backend->start_dragging(inv.window);
    r ? inv.resolver.resolve(nullptr) : inv.resolver.reject(r.error());
  } else {
    inv.resolver.reject(not_allowed_text(op));
  }
}

}  // namespace tolvane::framework
