// The web client compiled into the executable: one Brotli stream per distinct
// file, looked up through a perfect hash of the path, decompressed on every
// request (nothing decompressed is kept).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::assets {

struct AssetEntry {
  const char* path;  // "/index.html"
  const unsigned char* stream;
  std::size_t stream_size;
  std::size_t size;  // decompressed
};

struct PageHashes {
  const char* path;
  std::vector<const char*> hashes;
};

struct AssetTable {
  const AssetEntry* entries;
  std::size_t entry_count;
  const int* slots;
  std::size_t slot_count;  // a power of two
  std::uint32_t seed;
  const char* const* script_hashes;
  std::size_t script_hash_count;
  const PageHashes* page_hashes;
  std::size_t page_hash_count;
};

// The table generated from the web build.
const AssetTable& embedded_table();

std::uint32_t path_hash(std::uint32_t seed, std::string_view path);

class AssetProvider {
 public:
  explicit AssetProvider(const AssetTable& table) : table_(table) {}
  // Decompressed bytes, or nothing for an unknown path or a broken stream.
  std::optional<std::string> get(std::string_view path) const;
  const AssetEntry* find(std::string_view path) const;
  std::vector<std::string> paths() const;
  // For a page: the script hashes followed by the page's own.
  std::vector<std::string> csp_hashes(std::string_view page_path) const;

 private:
  const AssetTable& table_;
};

// Brotli decompression of a whole stream; nothing on a malformed stream.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t expected_size);

}  // namespace orvane::assets
