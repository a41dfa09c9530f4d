// The native upload queue: commands on a real media store and the worker
// against the fake sync server running as a child process.
#include "transfers/native_upload.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "../test_support.h"
#include "transfer_test_support.h"

namespace fs = std::filesystem;
using namespace orvane::transfer_test;
using orvane::native_upload::call;
using orvane::test_support::TempDir;

namespace {

// Tests build an enqueue request with `request`, which also writes its chunk files, and may alter
// it before sending it by command. The outcome is then read from snapshots, from the files in the
// queue folder and from the requests the fake server saw. Until a scope is set, an enqueued upload
// stays paused, and several tests use this to arrange files before anything is sent. Uploads wait
// for the worker, so a test polls for a state instead of expecting it at once.
class NativeUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders below the temporary one do not exist yet and `canonical` needs an existing path,
    // so they are appended to its result.
    root = fs::canonical(tmp.path()) / "data" / "native-media";
    auto opened = orvane::media_store::MediaStore::open(root.string());
    ASSERT_TRUE(opened.ok()) << opened.code();
    store = std::make_unique<orvane::media_store::MediaStore>(std::move(*opened));
  }
  void TearDown() override {
    // Out of scope, nothing is left to send and the worker ends.
    call(root.string(), "setUploadScope", Json{{"destination", nullptr}, {"vaultId", nullptr}});
    // The worker uses files under `tmp` and talks to `server`, so it has to end before those
    // members are destroyed.
    wait_until([&] { return !orvane::native_upload::worker_running(root.string()); });
  }

  Json scope() const { return Json{{"destination", server.destination()}, {"vaultId", kVault}}; }
  void set_scope() {
    auto set = call(root.string(), "setUploadScope", scope());
    ASSERT_TRUE(set.ok()) << set.code();
  }

  // An enqueue request for `byte_length` plaintext bytes with its chunk files.
  Json request(std::uint64_t byte_length, std::uint32_t seed = 1) {
    std::string id = orvane::uuid::new_v4();
    // Rounds up to whole chunks: 3 * kChunk + 10 bytes make 4, of which the last holds 10.
    std::uint64_t count = (byte_length + kChunk - 1) / kChunk;
    Json chunks = Json::array();
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t plain = std::min(kChunk, byte_length - i * kChunk);
      // A seed of its own for each chunk, counted up from the caller's.
      std::string bytes = envelope(plain, seed + static_cast<std::uint32_t>(i));
      chunk_data[id].push_back(bytes);
      chunks.push_back({{"index", i}, {"handle", store_chunk(*store, bytes)}});
    }
    Json r = scope();
    r["serverToken"] = kToken;
    // The user's consent to send; a value other than the boolean true, such as "yes", is refused.
    r["submitted"] = true;
    r["descriptor"] = {{"id", id}, {"kind", "transfer"}, {"byteLength", byte_length}, {"chunkSize", kChunk},
                       {"chunkCount", count}, {"encryptedMetadata", metadata()}};
    r["chunks"] = chunks;
    return r;
  }

  Json snapshot(const std::string& id) {
    // Listing also starts the worker, so polling with `state_is` can set an upload going that no
    // other command has started.
    auto list = call(root.string(), "listUploads", Json(nullptr));
    EXPECT_TRUE(list.ok()) << list.code();
    if (list.ok()) {
      for (auto& s : *list) {
        if (s["id"] == id) return s;
      }
    }
    // For an unknown id the state is then null, so `state_is` answers false and the wait goes on.
    return Json::object();
  }
  Json record(const std::string& id) {
    return Json::parse(read_file(root / "upload-queue" / (id + ".json")));
  }
  bool state_is(const std::string& id, const std::string& state) { return snapshot(id)["state"] == state; }
  std::size_t queue_files() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root / "upload-queue")) {
      // The folder also holds scope.json, so a file counts only when its name is a well-formed id.
      n += e.path().extension() == ".json" && orvane::uuid::is_canonical(e.path().stem().string());
    }
    return n;
  }
  std::size_t pins() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      // Looks for the middle of the name, so a pin file that was left half written under a longer
      // name would count as well.
      n += e.path().filename().string().find(".upload-pin.") != std::string::npos;
    }
    return n;
  }

  // Destroyed last, after the store and the server that are declared below it.
  TempDir tmp;
  fs::path root;
  std::unique_ptr<orvane::media_store::MediaStore> store;
  FakeServer server;
  std::map<std::string, std::vector<std::string>> chunk_data;
};

