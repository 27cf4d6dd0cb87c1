// Build-time embedding of the page: every file of a build folder, Brotli-compressed, behind a
// perfect-hash slot table, with the policy hashes of its scripts, written as C++ source.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::tools {

struct EmbeddedFile {
  std::string path;  // "/" + the path inside the folder, with "/" separators
  std::string text;
};

struct EmbedPlan {
  std::vector<EmbeddedFile> files;  // sorted by path
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> inline_hashes;
};

// "'sha256-" + base64(SHA-256(text)) + "'".
[[nodiscard]] std::string csp_hash(std::string_view text);
[[nodiscard]] std::string crlf_to_lf(std::string_view text);
// The contents of the inline <script> elements (those without a src attribute) of an HTML text.
[[nodiscard]] std::vector<std::string> inline_scripts(std::string_view html);
// The root-relative addresses ("/...") that src and href attributes of an HTML text name.
[[nodiscard]] std::vector<std::string> local_references(std::string_view html);

// The script hashes: module scripts under /assets/ byte for byte, then the other scripts after
// CR LF became LF (their text is what the policy check of a classic script sees). Fails when a
// page names a local file the folder lacks.
[[nodiscard]] std::expected<EmbedPlan, std::string> plan_embedding(std::vector<EmbeddedFile> files);

// Reads every file below `dir`.
[[nodiscard]] std::expected<std::vector<EmbeddedFile>, std::string> read_folder(const std::string& dir);

// C++ source defining `<ns>::<function>()` that returns the framework's AssetTable.
[[nodiscard]] std::expected<std::string, std::string> generate_table_source(const EmbedPlan& plan,
                                                                            std::string_view ns,
                                                                            std::string_view function);
// C++ source defining `<ns>::<function>()` that returns the bytes of one file as a string_view.
[[nodiscard]] std::string generate_bytes_source(std::string_view bytes, std::string_view ns,
                                                std::string_view function);

}  // namespace tolvane::tools
