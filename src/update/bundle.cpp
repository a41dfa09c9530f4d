/*
 * Keeps a verified copy of the app bundle in the update store, so that an update can be undone,
 * and later puts that copy back or deletes it. A folder tree is turned into a sorted list of
 * entries (mode, digest, link target), and two trees count as equal when their lists are equal.
 * The backup is a pair in the store's folder: the copy `rollback.app` and the record
 * `rollback.json`, which is written last and removed last. Preparing makes or confirms the pair,
 * restoring copies it back when the app is gone, and retiring decides whether cleanup may run.
 */
#include "update/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/file_io.h"
#include "common/sha256.h"
#include "common/test_points.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "update/session.h"
#include "update/signature.h"

namespace orvane::update_state {
namespace {

// Buffer size for hashing and copying; results do not depend on it.
constexpr std::size_t kPiece = 65536;

// The name of the backup copy while it is made: ".rollback-{uuid}.app.part".
constexpr std::string_view kBackupPartPrefix = ".rollback-";
constexpr std::string_view kBackupPartSuffix = ".app.part";

bool backup_part_name(std::string_view name) {
  // The length test comes first so that prefix and suffix cannot share characters and both
  // removals below stay in range.
  if (name.size() < kBackupPartPrefix.size() + kBackupPartSuffix.size() || !name.starts_with(kBackupPartPrefix) ||
      !name.ends_with(kBackupPartSuffix)) {
    return false;
  }
  name.remove_prefix(kBackupPartPrefix.size());
  name.remove_suffix(kBackupPartSuffix.size());
  return uuid::is_canonical_v4(name);
}

// Resolves links and dots. The whole path must exist, so a missing file or a dangling link gives
// nullopt.
std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Empty parts are dropped, so "/a//b/" and "a/b" both give {"a", "b"}; a leading slash leaves no
// trace in the result.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// `inner` equals `outer` or lies below it, compared component by component.
bool inside(const std::string& inner, const std::string& outer) {
  // A plain text prefix would wrongly put "/x/Foo.app2" inside "/x/Foo.app"; whole components do
  // not.
  auto a = components(inner), b = components(outer);
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Ignores doubled and trailing slashes, but does not resolve links or "..".
bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

// An empty `rel` stands for the top folder itself, as in the first step of the snapshot walk.
std::string join(const std::string& top, const std::string& rel) { return rel.empty() ? top : top + "/" + rel; }

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives "", which callers treat as
// having no parent.
std::string parent_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The link's target, followed component by component from its own folder,
// never climbs above the top folder.
bool link_stays_inside(const std::string& rel_folder, const std::string& target) {
  // An absolute target is refused even when it points into the bundle, since it would still point
  // at the old place once the bundle is copied elsewhere.
  if (target.empty() || target.front() == '/') return false;
  long depth = 0;
  // From "Contents/MacOS", the target "../Frameworks/x" goes through depths 1, 2, 1, 2, 3 and
  // passes; "../../../x" reaches 0 and fails at the third "..". The test is on text alone, so it
  // works for targets that do not exist.
  const std::string joined = rel_folder + "/" + target;
  for (std::string_view part : components(joined)) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

// Uses lstat, so a dangling link counts as present and still blocks the name.
bool lexists(const std::string& path, struct stat* st = nullptr) {
  struct stat local {};
  return ::lstat(path.c_str(), st ? st : &local) == 0;
}

}  // namespace

// A text search, not an XML parser: entities come back undecoded, and a missing key gives the same
// empty string as an empty value.
std::string plist_value(std::string_view plist, std::string_view key) {
  const std::string marker = "<key>" + std::string(key) + "</key>";
  std::size_t at = plist.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = plist.substr(at + marker.size());
  // Stops at a repeat of the same key, so a second entry cannot supply the value of the first.
  rest = rest.substr(0, rest.find(marker));
  std::size_t open = rest.find("<string>");
  if (open == std::string_view::npos) return {};
  // 8 is the length of "<string>".
  rest = rest.substr(open + 8);
  rest = rest.substr(0, rest.find("<string>"));
  return std::string(rest.substr(0, rest.find("</string>")));
}

// Works upwards from the resolved executable: "/Applications/X.app/Contents/MacOS/X" gives
// "/Applications/X.app". The folder names and the bundle identifier must both fit before the path
// is answered.
Result<std::string> running_app(const std::string& executable, std::string_view identifier) {
  auto exe = canonical(executable);
  if (!exe || !utf8::valid(*exe)) return Result<std::string>::Error(kAppPathInvalid);
  const std::string macos = parent_of(*exe);
  const std::string contents = parent_of(macos);
  const std::string app = parent_of(contents);
  const std::string app_name = name_of(app);
  // The size test refuses a folder named just ".app".
  if (name_of(macos) != "MacOS" || name_of(contents) != "Contents" || app_name.size() <= 4 ||
      !app_name.ends_with(".app")) {
    return Result<std::string>::Error(kAppPathInvalid);
  }
  auto plist = safe_file(contents + "/Info.plist");
  if (!plist) return plist.status();
  if (!utf8::valid(*plist)) return Result<std::string>::Error(kAppPathInvalid);
  // The key is looked for separately because `plist_value` answers "" for a missing one, which
  // would match an empty `identifier`.
  if (plist->find("<key>CFBundleIdentifier</key>") == std::string::npos ||
      plist_value(*plist, "CFBundleIdentifier") != identifier) {
    return Result<std::string>::Error(kAppPathInvalid);
  }
  return app;
}

// Answers the SHA-256 in hex and the byte count, both from the same read. `kBackupChanged` means
// that the file moved under the read; other failures give `kBackupFailed`.
Result<std::pair<std::string, std::uint64_t>> file_digest(const std::string& path) {
  using Answer = Result<std::pair<std::string, std::uint64_t>>;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file test then refuses;
  // O_NOFOLLOW refuses a link as the last component.
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return Answer::Error(kBackupFailed);
  UniqueFd fd(raw);
  auto before = file_io::status(fd.get());
  // Checked on the open descriptor, so the tests apply to the very file that is read. A file with
  // several links is refused because it can be changed through another name.
  if (!before || !S_ISREG(before->st_mode) || before->st_nlink != 1 ||
      static_cast<std::uint64_t>(before->st_size) > kMaxBundleBytes) {
    return Answer::Error(kBackupFailed);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Answer::Error(kBackupFailed);
  std::vector<unsigned char> buffer(kPiece);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Answer::Error(kBackupFailed);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The size was checked before reading, but a file that keeps growing would otherwise be read
    // without end.
    if (total > kMaxBundleBytes) return Answer::Error(kBackupFailed);
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[32];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);
  auto after = file_io::status(fd.get());
  if (!after) return Answer::Error(kBackupFailed);
  // A write during the read could leave a digest of mixed old and new content, so size, identity
  // and modification time must be the same before and after.
  if (total != static_cast<std::uint64_t>(before->st_size) || after->st_dev != before->st_dev ||
      after->st_ino != before->st_ino || after->st_size != before->st_size ||
      after->st_mtim.tv_sec != before->st_mtim.tv_sec || after->st_mtim.tv_nsec != before->st_mtim.tv_nsec) {
    return Answer::Error(kBackupChanged);
  }
  return std::make_pair(to_hex(md, md_len), total);
}

// Walks the tree with an explicit stack of folders relative to `top`. The top folder is not an
// entry itself, so its mode is not compared and callers carry it separately. One unreadable,
// oversized or unexpected item fails the whole snapshot; a partial list is never answered.
Result<Snapshot> bundle_snapshot_inner(const std::string& top, bool link_test_off) {
  using Answer = Result<Snapshot>;
  struct stat top_st {};
  if (::lstat(top.c_str(), &top_st) != 0 || !S_ISDIR(top_st.st_mode)) return Answer::Error(kBackupFailed);
  auto canonical_top = canonical(top);
  if (!canonical_top) return Answer::Error(kBackupFailed);
  Snapshot entries;
  std::uint64_t total = 0;
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    const std::string folder = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(join(top, folder).c_str());
    if (!listing) return Answer::Error(kBackupFailed);
    struct Closer {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, Closer> closer(listing);
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      struct dirent* item = ::readdir(listing);
      if (!item) {
        if (errno != 0) return Answer::Error(kBackupFailed);
        break;
      }
      const std::string name = item->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = folder.empty() ? name : folder + "/" + name;
      // The entry limit is tested before adding, so a list may hold exactly `kMaxEntries` entries.
      if (!utf8::valid(rel) || rel.size() > kMaxPathBytes || entries.size() >= kMaxEntries) {
        return Answer::Error(kBackupFailed);
      }
      const std::string path = join(top, rel);
      struct stat st {}, top_now {};
      // An item on another device than the top folder is a mount inside the bundle and is refused.
      if (::lstat(path.c_str(), &st) != 0 || ::stat(canonical_top->c_str(), &top_now) != 0 ||
          st.st_dev != top_now.st_dev) {
        return Answer::Error(kBackupFailed);
      }
      BundleEntry entry;
      entry.path = rel;
      // Set-id and sticky bits are left out, so they are neither compared nor copied.
      entry.mode = st.st_mode & 0777;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(rel);
        entry.kind = "directory";
      } else if (S_ISREG(st.st_mode)) {
        auto real = canonical(path);
        if (!real || !inside(*real, *canonical_top)) return Answer::Error(kBackupFailed);
        auto digest_of = file_digest(path);
        if (!digest_of) return digest_of.status();
        // Bounds the sum over the tree; `file_digest` bounds single files with the same limit.
        total += digest_of->second;
        if (total > kMaxBundleBytes) return Answer::Error(kBackupFailed);
        entry.kind = "file";
        entry.bytes = digest_of->second;
        entry.sha256 = digest_of->first;
      } else if (S_ISLNK(st.st_mode)) {
        // One byte more than lstat reported: readlink cuts long targets silently, so a completely
        // filled buffer means that the link grew in between.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return Answer::Error(kBackupFailed);
        target.resize(static_cast<std::size_t>(n));
        if (!link_stays_inside(folder, target)) return Answer::Error(kBackupFailed);
        // The text test above cannot see that a folder on the way is itself a link, so the target
        // is also resolved. That needs an existing target; cleanup turns it off so that a link
        // whose target is gone does not stop it.
        if (!link_test_off) {
          auto real = canonical(path);
          if (!real || !inside(*real, *canonical_top)) return Answer::Error(kBackupFailed);
        }
        if (!utf8::valid(target)) return Answer::Error(kBackupFailed);
        entry.kind = "link";
        entry.sha256 = digest(target);
        entry.target = target;
      } else {
        // Sockets, FIFOs and devices have no content to compare or copy.
        return Answer::Error(kBackupFailed);
      }
      entries.push_back(std::move(entry));
    }
  }
  // Folder listings have no fixed order, and snapshots are compared position by position. Sorting
  // also puts a folder before its contents ("a" before "a/b"), which copying relies on going
  // forwards and removal going backwards.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BundleEntry& a, const BundleEntry& b) { return a.path < b.path; });
  return entries;
}

// Builds `destination` from the list, not from a new walk, so items added to `source` later are
// not copied. On failure the partial tree stays behind, and the caller must remove it.
Status copy_bundle(const std::string& source, const std::string& destination, const Snapshot& snapshot,
                   std::uint32_t top_mode) {
  // Fails when the destination exists, so nothing is merged into an older tree. Folders stay at
  // 0700 while they are filled, because a bundle folder without write permission would refuse its
  // own contents.
  if (::mkdir(destination.c_str(), 0700) != 0) return Status::Error(kBackupFailed);
  std::vector<char> buffer(kPiece);
  for (const BundleEntry& e : snapshot) {
    const std::string to = destination + "/" + e.path;
    if (e.kind == "directory") {
      if (::mkdir(to.c_str(), 0700) != 0) return Status::Error(kBackupFailed);
    } else if (e.kind == "link") {
      if (!e.target || ::symlink(e.target->c_str(), to.c_str()) != 0) return Status::Error(kBackupFailed);
    } else {
      int in_raw = ::open((source + "/" + e.path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in_raw < 0) return Status::Error(kBackupFailed);
      UniqueFd in(in_raw);
      int out_raw = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (out_raw < 0) return Status::Error(kBackupFailed);
      UniqueFd out(out_raw);
      std::uint64_t copied = 0;
      // Tries to read one byte beyond the recorded size to notice growth. With 65536 bytes
      // recorded, the first read takes 65536 and the second asks for 1: end of file is right,
      // while one more byte makes 65537 and ends as changed.
      while (copied <= e.bytes) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), e.bytes + 1 - copied));
        ssize_t n = ::read(in.get(), buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Status::Error(kBackupFailed);
        if (n == 0) break;
        if (file_io::write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)}) != 0) {
          return Status::Error(kBackupFailed);
        }
        copied += static_cast<std::uint64_t>(n);
      }
      if (copied != e.bytes) return Status::Error(kBackupChanged);
      // The mode is set after writing and through the descriptor, so the umask does not alter it
      // and a read-only file can still be filled.
      if (::fchmod(out.get(), e.mode) != 0 || file_io::full_sync(out.get()) != 0) {
        return Status::Error(kBackupFailed);
      }
    }
  }
  // Backwards, so children come before their folder: once a folder loses its search permission,
  // nothing below it could be reached.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (it->kind == "directory" && ::chmod((destination + "/" + it->path).c_str(), it->mode) != 0) {
      return Status::Error(kBackupFailed);
    }
  }
  if (::chmod(destination.c_str(), top_mode) != 0) return Status::Error(kBackupFailed);
  // Reads the finished copy back, which catches wrong content as well as modes the file system did
  // not keep.
  auto copy = bundle_snapshot_inner(destination, false);
  if (!copy) return copy.status();
  if (*copy != snapshot) return Status::Error(kBackupChanged);
  return Status::Ok();
}

