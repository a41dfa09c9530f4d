/*
 * Turns an absolute path into one media file: a single file is copied byte for byte, a folder
 * becomes an uncompressed zip. prepare opens the path, scans the tree and fixes the exact output
 * length in a SourcePlan. import later checks that the source still matches the plan, writes
 * through a sink capped at that length, and checks again before it finishes the media file. Both
 * rest on comparing snapshots: a difference between planned and current metadata ends the work
 * with folder_source_changed. Paths are walked one name at a time from open directory descriptors.
 */
#include "media/folder_transfer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>

#include "common/file_io.h"
#include "common/scalars.h"
#include "common/utf8.h"
#include "common/zip_writer.h"

namespace orvane::folder_transfer {

namespace {

constexpr char kInvalidPath[] = "folder_invalid_path";
constexpr char kSymlink[] = "folder_symlink_rejected";
constexpr char kSpecial[] = "folder_special_file_rejected";
constexpr char kChanged[] = "folder_source_changed";
constexpr char kUnavailable[] = "folder_source_unavailable";
constexpr char kSizeLimit[] = "folder_size_limit";
constexpr char kEntryLimit[] = "folder_entry_limit";
constexpr char kCancelled[] = "folder_cancelled";

Status fail(const char* code) { return Status::Error(code); }

// NFC of UTF-16 text; ICU failures leave the text as it was.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return text;
  icu::UnicodeString out = normalizer->normalize(text, status);
  return U_FAILURE(status) ? text : out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Root locale rules keep the result independent of the user's language; under Turkish rules the i
// of "conin$" would not become a plain I, and is_reserved_device would miss the name.
std::string upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  return to_utf8(u);
}

std::size_t scalar_count(std::string_view text) { return scalars::decode(text).size(); }

// The key that tells whether two folder paths name the same place.
Result<std::string> comparison_key(const std::string& path) {
  if (!utf8::valid(path)) return fail(kInvalidPath);
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  // Composed and lower-cased, so "/Home/Media/" and "/home/media" give one key. On a
  // case-sensitive disk these may be two folders; the key then errs towards refusing.
  icu::UnicodeString u = nfc(icu::UnicodeString::fromUTF8(slashed));
  u.toLower(icu::Locale::getRoot());
  std::string key = to_utf8(u);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

Result<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return fail(kUnavailable);
  std::string out = resolved;
  ::free(resolved);
  return out;
}

// Where the archive goes: the media file's data, never past the planned
// length.
class BoundedFile : public zip::Sink {
 public:
  BoundedFile(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}
  Status write(std::string_view bytes) override {
    // The first test keeps the subtraction in the second from wrapping. With limit 100 and
    // position 90, ten bytes pass (90 > 90 is false) and eleven fail (90 > 89).
    if (bytes.size() > limit_ || position_ > limit_ - bytes.size()) return fail(kSizeLimit);
    // position_ advances only once all bytes are out, so a failed write leaves it where it was.
    // pwrite takes an explicit offset and ignores the descriptor's own.
    std::uint64_t at = position_;
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(kUnavailable);
      }
      if (n == 0) return fail(kUnavailable);
      bytes.remove_prefix(static_cast<std::size_t>(n));
      at += static_cast<std::uint64_t>(n);
    }
    position_ = at;
    return Status::Ok();
  }
  Status seek(std::uint64_t position) override {
    if (position > limit_) return fail(kSizeLimit);
    position_ = position;
    return Status::Ok();
  }
  std::uint64_t position() const override { return position_; }

 private:
  int fd_;
  std::uint64_t limit_;
  std::uint64_t position_ = 0;
};

// Expects the part before the first dot, upper-cased. COM1 to COM9 and LPT1 to LPT9 are refused,
// while COM0 and COM10 pass.
bool is_reserved_device(const std::string& stem_upper) {
  static const char* const kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* n : kNames) {
    if (stem_upper == n) return true;
  }
  for (const char* prefix : {"COM", "LPT"}) {
    if (stem_upper.rfind(prefix, 0) != 0) continue;
    const std::string_view rest = std::string_view(stem_upper).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\xc2\xb9" || rest == "\xc2\xb2" || rest == "\xc2\xb3") return true;
  }
  return false;
}

