/*
 * Turns the address of a page request into a response from the embedded asset table. The address's
 * path is first resolved to a table path, whose stored bytes are then decompressed into the body;
 * the content type and the policy follow from that resolved path. A path with no file of its own
 * falls back to the page shell, so a route known only to the page still loads. Nothing is kept
 * between calls.
 */
#include "framework/web/page_scheme.h"

#include <brotli/decode.h>

#include <algorithm>

namespace tolvane::framework {

std::string csp_header_for(const SecuritySettings& security, const AssetTable& table,
                           std::string_view html_path) {
  std::string out;
  for (const auto& [directive, sources] : security.csp) {
    std::vector<std::string> all = sources;
    const bool exempt = std::find(security.csp_modification_exempt.begin(),
                                  security.csp_modification_exempt.end(),
                                  directive) != security.csp_modification_exempt.end();
    // Hashes follow the configured sources, the table's before the file's own. A file without an
    // entry in inline_hashes gets the table's alone.
    if (directive == "script-src" && !exempt) {
      all.insert(all.end(), table.global_hashes.begin(), table.global_hashes.end());
      if (auto it = table.inline_hashes.find(std::string(html_path)); it != table.inline_hashes.end()) {
        all.insert(all.end(), it->second.begin(), it->second.end());
      }
    }
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& s : all) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string resolve_asset_path(const AssetTable& table, std::string_view url_path) {
  std::string path = percent_decode(url_path);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Both "" and "/" are empty by now and mean the shell.
  if (path.empty()) path = "/index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');
  // The order lets an exact file win: "/docs" fails as itself and as "/docs.html", then matches
  // "/docs/index.html".
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (table.find(candidate)) return candidate;
  }
  return {};
}

bool brotli_decompress(std::string_view stored, std::string& out) {
  out.clear();
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return false;
  std::size_t avail_in = stored.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  // All input is given at once, so another round only drains a full buffer. A truncated stream
  // asks for more input instead, which ends the loop and counts as failure.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes left over after a complete stream also make the file invalid.
  return result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0;
}

std::string content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
  };
  for (const auto& k : kKinds) {
    if (path.ends_with(k.ext)) return std::string(k.type);
  }
  return "application/octet-stream";
}

HttpResponse serve_page_request(const AppContext& context, const SchemeRequest& request) {
  HttpResponse response;
  const std::string path = resolve_asset_path(context.assets, split_url(request.url).path);
  const AssetFile* file = path.empty() ? nullptr : context.assets.find(path);
  if (!file) {
    response.status = 404;
    return response;
  }
  if (!brotli_decompress(file->stored, response.body)) {
    response.status = 500;
    // A failed decompression can leave the output decoded so far in the body.
    response.body.clear();
    return response;
  }
  // Uses the resolved path: "/about" has no extension, but "/about.html" gives the HTML type and
  // its inline hashes.
  response.content_type = content_type_for(path);
  if (path.ends_with(".html")) {
    response.headers.emplace_back("Content-Security-Policy",
                                  csp_header_for(context.security, context.assets, path));
  }
  return response;
}

}  // namespace tolvane::framework