TEST_F(NativeUploadTest, UploadsThroughTheServerAndKeepsTheTokenOutOfQueueFiles) {
  set_scope();
  Json req = request(kChunk + 1);
  std::string id = req["descriptor"]["id"];
  auto first = call(root.string(), "enqueueUpload", req);
  ASSERT_TRUE(first.ok()) << first.code();
  EXPECT_EQ((*first)["total"], kChunk + 1);
  // The answer is a reduced view of the record: the descriptor and the epoch stay inside the
  // queue.
  EXPECT_FALSE(first->contains("descriptor"));
  EXPECT_FALSE(first->contains("epoch"));
  ASSERT_TRUE(wait_until([&] { return state_is(id, "uploaded"); })) << snapshot(id).dump();
  Json snap = snapshot(id);
  EXPECT_EQ(snap["loaded"], kChunk + 1);
  EXPECT_EQ(snap["uploadedChunks"], Json::array({0, 1}));
  EXPECT_EQ(snap["response"]["item"]["status"], "ready");
  // A finished upload lets its chunk files go at once, whereas a finished download holds its pins
  // until it is acknowledged.
  EXPECT_EQ(pins(), 0u);
  // The search goes into subfolders too, so a token written anywhere below the queue folder is
  // found.
  for (const auto& e : fs::recursive_directory_iterator(root / "upload-queue")) {
    if (e.is_regular_file()) EXPECT_EQ(read_file(e.path()).find(kToken), std::string::npos) << e.path();
  }
  auto puts = server.requests("PUT", "/api/transfers/" + id + "/chunks/");
  ASSERT_EQ(puts.size(), 2u);
  for (auto& p : puts) {
    EXPECT_EQ(p["headers"]["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(p["headers"]["x-orvane-vault"], kVault);
    EXPECT_EQ(p["headers"]["cache-control"], "no-store");
    // With an Expect header the client would hold the body back until the server agreed, which
    // costs an extra wait for each chunk.
    EXPECT_FALSE(p["headers"].contains("expect"));
  }
  // The envelope adds 32 bytes to each chunk: a full chunk goes out as kChunk + 32, and the last
  // one, holding a single byte, as 33.
  EXPECT_EQ(puts[0]["bytes"], kChunk + 32);
  EXPECT_EQ(puts[1]["bytes"], 33);
  // Acknowledge strips the record.
  auto ack = call(root.string(), "acknowledgeUpload", Json{{"destination", server.destination()}, {"vaultId", kVault}, {"id", id}});
  ASSERT_TRUE(ack.ok()) << ack.code();
  Json stripped = record(id);
  // The stripped record stays as a small marker for its id, without the token or anything that
  // describes the content.
  for (const char* key : {"serverToken", "chunks", "descriptor", "response"}) EXPECT_FALSE(stripped.contains(key)) << key;
  EXPECT_EQ(stripped["acknowledged"], true);
}

TEST_F(NativeUploadTest, EnqueueRefusalsWriteNothing) {
  set_scope();
  Json good = request(100);
  // Starts from the valid request each time, so the changes do not add up and each code belongs to
  // one fault.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json r = good;
    change(r);
    return call(root.string(), "enqueueUpload", r).code();
  };
  EXPECT_EQ(with([](Json& r) { r["destination"] = "http://example.com/api/transfers"; }), "invalid_transfer_server");
  EXPECT_EQ(with([](Json& r) { r["vaultId"] = "ovv1.short"; }), "invalid_transfer_vault");
  EXPECT_EQ(with([](Json& r) { r["serverToken"] = ""; }), "invalid_transfer_token");
  EXPECT_EQ(with([](Json& r) { r["submitted"] = "yes"; }), "transfer_submission_required");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["id"] = "X"; }), "invalid_transfer_id");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["byteLength"] = 0; }), "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["byteLength"] = 2'000'000'000; }), "invalid_transfer_descriptor");
  // Rounded up, 99.5 would still give one chunk, so what is refused here is the fraction itself.
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["byteLength"] = 99.5; }), "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["chunkSize"] = kChunk - 1; }), "invalid_transfer_descriptor");
  // 100 bytes fit in one chunk, so a count of 2 does not match the length.
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["chunkCount"] = 2; }), "invalid_transfer_descriptor");
  // The part after the prefix must have exactly 16 characters: 15 and 17 are both refused, and so
  // is the right length under the prefix "ovtm2".
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["encryptedMetadata"] = "ovtm1." + std::string(15, 'A') + ".x"; }),
            "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["encryptedMetadata"] = "ovtm1." + std::string(17, 'A') + ".x"; }),
            "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["encryptedMetadata"] = "ovtm2." + std::string(16, 'A') + ".x"; }),
            "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["kind"] = "recording"; }), "invalid_transfer_descriptor");
  // A dedup token on a descriptor of kind "transfer" is refused with a code of its own, while a
  // null one passes further down.
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["dedupToken"] = "ovrd1." + std::string(43, 'a'); }),
            "invalid_recording_dedup_token");
  EXPECT_EQ(with([](Json& r) { r["chunks"] = Json::object(); }), "invalid_upload_chunks");
  EXPECT_EQ(with([](Json& r) { r["chunks"][0]["index"] = 1; }), "invalid_upload_chunks");
  // The list now has two entries for a transfer of one chunk, and both name the same file.
  EXPECT_EQ(with([](Json& r) { r["chunks"].push_back(r["chunks"][0]); }), "transfer_local_chunk_missing");
  // A length of 101 still makes one chunk, so the descriptor holds together, but the chunk file
  // should then have 133 bytes and has 132.
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["byteLength"] = 101; }), "transfer_local_chunk_missing");
  // All the refusals above came before anything was written: there is neither a record nor a pin.
  EXPECT_EQ(queue_files(), 0u);
  EXPECT_EQ(pins(), 0u);
  // Exactly 65,536 bytes of metadata pass; a null dedup token is ignored.
  Json edge = good;
  // The prefix has 6 characters, the next part 16 and the dot 1, together 23, so the filler brings
  // the whole to exactly 65'536.
  edge["descriptor"]["encryptedMetadata"] = "ovtm1." + std::string(16, 'A') + "." + std::string(65536 - 23, 'b');
  edge["descriptor"]["dedupToken"] = nullptr;
  auto ok = call(root.string(), "enqueueUpload", edge);
  EXPECT_TRUE(ok.ok()) << ok.code();
}

