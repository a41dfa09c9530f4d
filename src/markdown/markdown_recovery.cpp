// The bounds of the recovery folder `.orvane/recovery` (markdown_store.h):
// per document the newest kRecoverySetsKept sets of copies, and
// kRecoveryCapBytes for the whole folder, held by every job that adds a
// copy, not only now and then. A displaced copy of content that no other
// copy holds (another program's save caught by the write's exchange) is
// the only place that text still exists: neither bound removes it, only
// its age (kDisplacedKeepMs).
//
// What the folder holds is kept in a process-wide book, in step with the
// folder as long as this process's jobs are what changed it (the folder's
// version is compared before each addition); anything else makes the next
// job read the folder's records again.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/json_strict.h"
#include "common/uuid.h"
#include "markdown/markdown_store.h"

namespace orvane::markdown_store {

namespace {

namespace fio = file_io;
using Copy = Store::RecoveryCopy;

constexpr char kHiddenFolder[] = ".orvane";
constexpr char kRecoveryFolder[] = "recovery";
constexpr char kUnavailable[] = "markdown_unavailable";

Status fail(std::string_view code) { return Status::Error(std::string(code)); }

// The stem of a copy's name: <ms>-<uuid>.md or <ms>-<uuid>-displaced.md.
std::optional<Copy> copy_named(std::string_view name) {
  constexpr std::string_view kMd = ".md";
  if (name.size() <= kMd.size() || name.substr(name.size() - kMd.size()) != kMd)
    return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kMd.size());
  Copy out;
  out.stem = std::string(stem);
  constexpr std::string_view kDisplaced = "-displaced";
  if (stem.size() > kDisplaced.size() &&
      stem.substr(stem.size() - kDisplaced.size()) == kDisplaced) {
    out.displaced = true;
    stem.remove_suffix(kDisplaced.size());
  }
  const auto dash = stem.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 20 ||
      !uuid::is_canonical_v4(std::string(stem.substr(dash + 1)))) {
    return std::nullopt;
  }
  for (char c : stem.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    out.ms = out.ms * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return out;
}

std::uint64_t size_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string folder_version(int dir) {
  auto st = fio::status(dir);
  return st ? fio::version_string(*st) : std::string();
}

// What the recovery folder holds: the copies with a readable record, and
// the bytes of every file in it (copies without a record count, and stay).
struct Book {
  std::string version;  // the folder's version when the book was last in step; "" for none
  std::vector<Copy> copies;
  std::uint64_t bytes = 0;
};

std::mutex book_mutex;
Book book;  // guarded by book_mutex

// Reads the folder's records afresh.
Result<Book> read_book(int recovery) {
  Book out;
  std::vector<Copy> named;
  {
    const int listing_fd = ::dup(recovery);
    if (listing_fd < 0) return fail(kUnavailable);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
      ::close(listing_fd);
      return fail(kUnavailable);
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      out.bytes += size_at(recovery, name);
      if (auto copy = copy_named(name)) named.push_back(std::move(*copy));
    }
    ::closedir(listing);
  }
  for (Copy& copy : named) {
    // A copy without a readable record is never removed.
    auto record = snapshot(recovery, copy.stem + ".json");
    if (!record) continue;
    auto parsed = json_strict::parse(record->body);
    if (!parsed || !parsed->is_object() || !parsed->contains("path") ||
        !(*parsed)["path"].is_string())
      continue;
    copy.path = (*parsed)["path"].get<std::string>();
    copy.bytes = size_at(recovery, copy.stem + ".md") + record->body.size();
    const char* hash_key = copy.displaced ? "expectedHash" : "hash";
    if (parsed->contains(hash_key) && (*parsed)[hash_key].is_string())
      copy.hash = (*parsed)[hash_key].get<std::string>();
    if (copy.displaced) {
      const bool read_back = parsed->contains("hash") && (*parsed)["hash"].is_string();
      copy.unique = !read_back || (*parsed)["hash"].get<std::string>() != copy.hash;
    }
    out.copies.push_back(std::move(copy));
  }
  return out;
}