// Fails when `to` exists, where a plain rename could replace it.
Status rename_exclusive(const std::string& from, const std::string& to) {
  if (file_io::rename_noreplace(AT_FDCWD, from, AT_FDCWD, to) != 0) return Status::Error(kBackupFailed);
  return Status::Ok();
}

// Best effort without an answer: what cannot be removed stays. lstat makes sure a link is unlinked
// itself and its target is left alone. Only for trees this code made.
void remove_own_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* listing = ::opendir(path.c_str())) {
      // Names are collected first, so the folder is not changed while it is being listed, and the
      // listing is closed before descending, so deep trees do not pile up open descriptors.
      std::vector<std::string> names;
      while (struct dirent* item = ::readdir(listing)) {
        std::string name = item->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
      }
      ::closedir(listing);
      for (const std::string& name : names) remove_own_tree(path + "/" + name);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

namespace {

// The names in the store that `remove_leftovers` removes: files, then folders.
std::pair<std::vector<std::string>, std::vector<std::string>> leftover_names(const Store& store) {
  std::vector<std::string> files;
  std::vector<std::string> folders;
  // closedir closes its descriptor, so the listing gets a duplicate and the store keeps its own.
  // Both share one read position, hence the rewind before reading.
  int listing_fd = ::dup(store.dir());
  if (listing_fd < 0) return {};
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return {};
  }
  ::rewinddir(listing);
  while (struct dirent* item = ::readdir(listing)) {
    const std::string_view name = item->d_name;
    const bool part = write_part_name(name);
    if (!part && !backup_part_name(name)) continue;
    auto st = file_io::status_at(store.dir(), name);
    // The name alone is not enough: the item must belong to this user and have the type its name
    // calls for, a regular file for a write part and a folder for a backup part.
    if (!st || st->st_uid != ::geteuid()) continue;
    if (part && S_ISREG(st->st_mode)) files.emplace_back(name);
    if (!part && S_ISDIR(st->st_mode)) folders.emplace_back(name);
  }
  ::closedir(listing);
  return {std::move(files), std::move(folders)};
}

}  // namespace

