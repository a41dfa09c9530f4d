/*
 * Keeps uploads as JSON records on disk and sends their chunks to a server over HTTP. A command
 * enters through call(), runs under the queue lock and, if it can leave something to send, kicks a
 * worker for the same media root. The worker loop in run() picks due records one at a time;
 * attempt() leases a record, creates the item on the server, sends the missing chunks, completes
 * it and writes the outcome. Network traffic runs outside the queue lock, so commands can change a
 * record meanwhile: they raise its epoch, and a worker still holding the old epoch gives up at its
 * next live check.
 */
#include "transfers/native_upload.h"

#include <curl/curl.h>
#include <glib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/file_io.h"
#include "common/http_date.h"
#include "common/uuid.h"
#include "transfers/token_store.h"

namespace orvane::native_upload {
namespace tq = transfer_queue;
using tq::is_true;
using tq::num;
using tq::str_at;

namespace {

constexpr char kStorage[] = "native_upload_storage_error";
constexpr char kStopped[] = "upload_stopped";
constexpr char kStopping[] = "native_upload_stopping";
constexpr char kCancelled[] = "recording_cancelled";
constexpr char kInvalidResponse[] = "invalid_transfer_response";
constexpr char kDedupUnavailable[] = "recording_dedup_unavailable";
constexpr std::size_t kMaxMetadata = 65'536;
constexpr std::uint64_t kMaxByteLength = 1'999'999'999;
constexpr std::size_t kReadPiece = 131'072;
// Gap between two progress reports; read_body() also reports at the end of the body, however short
// the gap.
constexpr std::uint64_t kProgressEveryMs = 250;

Status fail(const char* code) { return Status::Error(code); }

// "paused" and "blocked" are in neither this set nor the live one: no attempt is made for them,
// but resumeUpload can bring them back.
bool is_terminal(const std::string& state) {
  return state == "uploaded" || state == "duplicate" || state == "cancelled";
}
bool is_live_state(const std::string& state) {
  return state == "queued" || state == "uploading" || state == "waiting_network";
}

// Empty text passes, so each caller checks the length itself. Padding with '=' is refused.
bool base64url_text(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A JSON integer read strictly (no fraction, not negative).
std::optional<std::uint64_t> strict_u64(const Json& v) {
  // Parsed text gives non-negative integers the unsigned type, while a value built from a C++ int
  // is signed, so both are accepted. 3.0 is a float and is refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Plaintext length of chunk i: kChunkSize for all but the last, which takes the remainder. With a
// total of two and a half chunks, index 2 gives half a chunk and index 3 gives 0 instead of
// wrapping below zero.
std::uint64_t chunk_plain(std::uint64_t total, std::uint64_t i) {
  std::uint64_t start = i * kChunkSize;
  return start >= total ? 0 : std::min(total - start, kChunkSize);
}

// ---- process-wide state -------------------------------------------------

std::mutex g_tokens_mutex;
// Guarded by g_tokens_mutex, as is the map below; while set, it is used for every media root.
std::shared_ptr<tq::TokenStorage> g_tokens_override;
// One storage per media root, opened at first use. Entries are never removed, which keeps the raw
// pointers held by queues valid.
std::map<std::string, std::shared_ptr<tq::TokenStorage>> g_tokens;
// Never destroyed: a worker may still be ending while the process exits.
tq::Running& g_running = *new tq::Running;
// One-shot switch: kick() clears it as it reads it, so a single thread start fails.
std::atomic<bool> g_fail_thread_start{false};

// "/data/media" gives "/data", and "/media" gives "/".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// ---- queue operations ---------------------------------------------------

Result<Queue> open_queue(const std::string& root) {
  // The queue gets a raw pointer, and the shared_ptr returned here is a temporary; the reference
  // kept in g_tokens, or in the override, is what keeps the storage alive.
  return Queue::open(root, tq::Kind::Upload, tokens_for(root).get());
}

// lstat does not follow links, so a dangling symlink counts as existing. A path that can't be
// examined counts as absent.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The recording manifest of `id`, or the tombstone a cancellation leaves.
Status recording_status(const Queue& q, const std::string& id, bool at_enqueue) {
  std::string manifest = q.root() + "/" + id + ".recording.json";
  // The tombstone counts only once the manifest is gone. With neither file present, the result is
  // left to read_json().
  if (!file_exists(manifest) && file_exists(q.root() + "/" + id + ".cancelled.json")) return fail(kCancelled);
  auto read = tq::read_json(manifest);
  if (!read) return read.status();
  std::string status = str_at(*read, "status");
  // A new upload needs a completed recording, and any other status is answered with the cancelled
  // code. A running upload is stopped only by an explicit "cancelled".
  if (at_enqueue ? status != "completed" : status == "cancelled") return fail(kCancelled);
  return Status::Ok();
}

// Reads one stored chunk and checks it against its metadata, size, leading bytes and hash.
// enqueue() calls it before the record has any sha256, so the hash check is skipped and the result
// supplies the hash; reads made for sending must then match it.
Result<std::string> chunk_bytes(const Queue& q, const Json& record, std::uint64_t index) {
  const Json* entry = nullptr;
  if (record.contains("chunks") && record["chunks"].is_array() && index < record["chunks"].size()) {
    entry = &record["chunks"][index];
  }
  std::string handle = entry ? str_at(*entry, "handle") : "";
  // Also catches an index past the chunk list: entry is then null and the handle empty. Past this
  // line entry can be dereferenced.
  if (!uuid::is_canonical(handle)) return fail(tq::kInvalidFileHandle);
  auto media = tq::read_json(q.root() + "/" + handle + ".json");
  if (!media) return media.status();
  // A stored chunk is 32 bytes longer than its plaintext, a difference report_sent() takes off
  // again when it counts progress.
  std::uint64_t expected = chunk_plain(num(record, "total"), index) + 32;
  if (!is_true(*media, "complete") || !is_true(*media, "owned") || str_at(*media, "cachePurpose") != "chunk" ||
      num(*media, "byteLength") != expected || !(*media)["byteLength"].is_number_integer()) {
    return fail("transfer_local_chunk_missing");
  }
  std::string bin = q.root() + "/" + handle + ".bin";
  if (auto st = tq::no_link(bin); !st) return st;
  auto opened = file_io::open_regular_at(AT_FDCWD, bin, O_RDONLY);
  if (!opened) return fail(kStorage);
  UniqueFd fd = std::move(*opened);
  auto st = file_io::status(fd.get());
  if (!st) return fail(kStorage);
  if (static_cast<std::uint64_t>(st->st_size) != expected) return fail("transfer_local_chunk_missing");
  // Asking for one byte more than expected exposes a file that grew after its size was taken: the
  // result is then too long and is refused below.
  auto bytes = file_io::read_up_to(fd.get(), expected + 1);
  if (!bytes) return fail(kStorage);
  if (bytes->size() != expected || bytes->compare(0, 4, "OVT1") != 0) return fail("invalid_transfer_chunk");
  if (entry->contains("sha256") && (*entry)["sha256"].is_string() &&
      tq::hash(*bytes) != (*entry)["sha256"].get<std::string>()) {
    return fail("transfer_immutable_conflict");
  }
  return std::move(*bytes);
}

// Deletes the pin files that tie chunks to this record. Missing pins, and pins naming another
// record, are passed over, so it can be repeated at will. A record without chunks, such as an
// acknowledged one, has nothing to release.
Status release_pins(const Queue& q, const Json& record) {
  if (str_at(record, "state") == "cancelled") {
    auto stopped = q.transport_stopped(record);
    if (!stopped) return stopped.status();
    // The attempt on a cancelled record may still be reading its chunks, so the pins stay until
    // the transport has stopped.
    if (!*stopped) return fail(kStopping);
  }
  if (!record.contains("chunks") || !record["chunks"].is_array()) return Status::Ok();
  for (const auto& entry : record["chunks"]) {
    auto pin = q.pin_path(str_at(entry, "handle"));
    if (!pin) return pin.status();
    if (!file_exists(*pin)) continue;
    auto read = tq::read_json(*pin);
    if (!read) return read.status();
    if (read->is_object() && read->contains("id") && (*read)["id"] == record["id"]) {
      // ENOENT is no failure: the pin is gone, which is the aim.
      if (::unlink(pin->c_str()) != 0 && errno != ENOENT) return fail(kStorage);
    }
  }
  return Status::Ok();
}

// A finished record may be dropped once the bulky fields are gone, which acknowledgeUpload sees
// to. The placeholder of a cancel without an upload never had them, so it qualifies even while
// unacknowledged.
bool prunable(const Json& r) {
  std::string state = str_at(r, "state");
  if (state != "uploaded" && state != "duplicate" && state != "cancelled") return false;
  for (const char* key : {"serverToken", "chunks", "descriptor", "response"}) {
    if (r.contains(key)) return false;
  }
  return true;
}

// Hands the queue the test for records that may go and the steps to remove one. Pins go first,
// because the record is what names them.
Status reserve_slot(const Queue& q) {
  return q.reserve_slot(prunable, [&q](const Json& r) -> Status {
    if (auto st = release_pins(q, r); !st) return st;
    std::string id = str_at(r, "id");
    auto lease = q.task_lease(id);
    if (!lease) return lease.status();
    // Without the lease an attempt may still be at work on this record, so its files are left in
    // place.
    if (!lease->has_value()) return fail(kStopping);
    if (::unlink((q.dir() + "/" + id + ".json").c_str()) != 0) return fail(kStorage);
    // The lock file may be missing already, unlike the record itself, whose absence above counts
    // as a storage error.
    if (::unlink((q.dir() + "/" + id + ".active.lock").c_str()) != 0 && errno != ENOENT) return fail(kStorage);
    return Status::Ok();
  });
}

// Builds the view of a record that callers get. The listed keys are the ones copied, so the epoch,
// fingerprint, descriptor and chunk handles stay inside. A cancelled record also says whether its
// transport has stopped.
Result<Json> snapshot(const Queue& q, const Json& record) {
  Json out = Json::object();
  for (const char* key : {"id", "destination", "vaultId", "state", "pauseReason", "uploadedChunks", "loaded",
                          "total", "lastError", "updatedAt", "nextAttemptAt", "attempts", "response", "receipt",
                          "acknowledged", "notEnqueued"}) {
    if (record.contains(key)) out[key] = record[key];
  }
  tq::merge_progress(record, out);
  if (str_at(record, "state") == "cancelled") {
    auto stopped = q.transport_stopped(record);
    if (!stopped) return stopped.status();
    out["transportStopped"] = *stopped;
  }
  return out;
}

// Two passes: the first lets go of pins that finished records still hold, for instance after a
// crash between saving the state and releasing them; the second builds the answer and leaves out
// acknowledged records.
Result<Json> list(const Queue& q) {
  auto all = q.all();
  if (!all) return all.status();
  Json out = Json::array();
  for (const auto& r : *all) {
    std::string state = str_at(r, "state");
    if (state == "uploaded" || state == "duplicate") {
      if (auto st = release_pins(q, r); !st) return st;
    } else if (state == "cancelled") {
      auto stopped = q.transport_stopped(r);
      if (!stopped) return stopped.status();
      // Asked beforehand because release_pins() returns an error while the transport runs, and
      // that would fail the whole listing.
      if (*stopped) {
        if (auto st = release_pins(q, r); !st) return st;
      }
    }
  }
  for (const auto& r : *all) {
    if (is_true(r, "acknowledged")) continue;
    auto snap = snapshot(q, r);
    if (!snap) return snap.status();
    out.push_back(std::move(*snap));
  }
  return out;
}

// Puts a paused record back to work, yet a wait demanded by the server survives the pause. If
// serverRetryAt is 60,000 ms ahead, the record becomes "waiting_network" until then; if it is more
// than kDayMs ahead, it becomes "blocked". Once that time has passed, the server's wait is cleared
// and the record is queued at once.
void resume_state(Json& record, std::uint64_t now) {
  record["pauseReason"] = nullptr;
  std::uint64_t r = num(record, "serverRetryAt");
  if (now < r) {
    record["state"] = r - now <= kDayMs ? "waiting_network" : "blocked";
    record["nextAttemptAt"] = record["serverRetryAt"];
    record["lastError"] = record.contains("serverRetryCode") ? record["serverRetryCode"] : Json("transfer_http_429");
  } else {
    record["state"] = "queued";
    record["nextAttemptAt"] = 0;
    record["lastError"] = nullptr;
    record["serverRetryAt"] = 0;
    record["serverRetryBlocked"] = false;
  }
}

// Stores the request's token for the record and marks the record.
Status store_token(const Queue& q, Json& record, const Json& request) {
  auto tokens = q.tokens();
  if (!tokens) return fail(kStorage);
  // The request must have passed validate_token() first, since the token is taken as a string here
  // without a check.
  if (auto st = tokens->put(tq::Kind::Upload, str_at(record, "id"), request["serverToken"].get<std::string>()); !st) {
    return fail(kStorage);
  }
  // The record carries just this flag, not the token text. The caller still has to save the
  // record.
  record["serverToken"] = true;
  return Status::Ok();
}

// Checks the whole request, then either answers from an existing record with the same id or
// creates a new one. For a new record the pins and the token are written before the record is
// saved, so a worker that finds the record also finds what it needs to send it.
Result<Json> enqueue(const Queue& q, const Json& req) {
  if (auto st = tq::validate_scope(req, false); !st) return st;
  if (auto st = tq::validate_token(req); !st) return st;
  if (!req.contains("submitted") || req["submitted"] != true) return fail("transfer_submission_required");
  // A named object because d is a reference and binds to it when the request has no descriptor
  // object.
  const Json empty = Json::object();
  const Json& d = req.contains("descriptor") && req["descriptor"].is_object() ? req["descriptor"] : empty;
  std::string id = str_at(d, "id");
  auto record_path = q.path(id);
  if (!record_path) return record_path.status();
  const char* bad = "invalid_transfer_descriptor";
  std::string kind = str_at(d, "kind");
  if (kind != "transfer" && kind != "recording") return fail(bad);
  auto byte_length = d.contains("byteLength") ? strict_u64(d["byteLength"]) : std::nullopt;
  if (!byte_length || *byte_length < 1 || *byte_length > kMaxByteLength) return fail(bad);
  auto chunk_size = d.contains("chunkSize") ? strict_u64(d["chunkSize"]) : std::nullopt;
  if (!chunk_size || *chunk_size != kChunkSize) return fail(bad);
  auto chunk_count = d.contains("chunkCount") ? strict_u64(d["chunkCount"]) : std::nullopt;
  // Rounds up: kChunkSize bytes need one chunk, kChunkSize + 1 bytes need two.
  if (!chunk_count || *chunk_count != (*byte_length + kChunkSize - 1) / kChunkSize) return fail(bad);
  if (!metadata_envelope_ok(str_at(d, "encryptedMetadata"))) return fail(bad);
  if (kind == "recording" && num(d, "endedAt") == 0) return fail(bad);
  // Rebuilt from known keys, so extra fields in the request reach neither the server nor the
  // fingerprint.
  Json stored = {{"id", d["id"]}, {"kind", d["kind"]}, {"byteLength", d["byteLength"]},
                 {"chunkSize", d["chunkSize"]}, {"chunkCount", d["chunkCount"]},
                 {"encryptedMetadata", d["encryptedMetadata"]}};
  if (kind == "recording") stored["endedAt"] = d["endedAt"];
  if (d.contains("dedupToken") && !d["dedupToken"].is_null()) {
    const Json& t = d["dedupToken"];
    if (kind != "recording" || !t.is_string()) return fail("invalid_recording_dedup_token");
    const auto& text = t.get_ref<const std::string&>();
    // 49 characters are the 6 of "ovrd1." plus 43 of base64url text.
    if (text.size() != 49 || text.compare(0, 6, "ovrd1.") != 0 || !base64url_text(std::string_view(text).substr(6))) {
      return fail("invalid_recording_dedup_token");
    }
    stored["dedupToken"] = text;
  }
  if (!req.contains("chunks") || !req["chunks"].is_array()) return fail("invalid_upload_chunks");
  const Json& chunks = req["chunks"];
  if (chunks.size() != *chunk_count) return fail("transfer_local_chunk_missing");
  Json chunk_list = Json::array();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Json& e = chunks[i];
    auto index = e.is_object() && e.contains("index") ? strict_u64(e["index"]) : std::nullopt;
    std::string handle = str_at(e, "handle");
    // Entry i must carry index i, so list position and chunk number are the same thing further on.
    // A handle may appear once, because a pin file is found by its handle.
    if (!index || *index != i || !uuid::is_canonical(handle) || !seen.insert(handle).second) {
      return fail("invalid_upload_chunks");
    }
    chunk_list.push_back({{"handle", handle}, {"index", i}});
  }
  Json destination = req.contains("destination") ? req["destination"] : Json(nullptr);
  Json vault = req.contains("vaultId") ? req["vaultId"] : Json(nullptr);
  // Covers the descriptor, chunk handles, destination and vault, but not the token: a repeated
  // request with a newer token still matches and just replaces the stored one.
  std::string fingerprint = tq::hash(Json::array({stored, chunk_list, destination, vault}).dump());

  if (file_exists(*record_path)) {
    auto record = q.load(id);
    if (!record) return record.status();
    // The cancel came before the enqueue and left a placeholder. The caller gets the cancelled
    // state back and no upload starts. A placeholder has no fingerprint, so this test must precede
    // the comparison below.
    if (is_true(*record, "notEnqueued")) {
      if (!tq::scope_matches(*record, req)) return fail("transfer_scope_changed");
      return snapshot(q, *record);
    }
    if (str_at(*record, "fingerprint") != fingerprint || !(*record)["fingerprint"].is_string()) {
      return fail("transfer_immutable_conflict");
    }
    if (is_terminal(str_at(*record, "state"))) return snapshot(q, *record);
    // Neither the state nor the epoch changes, so an attempt in progress carries on and picks up
    // the new token at its next request.
    if (auto st = store_token(q, *record, req); !st) return st;
    if (auto st = q.save(*record); !st) return st;
    return snapshot(q, *record);
  }

  // Comes after the lookup of an existing record, so repeating an enqueue needs no free slot.
  if (auto st = reserve_slot(q); !st) return st;
  Json record = {{"id", id}, {"descriptor", stored}, {"chunks", chunk_list}, {"destination", destination},
                 {"vaultId", vault}, {"fingerprint", fingerprint}, {"state", "queued"}, {"epoch", 1},
                 {"attempts", 0}, {"uploadedChunks", Json::array()}, {"loaded", 0}, {"total", *byte_length},
                 {"nextAttemptAt", 0}};
  if (req.contains("sourceRecordingId") && !req["sourceRecordingId"].is_null()) {
    std::string source = str_at(req, "sourceRecordingId");
    if (!uuid::is_canonical(source)) return fail("invalid_recording_id");
    if (auto st = recording_status(q, source, true); !st) return st;
    record["sourceRecordingId"] = source;
  }
  // Fixes the content of each chunk: a file altered later no longer matches its sha256 and ends in
  // transfer_immutable_conflict instead of being sent. No pins exist yet, so a plain return is
  // enough on failure.
  for (std::uint64_t i = 0; i < *chunk_count; ++i) {
    auto bytes = chunk_bytes(q, record, i);
    if (!bytes) return bytes.status();
    record["chunks"][i]["sha256"] = tq::hash(*bytes);
  }
  auto scope = q.scope();
  if (!scope) return scope.status();
  // An upload for another scope than the current one is accepted but parked; set_scope() wakes it
  // when its scope becomes current.
  if (!tq::scope_matches(record, *scope)) {
    record["state"] = "paused";
    record["pauseReason"] = "scope";
  }
  // Pins written by this call go again when the enqueue fails after them:
  // no record would name them, and their chunks could never be let go.
  std::vector<std::string> written;
  auto undo = [&written] {
    for (const auto& pin : written) ::unlink(pin.c_str());
  };
  for (const auto& entry : record["chunks"]) {
    std::string handle = str_at(entry, "handle");
    auto pin = q.pin_path(handle);
    if (!pin) {
      undo();
      return pin.status();
    }
    if (file_exists(*pin)) {
      auto read = tq::read_json(*pin);
      if (!read) {
        undo();
        return read.status();
      }
      // A pin with this id that is not a download's may remain from an enqueue that ended before
      // its record was saved; it is simply written again. A pin of another record, or of a
      // download, means the chunk is taken.
      if (str_at(*read, "id") != id || !(*read)["id"].is_string() || str_at(*read, "direction") == "download") {
        undo();
        return fail("transfer_chunk_already_queued");
      }
    }
    if (auto st = tq::atomic_json(*pin, Json{{"handle", handle}, {"id", id}}); !st) {
      undo();
      return st;
    }
    written.push_back(*pin);
  }
  // The token goes in before the record, so a saved record has its token in storage. If either
  // write fails, both the pins and the token are taken back.
  Status saved = store_token(q, record, req);
  if (saved) saved = q.save(record);
  if (!saved) {
    undo();
    if (q.tokens()) q.tokens()->remove(tq::Kind::Upload, id);
    return saved;
  }
  return snapshot(q, record);
}

// Stores the current scope and fits the waiting and running records to it: those outside are
// paused, and those paused for the scope that now match are resumed.
Result<Json> set_scope(const Queue& q, const Json& req) {
  if (auto st = tq::validate_scope(req, true); !st) return st;
  Json scope = {{"destination", req.contains("destination") ? req["destination"] : Json(nullptr)},
                {"vaultId", req.contains("vaultId") ? req["vaultId"] : Json(nullptr)}};
  // Written before the records: live_epoch() compares with this file, so a record not yet
  // rewritten is already held back if it is out of scope.
  if (auto st = tq::atomic_json(q.dir() + "/scope.json", scope); !st) return st;
  auto all = q.all();
  if (!all) return all.status();
  for (auto& r : *all) {
    std::string state = str_at(r, "state");
    // A pause by the user outlasts a scope change, and a blocked record needs resumeUpload.
    if (is_terminal(state) || state == "blocked" || str_at(r, "pauseReason") == "user") continue;
    if (tq::scope_matches(r, scope)) {
      // In scope and not parked for it means nothing changes; the epoch stays and a running upload
      // goes on undisturbed.
      if (str_at(r, "pauseReason") != "scope") continue;
      resume_state(r, tq::now());
    } else {
      r["state"] = "paused";
      r["pauseReason"] = "scope";
    }
    r["epoch"] = num(r, "epoch") + 1;
    if (auto st = q.save(r); !st) return st;
  }
  return list(q);
}

// Handles pause, resume, cancel and acknowledge. Once a record is terminal, only acknowledging
// alters it; the other commands just return its snapshot.
Result<Json> control(const Queue& q, std::string_view method, const Json& req) {
  if (auto st = tq::validate_scope(req, false); !st) return st;
  std::string id = str_at(req, "id");
  if (method == "cancelUpload") {
    auto p = q.path(id);
    if (!p) return p.status();
    // Cancelling an unknown id leaves a record behind, so an enqueue of that id arriving later
    // finds it cancelled instead of starting the upload.
    if (!file_exists(*p)) {
      if (auto st = reserve_slot(q); !st) return st;
      Json placeholder = {{"id", id}, {"destination", req["destination"]}, {"vaultId", req["vaultId"]},
                          {"state", "cancelled"}, {"epoch", 1}, {"notEnqueued", true}, {"acknowledged", false},
                          {"loaded", 0}, {"total", 0}, {"nextAttemptAt", 0}};
      if (auto st = q.save(placeholder); !st) return st;
      return snapshot(q, placeholder);
    }
  }
  auto loaded = q.load(id);
  if (!loaded) return loaded.status();
  Json record = std::move(*loaded);
  if (!tq::scope_matches(record, req)) return fail("transfer_scope_changed");
  std::string state = str_at(record, "state");
  if (method == "acknowledgeUpload") {
    if (!is_terminal(state)) return fail("native_upload_not_complete");
    // Must run before "chunks" is erased, since the handles in it lead to the pins. A cancelled
    // upload still in transit is refused here and can be acknowledged later.
    if (auto st = release_pins(q, record); !st) return st;
    if (record.contains("serverToken")) {
      if (q.tokens()) {
        // Removed before the record is saved without its flag: if this fails, the record on disk
        // is unchanged and the command can be repeated.
        if (auto st = q.tokens()->remove(tq::Kind::Upload, id); !st) return fail(kStorage);
      }
      record.erase("serverToken");
    }
    // Dropping these fields, along with serverToken above, is what makes the record prunable() and
    // frees its slot when one is needed.
    record.erase("chunks");
    record.erase("response");
    record.erase("descriptor");
    record["acknowledged"] = true;
    if (auto st = q.save(record); !st) return st;
    return snapshot(q, record);
  }
  if (is_terminal(state)) {
    if (state == "cancelled") {
      auto stopped = q.transport_stopped(record);
      if (!stopped) return stopped.status();
      // Another chance to release pins that had to stay when the cancel came during a transfer.
      if (*stopped) {
        if (auto st = release_pins(q, record); !st) return st;
      }
    }
    return snapshot(q, record);
  }
  if (method == "pauseUpload") {
    record["state"] = "paused";
    record["pauseReason"] = "user";
    record["lastError"] = nullptr;
  } else if (method == "cancelUpload") {
    record["state"] = "cancelled";
    record["pauseReason"] = nullptr;
    record["lastError"] = nullptr;
    record["nextAttemptAt"] = 0;
  } else if (method == "resumeUpload") {
    auto scope = q.scope();
    if (!scope) return scope.status();
    // The request was matched with the record above; here the record must also belong to the
    // current scope, or the next live check would stop it again.
    if (!tq::scope_matches(record, *scope)) return fail("transfer_scope_changed");
    if (auto st = tq::validate_token(req); !st) return st;
    if (auto st = store_token(q, record, req); !st) return st;
    resume_state(record, tq::now());
    // Gives a full set of retries back, whereas resume_state() keeps a server wait that has not
    // run out.
    record["attempts"] = 0;
  } else {
    return fail("invalid_upload_control");
  }
  // Ends any attempt under way: it still carries the old number and fails its next live check.
  record["epoch"] = num(record, "epoch") + 1;
  if (auto st = q.save(record); !st) return st;
  if (str_at(record, "state") == "cancelled") {
    auto stopped = q.transport_stopped(record);
    if (!stopped) return stopped.status();
    // If a transfer is still running, its pins stay for now and attempt() releases them when it
    // ends.
    if (*stopped) {
      if (auto st = release_pins(q, record); !st) return st;
    }
  }
  return snapshot(q, record);
}

// With a watch, the files read are stamped (before they are read: every
// writer of the record and the scope holds the queue lock, but a recording's
// manifest may change at any time) so that a repeat can be skipped while
// nothing changed.
Result<Json> live_epoch(const Queue& q, const std::string& id, std::uint64_t epoch,
                        tq::ChangeWatch* watch = nullptr) {
  if (watch) {
    watch->arm();
    if (auto p = q.path(id)) watch->add(*p);
    watch->add(q.dir() + "/scope.json");
  }
  auto record = q.load(id);
  if (!record) return record.status();
  // The epoch matters even when the state is live: after a pause and a quick resume the state is
  // "queued" again, but the old attempt must still end.
  if (num(*record, "epoch") != epoch || !is_live_state(str_at(*record, "state"))) return fail(kStopped);
  auto scope = q.scope();
  if (!scope) return scope.status();
  if (!tq::scope_matches(*record, *scope)) return fail(kStopped);
  return record;
}

// Adds the state of the source recording to the checks of live_epoch(). It takes no lock itself,
// so it is called with the queue lock held; locked_live() is for callers without it.
Result<Json> live(const Queue& q, const std::string& id, std::uint64_t epoch, tq::ChangeWatch* watch = nullptr) {
  auto record = [&]() -> Result<Json> {
    auto r = live_epoch(q, id, epoch, watch);
    if (!r) return r;
    if (r->contains("sourceRecordingId") && (*r)["sourceRecordingId"].is_string()) {
      std::string source = str_at(*r, "sourceRecordingId");
      if (watch) {
        watch->add(q.root() + "/" + source + ".recording.json");
        watch->add(q.root() + "/" + source + ".cancelled.json");
      }
      if (auto st = recording_status(q, source, false); !st) return st;
    }
    return r;
  }();
  // A watch left armed after a failed check could let still_live() accept the record next time
  // without looking.
  if (!record && watch) watch->disarm();
  return record;
}

Result<Json> locked_live(const Queue& q, const std::string& id, std::uint64_t epoch,
                         tq::ChangeWatch* watch = nullptr) {
  return q.locked<Json>([&] { return live(q, id, epoch, watch); });
}

// The live check while a chunk is in flight: repeated in full only when a
// watched file or this process's writes changed since the last full one.
bool still_live(const Queue& q, const std::string& id, std::uint64_t epoch, tq::ChangeWatch& watch) {
  if (watch.unchanged()) return true;
  return locked_live(q, id, epoch, &watch).ok();
}

// ---- HTTP ---------------------------------------------------------------


}  // namespace

// Decides which of the worker's clients is used. The host must match one of these names exactly,
// with any port; other addresses in the loopback range, and text that does not parse as a URL,
// count as remote.
bool loopback_destination(const std::string& destination) {
  CURLU* url = curl_url();
  bool loopback = false;
  if (curl_url_set(url, CURLUPART_URL, destination.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h(host);
      loopback = h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]";
      curl_free(host);
    }
  }
  curl_url_cleanup(url);
  return loopback;
}

// Accepts exactly three parts split by two dots: "ovtm1", 16 base64url characters, and a non-empty
// base64url rest.
bool metadata_envelope_ok(std::string_view m) {
  if (m.size() > kMaxMetadata) return false;
  auto first = m.find('.');
  // Without a first dot, second becomes npos as well; searching from npos + 1 would wrap to 0 and
  // start over.
  auto second = first == std::string_view::npos ? first : m.find('.', first + 1);
  if (second == std::string_view::npos || m.find('.', second + 1) != std::string_view::npos) return false;
  auto p1 = m.substr(0, first), p2 = m.substr(first + 1, second - first - 1), p3 = m.substr(second + 1);
  return p1 == "ovtm1" && p2.size() == 16 && !p3.empty() && base64url_text(p2) && base64url_text(p3);
}

namespace {

// State of one request, shared by request() and the curl callbacks through their user pointer. It
// lives on the stack of request() and the callbacks run inside curl_easy_perform() on that thread,
// so it needs no lock. A null body marks a request that carries no chunk.
struct Exchange {
  const Queue* q = nullptr;
  std::string id;
  std::uint64_t epoch = 0;
  // Chunk body.
  const std::string* body = nullptr;
  // Counts bytes of the stored chunk, including the 32 that are not plaintext.
  std::size_t position = 0;
  std::uint64_t loaded_at_start = 0;
  std::uint64_t last_report = 0;
  Json record;
  // Set when a live check fails in the middle of a chunk; unlike stopped, it reaches the caller as
  // a network error.
  bool refused = false;
  bool stopped = false;  // the process is ending
  std::uint64_t last_alive_check = 0;
  tq::ChangeWatch watch;  // armed by the last full live check
  // Answer.
  std::string answer;
  bool too_large = false;
  std::string retry_after;
  bool have_retry_after = false;
  CURL* curl = nullptr;
};

// The bytes of the chunk handed on so far, on top of the confirmed chunks.
void report_sent(Exchange* x, std::uint64_t now) {
  // The first 32 bytes count as nothing: position 20 reports 0 and position 1,032 reports 1,000.
  // At the end of the body this gives exactly the chunk's plaintext length.
  std::uint64_t sent = x->position < 32 ? 0 : x->position - 32;
  tq::report_progress(x->record, x->loaded_at_start + sent);
  x->last_report = now;
}

// Feeds the chunk to curl piece by piece, with a live check before each piece so that a pause or
// cancel cuts it short.
size_t read_body(char* buffer, size_t size, size_t items, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (!still_live(*x->q, x->id, x->epoch, x->watch)) {
    x->refused = true;
    return CURL_READFUNC_ABORT;
  }
  // Limited by curl's buffer, the bytes left and kReadPiece. At the end of the body this is 0,
  // which tells curl that there is no more.
  std::size_t n = std::min({size * items, x->body->size() - x->position, kReadPiece});
  std::memcpy(buffer, x->body->data() + x->position, n);
  x->position += n;
  std::uint64_t now = tq::now();
  if (n == 0 || x->position == x->body->size() || now - x->last_report >= kProgressEveryMs) report_sent(x, now);
  return n;
}

// While a chunk is out, a pause or cancel must stop it even when no read
// comes: a peer that stops reading, or one that holds its answer after the
// whole body went, would keep the item busy until the transfer's limit.
constexpr std::uint64_t kAliveCheckEveryMs = 250;

// curl calls this regularly during a transfer, even when no data moves. A non-zero return aborts
// the transfer.
int check_alive(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  // Stands before the body test so that a stopping process ends JSON requests as well.
  if (g_running.stopping()) {
    x->stopped = true;
    return 1;
  }
  if (!x->body) return 0;  // only a chunk in flight watches its record
  std::uint64_t now = tq::now();
  // While the peer takes the bytes already handed on, or holds its answer,
  // no read comes: what was sent is still the chunk's progress.
  if (now - x->last_report >= kProgressEveryMs) report_sent(x, now);
  if (now - x->last_alive_check < kAliveCheckEveryMs) return 0;
  x->last_alive_check = now;
  if (!still_live(*x->q, x->id, x->epoch, x->watch)) {
    x->refused = true;
    return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

size_t write_answer(char* data, size_t size, size_t items, void* user) {
  auto* x = static_cast<Exchange*>(user);
  long status = 0;
  curl_easy_getinfo(x->curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning 0 makes curl end with a write error. The status code is already known by then, and
  // request() goes by it before it looks at curl's own result.
  if (status < 200 || status > 299) return 0;  // error bodies are not read
  std::size_t n = size * items;
  // Tested before appending, so the answer held in memory never passes kMaxAnswerBytes, even when
  // the server announces no length.
  if (x->answer.size() + n > kMaxAnswerBytes) {
    x->too_large = true;
    return 0;
  }
  x->answer.append(data, n);
  return n;
}

// Called once per header line, with text that is not null-terminated. Only Retry-After is kept, in
// whatever letter case; if it comes twice, the last one counts.
size_t read_header(char* data, size_t size, size_t items, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * items);
  constexpr std::string_view kName = "retry-after:";
  if (line.size() >= kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) match = false;
    }
    if (match) {
      // The line ending must go because retry_after() refuses control characters; surrounding
      // spaces are trimmed there.
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
      x->retry_after = std::string(value);
      x->have_retry_after = true;
    }
  }
  // Anything but the full length would make curl abort the transfer.
  return size * items;
}

// The worker's two HTTP clients; the loopback one ignores proxies.
struct Clients {
  CURL* remote = nullptr;
  CURL* local = nullptr;
  // Runs when run() returns, including when just one of the two handles could be created.
  ~Clients() {
    if (remote) curl_easy_cleanup(remote);
    if (local) curl_easy_cleanup(local);
  }
};

// `confirmed`: for a chunk, the plaintext bytes of the chunks the server
// holds; its progress counts on from there (the record may not show the
// chunk just confirmed yet, as it is written while the next one goes out).
Result<Json> request(const Queue& q, CURL* curl, bool loopback, const std::string& id, std::uint64_t epoch,
                     const char* method, const std::string& path, const Json* json_body,
                     const std::string* chunk, std::uint64_t confirmed = 0) {
  // The record is checked before sending and again after a successful answer, because no lock is
  // held while the request is out.
  auto record = locked_live(q, id, epoch);
  if (!record) return record.status();
  // Read anew for each request, so a token replaced during an upload takes effect at the next one.
  auto token = q.tokens() ? q.tokens()->get(tq::Kind::Upload, id) : Result<std::string>(fail(tq::kInvalidToken));
  if (!token) return fail(tq::kInvalidToken);
  Exchange x;
  x.q = &q;
  x.id = id;
  x.epoch = epoch;
  x.curl = curl;
  // Drops the options of the previous request, including pointers to its finished Exchange, but
  // keeps the open connections for reuse.
  curl_easy_reset(curl);
  std::string url = str_at(*record, "destination") + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its status: 302 becomes transfer_http_302, which retryable() refuses,
  // so the record ends up blocked.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, chunk ? 600L : 30L);
  // Keeps curl from using signals for its timeouts, which would disturb the other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (loopback) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_answer);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &x);
  curl_slist* headers = nullptr;
  std::string auth = "Authorization: Bearer " + *token;
  std::string vault = "X-Orvane-Vault: " + str_at(*record, "vaultId");
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, vault.c_str());
  headers = curl_slist_append(headers, "Cache-Control: no-store");
  // An empty value removes the header curl may add to larger uploads, which would hold the body
  // back while it waits for a go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  // curl does not copy the text given as POSTFIELDS, so it is declared out here to last until the
  // transfer is over.
  std::string body_text;
  if (chunk) {
    // This second check arms the watch, which lets the callbacks skip the full check while nothing
    // changes. It also supplies the record that progress is reported against.
    auto again = locked_live(q, id, epoch, &x.watch);
    if (!again) {
      curl_slist_free_all(headers);
      return again.status();
    }
    x.record = *again;
    x.loaded_at_start = confirmed;
    x.body = chunk;
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // With a known size curl sends a Content-Length instead of a chunked encoding.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(chunk->size()));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(curl, CURLOPT_READDATA, &x);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kReadPiece));
    // The record was checked a moment ago, so the first repeat in check_alive() can wait a full
    // interval.
    x.last_alive_check = tq::now();
  } else if (json_body) {
    body_text = json_body->dump();
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_text.size()));
  }
  // A chunk is sent as PUT through CURLOPT_UPLOAD, and POST and GET are set by the other options,
  // so just the remaining methods need naming.
  if (std::string_view(method) != "GET" && std::string_view(method) != "POST" && !chunk) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_alive);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &x);
  // curl leaves the progress callback off by default; without this line check_alive() would not
  // run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Taken before the status: with this code attempt() writes no failure, so the record stays live
  // and a later worker can take it up again.
  if (x.stopped) return fail(kStopped);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Comes before the check of rc, since stopping an oversized answer in write_answer() also
    // makes curl report an error. A length of -1 means that none was announced.
    if (length > static_cast<curl_off_t>(kMaxAnswerBytes) || x.too_large) return fail("transfer_response_too_large");
    if (rc != CURLE_OK) return fail("transfer_network_error");
    auto still = locked_live(q, id, epoch);
    if (!still) return still.status();
    // Parsing with exceptions off: broken JSON comes back as a discarded value.
    Json parsed = Json::parse(x.answer, nullptr, false);
    if (parsed.is_discarded()) return fail(kInvalidResponse);
    return parsed;
  }
  // A refused chunk counts as a network error here. If a command changed the record,
  // record_failure() sees that and leaves it alone; if the recording was cancelled, the first live
  // check of a later attempt reports it.
  if (status == 0 || x.refused) return fail("transfer_network_error");
  if ((status == 429 || status == 503) && x.have_retry_after) {
    std::uint64_t now = tq::now();
    // A header that can't be used leaves the record as it is, and the ordinary backoff applies.
    if (auto at = retry_after(x.retry_after, now)) {
      std::uint64_t delay = *at > now ? *at - now : 0;
      // The wait is saved before the error goes back, because record_failure() then reads it:
      // nextAttemptAt will not lie before it, and a delay above kDayMs blocks the record. A wait
      // already stored is not shortened.
      Status saved = q.locked_status([&]() -> Status {
        auto r = live(q, id, epoch);
        if (!r) return r.status();
        (*r)["serverRetryAt"] = std::max(*at, num(*r, "serverRetryAt"));
        (*r)["serverRetryCode"] = "transfer_http_" + std::to_string(status);
        (*r)["serverRetryBlocked"] = delay > kDayMs;
        return q.save(*r);
      });
      if (!saved) return saved;
    }
  }
  return Status::Error("transfer_http_" + std::to_string(status));
}

