// The native download queue: commands on a real media store and the worker
// against the fake sync server running as a child process. Transfers reach
// the server through the native upload queue.
#include "transfers/native_download.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_points.h"
#include "common/uuid.h"
#include "transfers/native_upload.h"
#include "../test_support.h"
#include "transfer_test_support.h"

namespace fs = std::filesystem;
using namespace orvane::transfer_test;
using orvane::native_download::call;
using orvane::test_support::TempDir;

namespace {

// Each test first puts its transfer on the server through the upload queue, then downloads it into
// the same media folder, so `sent` holds the exact bytes the downloaded files must match. State is
// read in two ways: `snapshot` asks the queue by command, while `record` and `media_record` read
// the files on disk. The two can differ, for instance when a record could not be written. Knobs on
// the fake server must be set before the command that leads to the request they affect.
class NativeDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `canonical` fails on a missing path, so it is taken of the temporary folder, which exists,
    // and the folders that opening the store has yet to make are appended after it.
    root = fs::canonical(tmp.path()) / "data" / "native-media";
    auto opened = orvane::media_store::MediaStore::open(root.string());
    ASSERT_TRUE(opened.ok()) << opened.code();
    store = std::make_unique<orvane::media_store::MediaStore>(std::move(*opened));
  }
  void TearDown() override {
    // A null scope leaves neither queue anything to send or fetch, so both workers come to an end.
    // They must be gone before the members are destroyed, because they work on files under `tmp`
    // and talk to `server`. The full-disk test also calls this by hand, before it changes `root`
    // and before its file system goes.
    Json none = {{"destination", nullptr}, {"vaultId", nullptr}};
    call(root.string(), "setDownloadScope", none);
    orvane::native_upload::call(root.string(), "setUploadScope", none);
    wait_until([&] {
      return !orvane::native_download::worker_running(root.string()) &&
             !orvane::native_upload::worker_running(root.string());
    });
  }

  Json scope() const { return Json{{"destination", server.destination()}, {"vaultId", kVault}}; }

  // Uploads a transfer of `byte_length` bytes; answers its descriptor.
  Json uploaded(std::uint64_t byte_length, std::uint32_t seed) {
    std::string id = orvane::uuid::new_v4();
    // Rounds up: kChunk + 1 bytes make 2 chunks, and the `min` below gives the first kChunk bytes
    // and the last 1. Chunk i takes seed + i, so a transfer of two chunks with seed 11 uses seeds
    // 11 and 12.
    std::uint64_t count = (byte_length + kChunk - 1) / kChunk;
    Json chunks = Json::array();
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string bytes = envelope(std::min(kChunk, byte_length - i * kChunk), seed + static_cast<std::uint32_t>(i));
      sent[id].push_back(bytes);
      chunks.push_back({{"index", i}, {"handle", store_chunk(*store, bytes)}});
    }
    Json d = {{"id", id}, {"kind", "transfer"}, {"byteLength", byte_length}, {"chunkSize", kChunk},
              {"chunkCount", count}, {"encryptedMetadata", metadata()}};
    Json r = scope();
    r.update({{"serverToken", kToken}, {"submitted", true}, {"descriptor", d}, {"chunks", chunks}});
    // The upload scope has to match the request, or the upload would stay paused and the wait
    // below would run out.
    orvane::native_upload::call(root.string(), "setUploadScope", scope());
    auto enq = orvane::native_upload::call(root.string(), "enqueueUpload", r);
    EXPECT_TRUE(enq.ok()) << enq.code();
    // The download needs a finished transfer on the server, so this returns only after the upload
    // is done or the wait has given up. An id that is not listed yet counts as not uploaded and is
    // looked for again.
    EXPECT_TRUE(wait_until([&] {
      auto list = orvane::native_upload::call(root.string(), "listUploads", Json(nullptr));
      for (auto& s : *list) {
        if (s["id"] == id) return s["state"] == "uploaded";
      }
      return false;
    }));
    return d;
  }

  Json request(const Json& descriptor) {
    Json r = scope();
    // `requested` must be the boolean true; EnqueueRefusals shows that the number 1 is turned
    // down.
    r.update({{"serverToken", kToken}, {"requested", true}, {"descriptor", descriptor}});
    return r;
  }
  Json snapshot(const std::string& id) {
    // Listing is more than a read: it also starts this process's worker when there is work. Tests
    // that write the queue files directly rely on this polling to get the download going, and use
    // `record` where no command should run.
    auto list = call(root.string(), "listDownloads", Json(nullptr));
    EXPECT_TRUE(list.ok()) << list.code();
    if (list.ok()) {
      for (auto& s : *list) {
        if (s["id"] == id) return s;
      }
    }
    // An unknown id gives an empty object. Its "state" is then null, which equals no state name,
    // so `state_is` answers false and a wait simply polls again.
    return Json::object();
  }
  Json record(const std::string& id) { return Json::parse(read_file(root / "download-queue" / (id + ".json"))); }
  bool state_is(const std::string& id, const std::string& state) { return snapshot(id)["state"] == state; }
  Json control(const std::string& id) {
    Json c = scope();
    c["id"] = id;
    return c;
  }
  // Enqueues `d` and makes it due without starting a worker of this process:
  // the scope and the record are written directly, not through a command.
  void queued_without_worker(const Json& d) {
    // The order matters here. With no scope the enqueued download stays paused, and this process's
    // worker must have ended before the scope file appears, or it could take up the download that
    // is meant for the child process.
    ASSERT_TRUE(call(root.string(), "setDownloadScope", Json{{"destination", nullptr}, {"vaultId", nullptr}}).ok());
    ASSERT_TRUE(call(root.string(), "enqueueDownload", request(d)).ok());  // paused: no scope
    ASSERT_TRUE(wait_until([&] { return !orvane::native_download::worker_running(root.string()); }));
    ASSERT_TRUE(orvane::transfer_queue::atomic_json((root / "download-queue" / "scope.json").string(), scope()).ok());
    std::string id = d["id"];
    // The stored record is read back and just two fields are changed, so the epoch, descriptor and
    // other fields stay as the enqueue wrote them.
    Json r = record(id);
    r.update({{"state", "queued"}, {"pauseReason", nullptr}});
    ASSERT_TRUE(orvane::transfer_queue::atomic_json((root / "download-queue" / (id + ".json")).string(), r).ok());
  }
  // Download pins of `id`, and chunk data files, in the media folder.
  std::size_t download_pins(const std::string& id) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      std::string name = e.path().filename().string();
      // The suffix is 16 characters long, so 17 is the shortest name with something before it.
      // Downloads use the same pin file name as uploads, which is why the direction inside the pin
      // is compared as well as the id.
      if (name.size() < 17 || name.compare(name.size() - 16, 16, ".upload-pin.json") != 0) continue;
      Json pin = Json::parse(read_file(e.path()));
      n += pin["id"] == id && pin["direction"] == "download";
    }
    return n;
  }
  std::size_t data_files() {
    std::size_t n = 0;
    // The chunk files of the earlier upload lie in this folder too, so callers compare this count
    // with one taken before the download instead of expecting a fixed number.
    for (const auto& e : fs::directory_iterator(root)) n += e.path().extension() == ".bin";
    return n;
  }
  Json media_record(const std::string& handle) { return Json::parse(read_file(root / (handle + ".json"))); }

  // Members are destroyed in reverse order: the server and the store go first and the temporary
  // folder last, so the folder is removed after its users are gone.
  TempDir tmp;
  fs::path root;
  std::unique_ptr<orvane::media_store::MediaStore> store;
  FakeServer server;
  // The stored bytes of the uploaded chunks by transfer id, in chunk order.
  std::map<std::string, std::vector<std::string>> sent;
};

