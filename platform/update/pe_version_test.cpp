/*
 * Builds small PE images byte by byte and checks that the reader finds the FileVersion text or
 * gives the exact failure text for each kind of damage. The block helpers nest strings, tables and
 * string info into a version resource, and build_pe wraps that in headers, one section and a
 * three-level resource tree. The failure cases overwrite single fields of such an image through
 * the offset constants, so those constants, build_pe and the expected texts must change together.
 * Further tests run the whole version check, cut a valid image at each length and read a fixture
 * file from disk.
 */
#include "platform/update/pe_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

namespace tolvane::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes little-endian and grows the buffer when needed. The resize fills the gap with zeros, so
// callers write only the fields that matter, and bytes already there stay as they were.
void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = v & 0xFF, b[at + 1] = (v >> 8) & 0xFF;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void pad4(Bytes& b) {
  while (b.size() % 4 != 0) b.push_back(0);
}
// Emits the low byte first and closes with a two-byte terminator, which counts towards the size:
// "1.4.0" gives 12 bytes.
Bytes utf16z(std::u16string_view s) {
  Bytes out;
  for (char16_t c : s) out.push_back(c & 0xFF), out.push_back(c >> 8);
  out.push_back(0), out.push_back(0);
  return out;
}

// One version-resource block, laid out as the resource compiler lays it out.
Bytes block(std::u16string_view key, const Bytes& value, std::uint16_t type, std::uint16_t value_length,
            const std::vector<Bytes>& children) {
  // Six bytes are held back for total length, value length and type, which are written last. The
  // key therefore starts at 6, and padding counts from the start of the block: "FileVersion" takes
  // 24 bytes, ends at 30, and its value starts at 32.
  Bytes b(6, 0);
  const Bytes k = utf16z(key);
  b.insert(b.end(), k.begin(), k.end());
  pad4(b);
  b.insert(b.end(), value.begin(), value.end());
  // Padding goes before each child and not after the last one, so the block's own length ends at
  // its last real byte while each child still starts on a multiple of four.
  for (const auto& child : children) {
    pad4(b);
    b.insert(b.end(), child.begin(), child.end());
  }
  // The total covers header, key, padding, value and children, so it can only be filled in once
  // the children are in place. The field holds 16 bits, which limits a test block to 65535 bytes.
  put16(b, 0, static_cast<std::uint32_t>(b.size()));
  put16(b, 2, value_length);
  put16(b, 4, type);
  return b;
}
Bytes string_entry(std::u16string_view key, std::u16string_view text) {
  const Bytes v = utf16z(text);
  // For text (type 1) the value length counts UTF-16 units with the terminator, not bytes: "1.4.0"
  // gives 6. The binary blocks below, of type 0, pass a byte count instead.
  return block(key, v, 1, static_cast<std::uint16_t>(v.size() / 2), {});
}
Bytes table(const std::vector<Bytes>& strings) { return block(u"040904b0", {}, 1, 0, strings); }
Bytes string_file_info(const std::vector<Bytes>& tables) { return block(u"StringFileInfo", {}, 1, 0, tables); }
Bytes var_file_info() {
  const Bytes translation = {0x09, 0x04, 0xB0, 0x04};
  return block(u"VarFileInfo", {}, 1, 0, {block(u"Translation", translation, 0, 4, {})});
}
Bytes version_info(const std::vector<Bytes>& children, std::u16string_view key = u"VS_VERSION_INFO") {
  // The numeric version fields of this fixed part stay zero, so a version that a test reads back
  // can only have come from the FileVersion string.
  Bytes fixed(52, 0);
  put32(fixed, 0, 0xFEEF04BD);
  return block(key, fixed, 0, 52, children);
}
Bytes standard_resource(std::u16string_view file_version = u"1.4.0") {
  return version_info({string_file_info({table({string_entry(u"CompanyName", u"Example"),
                                                 string_entry(u"FileVersion", file_version)})}),
                       var_file_info()});
}