// ---- the upload of one item ----------------------------------------------

bool echoes(const Json& item, const Json& descriptor) {
  if (!item.is_object()) return false;
  for (const char* key : {"id", "kind", "byteLength", "chunkSize", "chunkCount", "encryptedMetadata"}) {
    Json a = item.contains(key) ? item[key] : Json(nullptr);
    Json b = descriptor.contains(key) ? descriptor[key] : Json(nullptr);
    if (a != b) return false;
  }
  return true;
}

// Checks each field and returns a new object with just those five, so nothing else from the answer
// reaches the record.
Result<Json> check_receipt(const Json& r) {
  if (!r.is_object()) return fail(kInvalidResponse);
  std::string id = str_at(r, "id"), status = str_at(r, "status"), processing = str_at(r, "processingStatus");
  if (!uuid::is_canonical(id)) return fail(kInvalidResponse);
  if (status != "uploading" && status != "ready" && status != "deleted" && status != "expired") {
    return fail(kInvalidResponse);
  }
  if (processing != "pending" && processing != "processing" && processing != "failed" && processing != "completed") {
    return fail(kInvalidResponse);
  }
  // The key must be present even if its value is null. The limit of 128 counts characters, not
  // bytes.
  if (!r.contains("noteId") || !(r["noteId"].is_null() || (r["noteId"].is_string() &&
                                                           !r["noteId"].get<std::string>().empty() &&
                                                           g_utf8_strlen(r["noteId"].get<std::string>().c_str(), -1) <= 128))) {
    return fail(kInvalidResponse);
  }
  if (!r.contains("noteDeleted") || !r["noteDeleted"].is_boolean()) return fail(kInvalidResponse);
  return Json{{"id", id}, {"status", status}, {"processingStatus", processing}, {"noteId", r["noteId"]},
              {"noteDeleted", r["noteDeleted"]}};
}

