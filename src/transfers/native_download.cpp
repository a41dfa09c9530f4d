#include "transfers/native_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/file_io.h"
#include "common/sha256.h"
#include "common/test_points.h"
#include "common/uuid.h"
#include "transfers/native_upload.h"

namespace orvane::native_download {
namespace tq = transfer_queue;
using tq::is_true;
using tq::num;
using tq::str_at;

namespace {

constexpr char kStorage[] = "native_download_storage_failed";
constexpr char kStorageFull[] = "native_download_storage_full";
constexpr char kStoragePause[] = "storage";
// Room kept beside the next chunk for the records written with it.
constexpr std::uint64_t kRecordRoom = 262'144;
constexpr char kInvalidState[] = "native_download_invalid_state";
constexpr char kStopped[] = "download_stopped";
constexpr char kBadChunk[] = "invalid_transfer_chunk";
constexpr char kMissing[] = "transfer_local_chunk_missing";
constexpr std::uint64_t kChunkSize = 8'388'608;
constexpr std::size_t kBuffer = 131'072;
constexpr std::uint64_t kWriteBackEvery = 1'048'576;
constexpr std::uint64_t kProgressEveryMs = 250;

Status fail(const char* code) { return Status::Error(code); }

bool full_disk(int error) { return error == ENOSPC || error == EDQUOT; }

// Bytes the file system of `root` still gives this process; nullopt when unknown.
std::optional<std::uint64_t> free_bytes(const std::string& root) {
  struct statvfs fs {};
  if (::statvfs(root.c_str(), &fs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool is_terminal(const std::string& s) { return s == "downloaded" || s == "cancelled"; }
bool is_live_state(const std::string& s) { return s == "queued" || s == "downloading" || s == "waiting_network"; }

std::optional<std::uint64_t> strict_u64(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key)) return std::nullopt;
  const Json& v = o[key];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Never destroyed: a worker may still be ending while the process exits.
tq::Running& g_running = *new tq::Running;

// Downloads that stopped because the disk was full, by media root and id,
// with the epoch they stopped at. Their records say so too, unless the disk
// had no room left even for that: then the list answers say it from here.
struct StorageHolds {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::uint64_t> epochs;
};
StorageHolds& storage_holds() {
  static StorageHolds& holds = *new StorageHolds;
  return holds;
}

void hold_for_room(const std::string& root, const std::string& id, std::uint64_t epoch) {
  std::lock_guard lock(storage_holds().mutex);
  storage_holds().epochs[{root, id}] = epoch;
}

void release_hold(const std::string& root, const std::string& id) {
  std::lock_guard lock(storage_holds().mutex);
  storage_holds().epochs.erase({root, id});
}

std::optional<std::uint64_t> held_epoch(const std::string& root, const std::string& id) {
  std::lock_guard lock(storage_holds().mutex);
  auto it = storage_holds().epochs.find({root, id});
  if (it == storage_holds().epochs.end()) return std::nullopt;
  return it->second;
}

// Whether the record waits for room on the disk: paused for it, or held
// here at its current epoch while it still reads as under way.
bool waits_for_room(const std::string& root, const Json& r) {
  const std::string state = str_at(r, "state");
  if (state == "paused") return str_at(r, "pauseReason") == kStoragePause;
  return is_live_state(state) && held_epoch(root, str_at(r, "id")) == num(r, "epoch");
}

// Room for the record's next chunk and the records written with it. An
// unknown amount counts as room: the write then tells.
bool has_room(const std::string& root, const Json& r) {
  auto free = free_bytes(root);
  if (!free) return true;
  const std::uint64_t next = r.contains("downloadedChunks") && r["downloadedChunks"].is_array()
                                 ? r["downloadedChunks"].size()
                                 : 0;
  return *free >= expected(r, next) + kRecordRoom;
}

Result<Queue> open_queue(const std::string& root) {
  return Queue::open(root, tq::Kind::Download, native_upload::tokens_for(root).get());
}

// The normalised descriptor, or invalid_transfer_descriptor.
Result<Json> normalise(const Json& d) {
  const char* bad = "invalid_transfer_descriptor";
  if (!d.is_object() || !uuid::is_canonical(str_at(d, "id"))) return fail(bad);
  std::string kind = str_at(d, "kind");
  if (kind != "transfer" && kind != "recording") return fail(bad);
  auto length = strict_u64(d, "byteLength");
  if (!length || *length < 1 || *length > 1'999'999'999) return fail(bad);
  auto size = strict_u64(d, "chunkSize");
  if (!size || *size != kChunkSize) return fail(bad);
  auto count = strict_u64(d, "chunkCount");
  if (!count || *count != (*length + kChunkSize - 1) / kChunkSize) return fail(bad);
  if (!d["encryptedMetadata"].is_string() || !native_upload::metadata_envelope_ok(str_at(d, "encryptedMetadata"))) {
    return fail(bad);
  }
  Json out = {{"id", d["id"]}, {"kind", d["kind"]}, {"byteLength", d["byteLength"]}, {"chunkSize", d["chunkSize"]},
              {"chunkCount", d["chunkCount"]}, {"encryptedMetadata", d["encryptedMetadata"]}};
  if (kind == "recording") {
    auto ended = strict_u64(d, "endedAt");
    if (!ended || *ended == 0) return fail(bad);
    out["endedAt"] = d["endedAt"];
  }
  return out;
}

Status release_pins(const Queue& q, const Json& record) {
  std::vector<std::string> handles;
  if (record.contains("downloadedChunks") && record["downloadedChunks"].is_array()) {
    for (const auto& e : record["downloadedChunks"]) handles.push_back(str_at(e, "handle"));
  }
  if (record.contains("pendingChunk") && record["pendingChunk"].is_object() &&
      record["pendingChunk"].contains("handle") && record["pendingChunk"]["handle"].is_string()) {
    handles.push_back(record["pendingChunk"]["handle"]);
  }
  for (const auto& h : handles) {
    auto pin = q.pin_path(h);
    if (!pin) return pin.status();
    if (!file_exists(*pin)) continue;
    auto read = tq::read_json(*pin);
    if (!read) return read.status();
    if (!read->is_object() || !read->contains("id") || (*read)["id"] != record["id"] ||
        str_at(*read, "direction") != "download") {
      return fail("transfer_immutable_conflict");
    }
    if (::unlink(pin->c_str()) != 0 && errno != ENOENT) return fail(kStorage);
  }
  return Status::Ok();
}

Json snapshot(const Json& r) {
  Json out = Json::object();
  for (const char* key : {"id", "destination", "vaultId", "state", "pauseReason", "downloadedChunks", "loaded", "total",
                          "lastError", "updatedAt", "nextAttemptAt", "acknowledged"}) {
    if (r.contains(key)) out[key] = r[key];
  }
  if (str_at(r, "state") == "cancelled" && r.contains("pendingChunk") && r["pendingChunk"].is_object()) {
    out["pendingChunk"] = r["pendingChunk"];
  }
  tq::merge_progress(r, out);
  return out;
}

Result<Json> list(const Queue& q) {
  auto all = q.all();
  if (!all) return all.status();
  Json out = Json::array();
  for (const auto& r : *all) {
    if (is_true(r, "acknowledged")) {
      if (auto st = release_pins(q, r); !st) return st;
    } else {
      Json one = snapshot(r);
      // Held for room although the record could not be written so.
      if (str_at(r, "state") != "paused" && waits_for_room(q.root(), r)) {
        one["state"] = "paused";
        one["pauseReason"] = kStoragePause;
        one["lastError"] = kStorageFull;
        one.erase("transferredLoaded");
        one.erase("progressUpdatedAt");
      }
      out.push_back(std::move(one));
    }
  }
  return out;
}

Status store_token(const Queue& q, Json& record, const Json& req) {
  if (!q.tokens() || !q.tokens()->put(tq::Kind::Download, str_at(record, "id"), str_at(req, "serverToken"))) {
    return fail(kStorage);
  }
  record["serverToken"] = true;
  return Status::Ok();
}

Result<Json> enqueue(const Queue& q, const Json& req) {
  if (auto st = tq::validate_scope(req, false); !st) return st;
  if (auto st = tq::validate_token(req); !st) return st;
  if (!req.contains("requested") || req["requested"] != true) return fail("transfer_download_confirmation_required");
  auto d = normalise(req.contains("descriptor") ? req["descriptor"] : Json(nullptr));
  if (!d) return d.status();
  std::string id = (*d)["id"];
  std::string fingerprint = tq::hash(Json::array({*d, req["destination"], req["vaultId"]}).dump());
  auto path = q.path(id);
  if (!path) return path.status();
  std::uint64_t epoch = 1;
  if (file_exists(*path)) {
    auto old = q.load(id);
    if (!old) return old.status();
    if (!(*old)["fingerprint"].is_string() || str_at(*old, "fingerprint") != fingerprint) {
      return fail("transfer_immutable_conflict");
    }
    if (!is_true(*old, "acknowledged")) {
      if (auto st = store_token(q, *old, req); !st) return st;
      if (auto st = q.save(*old); !st) return st;
      return snapshot(*old);
    }
    if (auto st = release_pins(q, *old); !st) return st;
    epoch = num(*old, "epoch") + 1;
  } else {
    auto reserved = q.reserve_slot([](const Json& r) { return is_terminal(str_at(r, "state")); },
                                   [&q](const Json& r) -> Status {
                                     if (::unlink((q.dir() + "/" + str_at(r, "id") + ".json").c_str()) != 0) {
                                       return fail(kStorage);
                                     }
                                     return Status::Ok();
                                   });
    if (!reserved) return reserved;
  }
  Json record = {{"id", id}, {"descriptor", *d}, {"destination", req["destination"]}, {"vaultId", req["vaultId"]},
                 {"fingerprint", fingerprint}, {"state", "queued"}, {"epoch", epoch}, {"attempts", 0},
                 {"downloadedChunks", Json::array()}, {"loaded", 0}, {"total", (*d)["byteLength"]},
                 {"nextAttemptAt", 0}};
  auto scope = q.scope();
  if (!scope) return scope.status();
  if (!tq::scope_matches(record, *scope)) {
    record["state"] = "paused";
    record["pauseReason"] = "scope";
  }
  if (auto st = store_token(q, record, req); !st) return st;
  if (auto st = q.save(record); !st) return st;
  return snapshot(record);
}

Result<Json> set_scope(const Queue& q, const Json& req) {
  if (auto st = tq::validate_scope(req, true); !st) return st;
  Json scope = {{"destination", req.contains("destination") ? req["destination"] : Json(nullptr)},
                {"vaultId", req.contains("vaultId") ? req["vaultId"] : Json(nullptr)}};
  if (auto st = tq::atomic_json(q.dir() + "/scope.json", scope); !st) return st;
  auto all = q.all();
  if (!all) return all.status();
  for (auto& r : *all) {
    std::string state = str_at(r, "state");
    if (is_terminal(state) || state == "blocked" || str_at(r, "pauseReason") == "user") continue;
    if (tq::scope_matches(r, scope)) {
      if (str_at(r, "pauseReason") != "scope") continue;
      r["state"] = "queued";
      r["pauseReason"] = nullptr;
      r["nextAttemptAt"] = 0;
    } else {
      r["state"] = "paused";
      r["pauseReason"] = "scope";
    }
    r["epoch"] = num(r, "epoch") + 1;
    if (auto st = q.save(r); !st) return st;
  }
  return list(q);
}

Result<Json> control(const Queue& q, std::string_view method, const Json& req) {
  if (method == "listDownloads") return list(q);
  if (method == "setDownloadScope") return set_scope(q, req);
  if (method == "enqueueDownload") return enqueue(q, req);
  if (method != "pauseDownload" && method != "resumeDownload" && method != "cancelDownload" &&
      method != "acknowledgeDownload") {
    return fail("invalid_download_control");
  }
  if (auto st = tq::validate_scope(req, false); !st) return st;
  auto loaded = q.load(str_at(req, "id"));
  if (!loaded) return loaded.status();
  Json r = std::move(*loaded);
  if (!tq::scope_matches(r, req)) return fail("transfer_scope_changed");
  std::string state = str_at(r, "state");
  if (method == "cancelDownload") {
    r["state"] = "cancelled";
    r["pauseReason"] = nullptr;
    r["lastError"] = nullptr;
    r["nextAttemptAt"] = 0;
    if (is_true(r, "acknowledged")) {
      std::uint64_t loaded_bytes = 0;
      if (r["downloadedChunks"].is_array()) {
        for (const auto& e : r["downloadedChunks"]) {
          auto n = strict_u64(e, "byteLength");
          if (n && *n >= 32) loaded_bytes += *n - 32;
        }
      }
      r["loaded"] = loaded_bytes;
    }
  } else if (method == "acknowledgeDownload") {
    if (!is_terminal(state)) return fail("native_download_not_complete");
    r["acknowledged"] = true;
    if (auto st = q.save(r); !st) return st;
    if (auto st = release_pins(q, r); !st) return st;
    if (r.contains("serverToken")) {
      if (q.tokens() && !q.tokens()->remove(tq::Kind::Download, str_at(r, "id"))) return fail(kStorage);
      r.erase("serverToken");
    }
    r.erase("descriptor");
    r.erase("pendingChunk");
    r["downloadedChunks"] = Json::array();
    if (auto st = q.save(r); !st) return st;
    return snapshot(r);
  } else if (is_terminal(state)) {
    return snapshot(r);
  } else if (method == "pauseDownload") {
    r["state"] = "paused";
    r["pauseReason"] = "user";
    r["lastError"] = nullptr;
  } else {
    auto scope = q.scope();
    if (!scope) return scope.status();
    if (!tq::scope_matches(r, *scope)) return fail("transfer_scope_changed");
    if (auto st = tq::validate_token(req); !st) return st;
    if (auto st = store_token(q, r, req); !st) return st;
    r["state"] = "queued";
    r["pauseReason"] = nullptr;
    r["attempts"] = 0;
    r["nextAttemptAt"] = 0;
    r["lastError"] = nullptr;
  }
  r["epoch"] = num(r, "epoch") + 1;
  if (auto st = q.save(r); !st) return st;
  return snapshot(r);
}

// ---- worker ---------------------------------------------------------------

Result<Json> live_unwatched(const Queue& q, const std::string& id, std::uint64_t epoch);

// With a watch, the record and the scope are stamped before they are read
// (under the queue lock, which every writer of them holds), so that a repeat
// can be skipped while neither changed.
Result<Json> live(const Queue& q, const std::string& id, std::uint64_t epoch, tq::ChangeWatch* watch = nullptr) {
  if (watch) {
    watch->arm();
    if (auto p = q.path(id)) watch->add(*p);
    watch->add(q.dir() + "/scope.json");
  }
  auto r = live_unwatched(q, id, epoch);
  if (!r && watch) watch->disarm();
  return r;
}

Result<Json> live_unwatched(const Queue& q, const std::string& id, std::uint64_t epoch) {
  auto r = q.load(id);
  if (!r) return r.status();
  if (num(*r, "epoch") != epoch || !is_live_state(str_at(*r, "state"))) return fail(kStopped);
  auto scope = q.scope();
  if (!scope) return scope.status();
  if (!tq::scope_matches(*r, *scope)) return fail(kStopped);
  auto d = normalise(r->contains("descriptor") ? (*r)["descriptor"] : Json(nullptr));
  if (!d) return d.status();
  if (!r->contains("downloadedChunks") || !(*r)["downloadedChunks"].is_array()) return fail(kInvalidState);
  const Json& chunks = (*r)["downloadedChunks"];
  if (str_at(*d, "id") != id || (*d)["byteLength"] != (*r)["total"] || num(*d, "chunkCount") < chunks.size()) {
    return fail(kInvalidState);
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Json& e = chunks[i];
    if (strict_u64(e, "index") != i || !uuid::is_canonical(str_at(e, "handle")) ||
        strict_u64(e, "byteLength") != expected(*r, i) || str_at(e, "sha256").size() != 64) {
      return fail(kInvalidState);
    }
  }
  return r;
}

Result<Json> locked_live(const Queue& q, const std::string& id, std::uint64_t epoch,
                         tq::ChangeWatch* watch = nullptr) {
  return q.locked<Json>([&] { return live(q, id, epoch, watch); });
}

Status locked_update(const Queue& q, const std::string& id, std::uint64_t epoch,
                     const std::function<Status(Json&)>& change) {
  return q.locked_status([&]() -> Status {
    auto r = live(q, id, epoch);
    if (!r) return r.status();
    if (auto st = change(*r); !st) return st;
    return q.save(*r);
  });
}

Json media_record(const std::string& handle, std::uint64_t length, bool complete) {
  return Json{{"handle", handle}, {"name", "ciphertext.chunk"}, {"mime", "application/octet-stream"},
              {"byteLength", length}, {"owned", true}, {"complete", complete}, {"cachePurpose", "chunk"},
              {"cacheCreatedAt", tq::now()}, {"cacheSessionId", uuid::new_v4()}};
}

// Media records keep their keys in declared order.
Status write_media_record(const Queue& q, const std::string& handle, std::uint64_t length, bool complete) {
  nlohmann::ordered_json o;
  Json m = media_record(handle, length, complete);
  for (const char* key : {"handle", "name", "mime", "byteLength", "owned", "complete", "cachePurpose",
                          "cacheCreatedAt", "cacheSessionId"}) {
    o[key] = m[key];
  }
  std::string path = q.root() + "/" + handle + ".json";
  if (auto st = tq::no_link(path); !st) return st;
  std::string temp = q.root() + "/" + handle + "." + uuid::new_v4() + ".tmp";
  std::string text = o.dump();
  Status result = [&]() -> Status {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || file_io::write_all(fd.get(), text) != 0 || file_io::full_sync(fd.get()) != 0) return fail(kStorage);
    fd.reset();
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(kStorage);
    return Status::Ok();
  }();
  ::unlink(temp.c_str());
  return result;
}

// A write run on a thread of its own beside one of the caller's, so that
// their flushes reach the disk together; `wait` gives its outcome.
class Beside {
 public:
  explicit Beside(std::function<Status()> step) : thread_([this, step = std::move(step)] { outcome_ = step(); }) {}
  ~Beside() { wait(); }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  Status wait() {
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

 private:
  Status outcome_ = Status::Ok();
  std::thread thread_;
};

Status validate_chunk(const Queue& q, const Json& record, const Json& entry) {
  std::uint64_t index = num(entry, "index");
  if (index >= num(record["descriptor"], "chunkCount")) return fail(kBadChunk);
  std::string handle = str_at(entry, "handle");
  if (!uuid::is_canonical(handle)) return fail(tq::kInvalidFileHandle);
  auto media = tq::read_json(q.root() + "/" + handle + ".json");
  if (!media) return media.status();
  std::uint64_t size = expected(record, index);
  if (!is_true(*media, "complete") || !is_true(*media, "owned") || str_at(*media, "cachePurpose") != "chunk" ||
      strict_u64(*media, "byteLength") != size || strict_u64(entry, "byteLength") != size) {
    return fail(kMissing);
  }
  std::string bin = q.root() + "/" + handle + ".bin";
  auto opened = file_io::open_regular_at(AT_FDCWD, bin, O_RDONLY);
  if (!opened) return fail(kStorage);
  UniqueFd fd = std::move(*opened);
  auto st = file_io::status(fd.get());
  if (!st) return fail(kStorage);
  if (static_cast<std::uint64_t>(st->st_size) != size) return fail(kMissing);
  auto bytes = file_io::read_up_to(fd.get(), size);
  if (!bytes) return fail(kStorage);
  if (bytes->size() < 4 || bytes->compare(0, 4, "OVT1") != 0) return fail(kBadChunk);
  if (sha256_hex(*bytes) != str_at(entry, "sha256")) return fail(kMissing);
  return Status::Ok();
}

// Where the body of a chunk goes. Bytes that arrive before the chunk's file
// is handed over (its pending record, pin and media record still to be
// written) wait in memory; after that they go straight to the file.
struct Sink {
  std::mutex mutex;
  std::string held;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t written_back = 0;  // bytes handed to write-back so far
  int error = 0;                   // errno of a failed write

  // Under `mutex`.
  bool write(std::string_view data) {
    if (int e = file_io::write_all(fd, data); e != 0) {
      error = e;
      return false;
    }
    written += data.size();
    // Start writing back what arrived while the rest is still coming, so the
    // flush at the end has little left to wait for.
    if (written - written_back >= kWriteBackEvery) {
      ::sync_file_range(fd, static_cast<off_t>(written_back), static_cast<off_t>(written - written_back),
                        SYNC_FILE_RANGE_WRITE);
      written_back = written;
    }
    return true;
  }
  bool put(std::string_view data) {
    std::lock_guard lock(mutex);
    if (fd < 0) {
      held.append(data);
      return true;
    }
    return write(data);
  }
  bool attach(int file) {
    std::lock_guard lock(mutex);
    fd = file;
    bool ok = write(held);
    std::string().swap(held);
    return ok;
  }
};

// The progress a file thread last reported: only a larger count is
// reported, so the shown progress never goes back.
struct Shown {
  std::mutex mutex;
  std::uint64_t loaded = 0;
};

// One GET of a file thread.
struct Fetch {
  const Queue* q = nullptr;
  std::string id;
  std::uint64_t epoch = 0;
  CURL* curl = nullptr;
  // Chunk mode: the checks of the head and where the body goes.
  bool chunk = false;
  std::uint64_t size = 0;
  std::string announced;
  Sink* sink = nullptr;
  std::uint64_t received = 0;
  std::string head4;
  Sha256 hasher;
  Json record;  // for progress: its `loaded` counts the chunks before this one
  std::uint64_t last_report = 0;
  Shown* shown = nullptr;
  bool started = false;
  std::function<void()> on_head;  // the head passed its checks
  const std::atomic<bool>* cancel = nullptr;  // the file thread no longer wants the answer
  std::uint64_t next_check = 0;  // received count at which the next live check falls due
  tq::ChangeWatch watch;          // armed by the last full live check
  std::string error;  // a code that ended the body
  bool stopped = false;  // the process is ending or the answer is no longer wanted
  std::string body;   // item mode
};

int check_stop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<Fetch*>(user);
  if (!g_running.stopping() && !(f->cancel && f->cancel->load())) {
    // A moment without bytes (a slow peer) leaves the progress shown as it
    // was, rather than letting it age out of the list answers.
    if (f->chunk && f->shown && f->last_report != 0) {
      const std::uint64_t now = tq::now();
      if (now - f->last_report >= kProgressEveryMs) {
        std::lock_guard lock(f->shown->mutex);
        tq::report_progress(f->record, f->shown->loaded);
        f->last_report = now;
      }
    }
    return 0;
  }
  f->stopped = true;
  return 1;
}

size_t on_header(char* data, size_t size, size_t items, void* user) {
  auto* f = static_cast<Fetch*>(user);
  std::string_view line(data, size * items);
  constexpr std::string_view kName = "x-orvane-sha256:";
  if (line.size() >= kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) match = false;
    }
    if (match) {
      std::string_view v = line.substr(kName.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) {
        v.remove_suffix(1);
      }
      f->announced = std::string(v);
    }
  }
  return size * items;
}

bool lower_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

size_t on_body(char* data, size_t size, size_t items, void* user) {
  auto* f = static_cast<Fetch*>(user);
  std::size_t n = size * items;
  if (f->cancel && f->cancel->load()) {
    f->stopped = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(f->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return 0;  // failed answers are not read
  // One live check per 131,072 bytes of body, however curl cuts them; in
  // full only when the record or the scope changed since the last one.
  if (!f->chunk || f->received >= f->next_check) {
    if (!f->chunk || !f->watch.unchanged()) {
      auto alive = locked_live(*f->q, f->id, f->epoch, &f->watch);
      if (!alive) {
        f->error = alive.code();
        return 0;
      }
    }
    f->next_check = f->received + kBuffer;
  }
  if (!f->chunk) {
    if (f->body.size() + n > kMaxItemBytes) {
      f->error = "transfer_response_too_large";
      return 0;
    }
    f->body.append(data, n);
    return n;
  }
  if (!f->started) {
    f->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(f->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0 || static_cast<std::uint64_t>(length) != f->size || !lower_hex64(f->announced)) {
      f->error = kBadChunk;
      return 0;
    }
    if (f->on_head) f->on_head();
  }
  f->received += n;
  if (f->received > f->size) {
    f->error = kBadChunk;
    return 0;
  }
  if (f->head4.size() < 4) f->head4.append(data, std::min<std::size_t>(4 - f->head4.size(), n));
  if (!f->sink->put(std::string_view(data, n))) {
    f->error = full_disk(f->sink->error) ? kStorageFull : kStorage;
    return 0;
  }
  f->hasher.update(std::string_view(data, n));
  std::uint64_t now = tq::now();
  if (f->last_report == 0 || now - f->last_report >= kProgressEveryMs) {
    std::uint64_t loaded = num(f->record, "loaded") + (f->received > 32 ? f->received - 32 : 0);
    std::lock_guard lock(f->shown->mutex);
    if (loaded >= f->shown->loaded) {
      f->shown->loaded = loaded;
      tq::report_progress(f->record, loaded);
    }
    f->last_report = now;
  }
  return n;
}

// Sends the GET of `suffix`; the answer's status or the code that ended it.
Status get(Fetch& f, const Json& record, const std::string& suffix) {
  auto alive = locked_live(*f.q, f.id, f.epoch, &f.watch);
  if (!alive) return alive.status();
  auto token = f.q->tokens() ? f.q->tokens()->get(tq::Kind::Download, f.id) : Result<std::string>(fail(tq::kInvalidToken));
  if (!token) return fail(tq::kInvalidToken);
  CURL* curl = f.curl;
  curl_easy_reset(curl);
  std::string destination = str_at(record, "destination");
  std::string url = destination + suffix;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kBuffer));
  if (native_upload::loopback_destination(destination)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f);
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + *token;
  std::string vault = "X-Orvane-Vault: " + str_at(record, "vaultId");
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, vault.c_str());
  headers = curl_slist_append(headers, "Cache-Control: no-store");
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_stop);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &f);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (f.stopped) return fail(kStopped);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) return fail("transfer_network_error");
  auto again = locked_live(*f.q, f.id, f.epoch);
  if (!again) return again.status();
  if (status == 410) return fail("transfer_expired");
  if (status < 200 || status > 299) return Status::Error("transfer_http_" + std::to_string(status));
  if (!f.error.empty()) return Status::Error(f.error);
  if (f.chunk) {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0 || static_cast<std::uint64_t>(length) != f.size || !lower_hex64(f.announced)) return fail(kBadChunk);
  } else {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > static_cast<curl_off_t>(kMaxItemBytes)) return fail("transfer_response_too_large");
  }
  if (rc != CURLE_OK) return fail("transfer_network_error");
  return Status::Ok();
}

