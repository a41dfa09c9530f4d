// A writer of stored (uncompressed) ZIP archives whose length is known
// before the first byte is written: every entry is a local header (30 bytes
// and the UTF-8 path) and its data, then one central record per entry (46
// bytes and the path) and the end record (22 bytes). Version 2.0, flag
// 0x0800 (UTF-8 names), time 0 and date 0x0021 (1980-01-01), Unix modes 0644
// for files and 0755 for directories, no extra fields, no comments, no data
// descriptors and no ZIP64: sizes and CRC-32 are patched into the local
// header after the data, so the sink must be able to seek back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace orvane::zip {

// Where the archive goes; positions are from the start.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status seek(std::uint64_t position) = 0;
  virtual std::uint64_t position() const = 0;
};

// The archive length for entries with these path lengths and data sizes.
inline constexpr std::uint64_t kEndRecordBytes = 22;
inline constexpr std::uint64_t kEntryOverheadBytes = 30 + 46;

class StoredZipWriter {
 public:
  explicit StoredZipWriter(Sink& sink) : sink_(sink) {}

  // `path` ends with "/".
  Status add_directory(std::string_view path);
  // Starts a file entry; its data follows through write_data, then
  // finish_file.
  Status start_file(std::string_view path);
  Status write_data(std::string_view bytes);
  Status finish_file();
  // Writes the central directory and the end record.
  Status finish();

 private:
  struct Entry {
    std::string path;
    bool directory = false;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  Status local_header(const Entry& entry);

  Sink& sink_;
  std::vector<Entry> entries_;
  bool in_file_ = false;
  bool finished_ = false;
};

}  // namespace orvane::zip