// The type test matters: 1.0 would compare equal to 1.
bool dedup_version_one(const Json& answer) {
  return answer.is_object() && answer.contains("dedupVersion") && answer["dedupVersion"].is_number_integer() &&
         answer["dedupVersion"] == 1;
}

// Writes the confirmed chunks to the record. The loaded bytes are summed afresh from the whole
// set, so a repeated call can't count a chunk twice.
Status record_progress(const Queue& q, const std::string& id, std::uint64_t epoch,
                       const std::set<std::uint64_t>& confirmed, bool first) {
  return q.locked_status([&]() -> Status {
    auto r = live(q, id, epoch);
    if (!r) return r.status();
    std::uint64_t total = num(*r, "total"), loaded = 0;
    std::set<std::uint64_t> stored;
    if (r->contains("uploadedChunks") && (*r)["uploadedChunks"].is_array()) {
      for (const auto& v : (*r)["uploadedChunks"]) {
        if (auto n = strict_u64(v)) stored.insert(*n);
      }
    }
    bool progress = false;
    Json list = Json::array();
    for (auto i : confirmed) {
      loaded += chunk_plain(total, i);
      list.push_back(i);
      if (!stored.count(i)) progress = true;
    }
    // The retry count starts over only on real progress: a chunk the record did not list, or the
    // first create ever confirmed. Were each successful create enough, an upload failing at the
    // same chunk each time would be retried without end.
    if (progress || (first && !is_true(*r, "initializationConfirmed"))) (*r)["attempts"] = 0;
    if (first) (*r)["initializationConfirmed"] = true;
    (*r)["uploadedChunks"] = list;
    (*r)["loaded"] = loaded;
    (*r)["nextAttemptAt"] = 0;
    (*r)["serverRetryAt"] = 0;
    (*r)["serverRetryBlocked"] = false;
    // The server reports the chunks it holds to the next create: a crash
    // that brings back the previous record loses nothing.
    return q.save(*r, false);
  });
}

