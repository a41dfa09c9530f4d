/*
 * Keeps one index file per recording source in the media folder and brings audio files found under
 * that source's folder into the media store. add() writes an index without items, scan() walks the
 * folder and replaces the items, and import() looks an item up in the saved index, so a scan has
 * to store an item before it can be imported. Nothing is held in memory between calls: the
 * functions load the index from disk again. A version string made from a file's stat links the
 * steps: scan() reuses a digest while the version is the same, and import() refuses a file whose
 * version has changed. Failures are answered as the fixed codes below.
 */
#include "recording/recording_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "common/ascii.h"
#include "common/file_io.h"
#include "common/json_strict.h"
#include "common/scalars.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace orvane::recording_sources {

namespace {

constexpr char kInvalidKind[] = "invalid_recording_source_kind";
constexpr char kInvalidId[] = "invalid_recording_source_id";
constexpr char kInvalidSource[] = "invalid_recording_source";
constexpr char kInvalidItem[] = "invalid_recording_source_item";
constexpr char kNotDirectory[] = "recording_source_not_directory";
constexpr char kLimit[] = "recording_source_limit";
constexpr char kSymlinkRejected[] = "recording_source_symlink_rejected";
constexpr char kUnavailable[] = "recording_source_unavailable";
constexpr char kChanged[] = "recording_source_changed";
constexpr char kItemNotFound[] = "recording_source_item_not_found";
constexpr char kFileTooLarge[] = "file_too_large";
// A source's index is named `{sourceId}.source.json`; list() gets the id back by cutting this
// suffix off.
constexpr char kIndexSuffix[] = ".source.json";

Status error(const char* code) { return Status::Error(code); }

// Empty parts vanish, so "/a//b/" gives "a" and "b", while "." and ".." stay as ordinary parts.
// The views point into the text behind `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

// Compares the text without touching the disk. A relative "a/b" equals "/a/b" here, so a caller
// that needs an absolute path has to check that itself, as safe_path() does.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// `inner` lies inside `outer` (component-wise prefix, itself excluded).
bool inside(std::string_view outer, std::string_view inner) {
  // The size test has to come first: it keeps std::equal from reading past the end of `i`. Whole
  // components are compared, so "/a/bc" does not lie inside "/a/b".
  auto o = components(outer), i = components(inner);
  return i.size() > o.size() && std::equal(o.begin(), o.end(), i.begin());
}

// UTF-8 with invalid sequences replaced, cut to its first 180 characters.
std::string display_name(std::string_view raw) {
  const std::string text =
      utf8::replace_invalid(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  // The cut is made on decoded characters, so it cannot split a multi-byte sequence and leave text
  // that the JSON writer would refuse.
  std::u32string chars = scalars::decode(text);
  if (chars.size() > kMaxNameChars) chars.resize(kMaxNameChars);
  return scalars::encode(chars);
}

// Drops what is below a millisecond: 12 s and 345,678,901 ns give 12,345. The seconds must not be
// negative, as the cast would wrap them to a huge number; scan() tests that before each call.
std::uint64_t modified_ms(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Goes by the name alone; the content is not looked at. "Talk.M4A" is lowered to "m4a" and gives
// audio/mp4, while ".m4a" counts as a name without an extension, and "talk." finds nothing in the
// table.
std::optional<std::string_view> mime_for(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  if (!utf8::valid(ext)) return std::nullopt;
  for (char& c : ext) c = ascii::to_lower(c);
  static const std::map<std::string, std::string_view, std::less<>> kTable = {
      {"m4a", "audio/mp4"},  {"mp3", "audio/mpeg"}, {"wav", "audio/wav"},   {"aac", "audio/aac"},
      {"ogg", "audio/ogg"},  {"opus", "audio/ogg"}, {"amr", "audio/amr"},   {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"}, {"flac", "audio/flac"}};
  auto it = kTable.find(ext);
  if (it == kTable.end()) return std::nullopt;
  return it->second;
}

// The id is checked before it becomes part of a path, so every function that takes a source id
// gets this check by coming through here.
Result<std::string> source_file(const std::string& root, const std::string& source_id) {
  if (!media_store::valid_handle(source_id)) return error(kInvalidId);
  std::string path = root + "/" + source_id + kIndexSuffix;
  struct stat st {};
  // A failed lstat is no error: the index of a source just being added does not exist yet, and
  // save() needs its path.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return error(kInvalidSource);
  return path;
}

// --- reading an index -------------------------------------------------------

bool text_of(const OrderedJson& j, const char* key, std::string& out) {
  // A missing key and a value of another type get the same answer, and `out` is written only on
  // success.
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool u64_of(const OrderedJson& j, const char* key, std::uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  auto n = json_strict::as_u64(*it);
  if (!n) return false;
  out = *n;
  return true;
}

// All or nothing: one item with a missing or mistyped field rejects the whole index. Keys it does
// not look for are ignored. The match of the id and the number of items are left to load().
std::optional<Stored> parse_stored(const OrderedJson& j) {
  if (!j.is_object()) return std::nullopt;
  Stored stored;
  auto source = j.find("source");
  auto items = j.find("items");
  if (source == j.end() || !source->is_object() || items == j.end() || !items->is_array()) {
    return std::nullopt;
  }
  Source& s = stored.source;
  if (!text_of(*source, "sourceId", s.source_id) || !text_of(*source, "kind", s.kind) ||
      !text_of(*source, "name", s.name) || !u64_of(*source, "createdAt", s.created_at) ||
      !text_of(j, "directory", stored.directory)) {
    return std::nullopt;
  }
  for (const OrderedJson& entry : *items) {
    if (!entry.is_object()) return std::nullopt;
    auto item = entry.find("item");
    if (item == entry.end() || !item->is_object()) return std::nullopt;
    Indexed indexed;
    Candidate& c = indexed.item;
    if (!text_of(*item, "itemId", c.item_id) || !text_of(*item, "name", c.name) ||
        !text_of(*item, "mime", c.mime) || !u64_of(*item, "byteLength", c.byte_length) ||
        !u64_of(*item, "modifiedAt", c.modified_at) || !text_of(*item, "sha256", c.sha256) ||
        !text_of(entry, "path", indexed.path) || !text_of(entry, "version", indexed.version)) {
      return std::nullopt;
    }
    stored.items.push_back(std::move(indexed));
  }
  return stored;
}

Status save(const std::string& root, const Stored& stored) {
  auto path = source_file(root, stored.source.source_id);
  if (!path) return path.status();
  std::string text;
  try {
    text = to_json(stored).dump();  // a path that is not UTF-8 cannot be written
  } catch (const std::exception&) {
    return error(kUnavailable);
  }
  // The temporary lies in the same folder as the index, so the rename below stays within one file
  // system and replaces the old index in one step. Its `.tmp` ending keeps list() from taking a
  // leftover for an index.
  const std::string temporary = root + "/" + stored.source.source_id + ".source." + uuid::new_v4() + ".tmp";
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return error(kUnavailable);
  bool written = file_io::write_all(fd.get(), text) == 0 && file_io::full_sync(fd.get()) == 0;
  // The close stands on the left so that it also runs after a failed write, and its result counts
  // because a write error may first show there. release() gives the descriptor up, so UniqueFd
  // does not close it a second time.
  written = (::close(fd.release()) == 0) && written;
  if (!written || ::rename(temporary.c_str(), path->c_str()) != 0) {
    ::unlink(temporary.c_str());
    return error(kUnavailable);
  }
  return Status::Ok();
}

// The version of the file at `path` (following links), or none.
std::optional<std::string> version_at(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return file_io::version_string(st);
}

}  // namespace

OrderedJson to_json(const Source& s) {
  OrderedJson j = OrderedJson::object();
  j["sourceId"] = s.source_id;
  j["kind"] = s.kind;
  j["name"] = s.name;
  j["createdAt"] = s.created_at;
  return j;
}

OrderedJson to_json(const Candidate& c) {
  OrderedJson j = OrderedJson::object();
  j["itemId"] = c.item_id;
  j["name"] = c.name;
  j["mime"] = c.mime;
  j["byteLength"] = c.byte_length;
  j["modifiedAt"] = c.modified_at;
  j["sha256"] = c.sha256;
  return j;
}

// The form kept on disk. parse_stored() looks for these same key names, so a key renamed only here
// makes the saved indexes unreadable.
OrderedJson to_json(const Stored& s) {
  OrderedJson j = OrderedJson::object();
  j["source"] = to_json(s.source);
  j["directory"] = s.directory;
  OrderedJson items = OrderedJson::array();
  for (const Indexed& i : s.items) {
    OrderedJson e = OrderedJson::object();
    e["item"] = to_json(i.item);
    e["path"] = i.path;
    e["version"] = i.version;
    items.push_back(std::move(e));
  }
  j["items"] = std::move(items);
  return j;
}

// Carries the items without their paths and versions; those stay in the index, where import()
// finds them by item id.
OrderedJson to_json(const Scan& s) {
  OrderedJson j = OrderedJson::object();
  j["sourceId"] = s.source_id;
  OrderedJson items = OrderedJson::array();
  for (const Candidate& c : s.items) items.push_back(to_json(c));
  j["items"] = std::move(items);
  j["skipped"] = s.skipped;
  j["skippedNames"] = s.skipped_names;
  j["truncated"] = s.truncated;
  return j;
}

// Refuses a symbolic link in any component, not just the last: realpath resolves them all, and the
// result must match the given path part by part. If "/home/u" links to "/home/v", "/home/u/rec"
// resolves to "/home/v/rec" and is rejected. "/a/../b" is rejected too, as it resolves to "/b".
// The path must exist.
Status safe_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return error(kSymlinkRejected);
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return error(kUnavailable);
  const std::string canonical = real;
  // realpath allocated this buffer, so it is freed here, after the copy is made.
  std::free(real);
  if (!same_path(canonical, path)) return error(kSymlinkRejected);
  struct stat st {};
  // The last component is looked at once more, as it may have been replaced by a link since
  // realpath ran.
  if (::lstat(path.c_str(), &st) != 0) return error(kUnavailable);
  if (S_ISLNK(st.st_mode)) return error(kSymlinkRejected);
  return Status::Ok();
}

Result<Stored> load(const std::string& root, const std::string& source_id) {
  auto path = source_file(root, source_id);
  if (!path) return path.status();
  // Not blocking: a FIFO at the index's name must not hold the store.
  UniqueFd fd(::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return error(kUnavailable);
  // Type and size are taken from the open descriptor, so they belong to the file that is read,
  // whatever the name points to by now.
  auto st = file_io::status(fd.get());
  if (!st || !S_ISREG(st->st_mode)) return error(kUnavailable);
  if (static_cast<std::uint64_t>(st->st_size) > kMaxIndexBytes) return error(kInvalidSource);
  // Asks for one byte more than allowed: a file that grew after the size check then shows as too
  // long and is refused instead of being silently cut.
  auto text = file_io::read_up_to(fd.get(), kMaxIndexBytes + 1);
  if (!text || text->size() > kMaxIndexBytes) return error(kUnavailable);
  auto parsed = json_strict::parse(*text);
  if (!parsed) return error(kUnavailable);
  auto stored = parse_stored(*parsed);
  if (!stored) return error(kUnavailable);
  // The id inside must be the one in the file name, so an index copied or renamed to another id is
  // not accepted as that source.
  if (stored->source.source_id != source_id || stored->items.size() > kMaxItems) return error(kInvalidSource);
  return std::move(*stored);
}

// An index that load() refuses is left out, so one damaged file does not hide the other sources.
Result<std::vector<Source>> list(const media_store::MediaStore& store) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(store.root().c_str()), ::closedir);
  if (!dir) return error(kUnavailable);
  std::vector<Source> sources;
  const std::string_view suffix = kIndexSuffix;
  for (;;) {
    // readdir answers null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because load() below may have left a value in it.
    errno = 0;
    struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return error(kUnavailable);
      break;
    }
    const std::string_view name = entry->d_name;
    if (!utf8::valid(name) || name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    auto stored = load(store.root(), std::string(name.substr(0, name.size() - suffix.size())));
    if (stored) sources.push_back(std::move(stored->source));
  }
  // Oldest first; sources created in the same millisecond keep the order in which the folder was
  // read.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.created_at < b.created_at; });
  return sources;
}

Result<Source> add(const media_store::MediaStore& store, const std::string& directory, const std::string& kind) {
  if (kind != "folder" && kind != "voiceMemos") return error(kInvalidKind);
  if (Status s = safe_path(directory); !s) return s;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return error(kUnavailable);
  if (!S_ISDIR(st.st_mode)) return error(kNotDirectory);
  auto existing = list(store);
  if (!existing) return existing.status();
  // A folder has one source: adding it again answers the existing one, whatever `kind` is given
  // now. This comes before the limit check, so a known folder is still answered when the limit is
  // reached.
  for (const Source& source : *existing) {
    auto stored = load(store.root(), source.source_id);
    if (!stored) return stored.status();
    if (same_path(stored->directory, directory)) return stored->source;
  }
  auto again = list(store);
  if (!again) return again.status();
  if (again->size() >= kMaxSources) return error(kLimit);
  Stored stored;
  stored.source.source_id = uuid::new_v4();
  stored.source.kind = kind;
  if (kind == "voiceMemos") {
    stored.source.name = kVoiceMemosName;
  } else {
    auto parts = components(directory);
    // The root folder "/" has no components and gets an empty name.
    stored.source.name = parts.empty() ? std::string() : display_name(parts.back());
  }
  stored.source.created_at = file_io::now_ms();
  stored.directory = directory;
  if (Status s = save(store.root(), stored); !s) return s;
  return stored.source;
}

// Answers the SHA-256 of the file as hex, but only if it had `expected_version` before the read,
// after it, and still at its path at the end. Otherwise the digest could belong to a mix of old
// and new bytes.
Result<std::string> hash(const std::string& path, const std::string& expected_version) {
  if (Status s = safe_path(path); !s) return s;
  // Not blocking and regular files only: a FIFO in the file's place would
  // otherwise hold the caller (and the store's mutex) for good.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return error(kUnavailable);
  auto st = file_io::status(fd.get());
  if (!st) return error(kUnavailable);
  if (file_io::version_string(*st) != expected_version) return error(kChanged);
  if (!S_ISREG(st->st_mode)) return error(kUnavailable);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return error(kUnavailable);
  std::vector<char> buffer(kHashPiece);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(kUnavailable);
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The limit is held against the bytes actually read, so a file that grows during the read
    // cannot run past it.
    if (total > kMaxFileBytes) return error(kFileTooLarge);
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return error(kUnavailable);
  }
  auto after = file_io::status(fd.get());
  if (!after) return error(kUnavailable);
  if (file_io::version_string(*after) != expected_version) return error(kChanged);
  // The descriptor stays with the file that was opened even if another has since taken its name,
  // so the path is looked at separately.
  auto at_path = version_at(path);
  if (!at_path) return error(kUnavailable);
  if (*at_path != expected_version) return error(kChanged);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return error(kUnavailable);
  return to_hex(digest, length);
}

Result<Scan> scan(const media_store::MediaStore& store, const std::string& source_id) {
  const std::uint64_t now = file_io::now_ms();
  // A file modified after this moment is passed over, which leaves one still being written to a
  // later scan. The test keeps the unsigned subtraction from wrapping to a huge cutoff.
  const std::uint64_t cutoff = now >= kSettleMs ? now - kSettleMs : 0;
  auto stored = load(store.root(), source_id);
  if (!stored) return stored.status();
  if (Status s = safe_path(stored->directory); !s) return s;

  // These pointers reach into stored->items, which must stay untouched until the walk is over.
  std::map<std::string, const Indexed*> old;
  for (const Indexed& i : stored->items) old[i.path] = &i;
  std::vector<Indexed> items;
  Scan result;
  result.source_id = source_id;
  std::uint64_t taken = 0, hashed = 0;
  // One odd entry (a folder that cannot be read, a name that is not UTF-8)
  // is passed over and named; only the source folder itself ends the scan.
  auto skip = [&](const std::string& path) {
    // The count goes on when the list of names is full, so `skipped` may be larger than the number
    // of names.
    ++result.skipped;
    if (result.skipped_names.size() >= kMaxSkippedNames) return;
    std::string_view below(path);
    // Leaves the part below the source folder: for the source "/rec", "/rec/a/b.m4a" is named
    // "a/b.m4a".
    below.remove_prefix(std::min(below.size(), stored->directory.size()));
    while (below.starts_with('/')) below.remove_prefix(1);
    result.skipped_names.push_back(display_name(below));
  };
  // Folders still to be read, each with its depth; the source folder itself has depth 0. The last
  // one pushed is read first.
  std::vector<std::pair<std::string, int>> stack{{stored->directory, 0}};
  bool stop = false;
  while (!stack.empty() && !stop) {
    // A copy, not a reference: pop_back destroys the element, and the pushes further down may move
    // the others.
    auto [folder, depth] = stack.back();
    stack.pop_back();
    // Checked again right before opening, as the folder may have been replaced since it was
    // pushed. A failure at depth 0 returns before the save, so the previous index stays as it was.
    if (Status s = safe_path(folder); !s) {
      if (depth == 0) return s;
      skip(folder);
      continue;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
      if (depth == 0) return error(kUnavailable);
      skip(folder);
      continue;
    }
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) {
          if (depth == 0) return error(kUnavailable);
          // Entries read before the error are kept, although the folder is named as skipped.
          skip(folder);
        }
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      // Counts folders and files of every type, not just audio, so the walk is bounded in a folder
      // with no recordings at all.
      ++taken;
      if (taken > kMaxWalkEntries || items.size() >= kMaxItems) {
        result.truncated = true;
        stop = true;
        break;
      }
      const std::string path = folder + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        skip(path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // Nothing below a name that is not UTF-8 could be kept in the index.
        if (!utf8::valid(name)) {
          skip(path);
        } else if (depth < kMaxDepth) {
          stack.emplace_back(path, depth + 1);
        } else {
          skip(path);
          result.truncated = true;
        }
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        skip(path);
        continue;
      }
      auto mime = mime_for(name);
      // A file without a known audio extension is passed over without being counted as skipped.
      // The checks below therefore report only names that look like audio.
      if (!mime) continue;
      if (!utf8::valid(name)) {
        skip(path);
        continue;
      }
      if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        skip(path);
        continue;
      }
      // A time before 1970 has no place in the index: the file is passed
      // over and named, not the whole source refused.
      if (st.st_mtim.tv_sec < 0 || modified_ms(st) > cutoff) {
        skip(path);
        continue;
      }
      const std::string version = file_io::version_string(st);
      // An unchanged file keeps its whole entry, item id included, so ids handed out by an earlier
      // scan stay usable. It is not read again and takes nothing from the hashing budget. A
      // changed file is hashed and gets a new id.
      if (auto it = old.find(path); it != old.end() && it->second->version == version) {
        items.push_back(*it->second);
        continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The walk goes on, as a smaller file may still fit: with 10 bytes left, one of 12 is passed
      // over and a later one of 8 is hashed. The next scan reuses the digests saved now, so its
      // budget goes to files not yet in the index.
      if (hashed + size > kMaxHashedBytes) {
        skip(path);
        result.truncated = true;
        continue;
      }
      auto digest = hash(path, version);
      // Counted even when the hash failed, since much of the file may have been read by then.
      hashed += size;
      if (!digest) {
        skip(path);
        continue;
      }
      struct stat again {};
      if (::lstat(path.c_str(), &again) != 0 || again.st_mtim.tv_sec < 0) {
        skip(path);
        continue;
      }
      Indexed indexed;
      indexed.item = Candidate{uuid::new_v4(), display_name(name), std::string(*mime), size, modified_ms(again),
                               *digest};
      indexed.path = path;
      // The version from before the hash, which hash() found unchanged at the end. If it changes
      // later, import() refuses the file and the next scan hashes it anew.
      indexed.version = version;
      items.push_back(std::move(indexed));
    }
    if (items.size() >= kMaxItems) stop = true;
  }
  // From here on the pointers in `old` are no longer valid. The index is saved before the answer
  // is built, so the caller never gets item ids that were not stored.
  stored->items = std::move(items);
  if (Status s = save(store.root(), *stored); !s) return s;
  for (const Indexed& i : stored->items) result.items.push_back(i.item);
  return result;
}