bool has_leftovers(const Store& store) {
  auto [files, folders] = leftover_names(store);
  return !files.empty() || !folders.empty();
}

// The lease is not used in the body; asking for it makes the caller hold one. A copy still being
// made by `prepare_backup` has the same kind of name and would be deleted here.
void remove_leftovers(const Store& store, const Lease& /*lease*/) {
  if (!store.unchanged_root()) return;
  auto [files, folders] = leftover_names(store);
  for (const std::string& name : files) (void)store.remove(name);
  // The copy is reached by path below the store's folder: only while that
  // is still the folder the store holds.
  for (const std::string& name : folders) {
    if (store.unchanged_root()) remove_own_tree(store.root() + "/" + name);
  }
}

namespace {

Status write_backup(const Store& store, const Backup& record) {
  auto text = indented(ordered(record));
  if (!text) return text.status();
  return store.write("rollback.json", *text);
}

}  // namespace

// Three cases: a record exists and app, copy and record must agree; a copy exists without a record
// and is adopted when it equals the app; or neither exists and a new copy is made. An existing
// backup that differs from the app is never overwritten but answered with `kRollbackPending`.
Result<Backup> prepare_backup(const Store& store, const std::string& app_path) {
  using Answer = Result<Backup>;
  if (Status s = store.unchanged_root(); !s) return s;
  auto app = canonical(app_path);
  if (!app) return Answer::Error(kBackupFailed);
  const std::string parent = parent_of(*app);
  struct stat parent_st {};
  if (parent.empty() || ::stat(parent.c_str(), &parent_st) != 0) return Answer::Error(kBackupFailed);
  auto snapshot = bundle_snapshot_inner(*app, false);
  if (!snapshot) return snapshot.status();
  auto existing = store.backup();
  if (!existing) return existing.status();
  const std::string rollback = store.root() + "/rollback.app";

  if (*existing) {
    Backup record = std::move(**existing);
    if (record.schema != 1) return Answer::Error(kRollbackPending);
    if (!utf8::valid(*app)) return Answer::Error(kBackupFailed);
    if (record.source_app != *app || record.entries != *snapshot) return Answer::Error(kRollbackPending);
    auto kept = bundle_snapshot_inner(rollback, false);
    if (!kept) return kept.status();
    if (*kept != *snapshot) return Answer::Error(kRollbackPending);
    // The content still fits but the app's parent folder is another one, so the record is brought
    // up to date; `restore_backup` refuses a parent with a different device or inode.
    if (record.parent_device != parent_st.st_dev || record.parent_inode != parent_st.st_ino) {
      record.parent_device = parent_st.st_dev;
      record.parent_inode = parent_st.st_ino;
      if (Status s = write_backup(store, record); !s) return s;
    }
    return record;
  }

  struct stat app_st {};
  if (::stat(app->c_str(), &app_st) != 0 || !utf8::valid(*app)) return Answer::Error(kBackupFailed);
  Backup record;
  record.source_app = *app;
  record.parent_device = parent_st.st_dev;
  record.parent_inode = parent_st.st_ino;
  record.root_mode = app_st.st_mode & 0777;
  record.entries = *snapshot;
  record.created_at = now();

  // The copy is renamed into place before its record is written, so a run that ended between the
  // two leaves exactly this state.
  if (lexists(rollback)) {
    auto orphan = bundle_snapshot_inner(rollback, false);
    if (!orphan || *orphan != *snapshot) return Answer::Error(kRollbackPending);
    if (Status s = write_backup(store, record); !s) return s;
    return record;
  }

  // Made under a temporary name in the store's folder, so `rollback.app` appears complete in one
  // rename, and `remove_leftovers` can recognise a copy that was cut short.
  const std::string temp = store.root() + "/" + std::string(kBackupPartPrefix) + uuid::new_v4() +
                           std::string(kBackupPartSuffix);
  Status made = copy_bundle(*app, temp, *snapshot, record.root_mode);
  // A triggered test point takes the same path as a failed copy, including the removal of the
  // temporary tree.
  if (made && test_points::reached("update.backup.copied")) made = Status::Error(kBackupFailed);
  if (made) {
    // The copy matches the first snapshot; this second one shows that the app did not change while
    // it was being copied.
    auto again = bundle_snapshot_inner(*app, false);
    if (!again) made = again.status();
    else if (*again != *snapshot) made = Status::Error(kBackupChanged);
  }
  if (made) made = store.unchanged_root();
  if (made) made = rename_exclusive(temp, rollback);
  if (!made) {
    // A half or unverified copy is of no use to anyone: it goes now.
    remove_own_tree(temp);
    return made;
  }
  if (Status s = write_backup(store, record); !s) return s;
  return record;
}