// Follows one download from enqueue to acknowledgement. The transfer is one byte longer than a
// chunk, so it has a full chunk and a last chunk of a single byte.
TEST_F(NativeDownloadTest, DownloadsVerifiedPinnedChunksAndAcknowledgeLetsThemGo) {
  Json d = uploaded(kChunk + 1, 11);
  std::string id = d["id"];
  ASSERT_TRUE(call(root.string(), "setDownloadScope", scope()).ok());
  auto enq = call(root.string(), "enqueueDownload", request(d));
  ASSERT_TRUE(enq.ok()) << enq.code();
  ASSERT_TRUE(wait_until([&] { return state_is(id, "downloaded"); })) << snapshot(id).dump();
  Json snap = snapshot(id);
  // `loaded` counts the transfer's own bytes. The chunk files are larger than that, since the
  // envelope around each chunk adds to its size.
  EXPECT_EQ(snap["loaded"], kChunk + 1);
  ASSERT_EQ(snap["downloadedChunks"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    std::string handle = snap["downloadedChunks"][i]["handle"];
    EXPECT_EQ(read_file(root / (handle + ".bin")), sent[id][i]);
    auto stat = store->stat(handle);
    ASSERT_TRUE(stat.ok()) << stat.code();
    EXPECT_TRUE(stat->complete);
    Json pin = Json::parse(read_file(root / (handle + ".upload-pin.json")));
    // The whole pin is compared, so an extra field in it fails the test as well as a wrong one.
    EXPECT_EQ(pin, (Json{{"direction", "download"}, {"handle", handle}, {"id", id}}));
  }
  // The token was part of the enqueue request, yet no file in the queue folder may contain it,
  // whatever the file's name.
  for (const auto& e : fs::directory_iterator(root / "download-queue")) {
    EXPECT_EQ(read_file(e.path()).find(kToken), std::string::npos) << e.path();
  }
  auto ack = call(root.string(), "acknowledgeDownload", control(id));
  ASSERT_TRUE(ack.ok()) << ack.code();
  // The handles come from the snapshot taken before the acknowledgement, so this check does not
  // depend on what the record still lists afterwards.
  for (std::size_t i = 0; i < 2; ++i) {
    std::string handle = snap["downloadedChunks"][i]["handle"];
    EXPECT_FALSE(fs::exists(root / (handle + ".upload-pin.json")));
  }
  EXPECT_FALSE(record(id).contains("serverToken"));
  // Enqueued again after acknowledgement: a fresh record of the next epoch.
  auto again = call(root.string(), "enqueueDownload", request(d));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(record(id)["epoch"], 2);
}

TEST_F(NativeDownloadTest, EnqueueRefusals) {
  Json d = {{"id", orvane::uuid::new_v4()}, {"kind", "transfer"}, {"byteLength", kChunk}, {"chunkSize", kChunk},
            {"chunkCount", 1}, {"encryptedMetadata", metadata()}};
  // Each case changes one field of a fresh copy of the valid request, so the code it gets can come
  // from that change alone.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json r = request(d);
    change(r);
    return call(root.string(), "enqueueDownload", r).code();
  };
  EXPECT_EQ(with([](Json& r) { r["destination"] = "http://example.com/api/transfers"; }), "invalid_transfer_server");
  EXPECT_EQ(with([](Json& r) { r["serverToken"] = std::string(4097, 'a'); }), "invalid_transfer_token");
  EXPECT_EQ(with([](Json& r) { r["requested"] = 1; }), "transfer_download_confirmation_required");
  // A byte length of kChunk makes exactly one chunk, so a count of 2 contradicts the length.
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["chunkCount"] = 2; }), "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["kind"] = "recording"; }), "invalid_transfer_descriptor");
  EXPECT_EQ(with([](Json& r) { r["descriptor"]["id"] = "ABC"; }), "invalid_transfer_descriptor");
  EXPECT_FALSE(fs::exists(root / "download-queue" / (d["id"].get<std::string>() + ".json")));
  Json two = d;
  // One byte more than a chunk needs a second chunk, so here a count of 2 is right. The id is the
  // one the refused requests used, which works because none of them left a record behind.
  two["byteLength"] = kChunk + 1;
  two["chunkCount"] = 2;
  auto ok = call(root.string(), "enqueueDownload", request(two));
  ASSERT_TRUE(ok.ok()) << ok.code();
  EXPECT_EQ((*ok)["state"], "paused");  // no scope yet
  Json other = request(two);
  // The id is already queued for another vault. A second enqueue may not move it, so the request
  // is refused instead of replacing the record.
  other["vaultId"] = "ovv1.BBBBBBBBBBBBBBBBBBBBBBBB";
  EXPECT_EQ(call(root.string(), "enqueueDownload", other).code(), "transfer_immutable_conflict");
  // The download is still paused, and acknowledging it now would give up chunks that have not
  // arrived.
  EXPECT_EQ(call(root.string(), "acknowledgeDownload", control(d["id"])).code(), "native_download_not_complete");
  // An id without a record gets the storage code, and that code carries the upload queue's name in
  // the download queue too.
  EXPECT_EQ(call(root.string(), "pauseDownload", control(orvane::uuid::new_v4())).code(),
            "native_upload_storage_error");
  EXPECT_EQ(call(root.string(), "bogus", control(d["id"])).code(), "invalid_download_control");
}

