// The page origin: answers every request from the embedded asset table, with the content security
// policy on HTML files.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/context.h"
#include "framework/web/http.h"

namespace tolvane::framework {

// The policy text for one served HTML file: directives joined by "; ", with the table's script
// hashes and the file's inline-script hashes added to script-src (never to an exempt directive).
[[nodiscard]] std::string csp_header_for(const SecuritySettings& security, const AssetTable& table,
                                         std::string_view html_path);

// The table path that a request path resolves to: decoded, trailing "/" removed, then the path,
// the path + ".html", the path + "/index.html" and finally "/index.html". Empty when none exists.
[[nodiscard]] std::string resolve_asset_path(const AssetTable& table, std::string_view url_path);

// Answers a request of the page origin: 200 with the decompressed file, or 404 when not even the
// page shell exists, 500 when a stored file does not decompress.
[[nodiscard]] HttpResponse serve_page_request(const AppContext& context, const SchemeRequest& request);

// Brotli-decompresses a stored file into `out`; false when the bytes are not valid Brotli.
[[nodiscard]] bool brotli_decompress(std::string_view stored, std::string& out);

[[nodiscard]] std::string content_type_for(std::string_view path);

}  // namespace tolvane::framework
