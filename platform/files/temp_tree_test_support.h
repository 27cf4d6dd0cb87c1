// Test support: a fresh temporary folder (testing::TempDir) with whole-file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/test_support.h"

namespace tolvane::platform::testing {

class TempTree {
 public:
  TempTree() = default;
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  // Pass a relative name: std::filesystem drops the left side when the right side is absolute, and
  // the result would lie outside the tree.
  [[nodiscard]] std::filesystem::path operator/(const std::string& rel) const { return dir_.path() / rel; }

  // Creates the parent folders first, as ofstream does not; existing content is replaced.
  static void write(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // Gives an empty string for a file that cannot be opened.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
};

}  // namespace tolvane::platform::testing