// The GET of one chunk on a thread of its own, so that the body of a chunk
// arrives while the flushes and records of the chunk before are written. The
// file thread starts it, hands over the chunk file once the records that
// must come before the data are written, and takes the outcome; dropped
// early, it stops the GET and waits for its thread.
class ChunkFetch {
 public:
  ChunkFetch(const Queue& q, CURL* curl, const std::string& id, std::uint64_t epoch, const Json& record,
             std::uint64_t index, std::uint64_t loaded_before, Shown& shown)
      : index_(index) {
    f_.shown = &shown;
    f_.q = &q, f_.id = id, f_.epoch = epoch, f_.curl = curl, f_.chunk = true;
    f_.size = expected(record, index);
    f_.record = record;
    f_.record["loaded"] = loaded_before;
    f_.sink = &sink_;
    sink_.held.reserve(f_.size);
    f_.cancel = &cancel_;
    f_.on_head = [this] { signal(true); };
    thread_ = std::thread([this, suffix = "/" + id + "/chunks/" + std::to_string(index)] {
      Status st = get(f_, f_.record, suffix);
      if (st && (f_.received != f_.size || f_.head4 != "OVT1" ||
                 to_hex(f_.hasher.finish().data(), 32) != f_.announced)) {
        st = fail(kBadChunk);
      }
      outcome_ = st;
      signal(false);
    });
  }
  ~ChunkFetch() {
    cancel_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ChunkFetch(const ChunkFetch&) = delete;
  ChunkFetch& operator=(const ChunkFetch&) = delete;

  std::uint64_t index() const { return index_; }
  // Waits until the answer's head passed its checks (ok) or the GET ended
  // before that (its code).
  Status head() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return head_ok_ || ended_; });
    if (head_ok_) return Status::Ok();
    lock.unlock();
    return finish().status();
  }
  // Hands over the open chunk file: what arrived so far is written to it.
  Status attach(int fd) {
    if (sink_.attach(fd)) return Status::Ok();
    return fail(full_disk(sink_.error) ? kStorageFull : kStorage);
  }
  // Waits for the GET to end: every byte is in the file; answers the
  // announced SHA-256 or the code that ended it.
  Result<std::string> finish() {
    if (thread_.joinable()) thread_.join();
    if (!outcome_) return outcome_;
    return f_.announced;
  }

 private:
  void signal(bool head) {
    std::lock_guard lock(mutex_);
    (head ? head_ok_ : ended_) = true;
    cv_.notify_all();
  }

  std::uint64_t index_;
  Sink sink_;
  Fetch f_;
  std::atomic<bool> cancel_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool head_ok_ = false;
  bool ended_ = false;
  Status outcome_ = Status::Ok();
  std::thread thread_;
};

