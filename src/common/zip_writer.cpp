/*
 * Writes a ZIP archive of uncompressed entries to a seekable sink. Each entry puts a local header
 * before its data and is remembered in entries_, from which finish builds the central directory
 * and the end record. A file goes through start_file, any number of write_data calls and
 * finish_file, which seeks back to fill in the checksum and sizes; in_file_ and finished_ refuse
 * calls in another order.
 */
#include "common/zip_writer.h"

#include <zlib.h>

#include <limits>

namespace orvane::zip {

namespace {

constexpr std::uint16_t kVersion = 20;              // 2.0: stored entries and directories
constexpr std::uint16_t kMadeBy = (3 << 8) | 20;    // Unix, 2.0: external attributes are modes
constexpr std::uint16_t kUtf8Flag = 0x0800;
// Years since 1980, month and day are packed as 0 << 9 | 1 << 5 | 1 = 33. Being fixed, it keeps
// the clock out of the archive's bytes.
constexpr std::uint16_t kDosDate = 0x0021;          // 1980-01-01
constexpr std::uint32_t kFileAttributes = (0100644u << 16);
// The mode fills the upper 16 bits; 0x10 is the DOS directory bit.
constexpr std::uint32_t kDirectoryAttributes = (040755u << 16) | 0x10;
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// ZIP numbers are little-endian: 0x0021 is written as 21 00.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

Status too_large() { return Status::Error("zip archive needs ZIP64"); }

}  // namespace

Status StoredZipWriter::local_header(const Entry& entry) {
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, kUtf8Flag);
  put16(h, 0);  // stored
  put16(h, 0);  // time
  put16(h, kDosDate);
  put32(h, entry.crc);
  // Stored data has equal compressed and uncompressed sizes; for a file both are still 0 here,
  // until finish_file.
  put32(h, static_cast<std::uint32_t>(entry.size));
  put32(h, static_cast<std::uint32_t>(entry.size));
  put16(h, static_cast<std::uint16_t>(entry.path.size()));
  put16(h, 0);  // extra
  h += entry.path;
  return sink_.write(h);
}

Status StoredZipWriter::add_directory(std::string_view path) {
  if (in_file_ || finished_) return Status::Error("zip entry out of order");
  // At most 65535 entries are accepted, so the count fits the end record's 16-bit fields.
  if (path.size() > 0xFFFF || entries_.size() >= 0xFFFF) return too_large();
  if (sink_.position() > kMax32) return too_large();
  Entry e{std::string(path), true, 0, 0, sink_.position()};
  if (Status s = local_header(e); !s) return s;
  // Recorded after the header is written, so a failed write adds nothing to the central directory.
  entries_.push_back(std::move(e));
  return Status::Ok();
}

Status StoredZipWriter::start_file(std::string_view path) {
  if (in_file_ || finished_) return Status::Error("zip entry out of order");
  if (path.size() > 0xFFFF || entries_.size() >= 0xFFFF) return too_large();
  if (sink_.position() > kMax32) return too_large();
  Entry e{std::string(path), false, static_cast<std::uint32_t>(::crc32(0, nullptr, 0)), 0,
          sink_.position()};
  if (Status s = local_header(e); !s) return s;
  entries_.push_back(std::move(e));
  in_file_ = true;
  return Status::Ok();
}

Status StoredZipWriter::write_data(std::string_view bytes) {
  if (!in_file_) return Status::Error("zip data outside a file entry");
  Entry& e = entries_.back();
  // e.size stays within kMax32, so the subtraction cannot wrap: at 4294967290 bytes, 5 more fit
  // and 6 are refused. The bound also keeps the uInt cast below exact.
  if (bytes.size() > kMax32 - e.size) return too_large();
  if (Status s = sink_.write(bytes); !s) return s;
  e.crc = static_cast<std::uint32_t>(
      ::crc32(e.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  e.size += bytes.size();
  return Status::Ok();
}

Status StoredZipWriter::finish_file() {
  if (!in_file_) return Status::Error("zip entry out of order");
  in_file_ = false;
  const Entry& e = entries_.back();
  // CRC-32, compressed and uncompressed size sit 14 bytes into the header.
  const std::uint64_t end = sink_.position();
  std::string patch;
  put32(patch, e.crc);
  put32(patch, static_cast<std::uint32_t>(e.size));
  put32(patch, static_cast<std::uint32_t>(e.size));
  // The signature takes 4 bytes, then version, flags, method, time and date take 2 each: 4 + 5 * 2
  // = 14.
  if (Status s = sink_.seek(e.offset + 14); !s) return s;
  if (Status s = sink_.write(patch); !s) return s;
  // Without the return to the end, the next entry would overwrite this file's data.
  return sink_.seek(end);
}

Status StoredZipWriter::finish() {
  if (in_file_ || finished_) return Status::Error("zip entry out of order");
  const std::uint64_t start = sink_.position();
  for (const Entry& e : entries_) {
    std::string c;
    put32(c, 0x02014b50);
    put16(c, kMadeBy);
    put16(c, kVersion);
    put16(c, kUtf8Flag);
    put16(c, 0);  // stored
    put16(c, 0);  // time
    put16(c, kDosDate);
    put32(c, e.crc);
    put32(c, static_cast<std::uint32_t>(e.size));
    put32(c, static_cast<std::uint32_t>(e.size));
    put16(c, static_cast<std::uint16_t>(e.path.size()));
    put16(c, 0);  // extra
    put16(c, 0);  // comment
    put16(c, 0);  // disk
    put16(c, 0);  // internal attributes
    put32(c, e.directory ? kDirectoryAttributes : kFileAttributes);
    put32(c, static_cast<std::uint32_t>(e.offset));
    c += e.path;
    if (Status s = sink_.write(c); !s) return s;
  }
  const std::uint64_t size = sink_.position() - start;
  if (start > kMax32 || size > kMax32) return too_large();
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put16(end, static_cast<std::uint16_t>(entries_.size()));
  put32(end, static_cast<std::uint32_t>(size));
  put32(end, static_cast<std::uint32_t>(start));
  put16(end, 0);  // comment
  // Set before the last write, so finish is refused from here on even if that write fails.
  finished_ = true;
  return sink_.write(end);
}

}  // namespace orvane::zip
