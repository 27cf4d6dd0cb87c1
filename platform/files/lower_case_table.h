// The lower-case mappings of the Unicode Character Database, generated at build time from the
// unicode-data package (lower_case_table.py), each table sorted by its source code point.
#pragma once

#include <span>

namespace tolvane::platform::lower_case_table {

struct SimpleMapping {
  char32_t from;
  char32_t to;
};

// A full mapping longer than one code point; unused places are 0.
struct FullMapping {
  char32_t from;
  char32_t to[3];
};

[[nodiscard]] std::span<const SimpleMapping> simple();
[[nodiscard]] std::span<const FullMapping> full();

}  // namespace tolvane::platform::lower_case_table