TEST_F(NativeUploadTest, AFifoInPlaceOfAChunkIsRefusedWithoutHoldingTheQueue) {
  set_scope();
  Json req = request(100);
  const fs::path bin = root / (req["chunks"][0]["handle"].get<std::string>() + ".bin");
  // The regular file has to go first, since `mkfifo` fails when the name is taken.
  fs::remove(bin);
  ASSERT_EQ(::mkfifo(bin.c_str(), 0600), 0);
  std::string code;
  // The enqueue runs on another thread and stores its code by reference. The helper returns after
  // that thread is done, so `code` can be read below.
  EXPECT_TRUE(orvane::test_support::returns_despite_fifo(
      bin, [&] { code = call(root.string(), "enqueueUpload", req).code(); }));
  EXPECT_EQ(code, "native_upload_storage_error");
  EXPECT_EQ(queue_files(), 0u);
  // A later command is still answered, so the refused one did not keep the queue locked.
  EXPECT_TRUE(call(root.string(), "listUploads", Json(nullptr)).ok());
}

TEST_F(NativeUploadTest, SecondEnqueueAnswersTheSameAndOtherContentConflicts) {
  Json req = request(100);  // no scope yet: paused for the scope
  std::string id = req["descriptor"]["id"];
  auto a = call(root.string(), "enqueueUpload", req);
  ASSERT_TRUE(a.ok()) << a.code();
  EXPECT_EQ((*a)["state"], "paused");
  EXPECT_EQ((*a)["pauseReason"], "scope");
  // Sending the same request twice is harmless: the second call finds the record and answers with
  // it.
  auto b = call(root.string(), "enqueueUpload", req);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*a)["state"], (*b)["state"]);
  EXPECT_EQ((*a)["id"], (*b)["id"]);
  Json other = req;
  other["descriptor"]["encryptedMetadata"] = metadata('B');
  EXPECT_EQ(call(root.string(), "enqueueUpload", other).code(), "transfer_immutable_conflict");
  Json handle = req;
  // The descriptor is unchanged, but chunk 0 now names another file. The handles are part of what
  // is fixed at the first enqueue, just like the metadata and the vault.
  handle["chunks"][0]["handle"] = store_chunk(*store, envelope(100, 9));
  EXPECT_EQ(call(root.string(), "enqueueUpload", handle).code(), "transfer_immutable_conflict");
  Json vault = req;
  vault["vaultId"] = "ovv1.BBBBBBBBBBBBBBBBBBBBBBBB";
  EXPECT_EQ(call(root.string(), "enqueueUpload", vault).code(), "transfer_immutable_conflict");
  // Setting the matching scope queues it, and the worker sends it.
  set_scope();
  ASSERT_TRUE(wait_until([&] { return state_is(id, "uploaded"); })) << snapshot(id).dump();
}