// Takes one download through a row of answers that must not be retried. After each one the
// download is blocked with the expected error, and a resume sends it into the next case. At 100
// bytes the transfer has a single chunk, so chunk 0 is the one path to tamper with.
TEST_F(NativeDownloadTest, ChunkAnswersThatBlock) {
  Json d = uploaded(100, 21);
  std::string id = d["id"];
  ASSERT_TRUE(call(root.string(), "setDownloadScope", scope()).ok());
  struct Case {
    Json knobs;
    std::string error;
  };
  std::string chunk_path = "/api/transfers/" + id + "/chunks/0";
  std::vector<Case> cases = {
      {Json{{"badHashNext", {{"path", chunk_path}}}}, "invalid_transfer_chunk"},
      {Json{{"badHashNext", {{"path", chunk_path}, {"value", std::string(64, 'A')}}}}, "invalid_transfer_chunk"},
      {Json{{"unsizedNext", {{"path", chunk_path}}}}, "invalid_transfer_chunk"},
      {Json{{"redirectNext", {{"path", chunk_path}, {"location", "http://127.0.0.1:1/"}}}}, "transfer_http_302"},
      {Json{{"alterItemNext", {{"path", "/api/transfers/" + id}, {"patch", {{"status", "uploading"}}}}}},
       "invalid_transfer_response"},
      {Json{{"failNext", {{"status", 410}, {"path", chunk_path}}}}, "transfer_expired"},
  };
  bool first = true;
  for (auto& c : cases) {
    // The knob must be in place before the enqueue or resume, because either command may set the
    // worker off at once.
    server.knobs(c.knobs);
    if (first) {
      ASSERT_TRUE(call(root.string(), "enqueueDownload", request(d)).ok());
      first = false;
    } else {
      // The record exists from the first case on, so later cases resume it. A resume carries the
      // token again.
      Json resume = control(id);
      resume["serverToken"] = kToken;
      ASSERT_TRUE(call(root.string(), "resumeDownload", resume).ok());
    }
    ASSERT_TRUE(wait_until([&] { return state_is(id, "blocked"); })) << c.knobs.dump() << snapshot(id).dump();
    EXPECT_EQ(snapshot(id)["lastError"], c.error) << c.knobs.dump();
  }
  // A 503 waits its delay; resuming fetches it whole.
  server.knobs(Json{{"failNext", {{"status", 503}, {"path", chunk_path}}}});
  // Read before the resume, so it is no later than the failure. That makes before + 10'000, the
  // delay after a first failure, a sound lower bound for the next attempt.
  std::uint64_t before = orvane::transfer_queue::now();
  Json resume = control(id);
  resume["serverToken"] = kToken;
  ASSERT_TRUE(call(root.string(), "resumeDownload", resume).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "waiting_network"); })) << snapshot(id).dump();
  EXPECT_GE(record(id)["nextAttemptAt"].get<std::uint64_t>(), before + 10'000);
  // Six blocked rounds came before this one, yet the count is 1: they do not use up the attempts
  // of the resumed download.
  EXPECT_EQ(record(id)["attempts"], 1);
  ASSERT_TRUE(call(root.string(), "resumeDownload", resume).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "downloaded"); })) << snapshot(id).dump();
  // Every attempt wrote into the one pending chunk file.
  EXPECT_EQ(read_file(root / (snapshot(id)["downloadedChunks"][0]["handle"].get<std::string>() + ".bin")),
            sent[id][0]);
}

