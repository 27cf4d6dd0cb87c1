/*
 * Reads the FileVersion string from a PE installer image in memory and accepts the installer only
 * if that version is higher than the current one. The path leads from the MZ and PE headers
 * through the section table and three levels of resource directories to the version data, then
 * down its nested blocks. Steps that can fail return either a value or an error text, which
 * travels up unchanged or with a prefix until check_installer_version puts it into a verdict.
 */
#include "platform/update/pe_version.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/update/semver.h"
#include "platform/text.h"

namespace tolvane::platform {

namespace {

using Bytes = std::span<const std::uint8_t>;
template <class T>
using Fallible = std::expected<T, std::string>;

constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr std::uint32_t kRtVersion = 16;

std::string hex(std::uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
  return buf;
}

// Sums stick at the maximum instead of wrapping, so an oversized offset stays oversized and fails
// the bounds check of the reader that gets it.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Rounds up to a multiple of four: 30 becomes 32, and 32 stays.
std::size_t align4(std::size_t n) { return n > SIZE_MAX - 3 ? SIZE_MAX : (n + 3) & ~std::size_t{3}; }

Fallible<std::uint16_t> u16_at(Bytes b, std::uint64_t offset) {
  // The offset is compared first, so the subtraction cannot underflow, and no sum is formed that
  // could overflow.
  if (offset > b.size() || b.size() - offset < 2) return std::unexpected("PE 结构越界（读 u16 @ " + hex(offset) + "）");
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}

Fallible<std::uint32_t> u32_at(Bytes b, std::uint64_t offset) {
  if (offset > b.size() || b.size() - offset < 4) return std::unexpected("PE 结构越界（读 u32 @ " + hex(offset) + "）");
  return static_cast<std::uint32_t>(b[offset]) | (static_cast<std::uint32_t>(b[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(b[offset + 2]) << 16) | (static_cast<std::uint32_t>(b[offset + 3]) << 24);
}

// Unwraps a result into a new variable or returns its error from the enclosing function. It
// expands to several statements, so it needs a braced block and cannot be the body of a bare if.
#define TRY(var, expr)              \
  auto var##_r = (expr);            \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = *var##_r

struct Section {
  std::uint32_t virtual_size, virtual_address, raw_size, raw_pointer;
};

// Turns an address in the loaded image into a file offset using the first section that covers it.
// With a section at 0x1000 stored at 0x200, RVA 0x1060 gives 0x260. The result is not compared
// with the file size; that is left to the later reads and the length check.
std::optional<std::uint64_t> map_rva(const std::vector<Section>& sections, std::uint32_t rva) {
  for (const auto& s : sections) {
    const std::uint64_t span = std::max(s.virtual_size, s.raw_size);
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{s.virtual_address} + span, UINT32_MAX);
    if (s.virtual_address <= rva && rva < end) return std::uint64_t{rva} - s.virtual_address + s.raw_pointer;
  }
  return std::nullopt;
}

struct DirEntry {
  std::uint32_t name, offset_to_data;
};

// The count covers named entries and id entries together, as both kinds share one array after the
// 16-byte directory header.
Fallible<std::uint32_t> entry_count(Bytes file, std::uint64_t dir) {
  TRY(named, u16_at(file, add_sat(dir, 12)));
  TRY(ids, u16_at(file, add_sat(dir, 14)));
  return std::uint32_t{named} + ids;
}

Fallible<DirEntry> entry_at(Bytes file, std::uint64_t dir, std::uint32_t index) {
  // Entries are 8 bytes each, so index 1 lies 24 bytes after the start of the directory.
  const std::uint64_t at = add_sat(dir, 16 + std::uint64_t{index} * 8);
  TRY(name, u32_at(file, at));
  TRY(data, u32_at(file, add_sat(at, 4)));
  return DirEntry{name, data};
}

Fallible<std::uint64_t> find_resource_subdir(Bytes file, std::uint64_t root, std::uint32_t id) {
  TRY(count, entry_count(file, root));
  for (std::uint32_t i = 0; i < count; ++i) {
    TRY(e, entry_at(file, root, i));
    // A set high bit marks an entry identified by a string, which cannot match a numeric id.
    if ((e.name & kHighBit) != 0 || e.name != id) continue;
    if ((e.offset_to_data & kHighBit) == 0) return std::unexpected("资源 ID " + std::to_string(id) + " 不是子目录");
    // Directory offsets count from the resource root, not from the directory that holds the entry;
    // the high bit is only the subdirectory mark and must be masked off.
    return add_sat(root, e.offset_to_data & ~kHighBit);
  }
  return std::unexpected("PE 资源里没有 ID " + std::to_string(id));
}

// Takes the first entry whatever its name or id, so further version resources are not looked at.
Fallible<std::uint64_t> first_subdir_entry(Bytes file, std::uint64_t root, std::uint64_t dir) {
  TRY(count, entry_count(file, dir));
  if (count == 0) return std::unexpected(std::string("空资源目录"));
  TRY(e, entry_at(file, dir, 0));
  if ((e.offset_to_data & kHighBit) == 0) return std::unexpected(std::string("资源项不是子目录"));
  return add_sat(root, e.offset_to_data & ~kHighBit);
}

struct DataEntry {
  std::uint32_t rva, size;
};

// At the language level the high bit must be clear, because the entry now points to data. That
// data's address is an RVA, unlike the root-relative offsets above, so the caller has to map it
// through the sections again.
Fallible<DataEntry> first_data_entry(Bytes file, std::uint64_t root, std::uint64_t dir) {
  TRY(count, entry_count(file, dir));
  if (count == 0) return std::unexpected(std::string("版本资源下没有语言项"));
  TRY(e, entry_at(file, dir, 0));
  if ((e.offset_to_data & kHighBit) != 0) return std::unexpected(std::string("语言项还是子目录，资源树形状不符"));
  const std::uint64_t at = add_sat(root, e.offset_to_data);
  TRY(rva, u32_at(file, at));
  TRY(size, u32_at(file, add_sat(at, 4)));
  return DataEntry{rva, size};
}

std::u16string utf16_units(Bytes b) {
  std::u16string out;
  // Little-endian pairs; an odd byte at the end is dropped.
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) out += static_cast<char16_t>(b[i] | (b[i + 1] << 8));
  return out;
}

}  // namespace

// A block is three 16-bit fields (total length, value length, type), a NUL-terminated UTF-16 key,
// a value and child blocks, with padding to four bytes between the parts. The length must cover
// the six header bytes and fit in the area.
Fallible<VersionBlock> parse_version_block(Bytes area, std::size_t offset) {
  TRY(length, u16_at(area, offset));
  TRY(value_length, u16_at(area, add_sat(offset, 2)));
  TRY(type, u16_at(area, add_sat(offset, 4)));
  if (length <= 5 || offset > area.size() || area.size() - offset < length) {
    return std::unexpected("版本块长度不合法（" + std::to_string(length) + "）");
  }
  const Bytes block = area.subspan(offset, length);
  // The key is read within the block alone, so a key without its NUL fails at the block's end
  // instead of running into the next block.
  const Bytes key_area = block.subspan(6);
  std::u16string key;
  std::size_t at = 0;
  while (true) {
    TRY(unit, u16_at(key_area, at));
    at += 2;
    if (unit == 0) break;
    key += static_cast<char16_t>(unit);
  }
  // The key "FileVersion" takes 24 bytes with its NUL, so the value starts at 6 + 24 = 30, rounded
  // up to 32.
  const std::size_t value_start = align4(6 + at);
  if (value_start > length) return std::unexpected(std::string("版本块 key 之后越界"));
  // Type 1 is text and counts its value in UTF-16 units: "1.4.0" with its NUL has length 6 and
  // takes 12 bytes. Other types count bytes.
  const std::size_t value_bytes = type == 1 ? std::size_t{value_length} * 2 : value_length;
  // A value length that claims more than the block holds is cut at the block's end, which leaves
  // no children.
  const std::size_t value_end = std::min<std::size_t>(value_start + value_bytes, length);
  const std::size_t children_start = std::min<std::size_t>(align4(value_end), length);
  return VersionBlock{utf16_to_utf8_lossy(key), block.subspan(value_start, value_end - value_start),
                      block.subspan(children_start)};
}

std::vector<Fallible<VersionBlock>> version_block_children(Bytes area) {
  std::vector<Fallible<VersionBlock>> out;
  std::size_t at = 0;
  // The loop keeps at no larger than the area's size, so the subtraction cannot wrap; fewer than
  // six bytes cannot hold a block header.
  while (area.size() - at >= 6) {
    // A zero length is padding after the last block, not a block.
    if (area[at] == 0 && area[at + 1] == 0) break;
    auto block = parse_version_block(area, at);
    if (!block) {
      // A block that fails to parse gives no reliable length to step over, so its error becomes
      // the last element and the walk ends.
      out.push_back(std::move(block));
      break;
    }
    // The parse has shown this length to be at least six, so the walk moves forward each time.
    const std::size_t length = area[at] | (area[at + 1] << 8);
    out.push_back(std::move(block));
    const std::size_t next = align4(at + length);
    if (next >= area.size()) break;
    at = next;
  }
  return out;
}

Fallible<std::string> find_file_version(Bytes resource) {
  TRY(root, parse_version_block(resource, 0));
  if (root.key != "VS_VERSION_INFO") return std::unexpected("版本块根 key 不是 VS_VERSION_INFO：" + root.key);
  std::optional<VersionBlock> string_file_info;
  for (auto& child : version_block_children(root.children)) {
    // Until StringFileInfo is found, a broken block ends the search; inside it, a broken table or
    // entry is only remembered, so that a readable FileVersion still wins.
    if (!child) return std::unexpected(std::move(child.error()));
    if (child->key == "StringFileInfo") {
      string_file_info = *child;
      break;
    }
  }
  if (!string_file_info) return std::unexpected(std::string("版本资源里没有 StringFileInfo"));
  std::optional<std::string> first_failure;
  for (auto& table : version_block_children(string_file_info->children)) {
    if (!table) {
      if (!first_failure) first_failure = table.error();
      continue;
    }
    for (auto& entry : version_block_children(table->children)) {
      if (!entry) {
        if (!first_failure) first_failure = entry.error();
        continue;
      }
      if (!equals_ignore_ascii_case(entry->key, "FileVersion")) continue;
      std::u16string units = utf16_units(entry->value);
      // The value normally includes its terminator, so the text ends at the first NUL.
      if (const auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
      // The trimmed view points into a temporary string, so the copy must be made within this same
      // expression.
      const std::string text(trim_unicode_space(utf16_to_utf8_lossy(units)));
      // An empty first match is final; later tables are not tried.
      if (text.empty()) return std::unexpected(std::string("FileVersion 是空串"));
      return text;
    }
  }
  return std::unexpected(first_failure.value_or("版本资源里没有 FileVersion 字符串"));
}

Fallible<std::string> read_installer_file_version(Bytes file) {
  // The 64-byte minimum also covers the read of the PE header's offset at byte 60.
  if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') return std::unexpected(std::string("不是 PE 文件（缺 MZ 头）"));
  TRY(pe, u32_at(file, 60));
  // Widened to 64 bits so that an offset near 4 GiB cannot wrap round and pass the check that
  // guards the four reads.
  if (std::uint64_t{pe} + 4 > file.size() || file[pe] != 'P' || file[pe + 1] != 'E' || file[pe + 2] != 0 ||
      file[pe + 3] != 0) {
    return std::unexpected(std::string("不是 PE 文件（缺 PE 签名）"));
  }
  TRY(section_count, u16_at(file, std::uint64_t{pe} + 6));
  TRY(optional_size, u16_at(file, std::uint64_t{pe} + 20));
  TRY(magic, u16_at(file, std::uint64_t{pe} + 24));
  std::uint64_t dir_at = 0;
  if (magic == 0x10B) {
    // The resource entry is the third data directory: 24 bytes of signature and file header, 96 of
    // optional header fields and two entries of 8 make 136. PE32+ has 112 bytes of fields, hence
    // 152.
    dir_at = std::uint64_t{pe} + 136;
  } else if (magic == 0x20B) {
    dir_at = std::uint64_t{pe} + 152;
  } else {
    return std::unexpected("未知的 PE 可选头 magic：" + hex(magic));
  }
  TRY(resource_rva, u32_at(file, dir_at));
  if (resource_rva == 0) return std::unexpected(std::string("PE 没有资源目录"));
  std::vector<Section> sections;
  // The section table follows the optional header, whose size is read from the file: with pe at
  // 0x80 and 240 bytes it starts at 0x188. Each section header takes 40 bytes.
  const std::uint64_t table = std::uint64_t{pe} + 24 + optional_size;
  for (std::uint32_t i = 0; i < section_count; ++i) {
    const std::uint64_t s = table + std::uint64_t{i} * 40;
    TRY(vsize, u32_at(file, s + 8));
    TRY(vaddr, u32_at(file, s + 12));
    TRY(rsize, u32_at(file, s + 16));
    TRY(rptr, u32_at(file, s + 20));
    sections.push_back({vsize, vaddr, rsize, rptr});
  }
  const auto root = map_rva(sections, resource_rva);
  if (!root) return std::unexpected("资源目录 RVA " + hex(resource_rva) + " 不落在任何节里");
  TRY(names, find_resource_subdir(file, *root, kRtVersion));
  TRY(languages, first_subdir_entry(file, *root, names));
  TRY(data, first_data_entry(file, *root, languages));
  const auto offset = map_rva(sections, data.rva);
  if (!offset) return std::unexpected("版本资源 RVA " + hex(data.rva) + " 不落在任何节里");
  // Must come before subspan, which does not check its range.
  if (add_sat(*offset, data.size) > file.size()) return std::unexpected(std::string("版本资源长度越界"));
  return find_file_version(file.subspan(*offset, data.size));
}

Fallible<void> compare_installer_version(std::string_view file_version, std::string_view current) {
  const auto parse = [](std::string_view text) -> Fallible<SemVer> {
    auto v = SemVer::parse(trim_unicode_space(text));
    if (!v) return std::unexpected("版本号「" + std::string(text) + "」不是 semver：" + v.error());
    return v;
  };
  TRY(next, parse(file_version));
  TRY(now, parse(current));
  // Only a strictly higher version passes: 1.4.0 over 1.4.0 is refused like a downgrade.
  if (compare(next, now) != std::strong_ordering::greater) {
    return std::unexpected("新包版本 " + next.to_string() + " 不高于当前 " + now.to_string() + "（拒绝降级 / 重装）");
  }
  return {};
}

// Any failure to read or parse a version rejects the installer too. The other verdict states no
// more than that the version comparison passed.
InstallerVerdict check_installer_version(Bytes installer, std::string_view current_version) {
  const auto version = read_installer_file_version(installer);
  if (!version) return {InstallerVerdict::Kind::Rejected, "读不到安装包的版本资源：" + version.error()};
  if (auto ok = compare_installer_version(*version, current_version); !ok) {
    return {InstallerVerdict::Kind::Rejected, std::move(ok.error())};
  }
  return {InstallerVerdict::Kind::DowngradeCheckOnly, {}};
}

}  // namespace tolvane::platform
