// Recording sources: folders of existing recordings (a folder the user
// chose, or the Voice Memos recording folder) that the app scans read-only
// and imports from, one item at a time, into the media store. Nothing in a
// source folder is ever written, moved or removed.
//
// Each source is one index file `{sourceId}.source.json` in the media
// folder (compact JSON, keys in declared order, replaced through
// `{sourceId}.source.{uuid}.tmp`); there is no other list of sources. A scan
// walks the folder depth first (at most 5000 entries, 8 levels, 2000 items,
// 4 GiB of new hashing), keeps the item id of a file whose path and version
// are unchanged without reading it again, and hashes new or changed files.
// An import copies one item and trusts the copy only when its digest equals
// the indexed one and the source file still has the scanned version.
//
// Callers hold the media store's mutex for every call (the index
// read-modify-writes rely on it); the module has no lock or thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"
#include "media/media_store.h"

namespace orvane::recording_sources {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxSources = 20;
inline constexpr std::size_t kMaxItems = 2000;
inline constexpr std::uint64_t kMaxIndexBytes = 16'777'216;
inline constexpr std::uint64_t kMaxWalkEntries = 5000;
inline constexpr int kMaxDepth = 8;
inline constexpr std::uint64_t kMaxHashedBytes = 4'294'967'296;
inline constexpr std::uint64_t kMaxFileBytes = 1'999'999'999;
inline constexpr std::uint64_t kSettleMs = 30'000;
inline constexpr std::size_t kMaxNameChars = 180;
// How many skipped entries a scan names.
inline constexpr std::size_t kMaxSkippedNames = 20;
inline constexpr std::size_t kHashPiece = 131'072;
inline constexpr char kVoiceMemosName[] = "Mac 语音备忘录";

struct Source {
  std::string source_id;
  std::string kind;  // "folder" or "voiceMemos"
  std::string name;
  std::uint64_t created_at = 0;
};

struct Candidate {
  std::string item_id;
  std::string name;
  std::string mime;
  std::uint64_t byte_length = 0;
  std::uint64_t modified_at = 0;
  std::string sha256;
};

struct Indexed {
  Candidate item;
  std::string path;
  std::string version;
};

struct Stored {
  Source source;
  std::string directory;
  std::vector<Indexed> items;
};

struct Scan {
  std::string source_id;
  std::vector<Candidate> items;
  std::uint64_t skipped = 0;
  // The first of the skipped entries, below the source folder, for the
  // user to see which they are.
  std::vector<std::string> skipped_names;
  bool truncated = false;
};

// Keys in declared order.
OrderedJson to_json(const Source& source);
OrderedJson to_json(const Candidate& item);
OrderedJson to_json(const Stored& stored);
OrderedJson to_json(const Scan& scan);

// Registers `directory` (absolute, canonical); the source already holding
// that folder is answered unchanged, whatever its kind.
Result<Source> add(const media_store::MediaStore& store, const std::string& directory,
                   const std::string& kind);
// Every readable index's source, oldest first.
Result<std::vector<Source>> list(const media_store::MediaStore& store);
Result<Scan> scan(const media_store::MediaStore& store, const std::string& source_id);
Result<media_store::MediaFile> import(media_store::MediaStore& store, const std::string& source_id,
                                      const std::string& item_id);
// A source whose index is already gone counts as removed.
Status remove(const media_store::MediaStore& store, const std::string& source_id);

// The Voice Memos recording folders under `home`, in the order the add
// dialog tries them, whether they exist or not.
std::array<std::string, 2> voice_memos_locations(const std::string& home);

// The SHA-256 (lower-case hex) of the regular file at `path`, which must
// keep `expected_version` (file_io::version_string) from before the first
// read to after the last. Opened without blocking, so a FIFO put in the
// file's place is refused rather than waited on.
Result<std::string> hash(const std::string& path, const std::string& expected_version);

// The path is absolute, equals its canonical form component by component
// and is no symbolic link.
Status safe_path(const std::string& path);

// The index of a source (shape and limits checked).
Result<Stored> load(const std::string& root, const std::string& source_id);

}  // namespace orvane::recording_sources