TEST_F(NativeUploadTest, PinsOfOthersAreRefusedAndAFailedEnqueueRemovesItsOwnPins) {
  set_scope();
  Json req = request(100);
  std::string handle = req["chunks"][0]["handle"];
  fs::path pin = root / (handle + ".upload-pin.json");
  auto write_pin = [&](const Json& v) {
    ASSERT_TRUE(orvane::transfer_queue::atomic_json(pin.string(), v).ok());
  };
  // The id is the right one, but the pin belongs to a download, so the upload may not take the
  // chunk over.
  write_pin(Json{{"direction", "download"}, {"handle", handle}, {"id", req["descriptor"]["id"]}});
  EXPECT_EQ(call(root.string(), "enqueueUpload", req).code(), "transfer_chunk_already_queued");
  // This pin has no direction and names another transfer, so the chunk already belongs to someone
  // else.
  write_pin(Json{{"handle", handle}, {"id", orvane::uuid::new_v4()}});
  EXPECT_EQ(call(root.string(), "enqueueUpload", req).code(), "transfer_chunk_already_queued");
  // Without this the pin would spoil the count of zero further down.
  fs::remove(pin);

  // A record that cannot be written (a directory in its place) fails the
  // enqueue after its pins: they go again, and the chunk can be discarded.
  Json two = request(kChunk + 5, 7);
  std::string id = two["descriptor"]["id"];
  // The record cannot take the place of a directory, so the failure comes at the last step, when
  // both chunks have been pinned already.
  fs::create_directory(root / "upload-queue" / (id + ".json"));
  fs::permissions(root / "upload-queue" / (id + ".json"), fs::perms::owner_all);
  auto failed = call(root.string(), "enqueueUpload", two);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(pins(), 0u);
  // The store agrees to discard the chunk, which shows that the failed enqueue no longer holds it.
  EXPECT_TRUE(store->discard(two["chunks"][0]["handle"].get<std::string>()).ok());
}

TEST_F(NativeUploadTest, CancelledRecordingTombstoneRefusesEnqueueAndCancelsTheUpload) {
  set_scope();
  std::string recording = orvane::uuid::new_v4();
  Json req = request(100);
  req["descriptor"]["kind"] = "recording";
  req["descriptor"]["endedAt"] = 5;
  req["sourceRecordingId"] = recording;
  // An upload of a recording needs that recording's manifest beside the media files. Without one,
  // and with no sign of a cancellation, the answer is the storage code.
  EXPECT_EQ(call(root.string(), "enqueueUpload", req).code(), "native_upload_storage_error");  // no manifest
  ASSERT_TRUE(orvane::transfer_queue::atomic_json((root / (recording + ".cancelled.json")).string(),
                                                  Json{{"recordingId", recording}, {"status", "cancelled"}})
                  .ok());
  EXPECT_EQ(call(root.string(), "enqueueUpload", req).code(), "recording_cancelled");
  EXPECT_EQ(queue_files(), 0u);

  // A recording cancelled after the enqueue: the live check cancels the upload.
  std::string later = orvane::uuid::new_v4();
  fs::path manifest = root / (later + ".recording.json");
  ASSERT_TRUE(orvane::transfer_queue::atomic_json(manifest.string(), Json{{"status", "completed"}}).ok());
  // With no scope the upload stays paused, which leaves time to cancel the recording before the
  // worker can send anything.
  call(root.string(), "setUploadScope", Json{{"destination", nullptr}, {"vaultId", nullptr}});
  Json live = request(100, 3);
  live["descriptor"]["kind"] = "recording";
  live["descriptor"]["endedAt"] = 5;
  live["sourceRecordingId"] = later;
  std::string id = live["descriptor"]["id"];
  auto held = call(root.string(), "enqueueUpload", live);
  ASSERT_TRUE(held.ok()) << held.code();
  EXPECT_EQ((*held)["pauseReason"], "scope");
  // The manifest is replaced by the cancellation file while the upload is paused, so it was valid
  // when enqueued and is not when the worker comes to it.
  fs::remove(manifest);
  ASSERT_TRUE(orvane::transfer_queue::atomic_json((root / (later + ".cancelled.json")).string(),
                                                  Json{{"status", "cancelled"}}).ok());
  // The scope makes the upload due. The worker has to look at the recording again and must not
  // rely on the check made at the enqueue.
  set_scope();
  ASSERT_TRUE(wait_until([&] { return state_is(id, "cancelled"); })) << snapshot(id).dump();
  EXPECT_EQ(snapshot(id)["lastError"], "recording_cancelled");
}

TEST_F(NativeUploadTest, PresetChunksAreNotSentAgain) {
  set_scope();
  Json req = request(3 * kChunk + 10);
  std::string id = req["descriptor"]["id"];
  // The server claims to have chunks 0 and 2 of the four already, so the worker has to send 1 and
  // 3, in that order.
  server.knobs(Json{{"presetChunks", {{id, {0, 2}}}}});
  ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "uploaded"); })) << snapshot(id).dump();
  auto puts = server.requests("PUT", "/api/transfers/" + id + "/chunks/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["path"], "/api/transfers/" + id + "/chunks/1");
  EXPECT_EQ(puts[1]["path"], "/api/transfers/" + id + "/chunks/3");
}

