/*
 * Builds a ZIP archive in memory from name and content pairs and can save it to disk. Entries keep
 * the order in which they were added. One pass over them grows two buffers side by side, the file
 * data with its local headers and the directory that follows it. Saving starts by building the
 * whole archive, and neither step changes the entries.
 */
#include "standin/zip_writer.h"

#include <fstream>
#include <system_error>

#include <zlib.h>

namespace tolvane::standin {

namespace {

// Shifts put the low byte first whatever the host's byte order: 0x0800 becomes 00 08.
void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// 2026-12-14 00:00 in MS-DOS form; the bundle's own manifest holds the real time.
constexpr std::uint32_t kDosTime = 0;
// Year since 1980 from bit 9, month from bit 5, day below: 23552 + 384 + 14 = 23950.
constexpr std::uint32_t kDosDate = ((2026 - 1980) << 9) | (12 << 5) | 14;

}  // namespace

void ZipWriter::add(std::string name, std::string content) { entries_.emplace_back(std::move(name), std::move(content)); }

std::string ZipWriter::finish() const {
  std::string out, central;
  for (const auto& [name, content] : entries_) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // Must be taken before the header is appended, since the directory entry points at the
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(content.size());
    // Local file header; bit 11 marks UTF-8 names.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);
    put16(out, 0);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    // Method 0 stores the content as it is, so compressed and uncompressed size are equal.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(name.size()));
    put16(out, 0);
    out += name;
    out += content;
    // Central directory entry.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put16(out, static_cast<std::uint32_t>(entries_.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

bool ZipWriter::write_to(const std::filesystem::path& path) const {
  const std::string bytes = finish();
  auto tmp = path;
  tmp += ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  // With an error_code, a failed rename returns false instead of throwing.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace tolvane::standin
