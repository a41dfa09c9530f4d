// The native download queue: the page asks for a transfer held by the server;
// a background worker (at most three transfers at once) fetches its item and
// chunks, checks each chunk's length, header and announced SHA-256, and keeps
// it as a pinned media file of the store. It never decrypts anything. Records,
// locks, pins and scope live in the shared queue store (transfer_queue.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"
#include "transfers/transfer_queue.h"

namespace orvane::native_download {

using transfer_queue::Json;
using transfer_queue::Queue;

inline constexpr std::size_t kMaxItemBytes = 150'000;
inline constexpr std::size_t kMaxFileThreads = 3;

// Runs one method ("enqueueDownload", "listDownloads", "setDownloadScope",
// "pauseDownload", "resumeDownload", "cancelDownload",
// "acknowledgeDownload") inside one locked step of the queue of
// `media_root`, then starts the worker after the methods that can make work
// appear.
Result<Json> call(const std::string& media_root, std::string_view method, const Json& request);

// One pass of the worker on the calling thread.
Status run(const std::string& media_root);
Status kick(const std::string& media_root);
bool worker_running(const std::string& media_root);
// As the process ends: stops every worker of this queue kind and waits a
// bounded time for them; their records stay for the next start.
void stop_workers();

// The ciphertext size of chunk `index` of a record.
std::uint64_t expected(const Json& record, std::uint64_t index);
// The wait after counted failure n.
std::uint64_t retry_delay(std::uint64_t n);
// Records failure `code` of the attempt at `epoch` as of time `now`.
Status record_failure(const Queue& queue, std::string_view id, std::uint64_t epoch, const std::string& code,
                      std::uint64_t now);

}  // namespace orvane::native_download