// Offsets of the PE image that build_pe lays out, for the mutations below.
constexpr std::size_t kPe = 0x80;
// The headers must end before this offset. In the PE32+ layout the section table starts at 0x80 +
// 24 + 240 = 0x188 and its one 40-byte entry ends at 0x1B0.
constexpr std::size_t kSectionFile = 0x200;
constexpr std::uint32_t kSectionRva = 0x1000;
constexpr std::size_t kRoot = kSectionFile;  // resource root directory
// Each directory here is a 16-byte header plus one 8-byte entry, hence the steps of 0x18. The data
// entry takes 16 bytes and ends at 0x58 from the root, and the version data starts at the next
// multiple of 16.
constexpr std::size_t kNameDir = kRoot + 0x18;
constexpr std::size_t kLangDir = kRoot + 0x30;
constexpr std::size_t kDataEntry = kRoot + 0x48;
constexpr std::size_t kVersionData = kRoot + 0x60;

// The offset is the 24 bytes of signature and file header, then the fixed part of the optional
// header (112 bytes in PE32+, 96 in PE32), then two 8-byte directory slots, as resources are the
// third: 24 + 112 + 16 = 152.
std::size_t resource_dir_field(bool pe32plus) { return kPe + (pe32plus ? 152 : 136); }

// A minimal PE32 or PE32+ image: one section holding a resource tree with one version resource.
Bytes build_pe(const Bytes& resource, bool pe32plus = true) {
  // All bytes up to the version data start as zero, which also supplies the two zero bytes that
  // end the PE signature and the directory fields left unset.
  Bytes b(kVersionData, 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 60, kPe);
  b[kPe] = 'P', b[kPe + 1] = 'E';
  put16(b, kPe + 4, pe32plus ? 0x8664 : 0x14C);
  put16(b, kPe + 6, 1);
  // Both sizes include sixteen 8-byte data directories: 112 + 128 = 240 and 96 + 128 = 224. The
  // section table is placed by this value, so the field and the position below must agree.
  const std::uint16_t optional_size = pe32plus ? 240 : 224;
  put16(b, kPe + 20, optional_size);
  put16(b, kPe + 24, pe32plus ? 0x20B : 0x10B);
  // The section holds the 0x60 bytes of tree in front of the version data and then the data
  // itself. The same size serves as virtual size, raw size and directory size, so an RVA inside
  // the section always has file bytes behind it.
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
  // The high bit marks the target as a subdirectory. The remaining bits are an offset from the
  // resource root, not from the file start, so the stored value is 0x80000018.
  put32(b, kRoot + 20, 0x80000000u | (kNameDir - kRoot));
  // Name directory: id 1 -> language directory.
  put16(b, kNameDir + 14, 1);
  put32(b, kNameDir + 16, 1);
  put32(b, kNameDir + 20, 0x80000000u | (kLangDir - kRoot));
  // Language directory: 0x409 -> data entry.
  put16(b, kLangDir + 14, 1);
  put32(b, kLangDir + 16, 0x409);
  // With the high bit clear, the target is a data entry, here at 0x48 from the root.
  put32(b, kLangDir + 20, kDataEntry - kRoot);
  // Unlike the tree offsets, a data entry stores an RVA. 0x1060 lies 0x60 into the section at
  // 0x1000, so it maps to file offset 0x200 + 0x60 = 0x260, where the resource bytes are appended.
  put32(b, kDataEntry, kSectionRva + (kVersionData - kRoot));
  put32(b, kDataEntry + 4, static_cast<std::uint32_t>(resource.size()));
  b.insert(b.end(), resource.begin(), resource.end());
  return b;
}

// A 10-byte block whose key "A" ends at its end: the value would start at 12.
const Bytes kKeyFillsBlock = {10, 0, 0, 0, 1, 0, 'A', 0, 0, 0};

// The offset of the first section-table field that lies past the end of the image.
std::size_t first_section_read_past(std::size_t size) {
  // Walks the 40-byte section headers from the start of the table, testing the 4-byte field at +8
  // of each. The standard PE32+ image has 920 bytes and its table starts at 392, so the fourteenth
  // header, at 912, is the first to fail and the result is 920.
  for (std::size_t s = kPe + 24 + 240;; s += 40) {
    if (s + 8 + 4 > size) return s + 8;
  }
}