// Joins with slashes and marks a directory by a trailing one: root "Photos" with components a and
// b gives "Photos/a/b" for a file and "Photos/a/b/" for a directory; without components a
// directory gives "Photos/".
std::string archive_path_of(const std::string& root_name, const std::vector<std::string>& components,
                            bool directory) {
  std::string out = root_name;
  for (const auto& c : components) {
    out += '/';
    out += c;
  }
  if (directory) out += '/';
  return out;
}

}  // namespace

// Refuses names that Windows cannot hold or would alter, even where the local disk allows them,
// because the archive may be unpacked elsewhere. UTF-8 is checked before decoding, and a valid
// name that is not empty decodes to at least one character, which back() needs.
Status validate_component(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return fail(kInvalidPath);
  if (name == "." || name == "..") return fail(kInvalidPath);
  if (!utf8::valid(name)) return fail(kInvalidPath);
  const std::u32string chars = scalars::decode(name);
  // Windows strips a trailing space or dot, so such a name would come back as another.
  if (chars.back() == U' ' || chars.back() == U'.') return fail(kInvalidPath);
  for (char32_t c : chars) {
    const auto type = u_charType(static_cast<UChar32>(c));
    // The format category holds invisible characters such as the zero-width joiner, so names with
    // joined emoji are refused too.
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return fail(kInvalidPath);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail(kInvalidPath);
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
      return fail(kInvalidPath);
    }
  }
  // Cut at the first dot, because a device name stays reserved with an extension: "nul.tar.gz"
  // gives "nul" and is refused. A name without a dot is taken whole, and ".profile" has an empty
  // stem and passes.
  const std::string_view stem = name.substr(0, name.find('.'));
  if (is_reserved_device(upper(stem))) return fail(kInvalidPath);
  return Status::Ok();
}

Status FolderMetadata::validate() const {
  if (Status s = validate_component(name); !s) return s;
  const Status invalid = Status::Error("folder_invalid_metadata");
  if (scalar_count(name) > kMaxRootNameChars || version != 1) return invalid;
  if (entry_count < 1 || entry_count > kMaxEntries || directory_count < 1) return invalid;
  // The first test keeps the unsigned subtraction from wrapping. Five entries with three files
  // need two directories; the root counts as one.
  if (file_count > entry_count || entry_count - file_count != directory_count) return invalid;
  return Status::Ok();
}

OrderedJson to_json(const FolderMetadata& m) {
  OrderedJson j = OrderedJson::object();
  j["version"] = m.version;
  j["name"] = m.name;
  j["entryCount"] = m.entry_count;
  j["fileCount"] = m.file_count;
  j["directoryCount"] = m.directory_count;
  return j;
}

OrderedJson to_json(const TransferSourceFile& source) {
  OrderedJson j = media_store::to_json(source.file);
  if (source.folder) j["folder"] = to_json(*source.folder);
  return j;
}