TEST_F(NativeUploadTest, AnswersThatBlock) {
  set_scope();
  struct Case {
    Json knobs;
    const char* error;
  };
  std::vector<Case> cases = {
      {Json{{"alterItemNext", {{"path", "/api/transfers"}, {"patch", {{"status", "uploading"}}}}}}, nullptr},
      {Json{{"redirectNext", {{"location", "http://127.0.0.1:1/x"}}}}, "transfer_http_302"},
      {Json{{"failNext", {{"status", 404}}}}, "transfer_http_404"},
      {Json{{"alterItemNext", {{"patch", {{"encryptedMetadata", metadata('C')}}}}}}, "invalid_transfer_response"},
  };
  // The first case alters the complete answer only.
  int n = 0;
  // The cases run one after another on separate transfers, each with its own seed. A blocked
  // upload stays in the queue but does not hold up the next.
  for (auto& c : cases) {
    Json req = request(100, 40 + n);
    std::string id = req["descriptor"]["id"];
    // The path contains the id, which exists only once the request has been built, so it is filled
    // in here. The earlier answers stay as they are and the chunk is sent normally.
    if (n == 0) c.knobs["alterItemNext"]["path"] = "/api/transfers/" + id + "/complete";
    server.knobs(c.knobs);
    ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());
    ASSERT_TRUE(wait_until([&] { return state_is(id, "blocked"); })) << snapshot(id).dump();
    // A null error marks the first case, where the server still reports "uploading" after the
    // upload was completed.
    EXPECT_EQ(snapshot(id)["lastError"], c.error ? c.error : "transfer_not_ready");
    // The blocked uploads add up: one pin after the first case and four after the last, as every
    // transfer has a single chunk.
    EXPECT_EQ(pins(), 1u + n);  // a blocked upload keeps its pins
    ++n;
  }
  // An unsized answer is read to its end.
  Json req = request(100, 60);
  std::string id = req["descriptor"]["id"];
  server.knobs(Json{{"unsizedNext", {{"path", "/api/transfers"}}}});
  ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "uploaded"); })) << snapshot(id).dump();
}

TEST_F(NativeUploadTest, RetryAfterIsStoredAndALongWaitBlocks) {
  set_scope();
  Json req = request(100, 70);
  std::string id = req["descriptor"]["id"];
  server.knobs(Json{{"failNext", {{"status", 429}, {"retryAfter", "120"}}}});
  // The answer arrives at some moment between `before` and `after`, so the retry time is checked
  // against both, each with the 120 seconds added as 120'000 ms.
  std::uint64_t before = orvane::transfer_queue::now();
  ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "waiting_network"); })) << snapshot(id).dump();
  std::uint64_t after = orvane::transfer_queue::now();
  Json r = record(id);
  EXPECT_GE(r["serverRetryAt"].get<std::uint64_t>(), before + 120'000);
  EXPECT_LE(r["serverRetryAt"].get<std::uint64_t>(), after + 120'000);
  // The queue's own delay after a first failure is at most 1250 ms, so this shows that the
  // server's longer wait takes its place.
  EXPECT_EQ(r["nextAttemptAt"], r["serverRetryAt"]);
  EXPECT_EQ(r["serverRetryCode"], "transfer_http_429");
  EXPECT_EQ(r["lastError"], "transfer_http_429");

  Json slow = request(100, 71);
  std::string slow_id = slow["descriptor"]["id"];
  // 90'000 seconds are 25 hours. The code is one that may be retried, but a wait this long blocks
  // the upload on its first attempt.
  server.knobs(Json{{"failNext", {{"status", 503}, {"retryAfter", "90000"}}}});
  ASSERT_TRUE(call(root.string(), "enqueueUpload", slow).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(slow_id, "blocked"); })) << snapshot(slow_id).dump();
  EXPECT_EQ(record(slow_id)["serverRetryBlocked"], true);
  EXPECT_EQ(record(slow_id)["attempts"], 1);
}

TEST_F(NativeUploadTest, PauseDuringAChunkStopsItAndCountsNoAttempt) {
  set_scope();
  Json req = request(kChunk);
  std::string id = req["descriptor"]["id"];
  // The server takes the chunk slowly: stall every chunk PUT.
  server.knobs(Json{{"stallMs", 1e12}, {"stallPath", "/api/transfers/" + id + "/chunks/"}});
  ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());
  // The pause must hit a chunk in flight, so the test waits until the server has seen the request.
  ASSERT_TRUE(wait_until([&] { return !server.requests("PUT", "/api/transfers/" + id).empty(); }));
  Json control = {{"destination", server.destination()}, {"vaultId", kVault}, {"id", id}};
  auto paused = call(root.string(), "pauseUpload", control);
  ASSERT_TRUE(paused.ok()) << paused.code();
  EXPECT_EQ((*paused)["state"], "paused");
  server.knobs(Json{{"stallMs", 0}});
  // The worker can only end once it has let the stalled chunk go, and after that nothing changes
  // the record.
  ASSERT_TRUE(wait_until([&] { return !orvane::native_upload::worker_running(root.string()); }));
  Json r = record(id);
  EXPECT_EQ(r["state"], "paused");
  EXPECT_EQ(r["lastError"], nullptr);
  // Stopping on request is not a failure: no error is noted and none of the attempts is used up.
  EXPECT_EQ(r["attempts"], 0);
  // Resume sends it.
  Json resume = control;
  resume["serverToken"] = kToken;
  ASSERT_TRUE(call(root.string(), "resumeUpload", resume).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "uploaded"); })) << snapshot(id).dump();
}

