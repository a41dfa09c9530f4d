/*
 * Looks assets up by path in a prebuilt hash table and decompresses them with Brotli. find hashes
 * the path to one slot and get unpacks the entry it returns. Nothing is cached, so each get
 * decompresses again.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

namespace orvane::assets {

std::uint32_t path_hash(std::uint32_t seed, std::string_view path) {
  // FNV-1a with the seed mixed into the start value; the multiplication wraps at 32 bits.
  std::uint32_t h = 0x811c9dc5u ^ seed;
  for (unsigned char c : path) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

const AssetEntry* AssetProvider::find(std::string_view path) const {
  if (table_.slot_count == 0) return nullptr;
  // One slot is probed, with no search after a collision, so the seed must give each stored path
  // its own slot. The mask needs a power-of-two slot count: with 8 slots, hash 13 gives slot 5.
  int index = table_.slots[path_hash(table_.seed, path) & (table_.slot_count - 1)];
  if (index < 0) return nullptr;
  const AssetEntry& entry = table_.entries[index];
  return path == entry.path ? &entry : nullptr;
}

std::optional<std::string> AssetProvider::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->stream, entry->stream_size, entry->size);
}

std::vector<std::string> AssetProvider::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < table_.entry_count; ++i) out.emplace_back(table_.entries[i].path);
  return out;
}

std::vector<std::string> AssetProvider::csp_hashes(std::string_view page_path) const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < table_.script_hash_count; ++i) out.emplace_back(table_.script_hashes[i]);
  for (std::size_t i = 0; i < table_.page_hash_count; ++i) {
    if (page_path == table_.page_hashes[i].path) {
      for (const char* h : table_.page_hashes[i].hashes) out.emplace_back(h);
    }
  }
  return out;
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t expected_size) {
  std::string out(expected_size, '\0');
  std::size_t decoded = expected_size;
  // One extra byte of room tells a longer stream from an exact fit.
  out.resize(expected_size + 1);
  // Passes the room in and gets the bytes written back: with 10 expected, an 11-byte result fits
  // but fails the size check.
  decoded = out.size();
  if (BrotliDecoderDecompress(size, data, &decoded, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != expected_size) {
    return std::nullopt;
  }
  out.resize(decoded);
  return out;
}

}  // namespace orvane::assets