Status fetch_file(const Queue& q, CURL* curl, const std::string& id, std::uint64_t epoch) {
  auto started = q.locked<Json>([&]() -> Result<Json> {
    auto r = live(q, id, epoch);
    if (!r) return r;
    (*r)["state"] = "downloading";
    if (auto st = q.save(*r); !st) return st;
    return r;
  });
  if (!started) return started.status();
  const Json record = *started;
  {
    Fetch f;
    f.q = &q, f.id = id, f.epoch = epoch, f.curl = curl;
    if (auto st = get(f, record, "/" + id); !st) return st;
    Json answer = Json::parse(f.body, nullptr, false);
    if (answer.is_discarded()) return fail("invalid_transfer_response");
    const Json item = answer.is_object() && answer.contains("item") ? answer["item"] : Json(nullptr);
    auto d = normalise(item);
    if (!d) return d.status();
    if (*d != record["descriptor"] || str_at(item, "status") != "ready") return fail("invalid_transfer_response");
  }
  const std::uint64_t count = num(record["descriptor"], "chunkCount");
  Shown shown;
  UniqueFd file;  // the chunk file being written, handed to the front of `ahead`
  // The GET of this chunk, started while the chunk before is flushed and
  // recorded; declared after `file` so that it stops before the file is
  // closed. One GET at a time: with a second one under way the next chunk
  // arrives whole before its file may be written, and its write then no
  // longer overlaps the network (measured slower on a busy disk).
  std::deque<std::unique_ptr<ChunkFetch>> ahead;
  // Starts the GET of chunk `from`, whose record counts `loaded`, unless one is under way.
  auto top_up = [&](const Json& rec, std::uint64_t from, std::uint64_t loaded) {
    if (ahead.empty() && from < count) {
      ahead.push_back(std::make_unique<ChunkFetch>(q, curl, id, epoch, rec, from, loaded, shown));
    }
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    auto r = locked_live(q, id, epoch);
    if (!r) return r.status();
    const Json& done = (*r)["downloadedChunks"];
    if (i < done.size()) {
      if (auto st = validate_chunk(q, *r, done[i]); !st) return st;
      continue;
    }
    const std::uint64_t size = expected(*r, i);
    top_up(*r, i, num(*r, "loaded"));
    std::string handle;
    const Json pending = r->contains("pendingChunk") ? (*r)["pendingChunk"] : Json(nullptr);
    if (pending.is_object() && strict_u64(pending, "index") == i) {
      // Reused only when it is still the chunk file this transfer began.
      handle = str_at(pending, "handle");
      if (!uuid::is_canonical(handle)) return fail(kInvalidState);
      std::string media_path = q.root() + "/" + handle + ".json";
      if (file_exists(media_path)) {
        auto media = tq::read_json(media_path);
        if (!media) return media.status();
        if (is_true(*media, "complete") || str_at(*media, "cachePurpose") != "chunk" ||
            strict_u64(*media, "byteLength") != size) {
          return fail(kInvalidState);
        }
      }
    } else {
      handle = uuid::new_v4();
      if (auto st = locked_update(q, id, epoch, [&](Json& rec) {
            rec["pendingChunk"] = {{"handle", handle}, {"index", i}};
            return Status::Ok();
          });
          !st) {
        return st;
      }
    }
    Status prepared = q.locked_status([&]() -> Status {
      auto alive = live(q, id, epoch);
      if (!alive) return alive.status();
      auto pin = q.pin_path(handle);
      if (!pin) return pin.status();
      if (file_exists(*pin)) {
        auto read = tq::read_json(*pin);
        if (!read) return read.status();
        if (str_at(*read, "id") != id || str_at(*read, "direction") != "download") {
          return fail("transfer_chunk_already_queued");
        }
      }
      // The media record is written beside the pin; the pin replaces its
      // target only after the media record did, and the one flush of the
      // media folder that ends the pin's write covers both.
      Beside media([&] { return write_media_record(q, handle, size, false); });
      auto media_first = [&]() -> Status {
        Status written = media.wait();
        if (written && test_points::reached("download.chunk.media_written")) return fail(kStorage);
        return written;
      };
      return tq::atomic_json(*pin, Json{{"direction", "download"}, {"handle", handle}, {"id", id}}, true,
                             media_first);
    });
    if (!prepared) return prepared;
    if (ahead.front()->index() != i) return fail(kInvalidState);
    if (auto st = ahead.front()->head(); !st) return st;
    Status opened = q.locked_status([&]() -> Status {
      auto alive = live(q, id, epoch);
      if (!alive) return alive.status();
      std::string bin = q.root() + "/" + handle + ".bin";
      if (auto st = tq::no_link(bin); !st) return st;
      auto opened = file_io::open_regular_at(AT_FDCWD, bin, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (!opened) return fail(kStorage);
      file = std::move(*opened);
      return Status::Ok();
    });
    if (!opened) return opened;
    if (auto st = ahead.front()->attach(file.get()); !st) return st;
    auto announced = ahead.front()->finish();
    if (!announced) return announced.status();
    ahead.pop_front();
    top_up(*r, i + 1, num(*r, "loaded") + size - 32);
    if (int e = file_io::full_sync(file.get()); e != 0) return fail(full_disk(e) ? kStorageFull : kStorage);
    file.reset();
    if (test_points::reached("download.chunk.flushed")) return fail(kStorage);
    Status recorded = q.locked_status([&]() -> Status {
      auto rec = live(q, id, epoch);
      if (!rec) return rec.status();
      // The complete media record is written beside the download record,
      // which replaces its file only after the media record replaced its
      // own: the record never names a chunk whose media record is not done.
      Beside media([&] { return write_media_record(q, handle, size, true); });
      (*rec)["downloadedChunks"].push_back(
          {{"byteLength", size}, {"handle", handle}, {"index", i}, {"sha256", *announced}});
      (*rec)["loaded"] = num(*rec, "loaded") + size - 32;
      (*rec)["pendingChunk"] = nullptr;
      (*rec)["attempts"] = 0;
      (*rec)["nextAttemptAt"] = 0;
      return q.save(*rec, true, [&] { return media.wait(); });
    });
    if (!recorded) return recorded;
    if (test_points::reached("download.chunk.recorded")) return fail(kStorage);
  }
  return locked_update(q, id, epoch, [](Json& rec) {
    rec["state"] = "downloaded";
    rec["loaded"] = rec["total"];
    rec["lastError"] = nullptr;
    rec["nextAttemptAt"] = 0;
    return Status::Ok();
  });
}

// A write that failed for want of room: said so by the system, or any
// storage failure while the disk has no room left for a record.
bool out_of_room(const Queue& q, const Status& failed) {
  if (failed.code() == kStorageFull) return true;
  if (failed.code() != kStorage && failed.code() != tq::kStorageError) return false;
  auto free = free_bytes(q.root());
  return free && *free < kRecordRoom;
}

// A download the full disk stopped: the chunk it was writing gives its room
// back (that chunk is written again from its start), and it waits, paused,
// until the disk has room for the chunk again; the worker then goes on by
// itself. It is held here as well, for when not even its record could be
// written.
Status stop_for_room(const Queue& q, const std::string& id, std::uint64_t epoch) {
  hold_for_room(q.root(), id, epoch);
  (void)q.locked_status([&]() -> Status {
    auto r = q.load(id);
    if (!r) return r.status();
    auto scope = q.scope();
    if (!scope) return scope.status();
    if (num(*r, "epoch") != epoch || !is_live_state(str_at(*r, "state")) || !tq::scope_matches(*r, *scope)) {
      release_hold(q.root(), id);
      return Status::Ok();
    }
    const Json pending = r->contains("pendingChunk") ? (*r)["pendingChunk"] : Json(nullptr);
    const std::string handle = pending.is_object() ? str_at(pending, "handle") : "";
    if (uuid::is_canonical(handle)) {
      auto partial = file_io::open_regular_at(AT_FDCWD, q.root() + "/" + handle + ".bin", O_WRONLY);
      if (partial) (void)::ftruncate(partial->get(), 0);
    }
    (*r)["state"] = "paused";
    (*r)["pauseReason"] = kStoragePause;
    (*r)["lastError"] = kStorageFull;
    (*r)["nextAttemptAt"] = 0;
    if (test_points::reached("download.room.unwritten")) return fail(kStorage);
    return q.save(*r);
  });
  return Status::Ok();
}

// Once the disk has room again: queued once more (its record, when it says
// paused for room) and no longer held. False while that cannot be written.
bool resume_after_room(const Queue& q, const Json& waiting) {
  const std::string id = str_at(waiting, "id");
  Status resumed = q.locked_status([&]() -> Status {
    auto r = q.load(id);
    if (!r) return r.status();
    if (num(*r, "epoch") != num(waiting, "epoch")) return Status::Ok();
    if (str_at(*r, "state") != "paused" || str_at(*r, "pauseReason") != kStoragePause) return Status::Ok();
    (*r)["state"] = "queued";
    (*r)["pauseReason"] = nullptr;
    (*r)["lastError"] = nullptr;
    (*r)["nextAttemptAt"] = 0;
    return q.save(*r);
  });
  if (!resumed) return false;
  release_hold(q.root(), id);
  return true;
}

Status run_file(const Queue& q, const std::string& id, std::uint64_t epoch) {
  CURL* curl = curl_easy_init();
  if (!curl) return record_failure(q, id, epoch, "transfer_network_error", tq::now());
  Status done = fetch_file(q, curl, id, epoch);
  curl_easy_cleanup(curl);
  if (done || done.code() == kStopped) return Status::Ok();
  if (out_of_room(q, done)) return stop_for_room(q, id, epoch);
  return record_failure(q, id, epoch, done.code(), tq::now());
}

}  // namespace