namespace desktop {

// The value is true for a directory and false for a regular file, while an error means anything
// else. Callers must test the Result first and then dereference it, since its own truth tells only
// success.
Result<bool> regular_or_directory(mode_t mode) {
  if (S_ISDIR(mode)) return true;
  if (S_ISREG(mode)) return false;
  if (S_ISLNK(mode)) return fail(kSymlink);
  return fail(kSpecial);
}

// Device and inode say which object is open, size and times whether it was altered. The change
// time also betrays an edit whose modification time was set back. Access time is left out, as
// reading the source can move it.
Result<Snapshot> snapshot(int fd) {
  auto st = file_io::status(fd);
  if (!st) return fail(kUnavailable);
  Snapshot s;
  s.device = static_cast<std::uint64_t>(st->st_dev);
  s.inode = static_cast<std::uint64_t>(st->st_ino);
  s.size = static_cast<std::uint64_t>(st->st_size);
  s.mode = static_cast<std::uint32_t>(st->st_mode);
  s.modified_s = st->st_mtim.tv_sec;
  s.modified_ns = st->st_mtim.tv_nsec;
  s.changed_s = st->st_ctim.tv_sec;
  s.changed_ns = st->st_ctim.tv_nsec;
  return s;
}

namespace platform {

Result<UniqueFd> open_at(int dir, std::string_view name, bool directory) {
  // A C string would end at the NUL, and a different, shorter name would be opened.
  if (file_io::has_nul(name)) return fail(kInvalidPath);
  // Non-blocking so that opening a FIFO returns; the type test refuses it.
  auto fd = file_io::open_at(dir, name, O_RDONLY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
  if (fd) return std::move(*fd);
  if (fd.error() == ELOOP) return fail(kSymlink);
  // O_DIRECTORY on a link, or a socket that cannot be opened: say what it is.
  struct stat st {};
  const std::string n(name);
  // This lookup only chooses the error code; the open has already failed, so a name replaced in
  // between can alter the message but not the refusal.
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(kSymlink);
    if (S_ISSOCK(st.st_mode)) return fail(kSpecial);
  }
  return fail(kUnavailable);
}

namespace {

// Opens `names` below `start` (already owned by `opened`), each but the last
// as a directory, each checked to be a directory or regular file.
Status descend(Opened& opened, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    // Opened relative to the parent's descriptor, so renaming a folder higher up during the walk
    // cannot redirect the rest. With no names the loop is skipped and opened stays at its start.
    auto next = open_at(opened.fd.get(), names[i], !last);
    if (!next) return next.status();
    auto st = file_io::status(next->get());
    if (!st) return fail(kUnavailable);
    if (auto kind = regular_or_directory(st->st_mode); !kind) return kind.status();
    // The parent is kept open as an ancestor; it is moved there before opened.fd is overwritten,
    // as both use the same field.
    opened.ancestors.push_back(std::move(opened.fd));
    opened.fd = std::move(*next);
    if (opened.path.empty() || opened.path.back() != '/') opened.path += '/';
    opened.path += names[i];
  }
  return Status::Ok();
}

}  // namespace

Result<Opened> absolute(const std::string& path) {
  auto names = file_io::split_absolute(path);
  if (!names) return fail(kInvalidPath);
  auto root = file_io::open_root();
  if (!root) return fail(kUnavailable);
  Opened opened;
  opened.path = "/";
  opened.fd = std::move(*root);
  if (Status s = descend(opened, *names); !s) return s;
  return opened;
}

Result<Opened> relative(const Opened& root, const std::vector<std::string>& components) {
  // Duplicated so that the result owns a descriptor and closing it leaves the root open. The copy
  // shares its file offset with the original.
  const int copy = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(kUnavailable);
  Opened opened;
  opened.path = root.path;
  opened.fd.reset(copy);
  if (Status s = descend(opened, components); !s) return s;
  return opened;
}

Result<std::vector<std::string>> children(int dir) {
  using R = Result<std::vector<std::string>>;
  // Opened afresh because a duplicated descriptor shares its read position with the root; a
  // listing there could start where the last one ended.
  auto self = open_at(dir, ".", true);
  if (!self) return self.status();
  auto reader = file_io::DirectoryReader::open(self->get());
  if (!reader) return fail(kUnavailable);
  std::vector<std::string> names;
  for (;;) {
    auto next = reader->next();
    if (!next) return fail(kUnavailable);
    if (!next->has_value()) break;
    std::string& name = (*next)->name;
    if (name == "." || name == "..") continue;
    if (!utf8::valid(name)) return fail(kInvalidPath);
    names.push_back(std::move(name));
    if (names.size() > kMaxEntries) return R::Error(kEntryLimit);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform

std::pair<std::string, std::string> collision_keys(std::string_view archive_path) {
  while (!archive_path.empty() && archive_path.back() == '/') archive_path.remove_suffix(1);
  const icu::UnicodeString composed = nfc(icu::UnicodeString::fromUTF8(
      icu::StringPiece(archive_path.data(), static_cast<int32_t>(archive_path.size()))));
  // One case is not enough: "straße" and "STRASSE" differ in lower case but both become "STRASSE"
  // in upper case. Case mapping can undo composition, hence the second nfc. The prefixes keep the
  // two kinds of key apart in the shared set.
  icu::UnicodeString lower = composed, upper_case = composed;
  lower.toLower(icu::Locale::getRoot());
  upper_case.toUpper(icu::Locale::getRoot());
  return {"lower:" + to_utf8(nfc(lower)), "upper:" + to_utf8(nfc(upper_case))};
}

// Walks depth first, adding a folder before its children. opened stays open through the recursion
// so that the closing snapshot looks at the same directory object as the first.
Status visit(const Opened& root, const std::string& root_name,
             const std::vector<std::string>& components, std::vector<Entry>& entries,
             std::set<std::string>& keys) {
  auto opened = platform::relative(root, components);
  if (!opened) return opened.status();
  auto first = snapshot(opened->fd.get());
  if (!first) return first.status();
  auto directory = regular_or_directory(first->mode);
  if (!directory) return directory.status();
  for (const auto& c : components) {
    if (Status s = validate_component(c); !s) return s;
  }
  // Checked before the children are read, which also bounds the recursion and the descriptors it
  // holds open.
  if (components.size() > kMaxDepth) return fail("folder_depth_limit");
  std::string archive_path = archive_path_of(root_name, components, *directory);
  if (archive_path.size() > kMaxArchivePathBytes) return fail(kInvalidPath);
  auto [lower, upper_key] = collision_keys(archive_path);
  if (keys.count(lower) || keys.count(upper_key)) return fail("folder_path_collision");
  keys.insert(std::move(lower));
  keys.insert(std::move(upper_key));
  entries.push_back(Entry{*first, components, std::move(archive_path), *directory});
  if (entries.size() > kMaxEntries) return fail(kEntryLimit);
  if (!*directory) return Status::Ok();

  auto names = platform::children(opened->fd.get());
  if (!names) return names.status();
  std::vector<std::string> child = components;
  for (const auto& name : *names) {
    if (Status s = validate_component(name); !s) return s;
    child.push_back(name);
    if (Status s = visit(root, root_name, child, entries, keys); !s) return s;
    child.pop_back();
  }
  // An entry added, removed or moved meanwhile changes the directory.
  auto second = snapshot(opened->fd.get());
  if (!second) return second.status();
  if (!(*second == *first)) return fail(kChanged);
  return Status::Ok();
}

Result<std::vector<Entry>> scan(const std::string& path, const std::string& root_name) {
  auto root = platform::absolute(path);
  if (!root) return root.status();
  auto st = file_io::status(root->fd.get());
  if (!st) return fail(kUnavailable);
  auto directory = regular_or_directory(st->st_mode);
  if (!directory) return directory.status();
  if (!*directory) return fail("folder_required");
  std::vector<Entry> entries;
  std::set<std::string> keys;
  if (Status s = visit(*root, root_name, {}, entries, keys); !s) return s;
  // Byte order puts a folder before what it holds, because its path is a prefix of theirs, and
  // "a.txt" before "a/". verify_tree relies on this fixed order to compare by index.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.archive_path < b.archive_path; });
  return entries;
}

// Scans the source again from its path. The counts are compared first so that the loop can index
// both lists; an equal count can still hide a replaced entry, which the field tests find.
Status verify_tree(const SourcePlan& plan) {
  auto fresh = scan(plan.path, plan.name);
  if (!fresh) return fresh.status();
  if (fresh->size() != plan.entries.size()) return fail(kChanged);
  for (std::size_t i = 0; i < fresh->size(); ++i) {
    const Entry& a = (*fresh)[i];
    const Entry& b = plan.entries[i];
    if (a.directory != b.directory || a.components != b.components ||
        a.archive_path != b.archive_path || !(a.snapshot == b.snapshot)) {
      return fail(kChanged);
    }
  }
  return Status::Ok();
}

Result<SourcePlan> prepare(const std::string& path, const std::string& media_root) {
  using R = Result<SourcePlan>;
  auto opened = platform::absolute(path);
  if (!opened) return opened.status();
  auto picked = snapshot(opened->fd.get());
  if (!picked) return picked.status();
  auto directory = regular_or_directory(picked->mode);
  if (!directory) return directory.status();
  auto names = file_io::split_absolute(path);
  if (!names || names->empty() || !utf8::valid(names->back())) return fail(kInvalidPath);
  const std::string name = names->back();
  // A folder's name heads every path of its archive, which must suit any
  // system; a single file keeps its own name (the media store cleans it),
  // as the browser build sends it.
  if (*directory) {
    if (Status s = validate_component(name); !s) return s;
  }

  SourcePlan plan;
  plan.path = path;
  plan.name = name;
  plan.directory = *directory;
  if (*directory) {
    auto picked_real = canonical(path);
    if (!picked_real) return picked_real.status();
    auto media_real = canonical(media_root);
    if (!media_real) return media_real.status();
    // With the store at /home/u/media, picking /home/u is refused because the store's key starts
    // with "/home/u/"; the added slash lets /home/u/med pass. import writes its archive into the
    // store, so such a source would change while it is packed.
    auto picked_key = comparison_key(*picked_real);
    if (!picked_key) return picked_key.status();
    auto media_key = comparison_key(*media_real);
    if (!media_key) return media_key.status();
    // Neither the media store nor a folder holding it can be packed.
    if (scalar_count(name) > kMaxRootNameChars || *picked_key == *media_key ||
        media_key->rfind(*picked_key + "/", 0) == 0) {
      return R::Error("folder_invalid_root");
    }
    auto entries = scan(path, name);
    if (!entries) return entries.status();
    plan.entries = std::move(*entries);
  } else {
    auto fresh = snapshot(opened->fd.get());
    if (!fresh) return fresh.status();
    plan.entries.push_back(Entry{*fresh, {}, name, false});
  }

  auto root = std::find_if(plan.entries.begin(), plan.entries.end(),
                           [](const Entry& e) { return e.components.empty(); });
  // Ties the plan to the object first opened: scan went through the path again, and it may have
  // led elsewhere by then.
  if (root == plan.entries.end() || !(root->snapshot == *picked)) return fail(kChanged);

  if (*directory) {
    // This must be the exact archive length, since import refuses any other.
    std::uint64_t estimate = zip::kEndRecordBytes;
    for (const Entry& e : plan.entries) {
      const std::uint64_t data = e.directory ? 0 : e.snapshot.size;
      // Data is stored uncompressed and the path is written twice, in the local header and in the
      // central directory: 1,000 bytes at "Photos/a.jpg" (12 bytes) add 1,024 plus the fixed
      // overhead.
      const std::uint64_t add = zip::kEntryOverheadBytes + 2 * e.archive_path.size() + data;
      // The sum itself may wrap, which shows as add below data; the second test guards the running
      // total.
      if (add < data || estimate > UINT64_MAX - add) return fail(kSizeLimit);
      estimate += add;
    }
    plan.estimate = estimate;
  } else {
    plan.estimate = picked->size;
  }
  if (plan.estimate > kMaxEstimate) return fail(kSizeLimit);
  return plan;
}

// Reads from the descriptor's current offset, so callers pass one that has not been read from. An
// empty file skips the loop but still gets the closing checks.
Status copy_exact(int from, std::uint64_t size, const Snapshot& expected,
                  const std::function<Status(std::string_view)>& out) {
  std::string buffer(kCopyPiece, '\0');
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::read(from, buffer.data() + got, want - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(kUnavailable);
      }
      // The file ends before its planned size: it shrank.
      if (n == 0) return fail(kChanged);
      got += static_cast<std::size_t>(n);
    }
    // The callback's own code is lost here; Tracker::outcome puts the cancellation back.
    if (Status s = out(std::string_view(buffer.data(), got)); !s) return fail(kUnavailable);
    left -= got;
  }
  char extra;
  ssize_t n;
  // One byte more than planned means the file grew during the copy.
  do {
    n = ::read(from, &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(kUnavailable);
  if (n > 0) return fail(kChanged);
  // Finds an overwrite in place that kept the size, through the times.
  auto after = snapshot(from);
  if (!after) return after.status();
  if (!(*after == expected)) return fail(kChanged);
  return Status::Ok();
}

namespace {

Status same(const Result<Snapshot>& now, const Snapshot& planned) {
  if (!now) return now.status();
  return *now == planned ? Status::Ok() : fail(kChanged);
}

// Counts the copied bytes for the caller's progress, which may stop the copy.
class Tracker {
 public:
  Tracker(const Progress& progress, const SourcePlan& plan) : progress_(progress) {
    for (const Entry& e : plan.entries) {
      if (!e.directory) total_ += e.snapshot.size;
    }
  }
  bool tell(std::uint64_t more) {
    copied_ += more;
    // A stop is remembered: later calls keep answering false even if the callback changes its
    // mind.
    if (progress_ && !progress_(copied_, total_)) stopped_ = true;
    return !stopped_;
  }
  // A copy that failed because the caller stopped it reports that.
  Status outcome(Status s) const { return stopped_ ? fail(kCancelled) : s; }

 private:
  const Progress& progress_;
  std::uint64_t copied_ = 0;
  std::uint64_t total_ = 0;
  bool stopped_ = false;
};

Status pack_folder(const Opened& root, const SourcePlan& plan, int data_fd, Tracker& tracker) {
  BoundedFile sink(data_fd, plan.estimate);
  zip::StoredZipWriter writer(sink);
  for (const Entry& entry : plan.entries) {
    // Zero bytes, just to let the caller stop between entries, folders and empty files included.
    if (!tracker.tell(0)) return fail(kCancelled);
    auto opened = platform::relative(root, entry.components);
    if (!opened) return opened.status();
    if (Status s = same(snapshot(opened->fd.get()), entry.snapshot); !s) return s;
    if (entry.directory) {
      if (!writer.add_directory(entry.archive_path)) return fail(kUnavailable);
    } else {
      if (!writer.start_file(entry.archive_path)) return fail(kUnavailable);
      if (Status s = same(snapshot(opened->fd.get()), entry.snapshot); !s) return s;
      if (Status s = copy_exact(opened->fd.get(), entry.snapshot.size, entry.snapshot,
                                [&](std::string_view bytes) {
                                  Status written = writer.write_data(bytes);
                                  if (written && !tracker.tell(bytes.size())) return fail(kCancelled);
                                  return written;
                                });
          !s) {
        return tracker.outcome(s);
      }
      if (!writer.finish_file()) return fail(kUnavailable);
    }
    // Something swapped in under the same name since the open is caught here.
    auto again = platform::relative(root, entry.components);
    if (!again) return again.status();
    if (Status s = same(snapshot(again->fd.get()), entry.snapshot); !s) return s;
  }
  if (!writer.finish()) return fail(kUnavailable);
  // Rescans at the end, as an entry packed early may have changed while later ones were copied,
  // and a new file would match no planned entry.
  return verify_tree(plan);
}

Status copy_file(const Opened& item, const SourcePlan& plan, int data_fd, Tracker& tracker) {
  const Entry& entry = plan.entries.front();
  // Shares its offset with item.fd, which import has not read from, so the copy begins at byte 0.
  const int copy = ::fcntl(item.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(kUnavailable);
  UniqueFd from(copy);
  if (Status s = same(snapshot(from.get()), entry.snapshot); !s) return s;
  BoundedFile sink(data_fd, plan.estimate);
  if (Status s = copy_exact(from.get(), entry.snapshot.size, entry.snapshot,
                            [&](std::string_view bytes) {
                              Status written = sink.write(bytes);
                              if (written && !tracker.tell(bytes.size())) return fail(kCancelled);
                              return written;
                            });
      !s) {
    return tracker.outcome(s);
  }
  // Opening the path again tells whether it still leads to the file that was copied, and not to
  // one renamed over it.
  auto reopened = platform::absolute(plan.path);
  if (!reopened) return reopened.status();
  return same(snapshot(reopened->fd.get()), entry.snapshot);
}

}  // namespace

Result<TransferSourceFile> import(media_store::MediaStore store, const SourcePlan& plan,
                                  const Progress& progress) {
  using R = Result<TransferSourceFile>;
  auto root_entry = std::find_if(plan.entries.begin(), plan.entries.end(),
                                 [](const Entry& e) { return e.components.empty(); });
  if (root_entry == plan.entries.end()) return fail(kChanged);
  auto opened = platform::absolute(plan.path);
  if (!opened) return opened.status();
  if (Status s = same(snapshot(opened->fd.get()), root_entry->snapshot); !s) return s;
  if (plan.directory) {
    if (Status s = verify_tree(plan); !s) return s;
  }

  auto made = plan.directory
                  ? store.create_with_purpose(plan.name + ".zip", "application/zip", plan.estimate,
                                              media_store::CachePurpose::Download)
                  : store.create_with_purpose(plan.name, "application/octet-stream", plan.estimate,
                                              media_store::CachePurpose::Download);
  if (!made) return made.status();
  const std::string handle = made->handle;
  // From here on a failing exit must go through discard, or a half-made media file would stay in
  // the store. The first error is kept; that of the discard is dropped.
  auto discard = [&](Status status) -> R {
    (void)store.discard(handle);
    return status;
  };
  auto data_path = store.path(handle, "bin");
  if (!data_path) return discard(data_path.status());
  int raw;
  do {
    // O_TRUNC starts from an empty file, which the length test below depends on; O_NOFOLLOW
    // refuses a link in its place.
    raw = ::open(data_path->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return discard(fail(kUnavailable));
  UniqueFd data(raw);

  Tracker tracker(progress, plan);
  Status packed = plan.directory ? pack_folder(*opened, plan, data.get(), tracker)
                                 : copy_file(*opened, plan, data.get(), tracker);
  if (!packed) return discard(packed);
  if (file_io::full_sync(data.get()) != 0) return discard(fail(kUnavailable));
  auto st = file_io::status(data.get());
  if (!st) return discard(fail(kUnavailable));
  // BoundedFile stops an archive that is too long; this finds one that is too short.
  if (static_cast<std::uint64_t>(st->st_size) != plan.estimate) {
    return discard(fail("folder_archive_length_invalid"));
  }
  data.reset();
  auto finished = store.finish(handle);
  if (!finished) return discard(finished.status());

  TransferSourceFile result;
  result.file = std::move(*finished);
  if (plan.directory) {
    FolderMetadata m;
    m.name = plan.name;
    m.entry_count = plan.entries.size();
    m.directory_count = static_cast<std::uint64_t>(std::count_if(
        plan.entries.begin(), plan.entries.end(), [](const Entry& e) { return e.directory; }));
    // Derived by subtraction, so the sum that validate tests holds by construction.
    m.file_count = m.entry_count - m.directory_count;
    if (Status s = m.validate(); !s) return discard(Status::Error("folder_invalid_metadata"));
    result.folder = std::move(m);
  }
  return result;
}

}  // namespace desktop

}  // namespace orvane::folder_transfer