std::string hex(std::size_t v) {
  // The longest text is "0x" with 16 digits and a terminator, 19 bytes, so it fits.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%zx", v);
  return buf;
}

// Besides the two image formats, the cases fix the search rules: the key is matched without regard
// to case, a value ends at its first NUL, and later tables are still searched after one without a
// usable FileVersion. The u16string_view with length 10 is what keeps the NUL and the text behind
// it in the test data.
TEST(PeVersionReader, ReadsFileVersionFromPe32AndPe32Plus) {
  struct Case {
    std::string_view name;
    Bytes image;
    std::string version;
  } cases[] = {
      {"PE32+", build_pe(standard_resource()), "1.4.0"},
      {"PE32", build_pe(standard_resource(), false), "1.4.0"},
      {"surrounding blanks are stripped", build_pe(standard_resource(u"  2.0.1 \t")), "2.0.1"},
      {"key in lower case", build_pe(version_info({string_file_info({table({string_entry(u"fileversion", u"1.4.0")})})})),
       "1.4.0"},
      {"value read up to its NUL",
       build_pe(version_info({string_file_info({table({block(u"FileVersion", utf16z(std::u16string_view(u"3.1.0\0junk", 10)), 1, 11, {})})})})),
       "3.1.0"},
      {"VarFileInfo first, then StringFileInfo",
       build_pe(version_info({var_file_info(), string_file_info({table({string_entry(u"FileVersion", u"1.0.0")})})})),
       "1.0.0"},
      {"found in the second string table",
       build_pe(version_info({string_file_info({table({string_entry(u"ProductVersion", u"9.9.9")}),
                                                table({string_entry(u"FileVersion", u"1.2.3")})})})),
       "1.2.3"},
      {"a broken string earlier does not hide a later FileVersion",
       build_pe(version_info({string_file_info({table({kKeyFillsBlock}),
                                                table({string_entry(u"FileVersion", u"1.2.4")})})})),
       "1.2.4"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = read_installer_file_version(c.image);
    // ASSERT leaves the test on failure, which matters because dereferencing an expected without a
    // value is undefined.
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, c.version);
  }
}

