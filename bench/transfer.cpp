// A 1 GiB transfer (128 chunk files) uploaded by the native upload worker and
// then downloaded by the native download worker through the fake sync
// server on loopback, beside `curl -T` of the same chunk files to the same
// endpoint and beside writing the same bytes as files with one fsync each,
// in one run. Ratios: curl time / worker upload time and fsync-bound write
// time / worker download time (1.0 means as fast as the plain tool).
//
// Usage: orvane-bench-transfer [CHUNKS]   (default 128: 1 GiB)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/native/transfers/transfer_test_support.h"
#include "common/uuid.h"
#include "transfers/native_download.h"
#include "transfers/native_upload.h"
#include "lib/native_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::transfer_test;
using orvane::bench::Clock;
using orvane::bench::in_temp_folder;
using orvane::bench::run_shell;
using orvane::bench::seconds_since;
using orvane::bench::shell_quoted;

// An id missing from the list gives the same empty string as an entry without a state, so the
// polling loops below take either as "not there yet" and keep waiting.
std::string state_of(const Json& list, const std::string& id) {
  for (const auto& s : list) {
    if (s["id"] == id) return s.value("state", "");
  }
  return "";
}

// Turns a wait that ended without success into an exception, so no time is printed for a transfer
// that did not finish.
void wait_for(const std::function<bool()>& done, const char* what) {
  if (!wait_until(done)) throw std::runtime_error(std::string("gave up waiting for ") + what);
}

}  // namespace

