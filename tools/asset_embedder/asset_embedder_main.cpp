// asset_embedder table <page build folder> <namespace> <function> <out.cpp>
// asset_embedder bytes <file> <namespace> <function> <out.cpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/asset_embedder/asset_embedder.h"

namespace {

// Leaves an up-to-date file untouched, so its modification time stays and timestamp-based builds
// need not recompile it. Returns true in that case too.
bool write_if_changed(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream old;
  old << in.rdbuf();
  // Reading through rdbuf leaves the state of `in` alone, so this tests whether the file opened.
  // Without it, a missing file would equal an empty text.
  if (in && old.str() == text) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  // Five arguments plus the program name. Usage errors and unknown modes exit with 2, failed work
  // with 1.
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s table|bytes <input> <namespace> <function> <out.cpp>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::string source;
  if (mode == "table") {
    auto files = tolvane::tools::read_folder(argv[2]);
    if (!files) {
      std::fprintf(stderr, "asset_embedder: %s\n", files.error().c_str());
      return 1;
    }
    // Each step runs only if the one before it succeeded, so a page naming a missing file stops
    // here, before the output is touched.
    auto plan = tolvane::tools::plan_embedding(std::move(*files));
    if (!plan) {
      std::fprintf(stderr, "asset_embedder: %s\n", plan.error().c_str());
      return 1;
    }
    auto text = tolvane::tools::generate_table_source(*plan, argv[3], argv[4]);
    if (!text) {
      std::fprintf(stderr, "asset_embedder: %s\n", text.error().c_str());
      return 1;
    }
    source = std::move(*text);
  } else if (mode == "bytes") {
    // The generator for this mode has no error result, so an input that does not open is caught
    // here.
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "asset_embedder: cannot read %s\n", argv[2]);
      return 1;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    source = tolvane::tools::generate_bytes_source(bytes.str(), argv[3], argv[4]);
  } else {
    std::fprintf(stderr, "asset_embedder: unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (!write_if_changed(argv[5], source)) {
    std::fprintf(stderr, "asset_embedder: cannot write %s\n", argv[5]);
    return 1;
  }
  return 0;
}
