/*
 * Keeps recordings and their photos as small groups of files under one media root, each group
 * sharing an id, and drives the native audio capture that fills them. Calls arrive through `call`
 * or `pick_photo`, and `work` runs each step on the blocking pool with the state's mutex held;
 * slow waits for a permission, a dialog or a conversion fall between steps, so every later step
 * checks again what an earlier one found. A start is reserve, then permission, then begin; a
 * checkpoint thread shares the mutex and saves progress until finish or cancel ends it. On disk a
 * cancellation tombstone outranks everything else, and the order in which files are written and
 * removed lets an interrupted operation be taken up again.
 */
#include "recording/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <thread>
#include <utility>

#include "common/file_io.h"
#include "common/json_strict.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "platform/audio_recorder.h"
#include "platform/dialogs.h"
#include "platform/fragmented_mp4.h"
#include "recording/recorder_internal.h"
#include "recording/recording_bridge.h"
#include "shell/task_pool.h"

namespace orvane::recorder {

namespace {

constexpr char kInvalidId[] = "invalid_recording_id";
constexpr char kInvalidFile[] = "invalid_recording_file";
constexpr char kInvalidManifest[] = "invalid_recording_manifest";
constexpr char kNotOwned[] = "recording_target_not_owned";
constexpr char kTooMany[] = "recording_store_too_many_items";
constexpr char kCancelled[] = "recording_cancelled";
constexpr char kStorage[] = "native_recording_storage_failed";
constexpr char kLockFailed[] = "native_recording_lock_failed";
constexpr char kBusy[] = "native_recording_store_busy";
constexpr char kUnsupported[] = "native_recording_unsupported";
constexpr char kInvalidPhoto[] = "invalid_recording_photo";
constexpr char kPhotoTooLarge[] = "recording_photo_too_large";
constexpr char kSourceChanged[] = "recording_photo_source_changed";
// Given to each recording by reserve and demanded by load, so a manifest with any other type is
// treated as not belonging to the recorder.
constexpr char kMime[] = "audio/mp4";

Status fail(const char* code) { return Status::Error(code); }
Result<Json> fail_json(const std::string& code) { return Result<Json>::Error(code); }

using internal::canonical;
using internal::string_at;

// The capture and photo calls take C strings, which end at the first NUL. A path containing one
// would name a different file there than it does here, so it is refused.
Result<std::string> c_path(const std::string& path) {
  if (file_io::has_nul(path)) return Result<std::string>::Error(kStorage);
  return path;
}

// Makes a timestamp usable in a file name: a time of 09:30:15.250Z becomes 09-30-15.250Z.
std::string dashes_for_colons(std::string text) {
  std::replace(text.begin(), text.end(), ':', '-');
  return text;
}

// Runs `job` on the blocking pool and waits; an exception or a dropped job
// answers `on_failure`.
Result<Json> on_blocking_pool(shell::AppHandle& app, std::function<Result<Json>()> job,
                              const std::string& on_failure) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> done = answer->get_future();
  app.blocking_pool().post([answer, job = std::move(job), on_failure]() {
    try {
      // If the job throws, the promise has not been set yet, so the handler below can still fill
      // it with the failure answer.
      answer->set_value(job());
    } catch (...) {
      answer->set_value(fail_json(on_failure));
    }
  });
  try {
    return done.get();
  } catch (...) {
    return fail_json(on_failure);
  }
}

// --- the permission channel -------------------------------------------------

struct PermissionChannel {
  std::mutex mutex;
  std::condition_variable ready;
  // Stays empty until an answer comes, which is how the waiter tells silence from any result code.
  std::optional<std::int32_t> value;
};

// Receives the permission answer, perhaps after the waiter has timed out. The context is a
// heap-held shared pointer of its own, so the channel is still alive however late this runs.
void permission_result(void* context, std::int32_t result) {
  auto* box = static_cast<std::shared_ptr<PermissionChannel>*>(context);
  {
    std::lock_guard lock((*box)->mutex);
    (*box)->value = result;
  }
  (*box)->ready.notify_all();
  // Freed last, since both the lock and the notification above reach the channel through it. This
  // also means the callback must run no more than once for each context.
  delete box;
}

// --- the checkpoint thread ----------------------------------------------------

void checkpoint_loop(std::weak_ptr<RecorderState> weak) {
  // Wakes every five seconds and looks for work. Between rounds it holds only a weak pointer, so
  // it does not keep the recorder alive and ends at the first wake after the state is gone.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::shared_ptr<RecorderState> state = weak.lock();
    if (!state) return;
    // Declared after `state`, so it unlocks before that reference is dropped; the reference may be
    // the last, and dropping it frees the mutex.
    std::lock_guard lock(state->mutex);
    if (state->poisoned) continue;
    Recorder& r = state->recorder;
    if (r.checkpoint_due()) {
      // A recording whose progress cannot be saved is ended with that as its reason. Nobody waits
      // for this thread's answer, so the result is dropped; the page learns of it from its next
      // status or list.
      if (!r.checkpoint()) (void)r.finish(std::string(kErrorCheckpoint));
    }
  }
}

}  // namespace

// --- records -----------------------------------------------------------------

media_store::MediaFile Recording::media() const {
  media_store::MediaFile file;
  file.handle = handle;
  file.name = name;
  file.mime = mime;
  file.byte_length = byte_length;
  file.owned = true;
  // An interrupted recording is still playable if it has audio, so it counts as complete. One
  // marked "interrupted" with 0 bytes does not, nor does one still "recording" with 9000.
  file.complete = (status == "completed" || status == "interrupted") && byte_length > 0;
  return file;
}

// The keys keep this order in the file. An absent end or error is written as null, which
// parse_recording reads back as absent.
OrderedJson to_manifest(const Recording& r) {
  OrderedJson out = OrderedJson::object();
  out["recordingId"] = r.recording_id;
  out["handle"] = r.handle;
  out["name"] = r.name;
  out["mime"] = r.mime;
  out["status"] = r.status;
  out["startedAt"] = r.started_at;
  out["endedAt"] = r.ended_at ? OrderedJson(*r.ended_at) : OrderedJson(nullptr);
  out["durationMs"] = r.duration_ms;
  out["byteLength"] = r.byte_length;
  out["error"] = r.error ? OrderedJson(*r.error) : OrderedJson(nullptr);
  out["capturePending"] = r.capture_pending;
  out["checkpointAt"] = r.checkpoint_at;
  return out;
}

// Goes through text because the manifest and the answers use two different JSON types.
Json to_json(const Recording& r) { return Json::parse(to_manifest(r).dump()); }