// Answers "original_intact" when the app is in place and equals the record, "restored" when it was
// put back. A different app at that path is left untouched. The stored copy is kept in both cases.
Result<std::string> restore_backup(const Store& store, const Backup& record) {
  using Answer = Result<std::string>;
  if (Status s = store.unchanged_root(); !s) return s;
  const std::string parent = parent_of(record.source_app);
  struct stat parent_st {};
  // Device and inode must be those noted in the backup, so the app is not restored into another
  // folder that now has the same path.
  if (parent.empty() || ::lstat(parent.c_str(), &parent_st) != 0 || !S_ISDIR(parent_st.st_mode) ||
      parent_st.st_dev != record.parent_device || parent_st.st_ino != record.parent_inode) {
    return Answer::Error(kRollbackRequired);
  }
  if (lexists(record.source_app)) {
    auto now_there = bundle_snapshot_inner(record.source_app, false);
    if (now_there && *now_there == record.entries) return std::string("original_intact");
    return Answer::Error(kRollbackRequired);
  }
  const std::string rollback = store.root() + "/rollback.app";
  auto kept = bundle_snapshot_inner(rollback, false);
  if (!kept) return kept.status();
  if (*kept != record.entries) return Answer::Error(kRollbackRequired);
  // Beside the final place and not in the store, because a rename cannot cross file systems.
  const std::string temp = parent + "/.orvane-restore-" + uuid::new_v4() + ".app";
  auto fail = [&](Result<std::string> answer) {
    remove_own_tree(temp);
    return answer;
  };
  if (Status s = copy_bundle(rollback, temp, record.entries, record.root_mode); !s) return fail(s);
  struct stat again {};
  // Copying takes time and works by path, so the parent is checked again just before the rename.
  if (::lstat(parent.c_str(), &again) != 0 || again.st_dev != record.parent_device ||
      again.st_ino != record.parent_inode) {
    return fail(Answer::Error(kRollbackRequired));
  }
  if (!rename_exclusive(temp, record.source_app)) return fail(Answer::Error(kRollbackRequired));
  // From here on the temporary name no longer exists, so failures return directly and leave the
  // restored app where it is.
  auto restored = bundle_snapshot_inner(record.source_app, false);
  if (!restored) return restored.status();
  if (*restored != record.entries) return Answer::Error(kRollbackRequired);
  return std::string("restored");
}