// For a duplicate, value is the checked receipt; otherwise it is the whole answer to the complete
// request.
struct Outcome {
  bool duplicate = false;
  Json value;
};

// Runs the steps in order: lookup of an already stored recording, if there is a dedup token, then
// create, the missing chunks, and complete. It can start over at any time, since the create answer
// says which chunks the server already holds.
Result<Outcome> upload_item(const Queue& q, CURL* curl, bool loopback, const std::string& id, std::uint64_t epoch,
                            const Json& descriptor) {
  const std::uint64_t count = num(descriptor, "chunkCount");
  bool dedup = descriptor.contains("dedupToken") && descriptor["dedupToken"].is_string();
  if (dedup) {
    Json body = {{"dedupToken", descriptor["dedupToken"]}};
    auto answer = request(q, curl, loopback, id, epoch, "POST", "/recording-dedup/lookup", &body, nullptr);
    if (!answer) return answer.status();
    if (!dedup_version_one(*answer) || !answer->contains("receipt")) return fail(kDedupUnavailable);
    if (!(*answer)["receipt"].is_null()) {
      auto receipt = check_receipt((*answer)["receipt"]);
      if (!receipt) return receipt.status();
      std::string status = str_at(*receipt, "status");
      // A receipt under another id means the recording is already stored there. Under this id, an
      // expired or deleted item also ends as a duplicate instead of being sent again; one still
      // uploading or ready goes on to the create step.
      if (str_at(*receipt, "id") != id || status == "expired" || status == "deleted") {
        return Outcome{true, *receipt};
      }
    }
  }
  auto created = request(q, curl, loopback, id, epoch, "POST", "", &descriptor, nullptr);
  if (!created) return created.status();
  if (dedup) {
    if (!dedup_version_one(*created)) return fail(kDedupUnavailable);
    if (created->contains("duplicate") && (*created)["duplicate"] == true) {
      auto receipt = check_receipt(created->contains("receipt") ? (*created)["receipt"] : Json(nullptr));
      if (!receipt) return receipt.status();
      return Outcome{true, *receipt};
    }
  }
  const Json item = created->is_object() && created->contains("item") ? (*created)["item"] : Json(nullptr);
  if (!echoes(item, descriptor)) return fail(kInvalidResponse);
  if (!item.contains("uploadedChunks") || !item["uploadedChunks"].is_array()) return fail(kInvalidResponse);
  std::set<std::uint64_t> confirmed;
  for (const auto& v : item["uploadedChunks"]) {
    auto n = strict_u64(v);
    // An index outside the descriptor's range would distort the loaded total, so the whole answer
    // is refused.
    if (!n || *n >= count) return fail(kInvalidResponse);
    confirmed.insert(*n);
  }
  if (auto st = record_progress(q, id, epoch, confirmed, true); !st) return st;
  // The next chunk to send is read and checked while the current one goes
  // out (media files, not queue files: no queue lock needed; the chunk list
  // and total of a record never change).
  std::future<Result<std::string>> ahead;
  // Futures from std::async wait in their destructors. Each early return below therefore lets a
  // running read or save finish first, which keeps the references to q and id valid for them.
  std::future<Status> saving;
  // The value count means that no read is under way.
  std::uint64_t ahead_index = count;
  auto next_unconfirmed = [&](std::uint64_t from) {
    while (from < count && confirmed.count(from)) ++from;
    return from;
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    auto record = locked_live(q, id, epoch);
    if (!record) return record.status();
    if (confirmed.count(i)) continue;
    // Of four chunks with 1 confirmed, chunk 0 is read here while 2 is read ahead; the loop skips
    // 1, takes 2 from the future and starts on 3.
    Result<std::string> bytes = ahead_index == i ? ahead.get() : chunk_bytes(q, *record, i);
    if (!bytes) return bytes.status();
    ahead_index = next_unconfirmed(i + 1);
    if (ahead_index < count) {
      // The record is copied into the task because the loop's own one ends with this round.
      ahead = std::async(std::launch::async, [&q, r = *record, j = ahead_index] { return chunk_bytes(q, r, j); });
    }
    std::uint64_t confirmed_bytes = 0;
    for (auto c : confirmed) confirmed_bytes += chunk_plain(num(*record, "total"), c);
    auto answer = request(q, curl, loopback, id, epoch, "PUT", "/" + id + "/chunks/" + std::to_string(i), nullptr,
                          &*bytes, confirmed_bytes);
    if (!answer) return answer.status();
    if (!echoes(answer->is_object() && answer->contains("item") ? (*answer)["item"] : Json(nullptr), descriptor)) {
      return fail(kInvalidResponse);
    }
    confirmed.insert(i);
    // The chunk's progress is written while the next chunk goes out; the
    // writes stay in order, and one that fails ends the upload at the next.
    if (saving.valid()) {
      if (auto st = saving.get(); !st) return st;
    }
    // The set is copied as well: the loop adds the next chunk to its own while this write may
    // still run.
    saving = std::async(std::launch::async,
                        [&q, &id, epoch, done = confirmed] { return record_progress(q, id, epoch, done, false); });
  }
  // The last progress write has to land before the item is completed, or it could come after the
  // final state.
  if (saving.valid()) {
    if (auto st = saving.get(); !st) return st;
  }
  Json empty = Json::object();
  auto done = request(q, curl, loopback, id, epoch, "POST", "/" + id + "/complete", &empty, nullptr);
  if (!done) return done.status();
  const Json item2 = done->is_object() && done->contains("item") ? (*done)["item"] : Json(nullptr);
  auto server_time = done->is_object() && done->contains("serverTime") ? strict_u64((*done)["serverTime"]) : std::nullopt;
  // Anything short of "ready" with a positive serverTime ends in transfer_not_ready, which is not
  // retryable, so the record is blocked.
  if (!echoes(item2, descriptor) || str_at(item2, "status") != "ready" || !server_time || *server_time == 0) {
    return fail("transfer_not_ready");
  }
  return Outcome{false, *done};
}