// Checks only that the fields are there and of the right type; unknown keys are ignored. Whether
// the values make sense for the id being loaded is left to load.
std::optional<Recording> parse_recording(std::string_view text) {
  auto parsed = json_strict::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const OrderedJson& v = *parsed;
  Recording r;
  auto text_field = [&](const char* key, std::string& out) {
    auto s = string_at(v, key);
    if (!s) return false;
    out = *s;
    return true;
  };
  // Missing and null both mean no value; any other type than a string refuses the whole record.
  auto nullable_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // An optional number may be left out, but one that is present must still be a valid unsigned
  // number.
  auto number = [&](const char* key, std::uint64_t& out, bool required) {
    auto it = v.find(key);
    if (it == v.end()) return !required;
    auto n = json_strict::as_u64(*it);
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!text_field("recordingId", r.recording_id) || !text_field("handle", r.handle) ||
      !text_field("name", r.name) || !text_field("mime", r.mime) || !text_field("status", r.status) ||
      !text_field("startedAt", r.started_at) || !nullable_text("endedAt", r.ended_at) ||
      !number("durationMs", r.duration_ms, true) || !number("byteLength", r.byte_length, true) ||
      !nullable_text("error", r.error) || !number("capturePending", r.capture_pending, false)) {
    return std::nullopt;
  }
  // May be absent, but unlike endedAt may not be null.
  if (auto it = v.find("checkpointAt"); it != v.end()) {
    if (!it->is_string()) return std::nullopt;
    r.checkpoint_at = it->get<std::string>();
  }
  return r;
}

