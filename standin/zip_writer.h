// A minimal ZIP writer: stored (uncompressed) entries, enough for a diagnostics bundle that any
// unzip tool opens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::standin {

class ZipWriter {
 public:
  void add(std::string name, std::string content);
  // The whole archive.
  [[nodiscard]] std::string finish() const;
  // Writes the archive through a temporary file and a rename; false on failure.
  [[nodiscard]] bool write_to(const std::filesystem::path& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace tolvane::standin