int main(int argc, char** argv) {
  // atol gives 0 for text that is no number, so "abc" fails the range check below and prints the
  // usage, while "12x" counts as 12.
  const long chunks = argc > 1 ? std::atol(argv[1]) : 128;
  if (chunks < 1 || chunks > 238) {
    std::fprintf(stderr, "usage: %s [CHUNKS (1..238)]\n", argv[0]);
    return 2;
  }
  return in_temp_folder("transfer", [&](const fs::path& dir) {
    FakeServer server;
    // canonical needs an existing path, so it resolves links in the temporary folder alone; the
    // two names after it are appended because they need not exist yet.
    const fs::path root_path = fs::canonical(dir) / "data" / "native-media";
    auto opened = orvane::media_store::MediaStore::open(root_path.string());
    if (!opened) throw std::runtime_error(opened.code());
    auto& store = *opened;
    const std::string root = store.root();
    const std::uint64_t byte_length = static_cast<std::uint64_t>(chunks) * kChunk;
    const Json scope = {{"destination", server.destination()}, {"vaultId", kVault}};

    std::vector<std::string> files;
    Json chunk_list = Json::array();
    // files[i] and entry i of chunk_list name the same stored chunk. curl, the upload worker and
    // the plain write all start from these files, so their times compare the same bytes.
    for (long i = 0; i < chunks; ++i) {
      std::string handle = store_chunk(store, envelope(kChunk, static_cast<std::uint32_t>(i)));
      chunk_list.push_back({{"index", i}, {"handle", handle}});
      files.push_back(root + "/" + handle + ".bin");
    }
    // Flushes what the preparation wrote, so that its write-back does not fall into the first
    // timed span.
    run_shell("sync");

    // curl -T of the same files to the same endpoint, one connection.
    const std::string other = orvane::uuid::new_v4();
    // The curl transfer has an id of its own, apart from the worker's, so the worker's upload does
    // not meet chunks that curl already put under the same id.
    const Json other_descriptor = {{"id", other}, {"kind", "transfer"}, {"byteLength", byte_length},
                                   {"chunkSize", kChunk}, {"chunkCount", chunks}, {"encryptedMetadata", metadata()}};
    // The empty Expect header stops curl from asking for "100 Continue" and pausing before it
    // sends a large body.
    const std::string headers = std::string(" -H ") + shell_quoted(std::string("Authorization: Bearer ") + kToken) +
                                " -H " + shell_quoted(std::string("X-Orvane-Vault: ") + kVault) + " -H 'Expect:'";
    // The descriptor is posted before the clock starts, so the curl time covers the chunk requests
    // alone. With -f an HTTP error makes curl exit with a failure code.
    run_shell("curl -sf -o /dev/null" + headers + " -H 'Content-Type: application/json' --data-binary " +
          shell_quoted(other_descriptor.dump()) + " " + shell_quoted(server.destination()));
    // All chunks go into one curl command, as pairs of -T and URL, so that one process can reuse
    // its connection instead of paying for a new start per chunk.
    std::string puts = "curl -sf -o /dev/null" + headers + " -H 'Content-Type: application/octet-stream'";
    for (long i = 0; i < chunks; ++i) {
      puts += " -T " + shell_quoted(files[i]) + " " + shell_quoted(server.destination() + "/" + other + "/chunks/" + std::to_string(i));
    }
    // curl applies -o to one URL only; the answers to the later chunks go to standard output and
    // are dropped here.
    puts += " > /dev/null";
    auto start = Clock::now();
    run_shell(puts);
    const double curl_time = seconds_since(start);

    // The native upload: enqueue (reads and hashes every chunk) apart from the worker's time.
    const std::string id = orvane::uuid::new_v4();
    // request stays in use after the upload: the download below takes its descriptor from here.
    Json request = scope;
    request.update({{"serverToken", kToken}, {"submitted", true}, {"chunks", chunk_list},
                    {"descriptor", {{"id", id}, {"kind", "transfer"}, {"byteLength", byte_length},
                                    {"chunkSize", kChunk}, {"chunkCount", chunks},
                                    {"encryptedMetadata", metadata()}}}});
    start = Clock::now();
    auto enqueued = orvane::native_upload::call(root, "enqueueUpload", request);  // paused: no scope yet
    if (!enqueued) throw std::runtime_error(enqueued.code());
    const double enqueue_time = seconds_since(start);
    // The clock restarts only once the worker has stopped, so work left over from the enqueue is
    // not counted as upload time.
    wait_for([&] { return !orvane::native_upload::worker_running(root); }, "the idle upload worker");
    start = Clock::now();
    if (auto set = orvane::native_upload::call(root, "setUploadScope", scope); !set) throw std::runtime_error(set.code());
    // A listing that fails counts as not finished and is asked for again, while "blocked" ends the
    // run at once. The time runs until the first poll that sees "uploaded", so it includes the
    // delay of that poll.
    wait_for([&] {
      auto list = orvane::native_upload::call(root, "listUploads", Json(nullptr));
      std::string state = list ? state_of(*list, id) : "";
      if (state == "blocked") throw std::runtime_error("upload blocked");
      return state == "uploaded";
    }, "the upload");
    const double upload_time = seconds_since(start);

    // Writing the same bytes as files with one fsync each.
    const fs::path plain = dir / "plain";
    fs::create_directory(plain);
    std::vector<std::string> data;
    // The chunks are read into memory before the clock starts, so that only writing is timed. This
    // holds the whole transfer in memory, 1 GiB by default, until data.clear() below.
    for (long i = 0; i < chunks; ++i) data.push_back(read_file(files[i]));
    start = Clock::now();
    for (long i = 0; i < chunks; ++i) {
      int fd = ::open((plain / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // A short write counts as a failure and is not continued, so each file that passes took its
      // chunk in a single write.
      if (fd < 0 || ::write(fd, data[i].data(), data[i].size()) != static_cast<ssize_t>(data[i].size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0) {
        throw std::runtime_error("plain write failed");
      }
    }
    const double fsync_time = seconds_since(start);
    data.clear();

    // The native download of the same transfer.
    if (auto set = orvane::native_download::call(root, "setDownloadScope", scope); !set) throw std::runtime_error(set.code());
    Json download = scope;
    // With the upload's descriptor the download asks for the id that the worker has just uploaded.
    // The scope is already set, so the span below includes the enqueue call, unlike the upload's.
    download.update({{"serverToken", kToken}, {"requested", true}, {"descriptor", request["descriptor"]}});
    start = Clock::now();
    if (auto d = orvane::native_download::call(root, "enqueueDownload", download); !d) throw std::runtime_error(d.code());
    wait_for([&] {
      auto list = orvane::native_download::call(root, "listDownloads", Json(nullptr));
      std::string state = list ? state_of(*list, id) : "";
      if (state == "blocked") throw std::runtime_error("download blocked");
      return state == "downloaded";
    }, "the download");
    const double download_time = seconds_since(start);

    const double mib = static_cast<double>(byte_length) / (1024.0 * 1024.0);
    std::printf("%ld chunks, %.0f MiB\n", chunks, mib);
    // Each ratio is the plain tool's time divided by the worker's: 10 s for curl and 12.5 s for
    // the worker print 0.80, and a value above 1 means that the worker was faster.
    std::printf("upload: worker %.2f s (%.0f MiB/s), enqueue %.2f s apart | curl -T %.2f s (%.0f MiB/s) | ratio %.2f\n",
                upload_time, mib / upload_time, enqueue_time, curl_time, mib / curl_time, curl_time / upload_time);
    std::printf("download: worker %.2f s (%.0f MiB/s) | write+fsync per file %.2f s (%.0f MiB/s) | ratio %.2f\n",
                download_time, mib / download_time, fsync_time, mib / fsync_time, fsync_time / download_time);
    // The goals are only printed; nothing compares the ratios with them, so a slow run ends like a
    // fast one.
    std::printf("goals: upload ratio at least 0.8, download ratio at least 0.8\n");
    // Clears both scopes and then waits for the workers to stop, because the server and the store
    // are locals that go away when this lambda returns. The result of the wait is ignored, so a
    // slow stop does not fail the run.
    orvane::native_upload::call(root, "setUploadScope", Json{{"destination", nullptr}, {"vaultId", nullptr}});
    orvane::native_download::call(root, "setDownloadScope", Json{{"destination", nullptr}, {"vaultId", nullptr}});
    wait_until([&] {
      return !orvane::native_upload::worker_running(root) && !orvane::native_download::worker_running(root);
    });
  });
}