// UTC time with fixed-width fields, so for four-digit years comparing two of these texts as
// strings compares the times; the sorting of recordings and photos relies on it. A count of 61500
// ms since the epoch gives 61 whole seconds and the ending 01.500Z.
std::string now() {
  const auto t = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// --- the store -----------------------------------------------------------------

Recorder::Recorder(std::string root, UniqueFd root_fd, UniqueFd lock_fd)
    : root_(std::move(root)), root_fd_(std::move(root_fd)), lock_fd_(std::move(lock_fd)),
      session_id_(uuid::new_v4()) {}

// Turns an id and an extension into a name relative to the root descriptor. A name not yet in use
// is fine, but anything there other than a regular file is refused; links are not followed, so a
// link is refused too.
Result<std::string> Recorder::entry(const std::string& id, const std::string& extension) const {
  if (!canonical(id)) return Result<std::string>::Error(kInvalidId);
  std::string name = id + "." + extension;
  struct stat st {};
  if (::fstatat(root_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return Result<std::string>::Error(kInvalidFile);
  }
  return name;
}

// Looks at the entry itself, so a link whose target is gone still counts as present.
bool Recorder::exists(const std::string& name) const {
  struct stat st {};
  return ::fstatat(root_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Only for the native calls that want a full path; the recorder's own file access goes through the
// root descriptor.
Result<std::string> Recorder::path(const std::string& id, const std::string& extension) const {
  auto name = entry(id, extension);
  if (!name) return name;
  return root_ + "/" + *name;
}

Result<std::string> Recorder::read_text(const std::string& id, const std::string& extension) const {
  auto name = entry(id, extension);
  if (!name) return name;
  // Opened without following a link and checked on the descriptor, so
  // nothing swapped in after the look above is read.
  auto fd = file_io::open_at(root_fd_.get(), *name, O_RDONLY | O_NONBLOCK);
  // ELOOP is how the open reports a link in the last place of the name, so it answers as an
  // invalid file and not as a storage failure.
  if (!fd) return Result<std::string>::Error(fd.error() == ELOOP ? kInvalidFile : kStorage);
  auto st = file_io::status(fd->get());
  if (!st) return Result<std::string>::Error(kStorage);
  if (!S_ISREG(st->st_mode)) return Result<std::string>::Error(kInvalidFile);
  if (static_cast<std::uint64_t>(st->st_size) > kMaxRecordBytes) {
    return Result<std::string>::Error(kInvalidManifest);
  }
  // Asks for one byte more than the limit: a file that grew after the size check yields that extra
  // byte and is refused below, instead of being cut short and parsed.
  auto bytes = file_io::read_up_to(fd->get(), kMaxRecordBytes + 1);
  if (!bytes) return Result<std::string>::Error(kStorage);
  if (bytes->size() > kMaxRecordBytes) return Result<std::string>::Error(kInvalidManifest);
  return std::move(*bytes);
}

Result<OrderedJson> Recorder::read(const std::string& id, const std::string& extension) const {
  auto text = read_text(id, extension);
  if (!text) return text.status();
  auto parsed = json_strict::parse(*text);
  if (!parsed) return Result<OrderedJson>::Error(kInvalidManifest);
  return std::move(*parsed);
}

// Replaces a record as a whole: the bytes go to a temporary file which is then renamed over the
// old name, so a reader finds the old record or the new one and never half of either.
Status Recorder::save(const std::string& id, const std::string& extension, const OrderedJson& value) const {
  auto name = entry(id, extension);
  if (!name) return name.status();
  std::string bytes;
  try {
    bytes = value.dump();
  } catch (...) {
    return fail(kStorage);
  }
  if (bytes.size() > kMaxRecordBytes) return fail(kInvalidManifest);
  // A fresh name for each save, so two never meet. It ends in .tmp, which no listing of records
  // matches, so a leftover is not taken for one.
  const std::string temp = ".recorder-" + uuid::new_v4() + ".tmp";
  auto fd = file_io::create_exclusive(root_fd_.get(), temp, bytes, 0600);
  if (!fd) return fail(kStorage);
  fd->reset();
  // Removes the temporary file on each early return from here on, until the rename has used it up.
  file_io::TempFileGuard guard(root_fd_.get(), temp);
  struct stat st {};
  if (::fstatat(root_fd_.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return fail(kInvalidFile);
  }
  if (file_io::rename_replace(root_fd_.get(), temp, root_fd_.get(), *name) != 0) return fail(kStorage);
  guard.commit();
  // The rename itself lives in the directory, so that is synced as well. If this fails the caller
  // gets an error although the new record is already in place.
  if (file_io::full_sync(root_fd_.get()) != 0) return fail(kStorage);
  return Status::Ok();
}

// A file already gone counts as removed. That is what lets cleanup be run again after it stopped
// half-way.
Status Recorder::remove(const std::string& id, const std::string& extension) const {
  auto name = entry(id, extension);
  if (!name) return name.status();
  const int err = file_io::remove_at(root_fd_.get(), *name);
  if (err != 0 && err != ENOENT) return fail(kStorage);
  return Status::Ok();
}

// Lists the ids that have a file with this extension, in directory order.
Result<std::vector<std::string>> Recorder::ids(const std::string& extension) const {
  using Out = Result<std::vector<std::string>>;
  auto reader = file_io::DirectoryReader::open(root_fd_.get());
  if (!reader) return Out::Error(kStorage);
  const std::string suffix = "." + extension;
  std::vector<std::string> out;
  std::size_t count = 0;
  for (;;) {
    auto next = reader->next();
    if (!next) return Out::Error(kStorage);
    if (!next->has_value()) break;
    // Counts every entry the reader yields, matching or not, so the limit bounds the walk and not
    // just the result.
    if (++count > kMaxListedEntries) return Out::Error(kTooMany);
    const std::string& name = (*next)->name;
    // A name no longer than the suffix has no id in front of it. For ".capture.json", 13
    // characters, the 12 of "capture.json" are skipped here.
    if (!utf8::valid(name) || name.size() <= suffix.size()) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string stem = name.substr(0, name.size() - suffix.size());
    if (canonical(stem)) out.push_back(std::move(stem));
  }
  return out;
}

// The tombstone's presence alone decides; what it contains is not read.
Result<bool> Recorder::cancelled(const std::string& id) const {
  auto name = entry(id, "cancelled.json");
  if (!name) return name.status();
  return exists(*name);
}

// Counts the photo picks still under way for a recording, by walking the markers of all of them. A
// marker that cannot be read cannot be assigned to a recording and is left out of the count.
Result<std::uint64_t> Recorder::pending(const std::string& id) const {
  auto markers = ids("capture.json");
  if (!markers) return markers.status();
  std::uint64_t count = 0;
  for (const std::string& photo : *markers) {
    auto marker = read(photo, "capture.json");
    if (!marker) continue;
    if (string_at(*marker, "recordingId") == id) ++count;
  }
  return count;
}

Result<std::uint64_t> Recorder::file_length(const std::string& id) const {
  using Out = Result<std::uint64_t>;
  auto name = entry(id, "bin");
  if (!name) return name.status();
  struct stat st {};
  if (::fstatat(root_fd_.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // No audio file yet is a length of 0, not a failure.
    return errno == ENOENT ? Out(0) : Out::Error(kStorage);
  }
  if (!S_ISREG(st.st_mode)) return Out::Error(kStorage);
  return static_cast<std::uint64_t>(st.st_size);
}

// Asked before anything is written or deleted for an id. With a manifest, that manifest must load;
// without one, there must be no audio or media record either. An id with no files at all passes,
// so a cancel can leave its tombstone before a start has come.
Status Recorder::validate_ownership(const std::string& id) const {
  auto manifest = entry(id, "recording.json");
  if (!manifest) return manifest.status();
  if (exists(*manifest)) {
    auto loaded = load(id);
    return loaded ? Status::Ok() : loaded.status();
  }
  auto audio = entry(id, "bin");
  if (!audio || exists(*audio)) return fail(kNotOwned);
  auto record = entry(id, "json");
  if (!record) return record.status();
  if (exists(*record)) return fail(kNotOwned);
  return Status::Ok();
}

Result<Recording> Recorder::load(const std::string& id) const {
  auto text = read_text(id, "recording.json");
  if (!text) return text.status();
  auto r = parse_recording(*text);
  if (!r) return Result<Recording>::Error(kInvalidManifest);
  const bool known = r->status == "recording" || r->status == "paused" || r->status == "completed" ||
                     r->status == "interrupted";
  // The id inside must match the file's name, so a manifest copied or renamed to another id cannot
  // stand for it.
  if (r->recording_id != id || r->handle != id || r->mime != kMime || !known) {
    return Result<Recording>::Error(kNotOwned);
  }
  return std::move(*r);
}

Status Recorder::persist(const Recording& r) const {
  // Without this look a late checkpoint could write back the files that a cancel has just removed.
  auto gone = cancelled(r.recording_id);
  if (!gone) return gone.status();
  if (*gone) return fail(kCancelled);
  // The manifest is written before the media record derived from it. If the second save fails the
  // manifest is already the newer of the two, and the next persist writes both again.
  if (Status s = save(r.recording_id, "recording.json", to_manifest(r)); !s) return s;
  return save(r.recording_id, "json", media_store::to_json(r.media()));
}

// --- the life cycle ------------------------------------------------------------

Status Recorder::reserve(const std::string& id) {
  // Claims the id and the one active place, without touching the microphone. After it, begin has
  // to start the capture or give the claim up.
  if (!canonical(id)) return fail(kInvalidId);
  if (active_) return fail("recording_already_active");
  auto gone = cancelled(id);
  if (!gone) return gone.status();
  if (*gone) return fail(kCancelled);
  // None of the three files may exist, so a start never continues or overwrites an earlier
  // recording.
  for (const char* extension : {"recording.json", "json", "bin"}) {
    auto name = entry(id, extension);
    if (!name) return name.status();
    if (exists(*name)) return fail("recording_id_already_exists");
  }
  const std::string t = now();
  Recording r;
  r.recording_id = r.handle = id;
  r.name = "录音 " + dashes_for_colons(t) + ".m4a";
  r.mime = kMime;
  r.status = "recording";
  r.started_at = t;
  r.checkpoint_at = t;
  // Saved before the audio file is made, because audio without a manifest fails validate_ownership
  // and could then not be cancelled. Should the next step fail, the manifest is left saying
  // "recording" with nothing active, which list later closes.
  if (Status s = persist(r); !s) return s;
  auto audio = file_io::open_at(root_fd_.get(), id + ".bin", O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!audio) return fail(kStorage);
  active_ = std::move(r);
  // The recording is active but the device is not; it stays so until begin has started the
  // capture.
  native_active_ = false;
  return Status::Ok();
}

Status Recorder::start_audio(const std::string& id) {
  auto full = path(id, "bin");
  if (!full) return full.status();
  auto text = c_path(*full);
  if (!text) return text.status();
  switch (ov_recording_start(text->c_str())) {
    case 0: {
      auto fd = file_io::open_at(root_fd_.get(), id + ".bin", O_RDONLY | O_NONBLOCK);
      // Sets owner-only access again now that the capture has the file open. If that cannot be
      // done the capture is stopped, so that a start reported as failed leaves no microphone
      // running.
      if (!fd || ::fchmod(fd->get(), 0600) != 0) {
        (void)ov_recording_stop();
        return fail(kStorage);
      }
      return Status::Ok();
    }
    case 1:
      return fail("microphone_permission_required");
    case 2:
      return fail("microphone_unavailable");
    case 4:
      return fail("recording_already_active");
    default:
      return fail("native_recording_start_failed");
  }
}

// The last step of a start. The mutex was free while the user answered the permission question, so
// the reservation may have been cancelled, stopped or replaced since; the checks below find that
// out first.
Result<Json> Recorder::begin(const std::string& id, const std::optional<std::string>& permission_error) {
  auto gone = cancelled(id);
  if (!gone) return gone.status();
  if (*gone || !active_ || active_->recording_id != id) return fail_json(kCancelled);
  // A refused permission cancels the reservation: the active place is free again and the half-made
  // files go. The tombstone also means this id cannot be used for another try.
  if (permission_error) {
    auto tomb = cancel(id);
    if (!tomb) return tomb;
    return fail_json(*permission_error);
  }
  // A device that does not start ends the recording as interrupted rather than removing it. The
  // page still gets the start's own error, unless finishing fails as well.
  if (Status started = start_audio(id); !started) {
    auto finished = finish(std::string(kErrorStart));
    if (!finished) return finished;
    return fail_json(started.code());
  }
  // Set before the checkpoint, so that the snapshot inside it already reads the device's clock.
  native_active_ = true;
  if (Status s = checkpoint(); !s) return s;
  return status();
}

// Gives the active recording with its live duration, length and pending photos, in a copy; the
// stored one changes only in checkpoint. It can also end the recording, when the device has
// failed, and then answers empty just as if none were active.
Result<std::optional<Recording>> Recorder::snapshot() {
  using Out = Result<std::optional<Recording>>;
  if (!active_) return std::optional<Recording>();
  Recording copy = *active_;
  bool healthy = true;
  if (native_active_) {
    const OvRecordingSnapshot s = ov_recording_snapshot();
    copy.duration_ms = s.elapsed_ms;
    // A device that is not recording is in order only while the recording is paused. Status
    // "recording" with the device's flag at 0 counts as a lost device, and so does any failure
    // flag.
    healthy = s.failed == 0 && (s.recording != 0 || copy.status != "recording");
  }
  if (!healthy) {
    auto finished = finish(std::string(kErrorDevice));
    if (!finished) return finished.status();
    return std::optional<Recording>();
  }
  auto length = file_length(copy.recording_id);
  if (!length) return length.status();
  auto captures = pending(copy.recording_id);
  if (!captures) return captures.status();
  copy.byte_length = *length;
  copy.capture_pending = *captures;
  return Out(std::optional<Recording>(std::move(copy)));
}

// Saves the live figures. Nothing active, and a recording that had to be ended on the way, both
// count as success.
Status Recorder::checkpoint() {
  auto snap = snapshot();
  if (!snap) return snap.status();
  if (!*snap) return Status::Ok();
  Recording copy = std::move(**snap);
  // Past the limit the recording is finished, so its audio is sealed and kept instead of growing
  // further.
  if (copy.byte_length > kCheckpointLimit) {
    auto finished = finish(std::string(kErrorSizeLimit));
    return finished ? Status::Ok() : finished.status();
  }
  copy.checkpoint_at = now();
  // Written to disk first: if that fails the recording in memory keeps the figures of its last
  // successful checkpoint.
  if (Status s = persist(copy); !s) return s;
  if (active_) active_ = std::move(copy);
  return Status::Ok();
}

Result<Json> Recorder::status() {
  auto snap = snapshot();
  if (!snap) {
    // `untold_` is a storage failure that has not reached the page. If the same code is being
    // answered now, it has been told, and the next call must not repeat it.
    if (untold_ == snap.status().code()) untold_.reset();
    return snap.status();
  }
  if (!*snap) {
    // Told once: the exchange clears it, so the first status after a failed finish answers the
    // error and the next one null.
    if (auto code = std::exchange(untold_, std::nullopt)) return fail_json(*code);
    return Json(nullptr);
  }
  return to_json(**snap);
}

Result<Json> Recorder::pause() {
  if (!active_) return fail_json("no_active_recording");
  if (!native_active_) return fail_json("recording_state_unavailable");
  // Pausing a paused recording is no error; the device is left alone and the current state
  // answered.
  if (active_->status != "recording") return status();
  if (ov_recording_pause() != 0) return fail_json("recording_state_unavailable");
  // Set only after the device has paused, and before the checkpoint: its health check would
  // otherwise see "recording" with a silent device and end the recording.
  active_->status = "paused";
  if (Status s = checkpoint(); !s) return s;
  return status();
}

Result<Json> Recorder::resume() {
  if (!active_) return fail_json("no_active_recording");
  if (!native_active_) return fail_json("recording_state_unavailable");
  if (active_->status != "paused") return status();
  // The device goes first here too. Were the status changed before it runs again, a failure would
  // leave "recording" standing beside a paused device.
  if (ov_recording_resume() != 0) return fail_json("recording_state_unavailable");
  active_->status = "recording";
  if (Status s = checkpoint(); !s) return s;
  return status();
}

// Ends the active recording and seals its files. An absent `reason` is an ordinary stop; a given
// one marks it interrupted. Problems found on the way replace the reason, the later one winning,
// so a flush failure hides an earlier sealing failure.
Result<Json> Recorder::finish(const std::optional<std::string>& reason) {
  if (!active_) return fail_json("no_active_recording");
  Recording r = std::move(*active_);
  active_.reset();
  const bool was_native = native_active_;
  native_active_ = false;
  auto gone = cancelled(r.recording_id);
  if (!gone) return gone.status();
  if (*gone) {
    const std::string id = r.recording_id;
    // Put back as it was, because cancel stops the device and frees the place only for a recording
    // that is still active.
    active_ = std::move(r);
    native_active_ = was_native;
    return cancel(id);
  }
  std::optional<std::string> text = reason;
  if (was_native) {
    // Read before the stop, while the capture still has its clock.
    r.duration_ms = ov_recording_snapshot().elapsed_ms;
    if (ov_recording_stop() != 0) text = kErrorSealing;
  } else if (!reason) {
    // Stopped between reserve and begin: there was no capture, so this cannot be a completed
    // recording even though the stop was an ordinary one.
    text = kErrorNeverStarted;
  }
  auto length = file_length(r.recording_id);
  if (!length) return length.status();
  r.byte_length = *length;
  // An ordinary stop that left 0 bytes is thereby interrupted, not completed.
  if (*length == 0 || *length > kMaxAudioBytes) text = kErrorEmptyOrLarge;
  auto name = entry(r.recording_id, "bin");
  if (!name) return name.status();
  // An end that was not clean (a full disk, a lost device) leaves a header
  // and a clock that say less, or more, than the file plays: both follow
  // the audio in the file.
  if (was_native && text) {
    if (auto audio_ms = platform::audio::restate_duration(root_ + "/" + *name)) r.duration_ms = *audio_ms;
  }
  {
    auto fd = file_io::open_at(root_fd_.get(), *name, O_RDONLY | O_NONBLOCK);
    // The audio is synced before the manifest says how the recording ended, so that a final status
    // does not reach the disk ahead of the sound it describes.
    if (!fd || file_io::full_sync(fd->get()) != 0) text = kErrorFlush;
  }
  // Any text means interrupted. An ordinary stop with 48000 bytes and no problem is "completed"
  // with a null error; the same file after a failed sealing is "interrupted" with that error.
  r.status = text ? "interrupted" : "completed";
  r.error = text;
  r.ended_at = now();
  r.checkpoint_at = now();
  auto captures = pending(r.recording_id);
  if (!captures) return captures.status();
  r.capture_pending = *captures;
  if (Status s = persist(r); !s) {
    // The audio stays; the next list marks its manifest once there is room.
    if (s.code() == kStorage) untold_ = s.code();
    return s;
  }
  return to_json(r);
}

// Leaves a tombstone and removes everything else. It may be repeated, and works on an active
// recording, an ended one or an id that has no files yet.
Result<Json> Recorder::cancel(const std::string& id) {
  if (Status s = validate_ownership(id); !s) return s;
  auto gone = cancelled(id);
  if (!gone) return gone.status();
  OrderedJson tomb;
  if (!*gone) {
    tomb = OrderedJson::object();
    tomb["cancelledAt"] = now();
    tomb["recordingId"] = id;
    tomb["status"] = "cancelled";
    // Written before anything is deleted. If the process ends half-way the tombstone still hides
    // the remains, and another cancel removes them.
    if (Status s = save(id, "cancelled.json", tomb); !s) return s;
  } else {
    // A repeated cancel answers with the first tombstone, so the time of cancellation does not
    // move.
    auto existing = read(id, "cancelled.json");
    if (!existing) return existing.status();
    tomb = std::move(*existing);
  }
  if (active_ && active_->recording_id == id) {
    active_.reset();
    // The device is stopped before cleanup takes away the file it writes to.
    if (native_active_) (void)ov_recording_stop();
    native_active_ = false;
  }
  if (Status s = cleanup(id); !s) return s;
  return Json::parse(tomb.dump());
}

// Removes a recording's published photos, then the remains of earlier picks, then its own files.
// The first failure ends it, and a second run goes on from what is left.
Status Recorder::cleanup(const std::string& id) {
  if (Status s = validate_ownership(id); !s) return s;
  auto published = photos(id);
  if (!published) return published.status();
  for (const OrderedJson& photo : *published) {
    auto photo_id = string_at(photo, "photoId");
    if (!photo_id || string_at(photo, "handle") != photo_id) return fail(kInvalidPhoto);
    // The photo's manifest goes last, since photos finds a photo by it: one removed only in part
    // is found again next time.
    for (const char* extension : {"bin", "json", "photo.json"}) {
      if (Status s = remove(*photo_id, extension); !s) return s;
    }
  }
  auto markers = ids("capture.json");
  if (!markers) return markers.status();
  for (const std::string& photo_id : *markers) {
    auto marker = read(photo_id, "capture.json");
    if (!marker) continue;
    if (string_at(*marker, "recordingId") != id || string_at(*marker, "photoId") != photo_id) continue;
    // A marker of this session belongs to a pick that may still be running and using these files.
    // That pick sees the cancellation at its next step and clears them itself.
    if (string_at(*marker, "session") == session_id_) continue;
    for (const char* extension : {"photo-source.tmp", "photo-jpeg.tmp", "capture.json"}) {
      if (Status s = remove(photo_id, extension); !s) return s;
    }
  }
  // The manifest goes last here as well. With it gone first, a leftover audio file would be judged
  // not owned and no later cleanup could touch it.
  for (const char* extension : {"bin", "json", "recording.json"}) {
    if (Status s = remove(id, extension); !s) return s;
  }
  return Status::Ok();
}

// Takes only completed recordings with no photo under way; an active or interrupted one is
// refused. Unlike cancel it leaves no tombstone, so nothing afterwards shows that the id was used.
Result<Json> Recorder::discard(const std::string& id) {
  if (active_ && active_->recording_id == id) return fail_json("recording_is_active");
  auto r = load(id);
  if (!r) return r.status();
  if (r->status != "completed") return fail_json("recording_not_completed");
  auto captures = pending(id);
  if (!captures) return captures.status();
  if (*captures > 0) return fail_json("recording_capture_pending");
  if (Status s = cleanup(id); !s) return s;
  return Json{{"discarded", true}};
}

Result<Json> Recorder::list() {
  // A full disk must not hide the recordings: what cannot be written now is
  // listed as it is and written by a later list.
  if (Status s = checkpoint(); !s && s.code() != kStorage) return s;
  // Recovery that failed when the store was opened is tried again here, before the manifests are
  // read, so this list already shows what it repairs.
  if (recovery_owed_) retry_recovery();
  auto listed = ids("recording.json");
  if (!listed) return listed.status();
  std::vector<Recording> out;
  for (const std::string& id : *listed) {
    auto gone = cancelled(id);
    if (!gone) return gone.status();
    if (*gone) continue;
    auto r = load(id);
    // A damaged manifest drops its own recording from the list and leaves the others visible.
    if (!r) continue;
    const bool active = active_ && active_->recording_id == id;
    // The manifest says the recording is running, but it is not the active one: its process ended,
    // or its final save failed. It is closed now and listed as closed, even if the disk has no
    // room for the change.
    if ((r->status == "recording" || r->status == "paused") && !active) {
      if (Status s = close_unfinished(*r, kErrorListRecovery); !s) return s;
      if (Status s = persist(*r); !s && s.code() != kStorage) return s;
    }
    auto captures = pending(id);
    if (!captures) return captures.status();
    // Counted afresh for the answer; the number in the manifest is as old as its last save.
    r->capture_pending = *captures;
    out.push_back(std::move(*r));
  }
  // Newest first, by comparing the start times as text.
  std::stable_sort(out.begin(), out.end(),
                   [](const Recording& a, const Recording& b) { return a.started_at > b.started_at; });
  Json array = Json::array();
  for (const Recording& r : out) array.push_back(to_json(r));
  return array;
}

Result<Json> Recorder::photo_discard(const std::string& recording_id, const Json& photo_id_value) {
  // A request without a photo id arrives here as null, and is refused like any other value that is
  // not text.
  if (!photo_id_value.is_string()) return fail_json(kInvalidPhoto);
  const std::string photo_id = photo_id_value.get<std::string>();
  auto manifest = read(photo_id, "photo.json");
  if (!manifest) return manifest.status();
  // The photo has to name this recording and itself, so a valid photo id paired with another
  // recording's id deletes nothing.
  if (string_at(*manifest, "recordingId") != recording_id || string_at(*manifest, "photoId") != photo_id ||
      string_at(*manifest, "handle") != photo_id) {
    return fail_json(kInvalidPhoto);
  }
  for (const char* extension : {"bin", "json", "photo.json"}) {
    if (Status s = remove(photo_id, extension); !s) return s;
  }
  return Json{{"discarded", true}};
}

// Runs each method as one step under the mutex. Starting is not among them, because it must let
// the mutex go while the user answers the permission question; `call` handles it.
Result<Json> Recorder::dispatch(const std::string& method, const Json& request) {
  std::string id;
  if (request.is_object()) {
    auto it = request.find("recordingId");
    if (it != request.end() && it->is_string()) id = it->get<std::string>();
  }
  if (method == "stopRecording") return finish(std::nullopt);
  if (method == "pauseRecording") return pause();
  if (method == "resumeRecording") return resume();
  if (method == "recordingStatus") return status();
  if (method == "listRecordings") return list();
  if (method == "cancelRecording") return cancel(id);
  if (method == "discardRecording") return discard(id);
  if (method == "recordingPhotos") {
    auto gone = cancelled(id);
    if (!gone) return gone.status();
    Json array = Json::array();
    // Photos of a cancelled recording may still await removal, so none are shown.
    if (*gone) return array;
    auto listed = photos(id);
    if (!listed) return listed.status();
    for (const OrderedJson& photo : *listed) array.push_back(Json::parse(photo.dump()));
    return array;
  }
  if (method == "captureRecordingPhoto") return fail_json("recording_photo_unavailable");
  if (method == "discardRecordingPhoto") {
    Json photo_id;
    if (request.is_object() && request.contains("photoId")) photo_id = request["photoId"];
    return photo_discard(id, photo_id);
  }
  return fail_json(kUnsupported);
}

// --- meeting photos ------------------------------------------------------------

Status Recorder::prepare_photo(const std::string& recording_id, const std::string& photo_id) {
  // First step of a photo pick: checks that the recording can take another photo and leaves a
  // marker, which claims the photo id and holds its place in time.
  auto gone = cancelled(recording_id);
  if (!gone) return gone.status();
  if (*gone) return fail(kCancelled);
  std::optional<Recording> taken;
  if (active_ && active_->recording_id == recording_id) {
    // The live duration, not the copy of the last checkpoint.
    auto live = snapshot();
    if (!live) return live.status();
    taken = std::move(*live);
  }
  // Also reached when the snapshot found the device lost and ended the recording. The stored
  // manifest then says "interrupted", which the next check refuses.
  if (!taken) {
    auto stored = load(recording_id);
    if (!stored) return stored.status();
    taken = std::move(*stored);
  }
  if (taken->status != "recording" && taken->status != "paused" && taken->status != "completed") {
    return fail("recording_not_a_draft");
  }
  auto captures = pending(recording_id);
  if (!captures) return captures.status();
  // One pick at a time for each recording. This also keeps the limit below exact, since it counts
  // published photos only.
  if (*captures > 0) return fail("recording_capture_pending");
  auto published = photos(recording_id);
  if (!published) return published.status();
  if (published->size() >= kMaxPhotos) return fail("recording_photo_limit");
  if (!canonical(photo_id)) return fail(kInvalidPhoto);
  if (exists(photo_id + ".capture.json") || exists(photo_id + ".bin")) return fail(kInvalidPhoto);
  OrderedJson marker = OrderedJson::object();
  marker["capturedAt"] = now();
  // Fixed before the dialog opens. Asked for at 65000 ms, the photo stays at 65000 however long
  // the user takes to choose.
  marker["offsetMs"] = taken->duration_ms;
  marker["paused"] = taken->status == "paused";
  marker["photoId"] = photo_id;
  marker["recordingId"] = recording_id;
  // Tells picks of this run from those an earlier one left behind; cleanup removes only the
  // latter.
  marker["session"] = session_id_;
  marker["source"] = "album";
  return save(photo_id, "capture.json", marker);
}

Result<Json> Recorder::publish_photo(const std::string& recording_id, const std::string& photo_id) {
  auto gone = cancelled(recording_id);
  if (!gone) return gone.status();
  if (*gone) {
    if (Status s = clear_photo_pending(photo_id); !s) return s;
    return Json(nullptr);
  }
  auto recording = load(recording_id);
  // Read again from disk, because the recording may have ended while the dialog was open.
  // Completed is still accepted; interrupted is not.
  if (!recording) return recording.status();
  if (recording->status != "recording" && recording->status != "paused" &&
      recording->status != "completed") {
    return fail_json("recording_not_a_draft");
  }
  auto marker = read(photo_id, "capture.json");
  if (!marker) return marker.status();
  // The marker must belong to this very pick, as the offset and time published below are taken
  // from it.
  if (string_at(*marker, "recordingId") != recording_id || string_at(*marker, "photoId") != photo_id) {
    return fail_json(kInvalidPhoto);
  }
  auto jpeg = entry(photo_id, "photo-jpeg.tmp");
  if (!jpeg) return jpeg.status();
  auto fd = file_io::open_at(root_fd_.get(), *jpeg, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail_json(kStorage);
  auto st = file_io::status(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return fail_json(kStorage);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  // An empty file is refused with the same code as one that is too large.
  if (size == 0 || size > kMaxPhotoBytes) return fail_json(kPhotoTooLarge);
  // Synced before the rename, so that the final name does not lead to contents still missing from
  // the disk.
  if (file_io::full_sync(fd->get()) != 0) return fail_json(kStorage);
  fd->reset();
  auto bin = entry(photo_id, "bin");
  if (!bin) return bin.status();
  if (file_io::rename_replace(root_fd_.get(), *jpeg, root_fd_.get(), *bin) != 0) return fail_json(kStorage);

  media_store::MediaFile file;
  file.handle = photo_id;
  auto captured = string_at(*marker, "capturedAt");
  file.name = "会议图片 " + dashes_for_colons(captured.value_or("")) + ".jpg";
  file.mime = "image/jpeg";
  file.byte_length = size;
  file.owned = true;
  file.complete = true;
  Json manifest = Json::parse(media_store::to_json(file).dump());
  for (const char* key : {"photoId", "recordingId", "offsetMs", "paused", "capturedAt", "source"}) {
    // A field missing from the marker becomes null in the manifest, so the page finds the same
    // keys for each photo. The session is left out: it matters only while the pick runs.
    auto it = marker->find(key);
    manifest[key] = it == marker->end() ? Json(nullptr) : Json::parse(it->dump());
  }
  if (Status s = save(photo_id, "json", media_store::to_json(file)); !s) return s;
  // The photo's manifest is the step that publishes it. Until it exists, photos does not list the
  // picture and clear_photo_pending would remove its image and media record as unfinished.
  if (Status s = save(photo_id, "photo.json", OrderedJson::parse(manifest.dump())); !s) return s;
  if (Status s = clear_photo_pending(photo_id); !s) return s;
  return manifest;
}

// Ends a pick, whether it succeeded or not. If the photo's manifest exists the photo is published
// and only the marker and temporary files go; otherwise the image and its media record go too.
// Without a marker, only temporary files can be left to remove.
Status Recorder::clear_photo_pending(const std::string& photo_id) {
  auto marker_name = entry(photo_id, "capture.json");
  if (!marker_name) return marker_name.status();
  if (exists(*marker_name)) {
    auto marker = read(photo_id, "capture.json");
    if (!marker) return marker.status();
    auto recording_id = string_at(*marker, "recordingId");
    if (string_at(*marker, "photoId") != photo_id || string_at(*marker, "source") != "album" ||
        !recording_id || !canonical(*recording_id)) {
      return fail(kInvalidPhoto);
    }
    auto manifest_name = entry(photo_id, "photo.json");
    if (!manifest_name) return manifest_name.status();
    if (exists(*manifest_name)) {
      auto manifest = read(photo_id, "photo.json");
      if (!manifest) return manifest.status();
      if (string_at(*manifest, "photoId") != photo_id || string_at(*manifest, "handle") != photo_id ||
          string_at(*manifest, "recordingId") != recording_id) {
        return fail(kInvalidPhoto);
      }
    } else {
      auto record_name = entry(photo_id, "json");
      if (!record_name) return record_name.status();
      if (exists(*record_name)) {
        auto record = read(photo_id, "json");
        if (!record) return record.status();
        auto owned = record->find("owned");
        // Checked before deletion: a record that is not this photo's own image means the files
        // under this id are something else, and they are left alone.
        if (string_at(*record, "handle") != photo_id || owned == record->end() || *owned != true ||
            string_at(*record, "mime") != "image/jpeg") {
          return fail(kInvalidPhoto);
        }
      }
      for (const char* extension : {"bin", "json"}) {
        if (Status s = remove(photo_id, extension); !s) return s;
      }
    }
  }
  // The marker goes last, so that a removal that fails part-way can be found and repeated.
  for (const char* extension : {"photo-source.tmp", "photo-jpeg.tmp", "capture.json"}) {
    if (Status s = remove(photo_id, extension); !s) return s;
  }
  return Status::Ok();
}

Result<std::vector<OrderedJson>> Recorder::photos(const std::string& recording_id) const {
  auto listed = ids("photo.json");
  if (!listed) return listed.status();
  std::vector<OrderedJson> out;
  for (const std::string& id : *listed) {
    auto manifest = read(id, "photo.json");
    // An unreadable manifest leaves out its own photo and does not fail the rest.
    if (!manifest) continue;
    if (string_at(*manifest, "recordingId") != recording_id || string_at(*manifest, "photoId") != id ||
        string_at(*manifest, "handle") != id) {
      continue;
    }
    out.push_back(std::move(*manifest));
  }
  // Oldest first. A photo without a capture time sorts before those that have one, and two without
  // stay in the order they were found.
  std::stable_sort(out.begin(), out.end(), [](const OrderedJson& a, const OrderedJson& b) {
    auto ka = string_at(a, "capturedAt");
    auto kb = string_at(b, "capturedAt");
    if (!kb) return false;
    if (!ka) return true;
    return *ka < *kb;
  });
  return out;
}

// --- opening and entry points ------------------------------------------------------

Result<std::shared_ptr<RecorderState>> init(const std::string& media_root) {
  using Out = Result<std::shared_ptr<RecorderState>>;
  // Resolves links once, so that the full paths given to the native calls and the descriptor
  // opened here start from the same directory.
  char* real = ::realpath(media_root.c_str(), nullptr);
  if (!real) return Out::Error(kStorage);
  const std::string root = real;
  std::free(real);
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return Out::Error(kStorage);
  struct stat st {};
  if (::fstatat(root_fd.get(), kLockName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return Out::Error(kInvalidFile);
  }
  auto lock = file_io::open_at(root_fd.get(), kLockName, O_RDWR | O_CREAT, 0600);
  if (!lock) return Out::Error(lock.error() == ELOOP ? kInvalidFile : kStorage);
  // A lock that cannot be taken answers busy. Once taken, its descriptor moves into the recorder
  // and stays open as long as the recorder does, which keeps a second one off the same files.
  if (file_io::lock_exclusive(lock->get(), false) != 0) return Out::Error(kBusy);

  Recorder recorder(root, std::move(root_fd), std::move(*lock));
  // What cannot be recovered now (a full disk) stays on disk as it is: the
  // app starts, the recorder says why, and a later list or start recovers it.
  if (Status s = recorder.recover(); !s) recorder.owe_recovery(s.code());
  auto state = std::make_shared<RecorderState>(std::move(recorder));
  try {
    // Given a weak pointer only: the detached thread is never joined, and with a shared one it
    // would keep the store open for good.
    std::thread thread(checkpoint_loop, std::weak_ptr<RecorderState>(state));
    pthread_setname_np(thread.native_handle(), kCheckpointThreadName);
    thread.detach();
  } catch (...) {
    return Out::Error(kStorage);
  }
  return state;
}

// Runs one operation with the mutex held for just that operation. Callers that need several steps
// call it several times, and must expect other commands to have run in between.
Result<Json> work(shell::AppHandle& app, std::function<Result<Json>(Recorder&)> operation) {
  std::shared_ptr<RecorderState> state = app.state<RecorderState>();
  if (!state) return fail_json(kLockFailed);
  return on_blocking_pool(
      app,
      [state, operation = std::move(operation)]() -> Result<Json> {
        std::lock_guard lock(state->mutex);
        if (state->poisoned) return fail_json(kLockFailed);
        try {
          return operation(state->recorder);
        } catch (...) {
          // An exception may have left the recorder half changed, so it is closed to all later
          // work. The rethrow lets the pool wrapper turn this first failure into the storage code.
          state->poisoned = true;
          throw;
        }
      },
      kStorage);
}

Status permission() {
  auto channel = std::make_shared<PermissionChannel>();
  // The callback gets a shared pointer of its own, so a wait that gives up below does not take the
  // channel away from an answer still to come.
  ov_recording_permission(permission_result, new std::shared_ptr<PermissionChannel>(channel));
  std::unique_lock lock(channel->mutex);
  // The condition is tested before the first wait, so an answer that came while the request was
  // being made is not missed.
  if (!channel->ready.wait_for(lock, platform::audio::permission_wait(), [&] { return channel->value.has_value(); })) {
    return fail("microphone_permission_timeout");
  }
  switch (*channel->value) {
    case 1:
      return Status::Ok();
    case 2:
      return fail("microphone_usage_description_required");
    default:
      return fail("microphone_permission_required");
  }
}

Result<Json> call(shell::AppHandle& app, const std::string& method, const Json& request) {
  std::string id;
  if (request.is_object()) {
    auto it = request.find("recordingId");
    if (it != request.end() && it->is_string()) id = it->get<std::string>();
  }
  // Everything but a start is one step under the mutex.
  if (method != "startRecording") {
    return work(app, [method, request](Recorder& r) { return r.dispatch(method, request); });
  }
  // Reserving first means a second start fails before the user is asked anything, and that a
  // cancel arriving during the question has a manifest to act on.
  auto reserved = work(app, [id](Recorder& r) -> Result<Json> {
    if (Status s = r.reserve(id); !s) return s;
    return Json(nullptr);
  });
  if (!reserved) return reserved;
  auto allowed = on_blocking_pool(
      app,
      []() -> Result<Json> {
        if (Status s = permission(); !s) return s;
        return Json(nullptr);
      },
      "microphone_permission_required");
  std::optional<std::string> permission_error;
  // A refusal is carried on to begin instead of being answered here, because the reservation still
  // has to be undone.
  if (!allowed) permission_error = allowed.code();
  return work(app, [id, permission_error](Recorder& r) { return r.begin(id, permission_error); });
}

// Copies the picked file into the store and has the copy converted, without the recorder's mutex.
// On failure its temporary files stay behind, and the caller removes them through
// clear_photo_pending.
Status compress_photo(const std::string& media_root, const std::string& photo_id, const std::string& picked) {
  if (!canonical(photo_id)) return fail(kInvalidPhoto);
  struct stat link_st {};
  if (::lstat(picked.c_str(), &link_st) == 0 && !S_ISREG(link_st.st_mode)) return fail(kInvalidFile);
  struct stat before {};
  if (::stat(picked.c_str(), &before) != 0) return fail(kSourceChanged);
  // An empty pick, or one that is not a regular file, gets the same code as one over the limit.
  if (!S_ISREG(before.st_mode) || before.st_size == 0 ||
      static_cast<std::uint64_t>(before.st_size) > kMaxPickedBytes) {
    return fail(kPhotoTooLarge);
  }
  UniqueFd root(::open(media_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(kStorage);
  const std::string source_name = photo_id + ".photo-source.tmp";
  const std::string jpeg_name = photo_id + ".photo-jpeg.tmp";
  for (const std::string& name : {source_name, jpeg_name}) {
    struct stat st {};
    if (::fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return fail(kInvalidFile);
    }
  }
  auto copy = file_io::open_at(root.get(), source_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!copy) return fail(kStorage);
  // Never through a link, never blocking on a FIFO swapped in after the look.
  UniqueFd in(::open(picked.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(kSourceChanged);
  struct stat opened {};
  // The device and inode must be those of the file looked at before; another file put under the
  // same name in between is refused.
  if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return fail(kSourceChanged);
  }
  std::uint64_t copied = 0;
  {
    std::string buffer(1 << 16, '\0');
    // Reads up to one byte past the limit, which is enough to tell too large from exactly full.
    // With the limit already copied, the next read asks for 1 byte: none means the file fits.
    while (copied < kMaxPickedBytes + 1) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kMaxPickedBytes + 1 - copied));
      const ssize_t n = ::read(in.get(), buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(kStorage);
      if (n == 0) break;
      if (file_io::write_all(copy->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))) != 0) {
        return fail(kStorage);
      }
      copied += static_cast<std::uint64_t>(n);
    }
  }
  in.reset();
  if (file_io::full_sync(copy->get()) != 0) return fail(kStorage);
  copy->reset();
  struct stat after {};
  // Same file, size and times after the copy as before it, and as many bytes copied as the size
  // promised. A file being written meanwhile would otherwise give a picture made of two states.
  if (::stat(picked.c_str(), &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec || after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
      after.st_ctim.tv_nsec != before.st_ctim.tv_nsec || copied > kMaxPickedBytes ||
      copied != static_cast<std::uint64_t>(before.st_size)) {
    return fail(kSourceChanged);
  }
  // Made here exclusively and empty, so the converter writes into a file known to be new.
  auto jpeg = file_io::open_at(root.get(), jpeg_name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!jpeg) return fail(kStorage);
  jpeg->reset();
  auto source_path = c_path(media_root + "/" + source_name);
  auto jpeg_path = c_path(media_root + "/" + jpeg_name);
  if (!source_path || !jpeg_path) return fail(kStorage);
  switch (ov_recording_photo(source_path->c_str(), jpeg_path->c_str())) {
    case 0: {
      auto fd = file_io::open_at(root.get(), jpeg_name, O_RDONLY | O_NONBLOCK);
      if (!fd || ::fchmod(fd->get(), 0600) != 0) return fail(kStorage);
      return Status::Ok();
    }
    case 2:
      return fail(kPhotoTooLarge);
    default:
      return fail(kInvalidPhoto);
  }
}

Result<Json> pick_photo(shell::AppHandle& app, const std::string& recording_id) {
  if (!canonical(recording_id)) return fail_json(kInvalidId);
  const std::string photo_id = uuid::new_v4();
  // Clears the pick's marker and then gives the answer it was handed. If the clearing fails, that
  // error is answered instead, since the marker left behind would block further picks.
  auto clear_then = [&app, photo_id](Result<Json> answer) -> Result<Json> {
    auto cleared = work(app, [photo_id](Recorder& r) -> Result<Json> {
      if (Status s = r.clear_photo_pending(photo_id); !s) return s;
      return Json(nullptr);
    });
    return cleared ? answer : cleared;
  };
  auto prepared = work(app, [recording_id, photo_id](Recorder& r) -> Result<Json> {
    if (Status s = r.prepare_photo(recording_id, photo_id); !s) return s;
    return Json(nullptr);
  });
  if (!prepared) return prepared;
  const platform::FileFilter images{
      "图片", {"jpg", "jpeg", "png", "heic", "heif", "webp", "tif", "tiff", "gif", "bmp"}};
  platform::DialogAnswer chosen = app.dialogs().pick_file(kPhotoDialogTitle, images);
  if (!chosen) return clear_then(fail_json(chosen.code()));
  // Closing the dialog without a choice answers null, after the marker has been cleared.
  if (!chosen->has_value()) return clear_then(Json(nullptr));
  const std::string picked = **chosen;
  // The recording may have been cancelled while the dialog was open. The step answers false then,
  // having cleared the marker, and otherwise the root path as text; the test for text below tells
  // the two apart.
  auto root = work(app, [recording_id, photo_id](Recorder& r) -> Result<Json> {
    auto gone = r.cancelled(recording_id);
    if (!gone) return gone.status();
    if (*gone) {
      if (Status s = r.clear_photo_pending(photo_id); !s) return s;
      return Json(false);
    }
    return Json(r.root());
  });
  if (!root) return root;
  if (!root->is_string()) return Json(nullptr);
  const std::string media_root = root->get<std::string>();
  // The conversion runs outside the mutex, so checkpoints and other commands go on while a large
  // picture is decoded.
  auto compressed = on_blocking_pool(
      app,
      [media_root, photo_id, picked]() -> Result<Json> {
        if (Status s = compress_photo(media_root, photo_id, picked); !s) return s;
        return Json(nullptr);
      },
      kInvalidPhoto);
  return work(app, [recording_id, photo_id, compressed](Recorder& r) -> Result<Json> {
    auto gone = r.cancelled(recording_id);
    if (!gone) return gone.status();
    // Both a cancellation and a failed conversion clear the temporary files here. Cancellation
    // wins: the page gets null even when the conversion failed as well.
    if (*gone || !compressed) {
      if (Status s = r.clear_photo_pending(photo_id); !s) return s;
      if (*gone) return Json(nullptr);
      return compressed;
    }
    auto published = r.publish_photo(recording_id, photo_id);
    // Takes back whatever part of the publishing was done. The publishing error is still the
    // answer, unless the clearing fails too.
    if (!published) {
      if (Status s = r.clear_photo_pending(photo_id); !s) return s;
    }
    return published;
  });
}

}  // namespace orvane::recorder
