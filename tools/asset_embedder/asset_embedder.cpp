#include "tools/asset_embedder/asset_embedder.h"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "framework/core/context.h"

namespace tolvane::tools {

namespace fs = std::filesystem;

std::string csp_hash(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of attribute `name` inside one start tag's text, when present.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  const std::string low = lower(tag);
  std::size_t pos = 0;
  while ((pos = low.find(name, pos)) != std::string::npos) {
    const bool starts = pos > 0 && (std::isspace(static_cast<unsigned char>(low[pos - 1])));
    std::size_t after = pos + name.size();
    while (after < low.size() && low[after] == ' ') ++after;
    if (starts && after < low.size() && low[after] == '=') {
      ++after;
      while (after < low.size() && low[after] == ' ') ++after;
      if (after < tag.size() && (tag[after] == '"' || tag[after] == '\'')) {
        const char q = tag[after];
        const auto end = tag.find(q, after + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(tag.substr(after + 1, end - after - 1));
      }
      auto end = tag.find_first_of(" \t\r\n>", after);
      if (end == std::string_view::npos) end = tag.size();
      return std::string(tag.substr(after, end - after));
    }
    pos += name.size();
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const auto tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const auto close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string_view tag = html.substr(pos, tag_end - pos);
    if (!attribute(tag, "src")) out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return out;
}

std::vector<std::string> local_references(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    const auto end = html.find('>', pos);
    if (end == std::string_view::npos) break;
    const std::string_view tag = html.substr(pos, end - pos);
    for (const char* name : {"src", "href"}) {
      if (auto v = attribute(tag, name); v && v->starts_with("/") && !v->starts_with("//")) out.push_back(*v);
    }
    pos = end;
  }
  return out;
}

std::expected<EmbedPlan, std::string> plan_embedding(std::vector<EmbeddedFile> files) {
  if (sodium_init() < 0) return std::unexpected("libsodium does not start");
  EmbedPlan plan;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  plan.files = std::move(files);
  auto exists = [&](const std::string& p) {
    return std::any_of(plan.files.begin(), plan.files.end(), [&](const auto& f) { return f.path == p; });
  };
  if (!exists("/index.html")) return std::unexpected("the page has no /index.html");
  for (const auto& f : plan.files) {
    if (f.path.ends_with(".js") && f.path.starts_with("/assets/")) plan.global_hashes.push_back(csp_hash(f.text));
  }
  for (const auto& f : plan.files) {
    if (f.path.ends_with(".js") && !f.path.starts_with("/assets/")) {
      plan.global_hashes.push_back(csp_hash(crlf_to_lf(f.text)));
    }
  }
  for (const auto& f : plan.files) {
    if (!f.path.ends_with(".html")) continue;
    auto& hashes = plan.inline_hashes[f.path];
    for (const auto& script : inline_scripts(f.text)) hashes.push_back(csp_hash(script));
    for (const auto& ref : local_references(f.text)) {
      const std::string path = ref.substr(0, ref.find_first_of("?#"));
      if (!exists(path)) return std::unexpected(f.path + " names " + path + ", which the build does not hold");
    }
  }
  return plan;
}

std::expected<std::vector<EmbeddedFile>, std::string> read_folder(const std::string& dir) {
  std::vector<EmbeddedFile> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + string here.
    std::string path(1, '/');
    path.append(fs::relative(it->path(), dir).generic_string());
    if (!in && !in.eof()) return std::unexpected(std::string("cannot read ").append(path));
    files.push_back({std::move(path), text.str()});
  }
  if (ec) return std::unexpected(std::string("cannot read ").append(dir).append(": ").append(ec.message()));
  return files;
}

namespace {

std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

void write_bytes(std::ostringstream& out, std::string_view name, std::string_view bytes) {
  out << "alignas(16) constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  out << "\n    0};\n";
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void open_namespace(std::ostringstream& out, std::string_view ns) { out << "namespace " << ns << " {\n\n"; }

}  // namespace

std::expected<std::string, std::string> generate_table_source(const EmbedPlan& plan, std::string_view ns,
                                                              std::string_view function) {
  std::ostringstream out;
  out << "// Generated by the asset embedder from the page's build. Do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n\n#include \"framework/core/context.h\"\n\n";
  open_namespace(out, ns);
  out << "namespace {\n\n";
  std::vector<std::string_view> paths;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < plan.files.size(); ++i) {
    const std::string stored = compress(plan.files[i].text);
    if (stored.empty() && !plan.files[i].text.empty()) return std::unexpected("brotli failed on " + plan.files[i].path);
    write_bytes(out, "kFile" + std::to_string(i), stored);
    paths.push_back(plan.files[i].path);
    sizes.push_back(stored.size());
  }
  std::size_t slot_count = paths.size() * 2 + 1;
  std::optional<std::uint32_t> seed;
  while (!(seed = framework::find_asset_seed(paths, slot_count))) slot_count *= 2;
  std::vector<int> slots(slot_count, -1);
  for (std::size_t i = 0; i < paths.size(); ++i) slots[framework::asset_path_hash(paths[i], *seed) % slot_count] = static_cast<int>(i);

  out << "\nconst tolvane::framework::AssetFile kFiles[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "    {" << quoted(paths[i]) << ", std::string_view(reinterpret_cast<const char*>(kFile" << i << "), "
        << sizes[i] << ")},\n";
  }
  out << "};\n\nconstexpr std::int16_t kSlots[] = {";
  for (int s : slots) out << s << ", ";
  out << "};\n\n}  // namespace\n\ntolvane::framework::AssetTable " << function << "() {\n"
      << "  tolvane::framework::AssetTable table;\n"
      << "  table.files = kFiles;\n  table.file_count = " << paths.size() << ";\n"
      << "  table.slots = kSlots;\n  table.slot_count = " << slot_count << ";\n"
      << "  table.seed = " << *seed << "u;\n  table.global_hashes = {";
  for (const auto& h : plan.global_hashes) out << quoted(h) << ", ";
  out << "};\n";
  for (const auto& [page, hashes] : plan.inline_hashes) {
    out << "  table.inline_hashes[" << quoted(page) << "] = {";
    for (const auto& h : hashes) out << quoted(h) << ", ";
    out << "};\n";
  }
  out << "  return table;\n}\n\n}  // namespace " << ns << "\n";
  return out.str();
}

std::string generate_bytes_source(std::string_view bytes, std::string_view ns, std::string_view function) {
  std::ostringstream out;
  out << "// Generated by the asset embedder. Do not edit.\n#include <string_view>\n\n";
  open_namespace(out, ns);
  out << "namespace {\n";
  write_bytes(out, "kBytes", bytes);
  out << "}  // namespace\n\nstd::string_view " << function
      << "() { return {reinterpret_cast<const char*>(kBytes), " << bytes.size() << "}; }\n\n}  // namespace " << ns
      << "\n";
  return out.str();
}

}  // namespace tolvane::tools