// Another process of the app replaces the record file (it does not go
// through this process's writes): the worker still lets the chunk go.
TEST_F(NativeUploadTest, APauseWrittenByAnotherProcessStopsAChunkInFlight) {
  set_scope();
  Json req = request(kChunk, 9);
  std::string id = req["descriptor"]["id"];
  server.knobs(Json{{"stallMs", 1e12}, {"stallPath", "/api/transfers/" + id + "/chunks/"}});
  ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());
  ASSERT_TRUE(wait_until([&] { return !server.requests("PUT", "/api/transfers/" + id).empty(); }));
  Json r = record(id);
  r["state"] = "paused";
  r["pauseReason"] = "user";
  // A raised epoch marks the running attempt as outdated; a result reported under the old one is
  // ignored.
  r["epoch"] = r["epoch"].get<std::uint64_t>() + 1;
  fs::path file = root / "upload-queue" / (id + ".json");
  fs::path temp = root / "upload-queue" / (id + ".other-process.tmp");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is renamed.
  std::ofstream(temp, std::ios::binary) << r.dump();
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write);
  // A rename within one folder replaces the record in a single step, so the worker reads either
  // the old record or the new one, never a part.
  fs::rename(temp, file);
  // The stall is never lifted: only the worker's own check can end the chunk.
  ASSERT_TRUE(wait_until([&] { return !orvane::native_upload::worker_running(root.string()); }));
  r = record(id);
  EXPECT_EQ(r["state"], "paused");
  EXPECT_EQ(r["lastError"], nullptr);
  EXPECT_EQ(r["attempts"], 0);
  // The chunk was cut off, so it must not count as uploaded.
  EXPECT_EQ(r["uploadedChunks"], Json::array());
  server.knobs(Json{{"stallMs", 0}});
}

TEST_F(NativeUploadTest, CancelOfAnUnknownIdWritesAPlaceholder) {
  std::string id = orvane::uuid::new_v4();
  Json control = {{"destination", server.destination()}, {"vaultId", kVault}, {"id", id}};
  // Cancelling an id the queue does not know still leaves a record. An enqueue that arrives later
  // under this id then finds it and gets "cancelled" instead of starting the upload.
  auto cancelled = call(root.string(), "cancelUpload", control);
  ASSERT_TRUE(cancelled.ok()) << cancelled.code();
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  EXPECT_EQ((*cancelled)["notEnqueued"], true);
  EXPECT_EQ((*cancelled)["transportStopped"], true);
  Json req = request(100);
  req["descriptor"]["id"] = id;
  auto again = call(root.string(), "enqueueUpload", req);
  ASSERT_TRUE(again.ok()) << again.code();
  EXPECT_EQ((*again)["state"], "cancelled");
  // The placeholder belongs to the vault it was cancelled under, and a control from another vault
  // may not touch it.
  EXPECT_EQ(call(root.string(), "acknowledgeUpload", Json{{"destination", server.destination()},
                                                          {"vaultId", "ovv1.BBBBBBBBBBBBBBBBBBBBBBBB"}, {"id", id}})
                .code(),
            "transfer_scope_changed");
  // Another method name on a terminal record answers its snapshot; on a
  // live one it is refused.
  EXPECT_EQ((*call(root.string(), "bogus", control))["state"], "cancelled");
  Json open = request(100, 5);
  // No scope is set in this test, so this upload stays paused and counts as live for the check
  // below.
  ASSERT_TRUE(call(root.string(), "enqueueUpload", open).ok());
  Json open_control = control;
  open_control["id"] = open["descriptor"]["id"];
  EXPECT_EQ(call(root.string(), "bogus", open_control).code(), "invalid_upload_control");
}

TEST_F(NativeUploadTest, AFailedWorkerStartAnswersTheStorageCodeAndLeavesNoEntry) {
  orvane::native_upload::fail_next_thread_start_for_testing();
  // Listing starts a worker, so the failed start shows in its answer.
  EXPECT_EQ(call(root.string(), "listUploads", Json(nullptr)).code(), "native_upload_storage_error");
  EXPECT_FALSE(orvane::native_upload::worker_running(root.string()));
  // The failure applies to one start, and no trace of it stops the next call from starting a
  // worker.
  EXPECT_TRUE(call(root.string(), "listUploads", Json(nullptr)).ok());
}

