/*
 * Opens the state folder once and then works through the held directory handle, so files are
 * reached by single names and not by a full path. Reads go from file to read_file and, for
 * records, through read_json, which keeps "not there" apart from "damaged". Writes go through
 * write, which replaces a file in one rename. The methods share no state but the folder path and
 * its handle. None of them checks that the lease is held, so a caller that writes must take it
 * first with lease.
 */
#include "update/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/file_io.h"
#include "common/test_points.h"
#include "common/uuid.h"
#include "update/signature.h"

namespace orvane::update_state {
namespace {

// One list serves both write and write_part_name, so a name added here becomes writable and its
// temporary files are recognised as leftovers at the same time.
constexpr std::string_view kWritable[] = {"transaction.json", "cache.json", "archive.bin", "launch.json",
                                          "rollback.json"};

// Accepts a single path component. A slash or ".." would let an open or unlink relative to the
// folder reach outside it, and an embedded NUL would cut the name short in the system call.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A link count of 1 rules out a file that is also reachable under a second name, where a change
// made elsewhere would alter the store's content.
bool single_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

constexpr std::string_view kPartSuffix = ".part";

// For "cache.json" this gives ".cache.json-", a fresh UUID and ".part". write_part_name takes the
// same shape apart, so the two must change together.
std::string part_name(std::string_view name) { return "." + std::string(name) + "-" + uuid::new_v4() + ".part"; }

// Has three outcomes: an absent file is an empty optional, a readable record is a value, and the
// rest is an error. Whatever code the reader reports is replaced by kCacheInvalid.
template <typename Record>
Result<std::optional<Record>> read_json(const Store& store, std::string_view name,
                                        Result<Record> (*reader)(std::string_view)) {
  auto fd = store.file(name, O_RDONLY);
  if (!fd) return fd.status();
  if (!*fd) return std::optional<Record>();
  auto text = read_file(std::move(**fd), kRecordLimit);
  if (!text) return text.status();
  auto record = reader(*text);
  if (!record) return Result<std::optional<Record>>::Error(kCacheInvalid);
  return std::optional<Record>(std::move(*record));
}

}  // namespace

Lease::~Lease() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

Result<Store> Store::open(const std::string& cache_dir) {
  // The error_code overload reports failure through ec instead of throwing.
  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) return Result<Store>::Error(kCacheUnavailable);
  char* resolved = ::realpath(cache_dir.c_str(), nullptr);
  if (!resolved) return Result<Store>::Error(kCacheUnavailable);
  std::string root = std::string(resolved) + "/" + kStoreFolder;
  ::free(resolved);

  struct stat st {};
  // Another process may create the folder between stat and mkdir, so EEXIST counts as success. The
  // lstat that follows decides what really stands at that name, and a symbolic link is refused
  // there.
  if (::stat(root.c_str(), &st) != 0 && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return Result<Store>::Error(kCacheUnavailable);
  }
  if (::lstat(root.c_str(), &st) != 0) return Result<Store>::Error(kCacheUnavailable);
  if (!S_ISDIR(st.st_mode)) return Result<Store>::Error(kCacheInvalid);
  // An existing folder may have wider permissions than the 0700 that mkdir asks for.
  if (::chmod(root.c_str(), 0700) != 0) return Result<Store>::Error(kCacheUnavailable);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Result<Store>::Error(kCacheUnavailable);
  UniqueFd dir(fd);
  auto opened = file_io::status(dir.get());
  if (!opened) return Result<Store>::Error(kCacheUnavailable);
  // The name could be pointed at another folder between lstat and open. Equal device and inode
  // numbers show that the handle holds the folder that was checked.
  if (opened->st_dev != st.st_dev || opened->st_ino != st.st_ino) return Result<Store>::Error(kCacheInvalid);
  return Store(std::move(root), std::move(dir));
}

Result<std::optional<UniqueFd>> Store::file(std::string_view name, int flags) const {
  if (!plain_name(name)) return Result<std::optional<UniqueFd>>::Error(kCacheInvalid);
  // O_NONBLOCK keeps the open from hanging when a FIFO stands at the name; the check for a regular
  // file comes later, on the open descriptor.
  auto fd = file_io::open_at(dir_.get(), name, flags | O_NONBLOCK, 0600);
  if (fd) return std::optional<UniqueFd>(std::move(*fd));
  // Absence is a normal answer for readers. Callers that pass O_CREAT expect a descriptor and turn
  // an empty optional into an error.
  if (fd.error() == ENOENT) return std::optional<UniqueFd>();
  return Result<std::optional<UniqueFd>>::Error(kCacheUnavailable);
}