// Copies one scanned file into the store and answers it only if the copy has the digest recorded
// by the scan and the original still has its recorded version.
Result<media_store::MediaFile> import(media_store::MediaStore& store, const std::string& source_id,
                                      const std::string& item_id) {
  if (!media_store::valid_handle(item_id)) return error(kInvalidItem);
  auto stored = load(store.root(), source_id);
  if (!stored) return stored.status();
  if (Status s = safe_path(stored->directory); !s) return s;
  auto entry = std::find_if(stored->items.begin(), stored->items.end(),
                            [&](const Indexed& i) { return i.item.item_id == item_id; });
  if (entry == stored->items.end()) return error(kItemNotFound);
  // The path comes from a file on disk, so it is checked against the source folder again. This
  // compares text only: "/rec/../x.m4a" passes for "/rec", and safe_path() below is what refuses
  // it.
  if (!inside(stored->directory, entry->path)) return error(kInvalidItem);
  if (Status s = safe_path(entry->path); !s) return s;
  auto before = version_at(entry->path);
  if (!before) return error(kUnavailable);
  if (*before != entry->version) return error(kChanged);
  auto file = store.import(entry->path, entry->item.name, entry->item.mime);
  if (!file) return file.status();
  // From here on a copy that cannot be proven equal is discarded.
  auto discard_with = [&](Status failure) -> Result<media_store::MediaFile> {
    (void)store.discard(file->handle);
    // The caller gets the failure that led here; the result of the discard is dropped.
    return failure;
  };
  auto copy_path = store.path(file->handle, "bin");
  if (!copy_path) return discard_with(copy_path.status());
  auto copy_version = version_at(*copy_path);
  if (!copy_version) return discard_with(error(kUnavailable));
  // The copy is read back from the media folder, so the digest covers what was really stored. Its
  // own version is passed just to show that it did not change during the read.
  auto digest = hash(*copy_path, *copy_version);
  auto after = version_at(entry->path);
  // A digest that could not be computed is answered as a change as well, not with the code from
  // hash().
  if (!digest || *digest != entry->item.sha256 || !after || *after != entry->version) {
    return discard_with(error(kChanged));
  }
  return file;
}

// Removes the index alone; the audio in the source folder and the files already imported stay.
Status remove(const media_store::MediaStore& store, const std::string& source_id) {
  auto path = source_file(store.root(), source_id);
  if (!path) return path.status();
  struct stat st {};
  // An index that is already gone counts as success, so removing twice does no harm.
  if (::stat(path->c_str(), &st) != 0) return Status::Ok();
  // An index that load() refuses is not deleted; its error is answered instead.
  auto stored = load(store.root(), source_id);
  if (!stored) return stored.status();
  if (::unlink(path->c_str()) != 0) return error(kUnavailable);
  return Status::Ok();
}

// Only builds the two paths under `home`; whether either exists is not checked here.
std::array<std::string, 2> voice_memos_locations(const std::string& home) {
  return {home + "/Library/Group Containers/group.com.apple.VoiceMemos.shared/Recordings",
          home + "/Library/Application Support/com.apple.voicememos/Recordings"};
}

}  // namespace orvane::recording_sources
