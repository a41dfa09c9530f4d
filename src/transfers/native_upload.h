// The native upload queue: the web client hands over a transfer already cut
// into encrypted chunk files of the media store; a background worker sends it
// to the server (lookup, create, chunk PUTs, complete) and writes every step
// into the transfer's record, so an upload survives restarts and a second
// process of the app. Records, locks, pins and scope live in the shared
// queue store (transfer_queue.h); access tokens in the credential storage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "transfers/transfer_queue.h"

namespace orvane::native_upload {

using transfer_queue::Json;
using transfer_queue::Queue;

inline constexpr std::uint64_t kChunkSize = 8'388'608;
inline constexpr std::size_t kMaxAnswerBytes = 300'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;

// Runs one method ("enqueueUpload", "listUploads", "setUploadScope",
// "pauseUpload", "resumeUpload", "cancelUpload", "acknowledgeUpload") inside
// one locked step of the queue of `media_root`, then starts the worker after
// the methods that can make work appear.
Result<Json> call(const std::string& media_root, std::string_view method, const Json& request);

// One working period of the worker on the calling thread: returns when
// nothing of the current scope is left to send, when another process's
// worker serves the queue, or with an error.
Status run(const std::string& media_root);

// Makes sure a worker thread serves the queue of `media_root`.
Status kick(const std::string& media_root);
bool worker_running(const std::string& media_root);
// As the process ends: stops every worker of this queue kind and waits a
// bounded time for them; their records stay for the next start.
void stop_workers();

// The credential storage of the queues of `media_root` (by default the token
// store of the app data folder above it).
std::shared_ptr<transfer_queue::TokenStorage> tokens_for(const std::string& media_root);

// Rules shared with the download queue.
bool retryable(std::string_view code);
// The structural check of an `encryptedMetadata` envelope.
bool metadata_envelope_ok(std::string_view meta);
// True when the destination's host is a loopback name (no proxy then).
bool loopback_destination(const std::string& destination);

// Pieces of the worker's rules, open to tests.
// The retry time that a `Retry-After` value asks for, or nullopt when the
// value is not usable.
std::optional<std::uint64_t> retry_after(std::string_view header, std::uint64_t now);
// The wait before the next attempt after failure n (1-based) of transfer `id`.
std::uint64_t retry_delay(std::uint64_t n, std::string_view id);
// Records failure `code` of the attempt at `epoch` as of time `now`.
Status record_failure(const Queue& queue, std::string_view id, std::uint64_t epoch, const std::string& code,
                      std::uint64_t now);

// Test hooks.
void set_token_storage_for_testing(std::shared_ptr<transfer_queue::TokenStorage> tokens);
void fail_next_thread_start_for_testing();

}  // namespace orvane::native_upload