// Uses load() and not live(), which would fail here for the very cancellation being recorded. With
// a different epoch a command came first and the record is left alone.
Status mark_cancelled(const Queue& q, const std::string& id, std::uint64_t epoch) {
  return q.locked_status([&]() -> Status {
    auto r = q.load(id);
    if (!r) return r.status();
    if (num(*r, "epoch") != epoch) return Status::Ok();
    (*r)["state"] = "cancelled";
    (*r)["lastError"] = kCancelled;
    return q.save(*r);
  });
}

// One attempt at the record `id` taken at `epoch`. Errors end the run.
Status attempt(const Queue& q, Clients& clients, const std::string& id, std::uint64_t epoch) {
  // The check and the lease share one hold of the lock, so no command can slip in between them.
  auto leased = q.locked<std::optional<tq::Lease>>([&]() -> Result<std::optional<tq::Lease>> {
    // Leaves the recording out on purpose: a cancelled one has to show up in the next step, where
    // its code leads to mark_cancelled().
    auto r = live_epoch(q, id, epoch);
    if (!r) return r.status();
    return q.task_lease(id);
  });
  // The record changed after the worker listed it. That is no error, and the worker goes on to the
  // next one.
  if (!leased) return leased.code() == kStopped ? Status::Ok() : leased.status();
  if (!leased->has_value()) return fail(kStopping);
  std::optional<tq::Lease> lease = std::move(*leased);

  Json descriptor;
  std::string destination;
  auto started = q.locked<Json>([&]() -> Result<Json> {
    auto r = live(q, id, epoch);
    if (!r) return r;
    (*r)["state"] = "uploading";
    (*r)["lastError"] = nullptr;
    if (auto st = q.save(*r); !st) return st;
    return r;
  });
  // Starts out with the failure of the step above, if there was one, so that the branches below
  // sort it like an error from the upload itself.
  Result<Outcome> outcome = started.status();
  if (started) {
    descriptor = (*started)["descriptor"];
    destination = str_at(*started, "destination");
    bool loopback = loopback_destination(destination);
    outcome = upload_item(q, loopback ? clients.local : clients.remote, loopback, id, epoch, descriptor);
  }
  Status ended = Status::Ok();
  if (outcome) {
    Status recorded = q.locked_status([&]() -> Status {
      // A command may have come in after the server finished. Its state then stands and this
      // outcome is not written.
      auto r = live(q, id, epoch);
      if (!r) return r.status();
      if (outcome->duplicate) {
        (*r)["state"] = "duplicate";
        (*r)["receipt"] = outcome->value;
      } else {
        (*r)["state"] = "uploaded";
        (*r)["response"] = outcome->value;
        (*r)["loaded"] = (*r)["total"];
      }
      (*r)["nextAttemptAt"] = 0;
      (*r)["lastError"] = nullptr;
      (*r)["attempts"] = 0;
      return q.save(*r);
    });
    if (recorded) {
      // The pins go only after the final state is on disk, since until then the chunks could be
      // needed for another attempt. If this step fails, list() makes up for it.
      ended = q.locked_status([&]() -> Status {
        auto r = q.load(id);
        if (!r) return r.status();
        return release_pins(q, *r);
      });
    } else if (recorded.code() != kStopped) {
      ended = recorded;
    }
  } else if (outcome.code() == kStopped) {
    // A command changed the record: it has the last word.
  } else if (outcome.code() == kCancelled) {
    ended = mark_cancelled(q, id, epoch);
  } else {
    ended = record_failure(q, id, epoch, outcome.code(), tq::now());
  }
  // The lease goes before the last look at the record: a cancel during the upload left its pins in
  // place, and release_pins() wants the transport stopped before it removes them.
  lease.reset();
  if (!ended) return ended;
  return q.locked_status([&]() -> Status {
    auto r = q.load(id);
    if (!r) return r.status();
    if (str_at(*r, "state") == "cancelled") return release_pins(q, *r);
    return Status::Ok();
  });
}

}  // namespace

