/*
 * Checks the request helpers with tables of cases and exact string comparisons. The helpers depend
 * on their arguments alone, so no web view is needed; the routing cases share the two constant
 * sets of origins below.
 */
#include "framework/web/web_request.h"

#include <gtest/gtest.h>

namespace tolvane::framework {
namespace {

// Both backends' origins: the custom schemes of WebKitGTK and WebView2's http://*.localhost.
const Origins kSchemes{"tv://localhost", "ipc://localhost", "asset://localhost"};
const Origins kLocalhost{"http://app.localhost", "http://ipc.localhost", "http://asset.localhost"};

// The rows with a longer host, a user part and a port all begin with the configured page origin,
// so a comparison by prefix would wrongly accept them.
TEST(WebRequest, RoutesOnlyTheThreeOriginsExactly) {
  struct Case {
    std::string_view name;
    const Origins& origins;
    std::string_view url;
    RequestRoute route;
  } cases[] = {
      {"page", kSchemes, "tv://localhost/index.html", RequestRoute::Page},
      {"bridge", kSchemes, "ipc://localhost/plugin:x|y", RequestRoute::Ipc},
      {"media", kSchemes, "asset://localhost/%2Fhome%2Fa.mp4", RequestRoute::Media},
      {"page on localhost", kLocalhost, "http://app.localhost/", RequestRoute::Page},
      {"bridge on localhost", kLocalhost, "http://ipc.localhost/cmd", RequestRoute::Ipc},
      {"media on localhost", kLocalhost, "http://asset.localhost/C%3A%5Ca.mp4", RequestRoute::Media},
      {"host case ignored", kLocalhost, "HTTP://App.LocalHost/x", RequestRoute::Page},
      {"query right after the host", kLocalhost, "http://app.localhost?x=1", RequestRoute::Page},
      {"look-alike host", kLocalhost, "http://app.localhost.evil.example/", RequestRoute::Outside},
      {"user part", kLocalhost, "http://app.localhost@evil.example/", RequestRoute::Outside},
      {"port", kLocalhost, "http://app.localhost:8080/", RequestRoute::Outside},
      {"https is another origin", kLocalhost, "https://app.localhost/", RequestRoute::Outside},
      {"other backend's scheme", kLocalhost, "tv://localhost/", RequestRoute::Outside},
      {"no scheme", kLocalhost, "app.localhost/index.html", RequestRoute::Outside},
      {"empty", kLocalhost, "", RequestRoute::Outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the loop go on, so one failing row doesn't hide those after it.
    EXPECT_EQ(route_of(c.origins, c.url), c.route);
    // Bridge and media addresses must be refused here, although they have routes of their own.
    EXPECT_EQ(navigation_stays(c.origins, c.url), c.route == RequestRoute::Page);
  }
}

// Two of the four headers must vanish whole: X-Evil for the CRLF in its value, Bad:Name for the
// colon in its name.
TEST(WebRequest, HeaderBlockKeepsEveryHeaderAndDropsInjectedLines) {
  HttpResponse r;
  r.content_type = "video/mp4";
  r.headers = {{"Accept-Ranges", "bytes"},
               {"Content-Range", "bytes 0-3/10"},
               {"X-Evil", "a\r\nSet-Cookie: b"},
               {"Bad:Name", "v"}};
  // Comparing the full text also pins the order of the headers and the absence of a trailing CRLF.
  EXPECT_EQ(response_header_block(r), "Content-Type: video/mp4\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 0-3/10");
  EXPECT_EQ(response_header_block(HttpResponse{}), "");
}

// 418 has no entry of its own and exercises the fallback for codes of 400 and above.
TEST(WebRequest, ReasonPhrasesOfTheStatusesTheSchemesAnswer) {
  struct Case {
    int status;
    std::string_view phrase;
  } cases[] = {{200, "OK"}, {206, "Partial Content"}, {403, "Forbidden"}, {404, "Not Found"},
               {405, "Method Not Allowed"}, {416, "Range Not Satisfiable"}, {500, "Internal Server Error"},
               {418, "Error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(reason_phrase(c.status), c.phrase);
  }
}

}  // namespace
}  // namespace tolvane::framework