// The record is edited by hand to name a pending chunk, first with a handle that belongs to
// another file and then with one that has no file yet.
TEST_F(NativeDownloadTest, APendingChunkIsReusedOnlyWhenItIsStillThisTransfersChunk) {
  Json d = uploaded(100, 31);
  std::string id = d["id"];
  ASSERT_TRUE(call(root.string(), "enqueueDownload", request(d)).ok());  // paused: no scope
  // Another file's handle as the pending chunk: a complete media file.
  std::string foreign = store_chunk(*store, envelope(68, 5));
  Json r = record(id);
  // The index is that of the chunk the worker needs next, so the handle is the only thing wrong
  // with this entry.
  r["pendingChunk"] = {{"handle", foreign}, {"index", 0}};
  auto q = orvane::transfer_queue::Queue::open(root.string(), orvane::transfer_queue::Kind::Download,
                                               orvane::native_upload::tokens_for(root.string()).get());
  ASSERT_TRUE(q.ok());
  ASSERT_TRUE(q->save(r).ok());
  // The matching scope releases the paused download, which then meets the planted handle.
  ASSERT_TRUE(call(root.string(), "setDownloadScope", scope()).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "blocked"); })) << snapshot(id).dump();
  EXPECT_EQ(snapshot(id)["lastError"], "native_download_invalid_state");
  // The envelope adds 32 bytes, so the 68 bytes stored above make a file of 100. Had the download
  // been written into it, the size would differ, as this transfer's chunk takes 132.
  EXPECT_EQ(read_file(root / (foreign + ".bin")).size(), 100u);  // left whole
  // An absent media record: the handle is taken and the chunk lands there.
  std::string fresh = orvane::uuid::new_v4();
  // The worker has changed the record since it was last read. Saving the old copy would bring back
  // its earlier state, so a new one is loaded first.
  r = record(id);
  r["pendingChunk"] = {{"handle", fresh}, {"index", 0}};
  ASSERT_TRUE(q->save(r).ok());
  Json resume = control(id);
  resume["serverToken"] = kToken;
  ASSERT_TRUE(call(root.string(), "resumeDownload", resume).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "downloaded"); })) << snapshot(id).dump();
  EXPECT_EQ(snapshot(id)["downloadedChunks"][0]["handle"], fresh);
  EXPECT_EQ(read_file(root / (fresh + ".bin")), sent[id][0]);
}