// ---- public ---------------------------------------------------------------

std::shared_ptr<tq::TokenStorage> tokens_for(const std::string& media_root) {
  std::lock_guard lock(g_tokens_mutex);
  if (g_tokens_override) return g_tokens_override;
  // Creates an empty slot for a new root. A slot that is still empty after opening is tried again
  // at the next call.
  auto& slot = g_tokens[media_root];
  if (!slot) slot = token_store::TokenStore::open(parent_of(media_root));
  return slot;
}

void set_token_storage_for_testing(std::shared_ptr<tq::TokenStorage> tokens) {
  std::lock_guard lock(g_tokens_mutex);
  g_tokens_override = std::move(tokens);
}

void fail_next_thread_start_for_testing() { g_fail_thread_start = true; }

// Worth another try are network errors, 408, 429 and codes from 500 up: transfer_http_503 is,
// transfer_http_404 is not.
bool retryable(std::string_view code) {
  if (code == "transfer_network_error" || code == "transfer_http_408" || code == "transfer_http_429") return true;
  constexpr std::string_view kPrefix = "transfer_http_";
  if (code.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string_view n = code.substr(kPrefix.size());
  if (!n.empty() && n[0] == '+') n.remove_prefix(1);
  // At most five digits keep v at 99,999 or below, so the sum can't overflow before the range
  // check.
  if (n.empty() || n.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v <= 65535 && v >= 500;
}

// Turns a Retry-After value into an absolute time in milliseconds, not a delay. "120" at now =
// 1,000,000 gives 1,120,000. A date in the past gives now, and unusable text gives no value.
std::optional<std::uint64_t> retry_after(std::string_view header, std::uint64_t now) {
  for (char c : header) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t')) header.remove_suffix(1);
  if (header.empty() || header.size() > 128) return std::nullopt;
  // Tabs at the edges are trimmed above; one inside the value makes it invalid.
  if (std::any_of(header.begin(), header.end(), [](char c) { return c == '\t'; })) return std::nullopt;
  if (std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    constexpr std::uint64_t kMax = UINT64_MAX;
    for (char c : header) {
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Too many digits saturate instead of wrapping to a small number. request() then sees a
      // delay far above a day and marks the record as blocked by the server.
      if (seconds > (kMax - digit) / 10) return kMax;
      seconds = seconds * 10 + digit;
    }
    if (seconds > (kMax - now) / 1000) return kMax;
    return now + seconds * 1000;
  }
  auto date = http_date::parse(header);
  if (!date) return std::nullopt;
  // A negative date would turn into a huge number in the cast below.
  if (*date <= 0) return now;
  std::uint64_t ms = static_cast<std::uint64_t>(*date) * 1000;
  return std::max(ms, now);
}

// Doubles the wait with each failure and adds 0 to 250 ms derived from the id and n, so items
// spread out while the same input gives the same delay. n = 1 gives 1,000 to 1,250 ms and n = 5
// gives 16,000 to 16,250 ms.
std::uint64_t retry_delay(std::uint64_t n, std::string_view id) {
  std::uint64_t h = n;
  for (char c : id) h = h * 31 + static_cast<unsigned char>(c);
  std::uint64_t jitter = h % 251;
  // 500 << 6 is 32,000 and already above the limit, so from 6 on the shift is skipped; a large n
  // would otherwise shift too far.
  std::uint64_t base = n >= 6 ? 30'000 : std::min<std::uint64_t>(500ULL << n, 30'000);
  return std::min<std::uint64_t>(base + jitter, 30'000);
}

// Decides whether a failed attempt is retried later or the record is blocked. A record that was
// changed, stopped or moved out of scope meanwhile is left as it is.
Status record_failure(const Queue& q, std::string_view id, std::uint64_t epoch, const std::string& code,
                      std::uint64_t now) {
  return q.locked_status([&]() -> Status {
    auto r = q.load(id);
    if (!r) return r.status();
    if (num(*r, "epoch") != epoch || !is_live_state(str_at(*r, "state"))) return Status::Ok();
    auto scope = q.scope();
    if (!scope) return scope.status();
    if (!tq::scope_matches(*r, *scope)) return Status::Ok();
    // The count stops at 8 and retries end after 7, so the eighth failure in a row without
    // progress blocks the record.
    std::uint64_t n = std::min<std::uint64_t>(num(*r, "attempts") + 1, 8);
    bool again = retryable(code) && n <= 7 && !is_true(*r, "serverRetryBlocked");
    (*r)["attempts"] = n;
    (*r)["state"] = again ? "waiting_network" : "blocked";
    (*r)["lastError"] = code;
    if (again) {
      std::uint64_t delay = retry_delay(n, id);
      // The later of this time and the server's own wait is used: a backoff of 1,100 ms yields to
      // a Retry-After of 60 seconds.
      std::uint64_t at = now > UINT64_MAX - delay ? UINT64_MAX : now + delay;
      (*r)["nextAttemptAt"] = std::max(at, num(*r, "serverRetryAt"));
    } else {
      (*r)["nextAttemptAt"] = 0;
    }
    return q.save(*r);
  });
}

// Entry point for all commands. A method not named here goes to control(), which refuses the ones
// it does not know.
Result<Json> call(const std::string& media_root, std::string_view method, const Json& request) {
  auto q = open_queue(media_root);
  if (!q) return q.status();
  // Anything but an object becomes an empty one, so the ordinary checks refuse it where fields are
  // required.
  const Json req = request.is_object() ? request : Json::object();
  auto result = q->locked<Json>([&]() -> Result<Json> {
    if (method == "enqueueUpload") return enqueue(*q, req);
    if (method == "listUploads") return list(*q);
    if (method == "setUploadScope") return set_scope(*q, req);
    return control(*q, method, req);
  });
  // These commands can make a record ready to send. Pausing, cancelling and acknowledging can't,
  // so they start no worker. The kick comes after the queue lock is released.
  if (result && (method == "listUploads" || method == "enqueueUpload" || method == "setUploadScope" ||
                 method == "resumeUpload")) {
    if (auto st = kick(media_root); !st) return st;
  }
  return result;
}

Status kick(const std::string& media_root) {
  return g_running.kick(media_root, [&]() -> Status {
    if (g_fail_thread_start.exchange(false)) return fail(kStorage);
    if (!g_running.spawn(media_root, run)) return fail(kStorage);
    return Status::Ok();
  });
}

bool worker_running(const std::string& media_root) { return g_running.generation(media_root).has_value(); }

// Workers notice the stop in the loop of run(), or in check_alive() when a request is out.
void stop_workers() { g_running.stop(std::chrono::seconds(10)); }

Status run(const std::string& media_root) {
  auto q = open_queue(media_root);
  if (!q) return q.status();
  auto worker = q->worker_lock();
  if (!worker) return worker.status();
  // No lock means that another worker already serves this root, so there is nothing to do.
  if (!worker->has_value()) return Status::Ok();
  tq::curl_ready();
  Clients clients;
  clients.remote = curl_easy_init();
  clients.local = curl_easy_init();
  if (!clients.remote || !clients.local) return fail("native_upload_network_unavailable");
  while (!g_running.stopping()) {
    // Listed anew each round, so new uploads and changes made by commands are seen without any
    // signal to the worker.
    auto kept = q->live_in_scope(is_live_state);
    if (!kept) return kept.status();
    if (kept->empty()) return Status::Ok();
    std::uint64_t now = tq::now();
    const Json* due = nullptr;
    for (const auto& r : *kept) {
      // Both times must have passed. The first due record in the queue's order is taken, and due
      // points into kept, which lives until the round ends.
      if (std::max(num(r, "nextAttemptAt"), num(r, "serverRetryAt")) <= now) {
        due = &r;
        break;
      }
    }
    if (!due) {
      // Something is waiting but not due yet. The short sleep also limits how long a fresh upload
      // or a stop goes unnoticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    // The epoch comes from the listing, so a command given since then makes the attempt end
    // quietly. A failed upload is written to its record and does not end the loop; an error here
    // means that the queue itself could not be worked on.
    if (auto st = attempt(*q, clients, str_at(*due, "id"), num(*due, "epoch")); !st) return st;
  }
  return Status::Ok();
}

}  // namespace orvane::native_upload