// What one replacing write (or a rename or trash) left of a document: its
// recovery copy and the displaced copy of the same content made after it.
struct Set {
  std::uint64_t ms = 0;
  std::vector<std::size_t> copies;  // indices into the book
  bool newest = false;
  bool dropped = false;
};

// The sets of each document (unique displaced copies belong to none),
// oldest first; with `only`, of that document alone.
std::map<std::string, std::vector<Set>> sets_of(const std::vector<Copy>& copies,
                                                const std::optional<std::string>& only) {
  std::map<std::string, std::vector<std::size_t>> by_path;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    if (copies[i].unique || (only && copies[i].path != *only)) continue;
    by_path[copies[i].path].push_back(i);
  }
  std::map<std::string, std::vector<Set>> out;
  for (auto& [path, list] : by_path) {
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      const Copy& x = copies[a];
      const Copy& y = copies[b];
      return x.ms != y.ms ? x.ms < y.ms
                          : (x.displaced != y.displaced ? !x.displaced : x.stem < y.stem);
    });
    std::vector<Set>& sets = out[path];
    for (std::size_t index : list) {
      const Copy& copy = copies[index];
      // A displaced copy joins the latest recovery copy of the content it replaced.
      Set* joined = nullptr;
      for (std::size_t i = sets.size(); copy.displaced && i > 0; --i) {
        Set& set = sets[i - 1];
        if (set.copies.size() == 1 && !copies[set.copies[0]].displaced &&
            copies[set.copies[0]].hash == copy.hash) {
          joined = &set;
          break;
        }
      }
      if (joined) {
        joined->copies.push_back(index);
      } else {
        sets.push_back(Set{copy.ms, {index}, false, false});
      }
    }
    sets.back().newest = true;
  }
  return out;
}

// Which copies go. Per document (all, or `only`) the sets beyond the newest
// kRecoverySetsKept; unique displaced copies past kDisplacedKeepMs (with
// `aged`); then, while the folder is above `cap_bytes`, the oldest sets that
// are not a document's newest, down to a little below it so that the next
// few writes do not each go through every set again.
std::vector<bool> choose_drops(const Book& held, std::uint64_t cap_bytes, std::uint64_t now,
                               bool aged, const std::optional<std::string>& only) {
  std::vector<bool> drop(held.copies.size(), false);
  std::uint64_t bytes = held.bytes;
  auto drop_set = [&](Set& set) {
    set.dropped = true;
    for (std::size_t index : set.copies) {
      drop[index] = true;
      bytes -= std::min(bytes, held.copies[index].bytes);
    }
  };
  const bool over = held.bytes > cap_bytes;
  auto sets = sets_of(held.copies, over ? std::nullopt : only);
  for (auto& [path, list] : sets) {
    for (std::size_t i = 0; i + kRecoverySetsKept < list.size(); ++i) drop_set(list[i]);
  }
  if (aged) {
    for (std::size_t i = 0; i < held.copies.size(); ++i) {
      const Copy& copy = held.copies[i];
      if (copy.unique && now > copy.ms && now - copy.ms > kDisplacedKeepMs) {
        drop[i] = true;
        bytes -= std::min(bytes, copy.bytes);
      }
    }
  }
  if (bytes > cap_bytes) {
    const std::uint64_t low = cap_bytes - cap_bytes / 16;
    std::vector<Set*> oldest;
    for (auto& [path, list] : sets) {
      for (Set& set : list) {
        if (!set.dropped && !set.newest) oldest.push_back(&set);
      }
    }
    std::stable_sort(oldest.begin(), oldest.end(),
                     [](const Set* a, const Set* b) { return a->ms < b->ms; });
    for (Set* set : oldest) {
      if (bytes <= low) break;
      drop_set(*set);
    }
  }
  return drop;
}