TEST(NativeUploadRules, RetryDelaysAndBlocking) {
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "native-media";
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all);
  // The queue takes the token store as a plain pointer, so it is kept in a variable that outlives
  // `q`.
  auto tokens = orvane::native_upload::tokens_for(root.string());
  auto q = orvane::transfer_queue::Queue::open(root.string(), orvane::transfer_queue::Kind::Upload, tokens.get());
  ASSERT_TRUE(q.ok());
  Json scope = {{"destination", "https://s.example/api/transfers"}, {"vaultId", kVault}};
  ASSERT_TRUE(orvane::transfer_queue::atomic_json(q->dir() + "/scope.json", scope).ok());
  std::string id = "0a1b2c3d-0000-4000-8000-00000000abcd";
  Json r = scope;
  r.update({{"id", id}, {"state", "uploading"}, {"epoch", 2}});
  ASSERT_TRUE(q->save(r).ok());
  std::uint64_t h = 0;
  const std::uint64_t now = 1'000'000;
  // The base doubles from one second and stays at 30'000 from the sixth failure on, where doubling
  // would give 32'000.
  std::vector<std::uint64_t> bases = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint64_t n = 1; n <= 7; ++n) {
    // The delay gets a spread that depends on the attempt and the id, so it can be repeated
    // exactly. The hash starts at n, goes through the id with a factor of 31 and may wrap around;
    // its remainder by 251 adds 0 to 250 ms.
    h = n;
    for (char c : id) h = h * 31 + static_cast<unsigned char>(c);
    // The ceiling applies after the spread is added: the first delay lies between 1000 and 1250
    // ms, but from the sixth on the sum is cut back to exactly 30'000.
    std::uint64_t expected = std::min<std::uint64_t>(bases[n - 1] + h % 251, 30'000);
    ASSERT_TRUE(orvane::native_upload::record_failure(*q, id, 2, "transfer_http_500", now).ok());
    auto loaded = q->load(id);
    EXPECT_EQ((*loaded)["state"], "waiting_network") << n;
    EXPECT_EQ((*loaded)["attempts"], n);
    EXPECT_EQ((*loaded)["nextAttemptAt"], now + expected) << n;
    if (n >= 6) EXPECT_EQ(expected, 30'000u);
    if (n == 1) EXPECT_LE(expected, 1250u);
  }
  // The eighth failure blocks the upload although a network error may be retried, and a blocked
  // record has no next attempt.
  ASSERT_TRUE(orvane::native_upload::record_failure(*q, id, 2, "transfer_network_error", now).ok());
  EXPECT_EQ((*q->load(id))["state"], "blocked");
  EXPECT_EQ((*q->load(id))["nextAttemptAt"], 0);
  // Another epoch, or a final code.
  Json fresh = *q->load(id);
  // The attempts go back to 0, so that the block expected below can come only from the code and
  // not from the count.
  fresh.update({{"state", "queued"}, {"attempts", 0}});
  ASSERT_TRUE(q->save(fresh).ok());
  // The record has epoch 2, so a failure reported for epoch 1 belongs to an outdated attempt and
  // changes nothing.
  ASSERT_TRUE(orvane::native_upload::record_failure(*q, id, 1, "transfer_http_500", now).ok());
  EXPECT_EQ((*q->load(id))["state"], "queued");
  ASSERT_TRUE(orvane::native_upload::record_failure(*q, id, 2, "transfer_http_499", now).ok());
  EXPECT_EQ((*q->load(id))["state"], "blocked");

  using orvane::native_upload::retryable;
  EXPECT_TRUE(retryable("transfer_http_500"));
  EXPECT_TRUE(retryable("transfer_http_599"));
  // Codes from 500 upwards may be retried, with no upper end at 599. The number is read leniently
  // enough to accept a plus sign, but 65536 is one more than 16 bits can hold and is refused.
  EXPECT_TRUE(retryable("transfer_http_600"));
  EXPECT_TRUE(retryable("transfer_http_+503"));
  EXPECT_FALSE(retryable("transfer_http_499"));
  EXPECT_FALSE(retryable("transfer_http_"));
  EXPECT_FALSE(retryable("transfer_http_65536"));
  EXPECT_TRUE(retryable("transfer_http_408"));
  EXPECT_FALSE(retryable("transfer_http_410"));

  using orvane::native_upload::retry_after;
  // This is 22:13:20 GMT on 14 November 2023, so the dates below, 22:14:00 on the next day, lie
  // 86'440 seconds ahead.
  const std::uint64_t t = 1'700'000'000'000;
  EXPECT_EQ(retry_after("120", t), t + 120'000);
  EXPECT_EQ(retry_after(" 120 ", t), t + 120'000);
  // A date in the past gives the present moment, so the retry time does not lie before now.
  EXPECT_EQ(retry_after("Thu, 01 Jan 1970 00:00:00 GMT", t), t);
  // The same moment in the three date forms HTTP knows, and all three must give the same result.
  EXPECT_EQ(retry_after("Wed, 15 Nov 2023 22:14:00 GMT", t), 1'700'086'440'000u);
  EXPECT_EQ(retry_after("Wednesday, 15-Nov-23 22:14:00 GMT", t), 1'700'086'440'000u);
  EXPECT_EQ(retry_after("Wed Nov 15 22:14:00 2023", t), 1'700'086'440'000u);
  // A number too large for 64 bits becomes the largest value instead of wrapping round to a short
  // wait.
  EXPECT_EQ(retry_after("99999999999999999999999", t), UINT64_MAX);
  EXPECT_FALSE(retry_after("120 s", t));
  EXPECT_FALSE(retry_after("Thu, 15 Nov 2023 22:14:00 GMT", t));  // wrong weekday
  EXPECT_FALSE(retry_after("Wed, 15 Nov 2023 22:14:00 UTC", t));
  EXPECT_FALSE(retry_after("", t));
  EXPECT_FALSE(retry_after("1\x01", t));
  // The digits alone would be a valid, if huge, number like the one above, so this is refused for
  // its length of 129 characters.
  EXPECT_FALSE(retry_after(std::string(129, '1'), t));
}

}  // namespace

namespace {

// A second process on the same media folder: while it sends, this process's
// worker stands back; killed mid-chunk, the next worker resumes the upload.
TEST_F(NativeUploadTest, ASecondProcessSendsAndTheNextWorkerResumesAfterItIsKilled) {
  Json req = request(kChunk + 50, 90);
  std::string id = req["descriptor"]["id"];
  ASSERT_TRUE(call(root.string(), "enqueueUpload", req).ok());  // paused: no scope yet
  // Until this process's worker has ended, writing the scope could let it take the upload meant
  // for the child.
  ASSERT_TRUE(wait_until([&] { return !orvane::native_upload::worker_running(root.string()); }));
  // The scope is written without a command, so no worker of this process starts.
  ASSERT_TRUE(orvane::transfer_queue::atomic_json((root / "upload-queue" / "scope.json").string(), scope()).ok());
  Json r = record(id);
  r.update({{"state", "queued"}, {"pauseReason", nullptr}});
  // The record also has to be taken up without its time of change.
  r.erase("updatedAt");
  ASSERT_TRUE(orvane::transfer_queue::atomic_json((root / "upload-queue" / (id + ".json")).string(), r).ok());
  // Chunk 0 goes through and is recorded, and the stall holds chunk 1, so the kill comes at a
  // known place.
  server.knobs(Json{{"stallMs", 1e12}, {"stallPath", "/api/transfers/" + id + "/chunks/1"}});

  // After the fork the child at once becomes the worker program, or leaves through `_exit` without
  // running the test's own cleanup.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(ORVANE_UPLOAD_WORKER_PATH, ORVANE_UPLOAD_WORKER_PATH, root.c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return !server.requests("PUT", "/api/transfers/" + id + "/chunks/1").empty(); }));
  // This process's worker finds the other one and ends at once.
  auto listed = call(root.string(), "listUploads", Json(nullptr));
  ASSERT_TRUE(listed.ok());
  ASSERT_TRUE(wait_until([&] { return !orvane::native_upload::worker_running(root.string()); }));
  // The child's progress is untouched: chunk 0 is recorded and the upload is still running under
  // the other process.
  EXPECT_EQ(record(id)["state"], "uploading");
  EXPECT_EQ(record(id)["uploadedChunks"], Json::array({0}));

  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  server.knobs(Json{{"stallMs", 0}});
  // The request of the killed process may still be held by the server, and the new stall time
  // affects later requests only, so the old one is cut here.
  server.command(Json{{"cutStalls", true}});
  // The listing in this wait starts a new worker, which now finds no other process in its way.
  ASSERT_TRUE(wait_until([&] { return state_is(id, "uploaded"); })) << snapshot(id).dump();
  EXPECT_EQ(server.requests("PUT", "/api/transfers/" + id + "/chunks/0").size(), 1u);
  // Chunk 1 was asked for twice, once by the killed process and once by the next worker, while the
  // recorded chunk 0 was sent a single time.
  EXPECT_EQ(server.requests("PUT", "/api/transfers/" + id + "/chunks/1").size(), 2u);
  EXPECT_EQ(pins(), 0u);
}

}  // namespace