bool Store::regular(std::string_view name) const {
  auto fd = file(name, O_RDONLY);
  if (!fd || !*fd) return false;
  auto st = file_io::status((*fd)->get());
  return st && single_regular(*st);
}

Result<std::string> read_file(UniqueFd fd, std::size_t limit) {
  auto st = file_io::status(fd.get());
  if (!st) return Result<std::string>::Error(kCacheUnavailable);
  if (!single_regular(*st) || static_cast<std::uint64_t>(st->st_size) > limit) {
    return Result<std::string>::Error(kCacheInvalid);
  }
  // Asks for one byte more than allowed, so a file that grew after the status call shows up as too
  // long instead of being cut silently.
  auto bytes = file_io::read_up_to(fd.get(), limit + 1);
  if (!bytes) return Result<std::string>::Error(kCacheUnavailable);
  if (bytes->size() > limit) return Result<std::string>::Error(kCacheInvalid);
  return std::move(*bytes);
}

Result<std::string> safe_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::Error(kCacheUnavailable);
  return read_file(UniqueFd(fd), kSafeFileLimit);
}

// The lock belongs to the open descriptor, which moves into the Lease; dropping that object ends
// the hold.
Result<Lease> Store::lease() const {
  auto fd = file("operation.lock", O_RDWR | O_CREAT);
  if (!fd) return fd.status();
  if (!*fd) return Result<Lease>::Error(kCacheUnavailable);
  auto st = file_io::status((*fd)->get());
  if (!st) return Result<Lease>::Error(kCacheUnavailable);
  if (!single_regular(*st)) return Result<Lease>::Error(kCacheInvalid);
  // Never waits: another holder, here or in another process, is "busy".
  if (file_io::lock_exclusive((*fd)->get(), /*wait=*/false) != 0) return Result<Lease>::Error(kBusy);
  return Lease(std::move(**fd));
}

// The order carries the guarantee: content is flushed before the rename, so the final name cannot
// point at unflushed bytes, and the folder is flushed after it, so the new entry lasts.
Status Store::write(std::string_view name, std::string_view bytes) const {
  bool writable = false;
  for (std::string_view w : kWritable) writable = writable || w == name;
  if (!writable) return Status::Error(kCacheInvalid);
  const std::string temp = part_name(name);
  // O_EXCL refuses a name that already exists instead of writing into it.
  auto fd = file(temp, O_WRONLY | O_CREAT | O_EXCL);
  if (!fd) return fd.status();
  if (!*fd) return Status::Error(kCacheUnavailable);
  file_io::TempFileGuard guard(dir_.get(), temp);
  if (file_io::write_all((*fd)->get(), bytes) != 0) return Status::Error(kCacheUnavailable);
  if (file_io::full_sync((*fd)->get()) != 0) return Status::Error(kCacheUnavailable);
  // A test can stop here, after the flush and before the rename, while the old content is still in
  // place.
  if (test_points::reached("update.write." + std::string(name))) return Status::Error(kCacheUnavailable);
  if (file_io::rename_replace(dir_.get(), temp, dir_.get(), name) != 0) return Status::Error(kCacheUnavailable);
  guard.commit();
  // The new content is already visible under the name here, so an error from this step does not
  // mean that the old content was kept.
  if (file_io::full_sync(dir_.get()) != 0) return Status::Error(kCacheUnavailable);
  return Status::Ok();
}

bool write_part_name(std::string_view name) {
  constexpr std::size_t kUuidLength = 36;
  if (name.size() <= kPartSuffix.size() || !name.starts_with('.') || !name.ends_with(kPartSuffix)) return false;
  std::string_view inner = name.substr(1, name.size() - 1 - kPartSuffix.size());
  // The inner text needs a base of at least one character, a dash and 36 UUID characters. For
  // "cache.json" it is 47 long: the dash is at index 47 - 36 - 1 = 10 and the base is the first 10
  // characters.
  if (inner.size() < kUuidLength + 2 || inner[inner.size() - kUuidLength - 1] != '-') return false;
  std::string_view base = inner.substr(0, inner.size() - kUuidLength - 1);
  bool writable = false;
  for (std::string_view w : kWritable) writable = writable || w == base;
  return writable && uuid::is_canonical_v4(inner.substr(inner.size() - kUuidLength));
}

