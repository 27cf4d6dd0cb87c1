/*
 * Converts path text between the native form and UTF-8, lower-cases it, and compares or completes
 * paths as text. Comparison runs in steps: normalize_path_text unifies separators and case,
 * compared_path_text drops the extended-length prefix, and path_place then tests for equality or a
 * whole-component prefix. folder_final_text is the one function that reaches beyond text, through
 * the lookup passed to it. Display conversions replace what is not well formed, while path_utf8
 * returns none, so only the latter suits names that must be rebuilt exactly.
 */
#include "platform/files/path_text.h"

#include <algorithm>
#include <vector>

#include "platform/files/lower_case_table.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace {

// Simple lower-casing, from the Unicode Character Database (all scripts with case).
char32_t lower(char32_t cp) {
  // The binary search relies on the table being sorted by source code point. A code point without
  // an entry is returned unchanged.
  const auto table = lower_case_table::simple();
  const auto it = std::lower_bound(table.begin(), table.end(), cp,
                                   [](const lower_case_table::SimpleMapping& m, char32_t c) { return m.from < c; });
  return it != table.end() && it->from == cp ? it->to : cp;
}

// The full mapping when it is longer than one code point (capital I with dot above), else none.
const lower_case_table::FullMapping* full_lower(char32_t cp) {
  // The result points into the table itself, so it is not the caller's to free; null means the
  // simple mapping applies.
  const auto table = lower_case_table::full();
  const auto it = std::lower_bound(table.begin(), table.end(), cp,
                                   [](const lower_case_table::FullMapping& m, char32_t c) { return m.from < c; });
  return it != table.end() && it->from == cp ? &*it : nullptr;
}

// Code points from 0x10000 up need a surrogate pair: U+10428 leaves 0x428 after the subtraction,
// which gives 0xD801 and 0xDC28.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(cp);
  }
}

}  // namespace

// Valid input is returned as it is. Otherwise each byte that starts no well-formed sequence
// becomes one U+FFFD and reading resumes at the next byte, so "ph", 0xFF, "oto" keeps both halves
// around one replacement.
std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    // The shortest well-formed sequence starting here; a byte that starts none is replaced.
    size_t n = 1;
    while (n <= 4 && i + n <= bytes.size() && !is_valid_utf8(bytes.substr(i, n))) ++n;
    if (n <= 4 && i + n <= bytes.size()) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// Overloads on the native string type: exactly one of each pair is used by a given platform.