std::uint64_t expected(const Json& record, std::uint64_t index) {
  std::uint64_t total = num(record, "total");
  std::uint64_t start = index * kChunkSize;
  return (start >= total ? 0 : std::min(total - start, kChunkSize)) + 32;
}

std::uint64_t retry_delay(std::uint64_t n) {
  return std::min<std::uint64_t>(5000ULL << std::min<std::uint64_t>(n, 6), 300'000);
}

Status record_failure(const Queue& q, std::string_view id, std::uint64_t epoch, const std::string& code,
                      std::uint64_t now) {
  return q.locked_status([&]() -> Status {
    auto r = q.load(id);
    if (!r) return r.status();
    if (num(*r, "epoch") != epoch || !is_live_state(str_at(*r, "state"))) return Status::Ok();
    auto scope = q.scope();
    if (!scope) return scope.status();
    if (!tq::scope_matches(*r, *scope)) return Status::Ok();
    std::uint64_t n = num(*r, "attempts") + 1;
    bool again = native_upload::retryable(code) && n < 8;
    (*r)["state"] = again ? "waiting_network" : "blocked";
    (*r)["nextAttemptAt"] = again ? now + retry_delay(n) : 0;
    (*r)["attempts"] = n;
    (*r)["lastError"] = code;
    return q.save(*r);
  });
}

Result<Json> call(const std::string& media_root, std::string_view method, const Json& request) {
  auto q = open_queue(media_root);
  if (!q) return q.status();
  const Json req = request.is_object() ? request : Json::object();
  auto result = q->locked<Json>([&] { return control(*q, method, req); });
  if (result && (method == "listDownloads" || method == "resumeDownload" || method == "enqueueDownload" ||
                 method == "setDownloadScope")) {
    if (auto st = kick(media_root); !st) return st;
  }
  return result;
}

Status kick(const std::string& media_root) {
  return g_running.kick(media_root, [&]() -> Status {
    if (!g_running.spawn(media_root, run)) return fail(kStorage);
    return Status::Ok();
  });
}

bool worker_running(const std::string& media_root) { return g_running.generation(media_root).has_value(); }

void stop_workers() { g_running.stop(std::chrono::seconds(10)); }

Status run(const std::string& media_root) {
  auto q = open_queue(media_root);
  if (!q) return q.status();
    auto kept = q->live_in_scope(is_live_state);

  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::string, Status>> results;
  std::map<std::string, std::thread> active;
  auto last_seen = g_running.generation(media_root);
  auto next_scan = std::chrono::steady_clock::now();
  Status outcome = Status::Ok();
  while (!g_running.stopping()) {
    auto entry = g_running.generation(media_root);
    if (std::chrono::steady_clock::now() >= next_scan || entry != last_seen) {
      auto candidates = q->live_in_scope([](const std::string& s) { return is_live_state(s) || s == "paused"; });
      if (!candidates) {
        outcome = candidates.status();
        break;
      }
      // Downloads waiting for room on the disk keep the worker, which looks
      // at the room left on every scan and takes them up again once there is.
      bool waiting = false, resumed = false;
      std::vector<const Json*> live;
      for (const auto& r : *candidates) {
        std::string id = str_at(r, "id");
        if (waits_for_room(media_root, r)) {
          if (!active.count(id) && has_room(media_root, r) && resume_after_room(*q, r)) {
            resumed = true;
          } else {
            waiting = true;
          }
        } else if (is_live_state(str_at(r, "state"))) {
          live.push_back(&r);
        }
      }
      if (live.empty() && active.empty() && !waiting && !resumed) break;
      std::uint64_t now = tq::now();
      for (const Json* one : live) {
        const Json& r = *one;
        if (active.size() >= kMaxFileThreads) break;
        std::string id = str_at(r, "id");
        if (num(r, "nextAttemptAt") > now || active.count(id)) continue;
        std::uint64_t epoch = num(r, "epoch");
        active[id] = std::thread([&, id, epoch] {
          Status st = run_file(*q, id, epoch);
          std::lock_guard lock(mutex);
          results.emplace_back(id, st);
          cv.notify_one();
        });
      }
      next_scan = resumed ? std::chrono::steady_clock::now()
                          : std::chrono::steady_clock::now() + std::chrono::seconds(2);
      last_seen = entry;
    }
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return !results.empty(); })) continue;
    auto [id, st] = results.front();
    results.pop_front();
    lock.unlock();
    active[id].join();
    active.erase(id);
    if (!st) {
      outcome = st;
      break;
    }
    next_scan = std::chrono::steady_clock::now();
  }
  for (auto& [id, t] : active) t.join();
  return outcome;
}

}  // namespace orvane::native_download