// Deletes the copy and then its record. Without a record it succeeds and touches nothing, even if
// a copy exists.
Status cleanup_backup(const Store& store) {
  auto existing = store.backup();
  if (!existing) return existing.status();
  if (!*existing) return Status::Ok();
  if (Status s = store.unchanged_root(); !s) return s;
  const Backup& record = **existing;
  if (record.schema != 1 || record.entries.size() > kMaxEntries) return Status::Error(kRollbackCleanupPending);
  const std::string rollback = store.root() + "/rollback.app";
  struct stat st {};
  if (::lstat(rollback.c_str(), &st) == 0) {
    auto present = bundle_snapshot_inner(rollback, true);
    if (!present) return Status::Error(kRollbackCleanupPending);
    for (const BundleEntry& e : *present) {
      // One-way test: recorded entries may be missing from the copy, but one added or altered
      // entry stops the cleanup before anything is deleted.
      if (std::find(record.entries.begin(), record.entries.end(), e) == record.entries.end()) {
        return Status::Error(kRollbackCleanupPending);
      }
    }
    // The copy keeps the bundle's modes; a read-only folder could not lose
    // its entries.
    ::chmod(rollback.c_str(), 0700);
    for (const BundleEntry& e : *present) {
      if (e.kind == "directory") ::chmod((rollback + "/" + e.path).c_str(), 0700);
    }
    // Reverse order empties each folder before its rmdir. The store's folder is checked before
    // each removal because the paths go through its name.
    for (auto it = present->rbegin(); it != present->rend(); ++it) {
      if (Status s = store.unchanged_root(); !s) return s;
      const std::string path = rollback + "/" + it->path;
      if (it->kind == "directory") {
        if (::rmdir(path.c_str()) != 0) return Status::Error(kRollbackCleanupPending);
      } else if (::unlink(path.c_str()) != 0) {
        return Status::Error(kRollbackCleanupPending);
      }
    }
    // rmdir takes only an empty folder, so something added since the snapshot makes this fail and
    // the record stays.
    if (::rmdir(rollback.c_str()) != 0) return Status::Error(kRollbackCleanupPending);
  } else if (errno != ENOENT) {
    // Only a copy known to be absent lets the record go; with any other lstat error it might still
    // be there.
    return Status::Error(kRollbackCleanupPending);
  }
  if (Status s = store.unchanged_root(); !s) return s;
  if (store.remove("rollback.json") != 0) return Status::Error(kRollbackCleanupPending);
  return Status::Ok();
}