TEST_F(NativeDownloadTest, ThreeDownloadsRunAtOnce) {
  std::vector<Json> ds;
  for (int i = 0; i < 4; ++i) ds.push_back(uploaded(100, 40 + i));
  // The stall is set after the uploads, because their requests use the same path and would hang
  // too. At 1e12 ms, some 31 years, the downloads stay in flight until the test cuts them.
  server.knobs(Json{{"stallMs", 1e12}, {"stallPath", "/api/transfers/"}});
  ASSERT_TRUE(call(root.string(), "setDownloadScope", scope()).ok());
  for (auto& d : ds) ASSERT_TRUE(call(root.string(), "enqueueDownload", request(d)).ok());
  ASSERT_TRUE(wait_until([&] {
    std::size_t downloading = 0;
    for (auto& d : ds) downloading += state_is(d["id"], "downloading");
    return downloading == 3;
  }));
  // The fourth download has to wait its turn in the queue, without an error or a pause.
  std::size_t queued = 0;
  for (auto& d : ds) queued += state_is(d["id"], "queued");
  EXPECT_EQ(queued, 1u);
  // Paused downloads stop at their next check; nothing is recorded for them.
  for (auto& d : ds) ASSERT_TRUE(call(root.string(), "pauseDownload", control(d["id"])).ok());
  server.knobs(Json{{"stallMs", 0}});
  // Setting the stall to 0 serves new requests, while this command ends those already waiting.
  server.command(Json{{"cutStalls", true}});
  // Once the worker has ended, nothing can write to the records any more, so the values read below
  // are final.
  ASSERT_TRUE(wait_until([&] { return !orvane::native_download::worker_running(root.string()); }));
  for (auto& d : ds) {
    EXPECT_EQ(record(d["id"])["state"], "paused");
    EXPECT_EQ(record(d["id"])["lastError"], nullptr);
    EXPECT_EQ(record(d["id"])["attempts"], 0);
  }
}