[[maybe_unused]] std::string native_display(const std::wstring& w) {
  // The cast relies on wchar_t being 16 bits wide, as it is on Windows, where paths use this
  // overload.
  return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
[[maybe_unused]] std::string native_display(const std::string& s) { return utf8_lossy(s); }

[[maybe_unused]] std::optional<std::string> native_utf8(const std::wstring& w) {
  return utf16_to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
[[maybe_unused]] std::optional<std::string> native_utf8(const std::string& s) {
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

// One-byte paths take the bytes as they are, even ill-formed ones. Wide paths need a conversion,
// so ill-formed bytes are replaced first.
template <class Char>
std::basic_string<Char> native_from_utf8(std::string_view text) {
  if constexpr (sizeof(Char) == 1) {
    return std::basic_string<Char>(text.begin(), text.end());
  } else {
    const auto w = utf8_to_utf16(utf8_lossy(text)).value_or(std::u16string());
    return std::basic_string<Char>(w.begin(), w.end());
  }
}

}  // namespace

std::string path_display(const std::filesystem::path& p) { return native_display(p.native()); }

std::optional<std::string> path_utf8(const std::filesystem::path& p) { return native_utf8(p.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(native_from_utf8<std::filesystem::path::value_type>(text));
}

// Works on whole code points, so the result can differ in length from the input: U+0130 becomes an
// i followed by U+0307.
std::string unicode_lower(std::string_view utf8) {
  const auto units = utf8_to_utf16(utf8_lossy(utf8)).value_or(std::u16string());
  std::u16string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t cp = units[i];
    // utf8_lossy has made the text well formed, so a high surrogate is followed by its low one;
    // both units are joined and the second is skipped.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size()) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    if (const auto* full = full_lower(cp)) {
      for (char32_t c : full->to) {
        if (c != 0) append_utf16(out, c);
      }
      continue;
    }
    append_utf16(out, lower(cp));
  }
  return utf16_to_utf8_lossy(out);
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences and the length are preserved.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string normalize_path_text(std::string_view utf8) {
  std::string s(utf8);
  for (auto& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  return unicode_lower(s);
}

namespace {

// The text is already lower case, so the prefix is tested as unc. That test must come first, since
// the shorter prefix matches it as well: \\?\UNC\nas\photos gives \\nas\photos, and \\?\C:\a gives
// c:\a.
std::string compared_path_text(std::string_view utf8) {
  std::string s = normalize_path_text(utf8);
  if (s.starts_with("\\\\?\\unc\\")) return "\\\\" + s.substr(8);
  if (s.starts_with("\\\\?\\")) return s.substr(4);
  return s;
}

// `inner` names a folder below `outer`, both compared forms.
bool lies_below(const std::string& inner, const std::string& outer) {
  // The separator at the boundary keeps c:\photos2 from counting as a folder below c:\photos.
  return inner.size() > outer.size() + 1 && inner.starts_with(outer) && inner[outer.size()] == '\\';
}

}  // namespace

PathPlace path_place(std::string_view path, std::string_view other) {
  const std::string a = compared_path_text(path);
  const std::string b = compared_path_text(other);
  if (a == b) return PathPlace::Same;
  if (lies_below(a, b)) return PathPlace::Inside;
  if (lies_below(b, a)) return PathPlace::Contains;
  return PathPlace::Apart;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The folder a ".." leads to from `text`, a resolved path: the climb stops at a drive's root, at "/"
// and at a share's root (server and share name), as the system's own does.
void climb(std::string& text) {
  std::string t = text;
  while (t.size() > 1 && is_separator(t.back())) t.pop_back();
  const auto cut = t.find_last_of("\\/");
  if (cut == std::string::npos) return;
  if (t.starts_with("\\\\") && std::count_if(t.begin() + 2, t.end(), is_separator) <= 1) return;
  text = cut == 0 ? t.substr(0, 1) : t.substr(0, cut);
  if (text.size() == 2 && text[1] == ':') text += '\\';
}

void descend(std::string& text, std::string_view name) {
  // A host's resolved path is a POSIX one; a Windows final path never begins with "/".
  const char separator = text.starts_with('/') ? '/' : '\\';
  if (!text.empty() && !is_separator(text.back())) text += separator;
  text += name;
}

}  // namespace

// Climbs from the folder until the lookup succeeds, then appends the missing names to the
// ancestor's final path. If C:\a resolves to D:\x, then C:\a\new\sub, not there yet, gives
// D:\x\new\sub.
std::string folder_final_text(const std::filesystem::path& folder, const FinalPathLookup& final_path) {
  constexpr std::int32_t kFileNotFound = 2, kPathNotFound = 3;
  std::vector<std::string> missing;  // the names past the ancestor, the last one first
  std::filesystem::path at = folder;
  std::string text;
  for (;;) {
    const auto found = final_path(at);
    if (found) {
      text = *found;
      break;
    }
    // Only "not found" justifies trying the parent. After another error, or with no parent left,
    // the path is returned as it was given.
    if (found.error() != kFileNotFound && found.error() != kPathNotFound) return path_display(folder);
    const auto parent = at.parent_path();
    if (parent.empty() || parent == at) return path_display(folder);
    missing.push_back(path_display(at.filename()));
    at = parent;
  }
  // The names were collected from the end, so they are applied in reverse. A trailing separator
  // leaves an empty name, which is skipped like a dot.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") {
      climb(text);
    } else {
      descend(text, *it);
    }
  }
  return text;
}

std::wstring extended_length_path(std::wstring_view full_path) {
  std::wstring p(full_path);
  for (auto& c : p) {
    if (c == L'/') c = L'\\';
  }
  const auto letter = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); };
  if (p.starts_with(L"\\\\?\\") || p.starts_with(L"\\\\.\\") || p.starts_with(L"\\??\\")) return p;
  if (p.starts_with(L"\\\\") && p.size() > 2) return L"\\\\?\\UNC\\" + p.substr(2);
  if (p.size() >= 3 && letter(p[0]) && p[1] == L':' && p[2] == L'\\') return L"\\\\?\\" + p;
  return std::wstring(full_path);
}

}  // namespace tolvane::platform