Status retire_confirmed_backup(const Store& store, std::string_view current_version,
                               const std::string& app_path, const std::string& executable) {
  auto existing = store.backup();
  if (!existing) return existing.status();
  // With neither record nor copy it ends here, so the `prepare_backup` call below checks or adopts
  // a backup but does not start a new one.
  if (!*existing && !lexists(store.root() + "/rollback.app")) return Status::Ok();
  // Success means that the app still equals its backup, so the backup is kept. After an update the
  // two differ, this fails, and the launch receipt decides.
  if (prepare_backup(store, app_path)) return Status::Ok();
  auto receipt = store.launch();
  if (!receipt) return receipt.status();
  if (!*receipt) return Status::Error(kRollbackPending);
  auto exe_digest = file_digest(executable);
  if (!exe_digest) return exe_digest.status();
  const Launch& l = **receipt;
  // The receipt must name this very process, session and executable, and its target, actual and
  // current versions must agree: a target of 2 with version 2 running passes, a target of 3 leaves
  // the backup pending. The optional values are tested before they are read, so the order of the
  // terms matters.
  const bool obsolete = l.schema == 1 && l.confirmed_update && l.actual_version == current_version &&
                        l.target_version && *l.target_version == current_version && l.session_id == session() &&
                        l.process_id == process_id() && l.executable_sha256 == exe_digest->first && *existing &&
                        same_components((*existing)->source_app, app_path);
  if (!obsolete) return Status::Error(kRollbackPending);
  return cleanup_backup(store);
}

}  // namespace orvane::update_state
