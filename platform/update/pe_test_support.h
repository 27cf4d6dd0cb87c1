// Tests only: minimal PE images with a version resource, laid out as the resource compiler and
// the linker lay them out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tolvane::platform::pe_test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = v & 0xFF, b[at + 1] = (v >> 8) & 0xFF;
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
inline void pad4(Bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}
inline Bytes utf16z(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) out.push_back(c & 0xFF), out.push_back(c >> 8);
  out.push_back(0), out.push_back(0);
  return out;
}

// One version-resource block, laid out as the resource compiler lays it out.
inline Bytes block(std::u16string_view key, const Bytes& value, std::uint16_t type, std::uint16_t value_length,
            const std::vector<Bytes>& children) {
  Bytes b(6, 0);
  const Bytes k = utf16z(key);
  b.insert(b.end(), k.begin(), k.end());
  pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  for (const auto& child : children) {
    pad4(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  put16(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 2, value_length);
  put16(b, 4, type);
  return b;
}
inline Bytes string_entry(std::u16string_view key, std::u16string_view text) {
  const Bytes v = utf16z(text);
  return block(key, v, 1, static_cast<std::uint16_t>(v.size() / 2), {});
}
inline Bytes table(const std::vector<Bytes>& strings) { return block(u"040904b0", {}, 1, 0, strings); }
inline Bytes string_file_info(const std::vector<Bytes>& tables) { return block(u"StringFileInfo", {}, 1, 0, tables); }
inline Bytes var_file_info() {
  const Bytes translation = {0x09, 0x04, 0xB0, 0x04};
  return block(u"VarFileInfo", {}, 1, 0, {block(u"Translation", translation, 0, 4, {})});
}
inline Bytes version_info(const std::vector<Bytes>& children, std::u16string_view key = u"VS_VERSION_INFO") {
  Bytes fixed(52, 0);
  put32(fixed, 0, 0xFEEF04BD);
  return block(key, fixed, 0, 52, children);
}
inline Bytes standard_resource(std::u16string_view file_version = u"1.4.0") {
  return version_info({string_file_info({table({string_entry(u"CompanyName", u"Example"),
                                                 string_entry(u"FileVersion", file_version)})}),
                       var_file_info()});
}

// Offsets of the PE image that build_pe lays out, for the mutations below.
constexpr std::size_t kPe = 0x80;
constexpr std::size_t kSectionFile = 0x200;
constexpr std::uint32_t kSectionRva = 0x1000;
constexpr std::size_t kRoot = kSectionFile;  // resource root directory
constexpr std::size_t kNameDir = kRoot + 0x18;
constexpr std::size_t kLangDir = kRoot + 0x30;
constexpr std::size_t kDataEntry = kRoot + 0x48;
constexpr std::size_t kVersionData = kRoot + 0x60;

inline std::size_t resource_dir_field(bool pe32plus) { return kPe + (pe32plus ? 152 : 136); }

// A minimal PE32 or PE32+ image: one section holding a resource tree with one version resource.
inline Bytes build_pe(const Bytes& resource, bool pe32plus = true) {
  Bytes b(kVersionData, 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 60, kPe);
  b[kPe] = 'P', b[kPe + 1] = 'E';
  put16(b, kPe + 4, pe32plus ? 0x8664 : 0x14C);
  put16(b, kPe + 6, 1);
  const std::uint16_t optional_size = pe32plus ? 240 : 224;
  put16(b, kPe + 20, optional_size);
  put16(b, kPe + 24, pe32plus ? 0x20B : 0x10B);
  const std::uint32_t section_size = static_cast<std::uint32_t>(0x60 + resource.size());
  put32(b, resource_dir_field(pe32plus), kSectionRva);
  put32(b, resource_dir_field(pe32plus) + 4, section_size);
  const std::size_t section = kPe + 24 + optional_size;
  std::memcpy(&b[section], ".rsrc", 5);
  put32(b, section + 8, section_size);
  put32(b, section + 12, kSectionRva);
  put32(b, section + 16, section_size);
  put32(b, section + 20, kSectionFile);
  // Root: one id entry, RT_VERSION (16) -> name directory.
  put16(b, kRoot + 14, 1);
  put32(b, kRoot + 16, 16);
  put32(b, kRoot + 20, 0x80000000u | (kNameDir - kRoot));
  // Name directory: id 1 -> language directory.
  put16(b, kNameDir + 14, 1);
  put32(b, kNameDir + 16, 1);
  put32(b, kNameDir + 20, 0x80000000u | (kLangDir - kRoot));
  // Language directory: 0x409 -> data entry.
  put16(b, kLangDir + 14, 1);
  put32(b, kLangDir + 16, 0x409);
  put32(b, kLangDir + 20, kDataEntry - kRoot);
  put32(b, kDataEntry, kSectionRva + (kVersionData - kRoot));
  put32(b, kDataEntry + 4, static_cast<std::uint32_t>(resource.size()));
  b.insert(b.end(), resource.begin(), resource.end());
  return b;
}

// An installer image whose FileVersion is `file_version`.
inline Bytes installer_with_version(std::u16string_view file_version) {
  return build_pe(standard_resource(file_version));
}

}  // namespace tolvane::platform::pe_test