// The next chunk's GET runs while a chunk is flushed and recorded: a failure
// of that GET is recorded only after the chunk before it, and for the chunk
// it belongs to.
TEST_F(NativeDownloadTest, AFailureOfTheNextChunkComesAfterTheChunkBeforeIsRecorded) {
  // Three chunks, of kChunk, kChunk and 10 bytes. Only the second one fails, which leaves a chunk
  // on either side of the failure to check.
  Json d = uploaded(2 * kChunk + 10, 51);
  std::string id = d["id"];
  std::string second = "/api/transfers/" + id + "/chunks/1";
  server.knobs(Json{{"failNext", {{"status", 503}, {"path", second}}}});
  ASSERT_TRUE(call(root.string(), "setDownloadScope", scope()).ok());
  ASSERT_TRUE(call(root.string(), "enqueueDownload", request(d)).ok());
  ASSERT_TRUE(wait_until([&] { return record(id)["state"] == "waiting_network"; })) << record(id).dump();
  Json r = record(id);
  ASSERT_EQ(r["downloadedChunks"].size(), 1u) << r.dump();
  EXPECT_EQ(r["lastError"], "transfer_http_503");
  EXPECT_EQ(r["attempts"], 1);
  // Only the recorded chunk counts as loaded; the pending one adds nothing until it is complete.
  EXPECT_EQ(r["loaded"], kChunk);
  std::string first = r["downloadedChunks"][0]["handle"];
  EXPECT_EQ(media_record(first)["complete"], true);
  EXPECT_EQ(read_file(root / (first + ".bin")), sent[id][0]);
  ASSERT_EQ(r["pendingChunk"]["index"], 1);
  std::string pending = r["pendingChunk"]["handle"];
  EXPECT_EQ(media_record(pending)["complete"], false);
  EXPECT_TRUE(fs::exists(root / (pending + ".upload-pin.json")));
  // One pin for the recorded chunk and one for the pending chunk. The third chunk has not been
  // started and has none.
  EXPECT_EQ(download_pins(id), 2u);
  Json resume = control(id);
  resume["serverToken"] = kToken;
  ASSERT_TRUE(call(root.string(), "resumeDownload", resume).ok());
  ASSERT_TRUE(wait_until([&] { return state_is(id, "downloaded"); })) << snapshot(id).dump();
  r = record(id);
  // The retry fills the file that was already pending, so the failed attempt leaves no stray file
  // behind.
  EXPECT_EQ(r["downloadedChunks"][1]["handle"], pending);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(root / (r["downloadedChunks"][i]["handle"].get<std::string>() + ".bin")), sent[id][i]);
  }
  // The recorded chunk survives the failure and the resume, and the server is not asked for it a
  // second time.
  EXPECT_EQ(server.requests("GET", "/api/transfers/" + id + "/chunks/0").size(), 1u);
}