Status Store::write_json(std::string_view name, const Transaction& record) const {
  auto text = indented(ordered(record));
  if (!text) return text.status();
  return write(name, *text);
}

Status Store::write_json(std::string_view name, const Cache& record) const {
  auto text = indented(ordered(record));
  if (!text) return text.status();
  return write(name, *text);
}

Result<std::optional<Launch>> Store::launch() const { return read_json<Launch>(*this, "launch.json", read_launch); }

Result<std::optional<Backup>> Store::backup() const {
  return read_json<Backup>(*this, "rollback.json", read_backup);
}

Result<Transaction> Store::transaction() const {
  auto stored = read_json<Transaction>(*this, "transaction.json", read_transaction);
  if (!stored) return stored.status();
  if (!*stored) return Transaction{};
  // An unknown schema is an error and not a fresh transaction, so a stored state is not mistaken
  // for none.
  if ((*stored)->schema != 1) return Result<Transaction>::Error(kCacheInvalid);
  return std::move(**stored);
}

Result<std::optional<ValidCache>> Store::valid_cache(const AnnouncedRelease& release,
                                                     std::string_view public_key) const {
  using Answer = Result<std::optional<ValidCache>>;
  auto stored = read_json<Cache>(*this, "cache.json", read_cache);
  if (!stored) return stored.status();
  if (!*stored) return std::optional<ValidCache>();
  const Cache& record = **stored;
  // A mismatch here means the download belongs to another release or key, so it is stale and not
  // damaged. The archive is not read in that case.
  if (record.schema != 1 || record.version != release.version || record.url != release.url ||
      record.signature != release.signature || record.key_hash != digest(public_key)) {
    return std::optional<ValidCache>();
  }
  if (record.bytes == 0 || record.bytes > kArchiveLimit) return std::optional<ValidCache>();
  auto fd = file("archive.bin", O_RDONLY);
  if (!fd) return fd.status();
  // The record matched the release, so a missing archive now counts as damage.
  if (!*fd) return Answer::Error(kCacheInvalid);
  auto archive = read_file(std::move(**fd), kArchiveLimit);
  if (!archive) return archive.status();
  // The size is compared first because it is cheap; hashing runs only when it fits.
  if (archive->size() != record.bytes || digest(*archive) != record.sha256) return Answer::Error(kCacheInvalid);
  // The hash only ties the archive to the local record. The signature is checked again on the
  // bytes just read, which are the same bytes handed to the caller.
  if (Status s = verify(*archive, release.signature, public_key); !s) return s;
  return std::optional<ValidCache>(ValidCache{record, std::move(*archive)});
}

// Compares the held handle with what the path names now, without following a link, to notice a
// folder that was moved or replaced since open.
Status Store::unchanged_root() const {
  auto held = file_io::status(dir_.get());
  struct stat st {};
  if (!held || ::lstat(root_.c_str(), &st) != 0) return Status::Error(kCacheUnavailable);
  if (!S_ISDIR(st.st_mode) || st.st_dev != held->st_dev || st.st_ino != held->st_ino) {
    return Status::Error(kCacheInvalid);
  }
  return Status::Ok();
}

int Store::remove(std::string_view name, bool directory) const {
  if (!plain_name(name)) return EINVAL;
  const std::string n(name);
  // With AT_REMOVEDIR the call removes an empty folder only.
  return ::unlinkat(dir_.get(), n.c_str(), directory ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
}

Result<nlohmann::json> Store::status(std::string_view current_version) const {
  auto t = transaction();
  if (!t) return t.status();
  auto launch_record = launch();
  if (!launch_record) return launch_record.status();
  // Tells that both files exist as regular files; their content is not checked here, unlike in
  // valid_cache.
  const bool cache_present = regular("cache.json") && regular("archive.bin");
  return nlohmann::json{
      {"cachePresent", cache_present},
      {"currentVersion", std::string(current_version)},
      {"lastErrorCode", t->last_error_code ? nlohmann::json(*t->last_error_code) : nlohmann::json(nullptr)},
      {"launchReceipt", *launch_record ? generic(**launch_record) : nlohmann::json(nullptr)},
      {"pendingIntent", t->pending_intent ? nlohmann::json(*t->pending_intent) : nlohmann::json(nullptr)},
      {"platform", "macos"},
      {"transaction", generic(*t)},
  };
}

}  // namespace orvane::update_state
