// What every backend's web view decides the same way about a request: whether it belongs to one of
// the framework's three origins (and so goes to App::handle_scheme), whether a navigation may stay
// in the window, and how an answer's status line and headers are written for web views that take
// them as text (WebView2's CreateWebResourceResponse).
#pragma once

#include <string>
#include <string_view>

#include "framework/web/http.h"

namespace tolvane::framework {

struct Origins {
  std::string page;
  std::string ipc;
  std::string media;
};

enum class RequestRoute { Page, Ipc, Media, Outside };

// Compares the scheme and host only, case-insensitively, as a web view normalises them; a port,
// user part or look-alike host ("app.localhost.evil") is Outside.
[[nodiscard]] RequestRoute route_of(const Origins& origins, std::string_view url);
// A window keeps showing the embedded page only: a navigation elsewhere is refused.
[[nodiscard]] bool navigation_stays(const Origins& origins, std::string_view url);
// "Name: value" lines joined by CRLF, the content type first when there is one.
[[nodiscard]] std::string response_header_block(const HttpResponse& response);
// The reason phrase of a status the schemes answer with ("OK", "Partial Content", ...).
[[nodiscard]] std::string_view reason_phrase(int status);

}  // namespace tolvane::framework
