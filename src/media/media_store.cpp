/*
 * Stores each media file as two entries in one private directory: "<handle>.bin" with the bytes
 * and "<handle>.json" with the record. A file is created empty, filled by appended pieces, sealed
 * by finish once its length matches the record, and only then can be read or exported. Names are
 * built by entry, which checks the handle and refuses links, and records are replaced by rename.
 * Cache files also carry a purpose, a creation time and a session id, which pruning uses to choose
 * old ones. Pruning is held off by a shared lock between processes and by a set of protected
 * handles within one.
 */
#include "media/media_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/private_dir.h"
#include "common/scalars.h"
#include "common/uuid.h"

namespace orvane::media_store {

namespace {

// Two locks with different jobs: an open store holds the session lock shared, while the prune lock
// is held only during one prune_cache call.
constexpr char kSessionLock[] = ".cache-sessions.lock";
constexpr char kPruneLock[] = ".cache-prune.lock";
constexpr char kSessionUnavailable[] = "cache_session_unavailable_restart_required";
constexpr std::size_t kCopyPiece = 131'072;
// The detail of an export onto an existing name, as the C locale words it.
constexpr char kFileExists[] = "File exists";
// An import copies at most this much before it decides the source changed.
constexpr std::uint64_t kImportCopyLimit = 2'000'000'000;

// Failures from the system or from a record's content share this prefix; rule violations use bare
// codes instead.
Status native_file(std::string_view detail) {
  return Status::Error("native_file: " + std::string(detail));
}
Status native_errno(int error) { return native_file(std::strerror(error)); }

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Cuts between code points and not bytes, so a multi-byte character is never split.
std::string cut_scalars(std::string_view text, std::size_t limit) {
  std::u32string chars = scalars::decode(text);
  if (chars.size() > limit) chars.resize(limit);
  return scalars::encode(chars);
}

// flock, repeated while interrupted.
int flock_retry(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Returns 0 or an errno value. A short write moves both the view and the offset on, so the loop
// resumes where the kernel stopped.
file_io::SysStatus pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that makes no progress becomes an error; looping on it might never end.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Reads exactly bytes.size() bytes at `offset`; false with errno 0 at an
// early end of file.
bool pread_exact(int fd, std::string& bytes, std::uint64_t offset, int& error) {
  std::size_t got = 0;
  error = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got,
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// One read, repeated while interrupted.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Copies from `from` to `to` until end of file or `limit` bytes.
Result<std::uint64_t> copy_until(int from, int to, std::uint64_t limit) {
  std::string buffer(kCopyPiece, '\0');
  std::uint64_t copied = 0;
  while (copied < limit) {
    // The last read is cut to what is left of the limit: with a limit of 200,000, the reads ask
    // for at most 131,072 and then 68,928 bytes if the first one is full.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    const ssize_t n = read_some(from, buffer.data(), want);
    if (n < 0) return native_errno(errno);
    if (n == 0) break;
    if (auto e = file_io::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        e != 0) {
      return native_errno(e);
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return copied;
}

// The answer when no scan ran: nothing pruned, and one skip so that it differs from an empty
// directory.
PruneResult busy_result() {
  PruneResult r;
  r.skipped = 1;
  return r;
}

}  // namespace

// Handles become part of file names, so entry lets nothing through that is not a canonical UUID.
bool valid_handle(std::string_view text) { return uuid::is_canonical(text); }

// Dropped characters do not count towards the limit: "a/b" keeps two characters. A name of white
// space alone becomes kUnnamed, but white space around other text is kept.
std::string clean_name(std::string_view name) {
  std::u32string kept;
  for (char32_t c : scalars::decode(name)) {
    if (is_control(c) || c == U'/' || c == U'\\') continue;
    if (kept.size() == kMaxNameChars) break;
    kept.push_back(c);
  }
  if (scalars::trim_white_space(kept).empty()) return kUnnamed;
  return scalars::encode(kept);
}

// parse_record accepts exactly these two words, so a new purpose has to be added in both places.
std::string_view purpose_text(CachePurpose purpose) {
  return purpose == CachePurpose::Chunk ? "chunk" : "download";
}

// This is also the on-disk record that save writes, so key names must match parse_record. Unset
// optional fields are left out instead of being written as null.
OrderedJson to_json(const MediaFile& file) {
  OrderedJson j = OrderedJson::object();
  j["handle"] = file.handle;
  j["name"] = file.name;
  j["mime"] = file.mime;
  j["byteLength"] = file.byte_length;
  j["owned"] = file.owned;
  j["complete"] = file.complete;
  if (file.cache_purpose) j["cachePurpose"] = purpose_text(*file.cache_purpose);
  if (file.cache_created_at) j["cacheCreatedAt"] = *file.cache_created_at;
  if (file.cache_session_id) j["cacheSessionId"] = *file.cache_session_id;
  return j;
}

// Checks shape and types only; metadata checks that the values fit the handle. Unknown keys are
// ignored, and an optional key may be missing or null.
Result<MediaFile> parse_record(std::string_view text) {
  using R = Result<MediaFile>;
  auto parsed = json_strict::parse(text);
  if (!parsed) return R::Error("media file record is not strict JSON");
  const OrderedJson& j = *parsed;
  if (!j.is_object()) return R::Error("media file record is not an object");
  MediaFile file;
  auto text_key = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto bool_key = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!text_key("handle", file.handle) || !text_key("name", file.name) ||
      !text_key("mime", file.mime) || !bool_key("owned", file.owned) ||
      !bool_key("complete", file.complete)) {
    return R::Error("media file record lacks a required key");
  }
  auto length = j.find("byteLength");
  if (length == j.end()) return R::Error("media file record lacks a required key");
  auto n = json_strict::as_u64(*length);
  if (!n) return R::Error("media file record has an invalid byteLength");
  file.byte_length = *n;
  if (auto it = j.find("cachePurpose"); it != j.end() && !it->is_null()) {
    if (*it == "chunk") {
      file.cache_purpose = CachePurpose::Chunk;
    } else if (*it == "download") {
      file.cache_purpose = CachePurpose::Download;
    } else {
      // An unknown purpose fails the whole record instead of being read as none. Pruning counts
      // such a record as skipped and leaves its files alone.
      return R::Error("media file record has an unknown cachePurpose");
    }
  }
  if (auto it = j.find("cacheCreatedAt"); it != j.end() && !it->is_null()) {
    auto at = json_strict::as_u64(*it);
    if (!at) return R::Error("media file record has an invalid cacheCreatedAt");
    file.cache_created_at = *at;
  }
  if (auto it = j.find("cacheSessionId"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return R::Error("media file record has an invalid cacheSessionId");
    file.cache_session_id = it->get<std::string>();
  }
  return file;
}

OrderedJson to_json(const WriteResult& result) {
  OrderedJson j = OrderedJson::object();
  j["byteLength"] = result.byte_length;
  j["nextOffset"] = result.next_offset;
  return j;
}

OrderedJson to_json(const ReadResult& result) {
  OrderedJson j = OrderedJson::object();
  j["dataBase64"] = result.data_base64;
  j["byteLength"] = result.byte_length;
  j["eof"] = result.eof;
  return j;
}

OrderedJson to_json(const PruneResult& result) {
  OrderedJson j = OrderedJson::object();
  j["prunedHandles"] = result.pruned_handles;
  j["prunedBytes"] = result.pruned_bytes;
  j["skipped"] = result.skipped;
  return j;
}

// The directory is made and restricted before it is resolved, and the session lock is taken last,
// so a store is returned only with the lock held.
Result<MediaStore> MediaStore::open(const std::string& root) {
  using R = Result<MediaStore>;
  if (Status made = create_private_dirs(root); !made) return native_file(made.code());
  if (::chmod(root.c_str(), 0700) != 0) return native_errno(errno);
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return native_errno(errno);
  MediaStore store;
  store.root_ = resolved;
  ::free(resolved);
  // Copies of a store share this state, so they use the same lock and the same protected handles.
  // A separate call to open makes its own.
  store.shared_ = std::make_shared<Shared>();
  // The path is already resolved, so a link found as its last part now must have appeared since;
  // O_NOFOLLOW refuses it.
  const int root_fd = ::open(store.root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return native_errno(errno);
  store.shared_->root_fd.reset(root_fd);

  struct stat st {};
  // An absent lock file is normal on first use and is created below; only a link is refused here.
  if (::fstatat(root_fd, kSessionLock, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return R::Error("invalid_cache_session_lock");
  }
  auto lock = file_io::open_regular_at(root_fd, kSessionLock, O_RDWR | O_CREAT, 0600);
  if (!lock) return native_errno(lock.error());
  // Held for the life of the process: pruning can only take it exclusively
  // while no other process holds a store on this folder.
  if (int e = flock_retry(lock->get(), LOCK_SH); e != 0) return native_errno(e);
  store.shared_->lock_fd = std::move(*lock);
  // A new id for each open: files made under an earlier id become candidates for pruning, those
  // made under this one do not.
  store.session_id_ = uuid::new_v4();
  return store;
}

// An absent entry is not an error, since callers also use this to name files they are about to
// create.
Result<std::string> MediaStore::entry(std::string_view handle, std::string_view extension) const {
  if (!valid_handle(handle)) return Result<std::string>::Error("invalid_file_handle");
  std::string name = std::string(handle) + "." + std::string(extension);
  struct stat st {};
  if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Result<std::string>::Error(kSymlinkHandle);
  }
  return name;
}

// For callers that open the file themselves, such as the image export check. The link test was
// made at this moment only, so that caller opens with O_NOFOLLOW as well.
Result<std::string> MediaStore::path(std::string_view handle, std::string_view extension) const {
  auto name = entry(handle, extension);
  if (!name) return name;
  return root_ + "/" + *name;
}

// A bad handle or a link gives an error and not false, so callers must test the result before its
// value.
Result<bool> MediaStore::sibling_exists(std::string_view handle,
                                        std::string_view extension) const {
  auto name = entry(handle, extension);
  if (!name) return name.status();
  struct stat st {};
  return ::fstatat(dir(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Refuses once prune_cache has failed to get the shared lock back, because another process could
// then prune files this one is using. A handle stays in the set until discard removes it.
Status MediaStore::protect_cache(std::string_view handle) {
  if (!shared_->usable) return Status::Error(kSessionUnavailable);
  std::lock_guard lock(shared_->protected_mutex);
  shared_->protected_handles.insert(std::string(handle));
  return Status::Ok();
}

bool MediaStore::is_protected(const std::string& handle) const {
  std::lock_guard lock(shared_->protected_mutex);
  return shared_->protected_handles.count(handle) != 0;
}

// A purpose makes the file a cache file that pruning may later remove; without one it stays until
// it is discarded. The name and media type are shortened to fit, while a length over the limit is
// refused.
Result<MediaFile> MediaStore::create_with_purpose(std::string_view name, std::string_view mime,
                                                  std::uint64_t byte_length,
                                                  std::optional<CachePurpose> purpose) {
  if (byte_length > kMaxFileLength) return Result<MediaFile>::Error(kFileTooLarge);
  MediaFile file;
  file.handle = uuid::new_v4();
  file.name = clean_name(name);
  file.mime = cut_scalars(mime, kMaxMimeChars);
  file.byte_length = byte_length;
  file.owned = true;
  file.complete = false;
  if (purpose) {
    file.cache_purpose = purpose;
    file.cache_created_at = file_io::now_ms();
    file.cache_session_id = session_id_;
    // Protected before either file exists, so a prune through the same shared state cannot take
    // the new file between its creation and its first use.
    if (Status s = protect_cache(file.handle); !s) return s;
  }
  auto bin = entry(file.handle, "bin");
  if (!bin) return bin.status();
  // The empty data file comes before the record, so a saved record does not point to data that was
  // never created. O_EXCL makes an existing entry an error instead of reusing it.
  auto fd = file_io::open_at(dir(), *bin, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return native_errno(fd.error());
  fd->reset();
  if (Status s = save(file); !s) return s;
  return file;
}

// Writes the whole record to "<handle>.json.tmp", syncs it and renames it over the old one. A
// failure before the rename leaves the previous record as it was, and the next save truncates the
// leftover temporary file.
Status MediaStore::save(const MediaFile& file) const {
  auto record = entry(file.handle, "json");
  if (!record) return record.status();
  auto temporary = entry(file.handle, "json.tmp");
  if (!temporary) return temporary.status();
  auto fd = file_io::open_regular_at(dir(), *temporary, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return native_errno(fd.error());
  // The replace handler turns invalid UTF-8 into replacement characters; with the default one dump
  // would throw.
  const std::string text = to_json(file).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  if (auto e = file_io::write_all(fd->get(), text); e != 0) return native_errno(e);
  if (auto e = file_io::full_sync(fd->get()); e != 0) return native_errno(e);
  fd->reset();
  if (auto e = file_io::rename_replace(dir(), *temporary, dir(), *record); e != 0) {
    return native_errno(e);
  }
  return Status::Ok();
}

// Reads a record without protecting its handle, unlike stat. Pruning depends on this: using stat
// there would protect each candidate it looks at.
Result<MediaFile> MediaStore::metadata(std::string_view handle) const {
  using R = Result<MediaFile>;
  auto record = entry(handle, "json");
  if (!record) return record.status();
  auto fd = file_io::open_regular_at(dir(), *record, O_RDONLY);
  if (!fd) return native_errno(fd.error());
  auto text = file_io::read_up_to(fd->get(), kMaxRecordBytes);
  if (!text) return native_errno(text.error());
  auto file = parse_record(*text);
  if (!file) return native_file(file.code());
  // A record copied or renamed to another handle's name is refused, because the handle inside must
  // match the one asked for.
  if (file->handle != handle || !file->owned || file->byte_length > kMaxFileLength) {
    return R::Error("invalid_file_metadata");
  }
  // Only refuses a link in place of the data file; a missing data file still passes, and pruning
  // can then remove the lone record.
  if (auto bin = entry(handle, "bin"); !bin) return bin.status();
  return file;
}

// The lookup for callers about to use the file: touching a cache file protects it from pruning in
// this process. While the session is unavailable cache files fail here, but files without a
// purpose still work.
Result<MediaFile> MediaStore::stat(std::string_view handle) {
  auto file = metadata(handle);
  if (!file) return file;
  if (file->cache_purpose) {
    if (Status s = protect_cache(handle); !s) return s;
  }
  return file;
}

// Pieces must arrive in order, but one already stored may be sent again. With 300 bytes on disk
// and a record length of 1000, 100 bytes at 300 are appended, at 200 they are compared with what
// is there, at 250 they overlap the end and are refused, and at 400 they would leave a gap and are
// refused.
Result<WriteResult> MediaStore::write(std::string_view handle, std::uint64_t offset,
                                      std::string_view data_base64) {
  using R = Result<WriteResult>;
  auto managed = sibling_exists(handle, "recording.json");
  if (!managed) return managed.status();
  if (*managed) return R::Error("recording_file_is_managed_by_recorder");
  // The encoded length is limited first, so an oversized request is turned away before memory is
  // spent on decoding it.
  if (data_base64.size() > kMaxPieceBase64) return R::Error("invalid_chunk_size");
  auto piece = base64::decode(data_base64, base64::Mode::Standard);
  if (!piece) return R::Error("invalid_base64");
  const std::uint64_t n = piece->size();
  if (n < 1 || n > kMaxPiece) return R::Error("invalid_chunk_size");
  auto file = stat(handle);
  if (!file) return file.status();
  if (file->complete) return R::Error("file_is_read_only");
  // Written as a subtraction because offset + n could overflow; the first test keeps the
  // subtraction from going below zero. With a length of 100 and offset 90, n may be at most 10.
  if (offset > file->byte_length || n > file->byte_length - offset) {
    return R::Error("invalid_file_offset");
  }
  const std::uint64_t end = offset + n;
  auto bin = entry(handle, "bin");
  if (!bin) return bin.status();
  auto fd = file_io::open_regular_at(dir(), *bin, O_RDWR);
  if (!fd) return native_errno(fd.error());
  auto st = file_io::status(fd->get());
  if (!st) return native_errno(st.error());
  const auto size = static_cast<std::uint64_t>(st->st_size);
  const std::string_view bytes(reinterpret_cast<const char*>(piece->data()), piece->size());
  if (offset > size) return R::Error("non_sequential_file_write");
  if (offset == size) {
    if (auto e = pwrite_all(fd->get(), bytes, offset); e != 0) return native_errno(e);
    // Synced before success is reported, as the caller may drop its copy of the piece after that.
    if (auto e = file_io::full_sync(fd->get()); e != 0) return native_errno(e);
    return WriteResult{n, end};
  }
  if (end > size) return R::Error("overlapping_file_write");
  // A repeated piece is harmless; a different one is a conflict.
  std::string stored(bytes.size(), '\0');
  int error = 0;
  if (!pread_exact(fd->get(), stored, offset, error)) {
    return error ? native_errno(error) : native_file("failed to fill whole buffer");
  }
  // Both answers look the same to the caller, so a client that lost the first reply can simply
  // repeat the piece.
  if (stored != bytes) return R::Error("file_chunk_conflict");
  return WriteResult{n, end};
}

// Serves sealed files only. The length is a maximum: asking for 100 bytes at 200 of a 250-byte
// file returns 50 with eof set. An offset equal to the file length returns no bytes and eof, which
// is also how an empty file reads.
Result<ReadResult> MediaStore::read(std::string_view handle, std::uint64_t offset,
                                    std::uint64_t length) {
  using R = Result<ReadResult>;
  if (length < 1 || length > kMaxPiece) return R::Error("invalid_chunk_size");
  auto file = stat(handle);
  if (!file) return file.status();
  if (!file->complete) return R::Error("file_not_complete");
  if (offset > file->byte_length) return R::Error("invalid_file_offset");
  auto bin = entry(handle, "bin");
  if (!bin) return bin.status();
  auto fd = file_io::open_regular_at(dir(), *bin, O_RDONLY);
  if (!fd) return native_errno(fd.error());
  auto st = file_io::status(fd->get());
  if (!st) return native_errno(st.error());
  // The data must still have the sealed length, otherwise the range and eof worked out below would
  // be wrong.
  if (static_cast<std::uint64_t>(st->st_size) != file->byte_length) {
    return R::Error("file_size_changed");
  }
  const std::uint64_t n = std::min(length, file->byte_length - offset);
  std::string bytes(static_cast<std::size_t>(n), '\0');
  int error = 0;
  if (!pread_exact(fd->get(), bytes, offset, error)) {
    return error ? native_errno(error) : native_file("failed to fill whole buffer");
  }
  ReadResult result;
  result.data_base64 = base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      base64::Mode::Standard);
  result.byte_length = n;
  result.eof = offset + n == file->byte_length;
  return result;
}

// Seals a file: from here on write refuses it and read and export_to accept it. Calling it again
// on a sealed file repeats the checks and succeeds.
Result<MediaFile> MediaStore::finish(std::string_view handle) {
  using R = Result<MediaFile>;
  auto managed = sibling_exists(handle, "recording.json");
  if (!managed) return managed.status();
  if (*managed) return R::Error("recording_file_is_managed_by_recorder");
  auto file = stat(handle);
  if (!file) return file;
  auto bin = entry(handle, "bin");
  if (!bin) return bin.status();
  auto fd = file_io::open_regular_at(dir(), *bin, O_RDWR);
  if (!fd) return native_errno(fd.error());
  auto st = file_io::status(fd->get());
  if (!st) return native_errno(st.error());
  if (static_cast<std::uint64_t>(st->st_size) != file->byte_length) {
    return R::Error("incomplete_file");
  }
  // The data is synced before the record says complete, so a crash between the two leaves an
  // unfinished file and not a sealed one with lost bytes.
  if (auto e = file_io::full_sync(fd->get()); e != 0) return native_errno(e);
  file->complete = true;
  if (Status s = save(*file); !s) return s;
  return file;
}

// Copies a sealed file to a new file outside the store and never replaces an existing one. The new
// entry is kept only if every step up to commit succeeds.
Status MediaStore::export_to(std::string_view handle, const std::string& destination) {
  auto file = stat(handle);
  if (!file) return file.status();
  if (!file->complete) return Status::Error("file_not_complete");
  auto bin = entry(handle, "bin");
  if (!bin) return bin.status();
  auto source = file_io::open_regular_at(dir(), *bin, O_RDONLY);
  if (!source) return native_errno(source.error());

  // The destination is created in its folder's handle, so the cleanup below
  // removes exactly the entry this call made.
  const std::size_t slash = destination.rfind('/');
  // "a.png" gives "." and "a.png", "/a.png" gives "/" and "a.png", and "/x/a.png" gives "/x" and
  // "a.png".
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : destination.substr(0, slash);
  const std::string base = slash == std::string::npos ? destination : destination.substr(slash + 1);
  // c_str() would end at an embedded NUL and so name a different path from the one given.
  if (file_io::has_nul(destination)) return native_errno(EINVAL);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return native_errno(errno);
  UniqueFd folder(parent_fd);
  auto target = file_io::open_at(folder.get(), base, O_WRONLY | O_CREAT | O_EXCL, 0600);
  // A fixed detail, not the locale's errno text: the client tells the user the name is taken.
  if (!target && target.error() == EEXIST) return native_file(kFileExists);
  if (!target) return native_errno(target.error());
  file_io::TempFileGuard made(folder.get(), base);
  // The process umask may have removed bits from the mode given at creation; this sets exactly
  // 0600.
  if (::fchmod(target->get(), 0600) != 0) return native_errno(errno);
  // One byte past the record's length is enough to tell that it changed.
  auto copied = copy_until(source->get(), target->get(), file->byte_length + 1);
  if (!copied) return copied.status();
  if (auto e = file_io::full_sync(target->get()); e != 0) return native_errno(e);
  if (*copied != file->byte_length) return Status::Error("file_size_changed");
  // Must stay after the sync and the length check, since an earlier return leaves the guard to
  // remove the partial copy.
  made.commit();
  return Status::Ok();
}

// Copies an outside file into the store and seals it. The size is taken from the opened
// descriptor, so replacing the path afterwards does not change which file is read.
Result<MediaFile> MediaStore::import(const std::string& source, std::string_view name,
                                     std::string_view mime) {
  using R = Result<MediaFile>;
  if (file_io::has_nul(source)) return native_errno(EINVAL);
  // Non-blocking so that a FIFO cannot hold the caller (and the store's
  // mutex); only regular files are taken.
  int raw;
  do {
    raw = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return native_errno(errno);
  UniqueFd from(raw);
  auto st = file_io::status(from.get());
  if (!st) return native_errno(st.error());
  if (!S_ISREG(st->st_mode)) return native_file("not a regular file");
  const auto size = static_cast<std::uint64_t>(st->st_size);

  auto made = create_with_purpose(name, mime, size, std::nullopt);
  if (!made) return made;
  const std::string handle = made->handle;
  // A half-made import has no purpose, so pruning would never remove it.
  auto fail = [&](Status status) -> R {
    (void)discard(handle);
    return status;
  };
  auto bin = entry(handle, "bin");
  if (!bin) return fail(bin.status());
  auto to = file_io::open_regular_at(dir(), *bin, O_WRONLY);
  if (!to) return fail(native_errno(to.error()));
  // The limit is not the expected size: a source that grew is copied past that size, and the
  // comparison below then notices it.
  auto copied = copy_until(from.get(), to->get(), kImportCopyLimit);
  if (!copied) return fail(copied.status());
  if (auto e = file_io::full_sync(to->get()); e != 0) return fail(native_errno(e));
  // A copy that reached the limit may have been cut off there, so it is refused even when the
  // count equals the size.
  if (*copied != size || *copied >= kImportCopyLimit) return fail(Status::Error("file_size_changed"));
  to->reset();
  // finish checks the stored length once more and marks the record complete; without it the file
  // could not be read.
  auto finished = finish(handle);
  if (!finished) return fail(finished.status());
  return finished;
}

// Refuses files that belong to a recording or are pinned by an upload, whatever their record says.
// When neither record nor data exists it succeeds, so a repeated discard does no harm.
Status MediaStore::discard(std::string_view handle) {
  auto recording = sibling_exists(handle, "recording.json");
  if (!recording) return recording.status();
  if (*recording) return Status::Error(kUseRecordingDiscard);
  auto pinned = sibling_exists(handle, "upload-pin.json");
  if (!pinned) return pinned.status();
  if (*pinned) return Status::Error("native_upload_chunk_in_use");
  auto has_record = sibling_exists(handle, "json");
  if (!has_record) return has_record.status();
  if (!*has_record) {
    auto has_data = sibling_exists(handle, "bin");
    if (!has_data) return has_data.status();
    if (!*has_data) return Status::Ok();
  }
  // The record must be valid before anything is removed. For a cache file this also protects the
  // handle, which is why the set is cleaned up at the end.
  auto file = stat(handle);
  if (!file) return file.status();
  const std::string h(handle);
  // The data goes first and may already be missing. If removing the record then fails, the record
  // is still there for a second discard to find and finish the job.
  if (auto e = file_io::remove_at(dir(), h + ".bin"); e != 0 && e != ENOENT) return native_errno(e);
  if (auto e = file_io::remove_at(dir(), h + ".json"); e != 0) return native_errno(e);
  std::lock_guard lock(shared_->protected_mutex);
  shared_->protected_handles.erase(h);
  return Status::Ok();
}

// Takes the prune lock, gives up the shared session lock, tries for it exclusively, scans, and
// takes the shared lock again. Being busy is a normal result and not an error. Files in the given
// list are kept whatever their age.
Result<PruneResult> MediaStore::prune_cache(const std::vector<std::string>& referenced_handles) {
  using R = Result<PruneResult>;
  const std::uint64_t now = file_io::now_ms();
  if (!shared_->usable) return R::Error(kSessionUnavailable);
  if (referenced_handles.size() > kMaxReferencedHandles ||
      !std::all_of(referenced_handles.begin(), referenced_handles.end(),
                   [](const std::string& h) { return valid_handle(h); })) {
    return R::Error("invalid_cache_references");
  }
  struct stat st {};
  if (::fstatat(dir(), kPruneLock, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return R::Error("invalid_cache_session_lock");
  }
  auto prune_lock = file_io::open_regular_at(dir(), kPruneLock, O_RDWR | O_CREAT, 0600);
  if (!prune_lock) return native_errno(prune_lock.error());
  // Held until this call returns, so no other prune can start in the gaps where the session lock
  // is released. Failing to get it gives the busy result instead of waiting.
  if (file_io::lock_exclusive(prune_lock->get(), false) != 0) return busy_result();

  std::lock_guard lock(shared_->lock_mutex);
  const int session = shared_->lock_fd.get();
  // Cleared before the lock is released and set again only once it is back. An early return in
  // between leaves it false, and later uses of cache files and later prunes then fail with
  // kSessionUnavailable.
  shared_->usable = false;
  if (int e = flock_retry(session, LOCK_UN); e != 0) return native_errno(e);
  // Exclusive only while no other process holds a store on this folder.
  R result = busy_result();
  // LOCK_NB makes this give up at once while another holder has the shared lock. A flock belongs
  // to the open file, so a store opened separately in this same process counts as another holder
  // too.
  if (flock_retry(session, LOCK_EX | LOCK_NB) == 0) {
    result = prune_cache_exclusive(referenced_handles, now);
  }
  // Also reached when the scan failed: its error is in result and is returned only after the
  // shared lock has been restored.
  if (int e = flock_retry(session, LOCK_UN); e != 0) return native_errno(e);
  // When set, makes one relock fail as if the system had refused it; exchange clears the flag so
  // that it acts once.
  if (shared_->fail_next_relock.exchange(false)) return native_errno(ENOLCK);
  if (int e = flock_retry(session, LOCK_SH); e != 0) return native_errno(e);
  shared_->usable = true;
  return result;
}

// True only for a cache file with a known creation time, old enough, and made by another session.
// Missing or malformed data means false, so in doubt the file is kept.
bool MediaStore::eligible(const MediaFile& file, std::uint64_t now_ms) const {
  if (!file.cache_purpose || !file.cache_created_at || *file.cache_created_at == 0) return false;
  const std::uint64_t created = *file.cache_created_at;
  // If the clock went back and the file seems to come from the future, the age is 0; a plain
  // subtraction would wrap round to a huge age.
  const std::uint64_t age = now_ms > created ? now_ms - created : 0;
  if (age < kCacheMinAgeMs) return false;
  return file.cache_session_id && valid_handle(*file.cache_session_id) &&
         *file.cache_session_id != session_id_;
}

// The caller must hold the session lock exclusively. Each record found is either removed with its
// data or counted as skipped; a problem with one file does not stop the scan.
Result<PruneResult> MediaStore::prune_cache_exclusive(
    const std::vector<std::string>& referenced_handles, std::uint64_t now_ms) {
  const std::unordered_set<std::string> referenced(referenced_handles.begin(),
                                                   referenced_handles.end());
  auto reader = file_io::DirectoryReader::open(dir());
  if (!reader) return native_errno(reader.error());
  PruneResult result;
  auto has_marker = [&](const std::string& handle) {
    for (const char* ext : {"recording.json", "shared.json", "upload-pin.json"}) {
      auto exists = sibling_exists(handle, ext);
      // A marker that cannot be checked counts as present, so the file is kept.
      if (!exists || *exists) return true;
    }
    return false;
  };
  for (;;) {
    auto next = reader->next();
    if (!next) {
      // A failed directory read ends the scan with one more skip, and what was pruned before it is
      // still reported.
      ++result.skipped;
      break;
    }
    if (!next->has_value()) break;
    const std::string& name = (*next)->name;
    constexpr std::string_view kSuffix = ".json";
    // A plain record name has 36 + 5 = 41 characters. "<handle>.recording.json" has 51 and
    // "<handle>.json.tmp" has the wrong ending, so neither is taken for a record.
    if (name.size() != 36 + kSuffix.size() || !name.ends_with(kSuffix)) continue;
    const std::string handle = name.substr(0, 36);
    if (!valid_handle(handle)) continue;

    if (referenced.count(handle) || is_protected(handle)) {
      ++result.skipped;
      continue;
    }
    auto first = metadata(handle);
    if (!first || !eligible(*first, now_ms) || has_marker(handle)) {
      ++result.skipped;
      continue;
    }
    // The record may have been rewritten since the first look.
    auto fresh = metadata(handle);
    if (!fresh || !eligible(*fresh, now_ms) || has_marker(handle)) {
      ++result.skipped;
      continue;
    }
    struct stat st {};
    std::uint64_t size = 0;
    const std::string bin = handle + ".bin";
    if (::fstatat(dir(), bin.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      // Data shorter than the record is expected of an unfinished download, but longer data does
      // not fit the record and is left alone.
      if (!S_ISREG(st.st_mode) || size > fresh->byte_length) {
        ++result.skipped;
        continue;
      }
    } else if (errno != ENOENT) {
      ++result.skipped;
      continue;
    }
    // The record goes last so that a failure here or below leaves it in place, and a later prune
    // can find the handle and try again. Missing data is accepted for the same reason.
    if (auto e = file_io::remove_at(dir(), bin); e != 0 && e != ENOENT) {
      ++result.skipped;
      continue;
    }
    if (file_io::remove_at(dir(), name) != 0) {
      ++result.skipped;
      continue;
    }
    // Reported only once both entries are gone; a record without data adds 0 bytes.
    result.pruned_handles.push_back(handle);
    result.pruned_bytes += size;
  }
  // Directory order is arbitrary, so sorting gives callers a stable list.
  std::sort(result.pruned_handles.begin(), result.pruned_handles.end());
  return result;
}

}  // namespace orvane::media_store