// A worker process killed between the steps of a chunk, while the next
// chunk's GET is already under way: nothing of the next chunk is on disk,
// the record names every file of the chunk it was on, and the next worker
// finishes the download with the same files.
TEST_F(NativeDownloadTest, KilledBetweenAChunksStepsTheNextWorkerTakesItUp) {
  struct Case {
    const char* point;
    std::size_t recorded;  // chunks in the record after the kill
    bool data;             // the first chunk's file was written and flushed
  };
  std::uint32_t seed = 60;
  // The points come in the order the worker passes them. At the first, the record names the
  // pending chunk but there is no pin or data; at the second, the pin and the flushed file exist
  // but the chunk is not recorded; at the third it is recorded.
  for (const Case& c : {Case{"download.chunk.media_written", 0, false}, Case{"download.chunk.flushed", 0, true},
                        Case{"download.chunk.recorded", 1, true}}) {
    SCOPED_TRACE(c.point);
    // The seeds are 70, 80 and 90, and a transfer of two chunks uses its seed and the next, so no
    // two rounds share one.
    Json d = uploaded(kChunk + 10, seed += 10);
    std::string id = d["id"];
    queued_without_worker(d);
    std::size_t files_before = data_files();
    // The child does nothing but set its variable and replace itself with the worker program. If
    // that fails it leaves through `_exit`, which skips the exit handlers and buffers copied from
    // the test process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setenv("ORVANE_TEST_CRASH_AT", c.point, 1);
      ::execl(ORVANE_DOWNLOAD_WORKER_PATH, ORVANE_DOWNLOAD_WORKER_PATH, root.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Death by SIGKILL shows that the crash point was reached. A worker that ran to its end, or
    // the 127 of a failed start, would not be signalled and stops the test here.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    Json r = record(id);
    // The killed process had no chance to change its state, so the next worker must also take up a
    // record that still says "downloading".
    EXPECT_EQ(r["state"], "downloading");
    ASSERT_EQ(r["downloadedChunks"].size(), c.recorded) << r.dump();
    std::string first;
    if (c.recorded == 0) {
      ASSERT_EQ(r["pendingChunk"]["index"], 0) << r.dump();
      first = r["pendingChunk"]["handle"];
      EXPECT_EQ(media_record(first)["complete"], false);
    } else {
      EXPECT_EQ(r["pendingChunk"], nullptr);
      first = r["downloadedChunks"][0]["handle"];
      EXPECT_EQ(media_record(first)["complete"], true);
    }
    // The pin is in place before any chunk data is.
    EXPECT_EQ(download_pins(id), c.data ? 1u : 0u);
    // At most one file more than before, although the request for the second chunk may have been
    // running.
    EXPECT_EQ(data_files(), files_before + (c.data ? 1 : 0));
    if (c.data) EXPECT_EQ(read_file(root / (first + ".bin")), sent[id][0]);

    // No resume is sent. The listing inside `state_is` starts a worker in this process, which
    // carries on from the files left behind.
    ASSERT_TRUE(wait_until([&] { return state_is(id, "downloaded"); })) << snapshot(id).dump();
    r = record(id);
    EXPECT_EQ(r["downloadedChunks"][0]["handle"], first);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(read_file(root / (r["downloadedChunks"][i]["handle"].get<std::string>() + ".bin")), sent[id][i]);
    }
    // A recorded chunk is verified from disk, not fetched again.
    if (c.recorded == 1) EXPECT_EQ(server.requests("GET", "/api/transfers/" + id + "/chunks/0").size(), 1u);
    // Both chunks stay pinned after the download is complete, until it is acknowledged.
    EXPECT_EQ(download_pins(id), 2u);
  }
}

// The media folder on a small file system of its own (mounting needs root),
// filled so that the first chunk fits and the second does not. The download
// pauses with its reason (from memory when not even its record can be
// written), gives back the room of the chunk it was writing, fetches nothing
// while there is no room, and goes on by itself once there is.
TEST_F(NativeDownloadTest, AFullDiskPausesADownloadUntilThereIsRoom) {
  const fs::path disk = tmp.path() / "disk";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=128m,mode=0700") != 0) GTEST_SKIP() << "mounting needs root";
  // Unmounts on every way out of the test, failed assertions included. The detaching form works
  // even while files on the mount are still open, and the mount has to go before the temporary
  // folder is removed.
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};
  // Ends the workers of the old folder while `root` still names it; after the next line the
  // fixture would look for workers of the new folder only.
  TearDown();
  root = fs::canonical(disk) / "native-media";
  auto opened = orvane::media_store::MediaStore::open(root.string());
  ASSERT_TRUE(opened.ok()) << opened.code();
  store = std::make_unique<orvane::media_store::MediaStore>(std::move(*opened));
  std::uint32_t seed = 80;
  for (bool unwritten : {false, true}) {
    SCOPED_TRACE(unwritten ? "the record unwritten" : "the record written");
    Json d = uploaded(2 * kChunk + 5'000, seed += 10);
    std::string id = d["id"];
    // Free space is measured after the upload, whose chunk files lie on this disk too, and again
    // in the second round, when the files of the first are still there.
    struct statvfs fs_info {};
    ASSERT_EQ(::statvfs(disk.c_str(), &fs_info), 0);
    // The first chunk takes kChunk + 32 bytes, which leaves less than 3'000'000 for the second
    // chunk and the small record files.
    const std::uint64_t leave = kChunk + 3'000'000;
    const fs::path filler = disk / "filler";
    {
      std::ofstream out(filler, std::ios::binary);
      out << std::string(fs_info.f_bavail * fs_info.f_frsize - leave, 'f');
    }
    if (unwritten) {
      // Makes that one step fail, so the pause cannot be saved and exists in memory alone.
      orvane::test_points::install([](std::string_view point) { return point == "download.room.unwritten"; });
    }
    ASSERT_TRUE(call(root.string(), "setDownloadScope", scope()).ok());
    ASSERT_TRUE(call(root.string(), "enqueueDownload", request(d)).ok());
    ASSERT_TRUE(wait_until([&] { return state_is(id, "paused"); })) << snapshot(id).dump();
    Json s = snapshot(id);
    EXPECT_EQ(s["pauseReason"], "storage");
    EXPECT_EQ(s["lastError"], "native_download_storage_full");
    Json r = record(id);
    // The file still says "downloading" in the second round while the snapshot above already says
    // "paused", so the snapshot cannot come from the record alone.
    EXPECT_EQ(r["state"], unwritten ? "downloading" : "paused");
    EXPECT_EQ(r["downloadedChunks"].size(), 1u);
    // The chunk that did not fit keeps its handle and its file, but the file is cut to nothing,
    // which gives its room back.
    EXPECT_EQ(fs::file_size(root / (r["pendingChunk"]["handle"].get<std::string>() + ".bin")), 0u);
    // Longer than a scan of the worker: still paused, nothing fetched.
    const std::size_t fetched = server.requests("GET", "/api/transfers/" + id + "/chunks/1").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
    EXPECT_TRUE(state_is(id, "paused"));
    EXPECT_EQ(server.requests("GET", "/api/transfers/" + id + "/chunks/1").size(), fetched);
    // The failing step is cleared before room is made, so that the record can be written again
    // once the worker goes on.
    orvane::test_points::install({});
    fs::remove(filler);
    ASSERT_TRUE(wait_until([&] { return state_is(id, "downloaded"); })) << snapshot(id).dump();
    r = record(id);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(read_file(root / (r["downloadedChunks"][i]["handle"].get<std::string>() + ".bin")), sent[id][i]);
    }
    EXPECT_EQ(snapshot(id)["lastError"], nullptr);
  }
  TearDown();  // the workers end before the file system goes
}