// Each mutation damages one spot of an image that is otherwise valid, so the earlier checks still
// pass and the failure comes from the check the case is named after. Texts are compared whole,
// with their offsets and numbers, so a change in the order in which the reader visits fields can
// alter the result.
TEST(PeVersionReader, EveryFailureHasItsText) {
  const Bytes good = build_pe(standard_resource());
  using Mutate = std::function<void(Bytes&)>;
  // A root block whose key "VS" has no terminator inside its 10 bytes.
  Bytes unterminated_key = {10, 0, 0, 0, 0, 0, 'V', 0, 'S', 0};
  struct Case {
    std::string_view name;
    Bytes image;
    // Null where the image is already built with its defect.
    Mutate mutate;
    std::string text;
  } cases[] = {
      {"63 bytes with MZ", Bytes(63, 'Z'), [](Bytes& b) { b[0] = 'M'; }, "不是 PE 文件（缺 MZ 头）"},
      {"no MZ", good, [](Bytes& b) { b[0] = 'Z', b[1] = 'M'; }, "不是 PE 文件（缺 MZ 头）"},
      {"no PE signature", good, [](Bytes& b) { b[kPe + 1] = 'X'; }, "不是 PE 文件（缺 PE 签名）"},
      {"e_lfanew past the end", good, [](Bytes& b) { put32(b, 60, 0xFFFFFFF0u); }, "不是 PE 文件（缺 PE 签名）"},
      {"header cut after the signature", good,
       [](Bytes& b) {
         // 132 bytes remain, so the signature still matches and the first field read after it, the
         // section count at kPe + 6, lies past the end.
         b.resize(kPe + 4);
       },
       "PE 结构越界（读 u16 @ " + hex(kPe + 6) + "）"},
      {"unknown magic", good, [](Bytes& b) { put16(b, kPe + 24, 0x10C); }, "未知的 PE 可选头 magic：0x10c"},
      {"no resource directory", good, [](Bytes& b) { put32(b, resource_dir_field(true), 0); }, "PE 没有资源目录"},
      {"resource RVA outside every section", good, [](Bytes& b) { put32(b, resource_dir_field(true), 0x5000); },
       "资源目录 RVA 0x5000 不落在任何节里"},
      {"section table cut short", good, [](Bytes& b) { put16(b, kPe + 6, 40); },
       "PE 结构越界（读 u32 @ " + hex(first_section_read_past(good.size())) + "）"},
      {"RT_VERSION is a data entry", good, [](Bytes& b) { put32(b, kRoot + 20, kNameDir - kRoot); },
       "资源 ID 16 不是子目录"},
      {"no RT_VERSION", good, [](Bytes& b) { put32(b, kRoot + 16, 3); }, "PE 资源里没有 ID 16"},
      {"a named entry is never RT_VERSION", good, [](Bytes& b) { put32(b, kRoot + 16, 0x80000000u | 16); },
       "PE 资源里没有 ID 16"},
      {"empty name directory", good, [](Bytes& b) { put16(b, kNameDir + 14, 0); }, "空资源目录"},
      {"name entry is not a directory", good, [](Bytes& b) { put32(b, kNameDir + 20, kLangDir - kRoot); },
       "资源项不是子目录"},
      {"no language entry", good, [](Bytes& b) { put16(b, kLangDir + 14, 0); }, "版本资源下没有语言项"},
      {"language entry is a directory", good, [](Bytes& b) { put32(b, kLangDir + 20, 0x80000000u | 0x30); },
       "语言项还是子目录，资源树形状不符"},
      {"data entry past the end", good, [](Bytes& b) { put32(b, kLangDir + 20, 0x7FFFFFF0u); },
       "PE 结构越界（读 u32 @ " + hex(kRoot + 0x7FFFFFF0u) + "）"},
      {"version RVA outside every section", good, [](Bytes& b) { put32(b, kDataEntry, 0x9000); },
       "版本资源 RVA 0x9000 不落在任何节里"},
      {"version size past the file", good, [](Bytes& b) { put32(b, kDataEntry + 4, 0xFFFFFFFFu); }, "版本资源长度越界"},
      {"root key differs", build_pe(version_info({}, u"VS_VERSION_INF0")), nullptr,
       "版本块根 key 不是 VS_VERSION_INFO：VS_VERSION_INF0"},
      {"root length too small", good, [](Bytes& b) { put16(b, kVersionData, 5); }, "版本块长度不合法（5）"},
      {"root length past the resource", good, [](Bytes& b) { put16(b, kVersionData, 0xFFF0); },
       "版本块长度不合法（65520）"},
      {"key runs past its block", build_pe(unterminated_key), nullptr, "PE 结构越界（读 u16 @ 0x4）"},
      {"no StringFileInfo", build_pe(version_info({var_file_info()})), nullptr, "版本资源里没有 StringFileInfo"},
      {"a broken child ends the search", build_pe(version_info({Bytes{3, 0, 0, 0, 0, 0, 0, 0}})), nullptr,
       "版本块长度不合法（3）"},
      {"only ProductVersion",
       build_pe(version_info({string_file_info({table({string_entry(u"ProductVersion", u"1.4.0")})})})), nullptr,
       "版本资源里没有 FileVersion 字符串"},
      {"blank FileVersion", build_pe(standard_resource(u" \t ")), nullptr, "FileVersion 是空串"},
      {"empty FileVersion value",
       build_pe(version_info({string_file_info({table({block(u"FileVersion", {}, 1, 0, {})})})})), nullptr,
       "FileVersion 是空串"},
      {"value start past the block", build_pe(version_info({string_file_info({table({kKeyFillsBlock})})})),
       nullptr, "版本块 key 之后越界"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = c.image;
    // Calling an empty std::function would throw.
    if (c.mutate) c.mutate(image);
    const auto v = read_installer_file_version(image);
    ASSERT_FALSE(v.has_value()) << *v;
    EXPECT_EQ(v.error(), c.text);
  }
}

// Kind and reason are both compared, so an accepting verdict must also carry an empty reason.
// Equal versions are refused as well as older ones, while a different build number alone is enough
// to count as newer.
TEST(InstallerCheck, AcceptsOnlyANewerSemanticVersion) {
  using K = InstallerVerdict::Kind;
  struct Case {
    std::string_view name;
    std::u16string_view file_version;
    std::string current;
    K kind;
    std::string reason;
  } cases[] = {
      {"newer", u"1.4.0", "1.3.9", K::DowngradeCheckOnly, ""},
      {"same version is a reinstall", u"1.4.0", "1.4.0", K::Rejected, "新包版本 1.4.0 不高于当前 1.4.0（拒绝降级 / 重装）"},
      {"older", u"1.4.0", "1.5.0", K::Rejected, "新包版本 1.4.0 不高于当前 1.5.0（拒绝降级 / 重装）"},
      {"release above its pre-release", u"1.4.0", "1.4.0-rc.1", K::DowngradeCheckOnly, ""},
      {"pre-release below its release", u"1.4.0-rc.1", "1.4.0", K::Rejected,
       "新包版本 1.4.0-rc.1 不高于当前 1.4.0（拒绝降级 / 重装）"},
      {"build metadata breaks a tie", u"1.4.0+2", "1.4.0+1", K::DowngradeCheckOnly, ""},
      {"current trimmed, named as passed", u"1.4.0", " 1.4.0\n", K::Rejected,
       "新包版本 1.4.0 不高于当前 1.4.0（拒绝降级 / 重装）"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = check_installer_version(build_pe(standard_resource(c.file_version)), c.current);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

// Only the start of each reason is fixed, since the rest is the parser's wording. The case with
// two bad versions shows that the installer's is reported first, and " v1 " shows that the current
// version is quoted with its blanks.
TEST(InstallerCheck, NamesTheTextThatIsNotSemver) {
  struct Case {
    std::string_view name;
    std::u16string_view file_version;
    std::string current;
    std::string prefix;
  } cases[] = {
      {"four parts", u"1.4.0.2", "1.3.9", "版本号「1.4.0.2」不是 semver："},
      {"installer parsed first", u"1.4", "x", "版本号「1.4」不是 semver："},
      {"current as passed", u"1.4.0", " v1 ", "版本号「 v1 」不是 semver："},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = check_installer_version(build_pe(standard_resource(c.file_version)), c.current);
    EXPECT_EQ(verdict.kind, InstallerVerdict::Kind::Rejected);
    EXPECT_TRUE(verdict.reason.starts_with(c.prefix)) << verdict.reason;
    EXPECT_GT(verdict.reason.size(), c.prefix.size()) << "the parser's own error follows";
  }
  // A failure to read the file reaches the caller as a rejection, with the reader's own text
  // behind a fixed lead-in.
  const Bytes not_pe(10, 0);
  EXPECT_EQ(check_installer_version(not_pe, "1.0.0"),
            (InstallerVerdict{InstallerVerdict::Kind::Rejected, "读不到安装包的版本资源：不是 PE 文件（缺 MZ 头）"}));
}

TEST(PeVersionReader, NeverReadsOutOfBoundsOnTruncatedImages) {
  // Every prefix of a valid image fails cleanly (run under ASan in the sanitizer build).
  const Bytes good = build_pe(standard_resource());
  // The version data is the last thing in the image and its size is declared in the data entry, so
  // losing even the final byte has to be an error. The full length is left out because it
  // succeeds.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Each prefix gets its own allocation, so a read past n leaves the heap block and ASan can see
    // it. A span over the full image would hide such a read.
    const Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(read_installer_file_version(prefix).has_value()) << n;
  }
}

TEST(PeVersionReader, ReadsAnImageBuiltByTheResourceCompiler) {
  std::ifstream in(TOLVANE_PE_FIXTURE, std::ios::binary);
  ASSERT_TRUE(in) << "fixture missing: " << TOLVANE_PE_FIXTURE;
  // The extra parentheses around the first iterator stop this line from being parsed as a function
  // declaration.
  const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto v = read_installer_file_version(image);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v, "1.4.0");
  EXPECT_EQ(check_installer_version(image, "1.3.9").kind, InstallerVerdict::Kind::DowngradeCheckOnly);
  EXPECT_EQ(check_installer_version(image, "1.4.0").kind, InstallerVerdict::Kind::Rejected);
}

}  // namespace
}  // namespace tolvane::platform
