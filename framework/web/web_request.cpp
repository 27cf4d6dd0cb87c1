/*
 * Sorts addresses by origin and writes an answer's headers and status as text. Routing reduces an
 * address to its lower-cased scheme and authority and compares that whole string with each
 * configured origin, so path, query and fragment play no part. The navigation check reuses the
 * routing, so the two can't disagree.
 */
#include "framework/web/web_request.h"

#include <cctype>

namespace tolvane::framework {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host" of the address, lower-cased, with the authority taken whole (so a port or a user
// part stays in and fails the comparison); empty without "://".
std::string origin_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  const auto rest = url.substr(sep + 3);
  // With none of these characters `end` is npos, and substr then keeps everything after the "://".
  const auto end = rest.find_first_of("/?#");
  return lower(url.substr(0, sep)) + "://" + lower(rest.substr(0, end));
}

}  // namespace

RequestRoute route_of(const Origins& origins, std::string_view url) {
  const std::string origin = origin_of(url);
  // Comes before the comparisons because an empty origin would equal a configured one left empty.
  if (origin.empty()) return RequestRoute::Outside;
  if (origin == lower(origins.page)) return RequestRoute::Page;
  if (origin == lower(origins.ipc)) return RequestRoute::Ipc;
  if (origin == lower(origins.media)) return RequestRoute::Media;
  return RequestRoute::Outside;
}

bool navigation_stays(const Origins& origins, std::string_view url) {
  return route_of(origins, url) == RequestRoute::Page;
}

std::string response_header_block(const HttpResponse& response) {
  std::string out;
  auto add = [&out](std::string_view name, std::string_view value) {
    // A line break inside a value would start a header of its own.
    if (value.find_first_of("\r\n") != std::string_view::npos || name.find_first_of("\r\n:") != std::string_view::npos) {
      return;
    }
    // Written before each header but the first, so the block has no trailing CRLF.
    if (!out.empty()) out += "\r\n";
    out.append(name).append(": ").append(value);
  };
  if (!response.content_type.empty()) add("Content-Type", response.content_type);
  for (const auto& [name, value] : response.headers) add(name, value);
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: break;
  }
  // Unlisted codes fall back by range: 201 gives "OK", 418 gives "Error".
  return status < 400 ? "OK" : "Error";
}

}  // namespace tolvane::framework