TEST(NativeDownloadRules, RetryDelays) {
  // The delay doubles from 10 seconds: 160'000 ms at the fifth failure, and the sixth would be
  // 320'000 but stops at the ceiling of 300'000.
  std::vector<std::uint64_t> delays = {10'000, 20'000, 40'000, 80'000, 160'000, 300'000, 300'000};
  for (std::uint64_t n = 1; n <= 7; ++n) EXPECT_EQ(orvane::native_download::retry_delay(n), delays[n - 1]);
  TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "native-media";
  fs::create_directory(root);
  // The queue is opened here without a media store, so the test makes the folder itself and limits
  // it to its owner.
  fs::permissions(root, fs::perms::owner_all);
  auto q = orvane::transfer_queue::Queue::open(root.string(), orvane::transfer_queue::Kind::Download,
                                               orvane::native_upload::tokens_for(root.string()).get());
  ASSERT_TRUE(q.ok());
  Json scope = {{"destination", "https://s.example/api/transfers"}, {"vaultId", kVault}};
  ASSERT_TRUE(orvane::transfer_queue::atomic_json(q->dir() + "/scope.json", scope).ok());
  std::string id = orvane::uuid::new_v4();
  Json r = scope;
  r.update({{"id", id}, {"state", "downloading"}, {"epoch", 1}, {"downloadedChunks", Json::array()}});
  ASSERT_TRUE(q->save(r).ok());
  for (std::uint64_t n = 1; n <= 7; ++n) {
    // The current time is passed in as 1000, so the results are exact: the first failure gives
    // 11'000 and the second 21'000. Each call builds on the attempts saved by the one before.
    ASSERT_TRUE(orvane::native_download::record_failure(*q, id, 1, "transfer_http_503", 1000).ok());
    EXPECT_EQ((*q->load(id))["state"], "waiting_network");
    EXPECT_EQ((*q->load(id))["nextAttemptAt"], 1000 + delays[n - 1]);
  }
  // Seven failures are retried; the eighth blocks the download although its code is still one that
  // may be retried.
  ASSERT_TRUE(orvane::native_download::record_failure(*q, id, 1, "transfer_http_503", 1000).ok());
  EXPECT_EQ((*q->load(id))["state"], "blocked");
  EXPECT_EQ((*q->load(id))["attempts"], 8);
}

}  // namespace