// Removes the chosen copies from the folder and the book.
Status remove_dropped(int recovery, Book& held, const std::vector<bool>& drop) {
  std::vector<Copy> kept;
  kept.reserve(held.copies.size());
  bool removed = false;
  for (std::size_t i = 0; i < held.copies.size(); ++i) {
    if (!drop[i]) {
      kept.push_back(std::move(held.copies[i]));
      continue;
    }
    const Copy& copy = held.copies[i];
    // The copy first: a record left alone by an interruption names nothing.
    ::unlinkat(recovery, (copy.stem + ".md").c_str(), 0);
    ::unlinkat(recovery, (copy.stem + ".json").c_str(), 0);
    held.bytes -= std::min(held.bytes, copy.bytes);
    removed = true;
  }
  held.copies = std::move(kept);
  if (removed && fio::full_sync(recovery) != 0) return fail(kUnavailable);
  return {};
}

std::mutex pruned_mutex;
std::map<std::string, std::uint64_t, std::less<>> pruned_at;

}  // namespace

std::string Store::recovery_version(int recovery) { return folder_version(recovery); }

void Store::keep_recovery_bounded(int recovery, const std::string& before, RecoveryCopy made) {
  std::lock_guard<std::mutex> hold(book_mutex);
  if (!book.version.empty() && book.version == before) {
    book.bytes += made.bytes;
    const std::string path = made.path;
    book.copies.push_back(std::move(made));
    const auto drop = choose_drops(book, recovery_cap_, fio::now_ms(), false, path);
    if (remove_dropped(recovery, book, drop).ok()) {
      book.version = folder_version(recovery);
      return;
    }
  } else {
    auto fresh = read_book(recovery);
    if (fresh) {
      book = std::move(*fresh);
      const auto drop = choose_drops(book, recovery_cap_, fio::now_ms(), false, made.path);
      if (remove_dropped(recovery, book, drop).ok()) {
        book.version = folder_version(recovery);
        return;
      }
    }
  }
  // What could not be removed now is removed by a later job; the job's own answer stands.
  book = Book{};
}

Status Store::prune_recovery(std::string_view root_id, std::uint64_t cap_bytes) {
  auto root = verified_root(root_id, true);
  if (!root) return root.status();
  // Only a recovery folder that exists is looked at: pruning never makes one.
  UniqueFd hidden(
      ::openat(root->dir.get(), kHiddenFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!hidden) return {};
  UniqueFd present(
      ::openat(hidden.get(), kRecoveryFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!present) return {};
  present.reset();
  auto checked_hidden = private_directory(root->dir.get(), kHiddenFolder);
  if (!checked_hidden) return checked_hidden.status();
  auto recovery = private_directory(checked_hidden->get(), kRecoveryFolder);
  if (!recovery) return recovery.status();

  std::lock_guard<std::mutex> hold(book_mutex);
  // Read afresh: whatever changed the folder meanwhile is seen.
  auto fresh = read_book(recovery->get());
  if (!fresh) {
    book = Book{};
    return fresh.status();
  }
  book = std::move(*fresh);
  const auto drop = choose_drops(book, cap_bytes, fio::now_ms(), true, std::nullopt);
  if (Status removed = remove_dropped(recovery->get(), book, drop); !removed) {
    book = Book{};
    return removed;
  }
  book.version = folder_version(recovery->get());
  return {};
}

void Store::prune_recovery_now_and_then(std::string_view root_id) {
  const std::uint64_t now = fio::now_ms();
  {
    std::lock_guard<std::mutex> hold(pruned_mutex);
    auto found = pruned_at.find(root_id);
    if (found != pruned_at.end() && now >= found->second &&
        now - found->second < kRecoveryPruneEveryMs)
      return;
    pruned_at[std::string(root_id)] = now;
  }
  // What it cannot remove now it removes on a later scan; the scan's answer stands.
  (void)prune_recovery(root_id, kRecoveryCapBytes);
}

}  // namespace orvane::markdown_store
