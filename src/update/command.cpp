/*
 * Carries out one update request at a time and keeps its progress in the store's transaction
 * record, so that an update survives the restart in its middle. native_app_update answers "status"
 * at once; for other actions it takes the lease, loads the record and hands both to
 * execute_locked. Actions that need a release pass through checked() first, which compares the
 * offered release with the running version and the record and looks for a cached archive. The
 * phase moves through "checked", "downloading", "ready", "installing" and "installed", and becomes
 * "confirmed" when the new version acknowledges its start. A process-wide slot remembers an
 * install finished in this run, so a repeated request is answered from it.
 */
#include "update/command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>

#include "platform/executable.h"
#include "update/updater.h"
#include "shell/config.h"
#include "shell/request_reader.h"
#include "update/bundle.h"
#include "update/records.h"
#include "update/session.h"
#include "update/signature.h"
#include "update/store.h"
#include "update/version.h"

namespace orvane::update_state {
namespace {

using shell::Json;
namespace updater = platform::updater;

// These codes go back to the caller, and native_app_update also saves most failures in the record
// as the last error code.
constexpr char kRequestInvalid[] = "update_request_invalid";
constexpr char kCheckFailed[] = "update_check_failed";
constexpr char kNoRelease[] = "update_no_release";
constexpr char kReleaseInvalid[] = "update_release_invalid";
constexpr char kVersionRequired[] = "update_version_required";
constexpr char kSuperseded[] = "update_superseded";
constexpr char kDownloadRequired[] = "update_download_required";
constexpr char kDownloadFailed[] = "update_download_failed";
constexpr char kInstallFailed[] = "update_install_failed";
constexpr char kRestartRequired[] = "update_restart_required";
constexpr char kLaunchUnavailable[] = "update_launch_unavailable";
// In bytes; checked() refuses a longer signature before anything is downloaded for it.
constexpr std::size_t kSignatureLimit = 8192;

// Filled once the updater replaced the bundle in this run; never emptied.
struct CommittedInstall {
  std::string session_id;
  std::string store_root;
  std::string app_path;
  std::string from_version;
  std::string version, url, signature, key_hash, sha256;
  // Stays empty when the snapshot after the install failed; committed_result then refuses to reuse
  // the install.
  std::optional<Snapshot> snapshot;
  std::uint32_t process_id = 0;
};
// Guards g_committed and is held only to copy it in or out, not while a bundle is hashed.
std::mutex g_committed_mutex;
std::optional<CommittedInstall> g_committed;

// Changes the record in memory only; the caller has to write it. It overwrites session_id with
// this run's, so code that asks which run left the record must compare before calling it, as
// acknowledge does.
void stage(Transaction& t, std::string phase) {
  t.schema = 1;
  t.phase = std::move(phase);
  t.updated_at = now();
  t.process_id = process_id();
  t.session_id = session();
}

// Target version, attempts and rollback state stay as they were; only the phase, its stamps and
// the error fields change.
void fail(Transaction& t, const std::string& code) {
  stage(t, "error");
  t.last_error_code = code;
  t.last_error_at = now();
}

Json null_or(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// What one call works with.
struct Call {
  // app, request, store and t refer to objects of native_app_update and must not outlive that
  // call. Changes to t are seen there, which is how a failure is saved together with what the
  // action had already changed.
  shell::AppHandle& app;
  const UpdateRequest& request;
  std::optional<std::uint64_t> channel;
  const Store& store;
  std::string current;
  std::string public_key;
  Transaction& t;
};

// The release check's outcome for the action.
struct Checked {
  updater::Updater updater;
  updater::Release release;
  std::optional<ValidCache> cache;
};

// Without a release, "version" repeats the running version and "notes" is empty. A pending intent
// is shown only if it was set for this very release: one recorded for target 1.3.0 is reported as
// null when 1.4.0 is offered.
Json release_report(const std::optional<updater::Release>& release, const std::string& current,
                    bool download_ready, const Transaction& t) {
  Json pending = nullptr;
  if (release && release->version == t.target_version && t.pending_intent) pending = *t.pending_intent;
  return Json{{"available", release.has_value()},
              {"currentVersion", current},
              {"downloadReady", download_ready},
              {"lastErrorCode", null_or(t.last_error_code)},
              {"notes", release && release->notes ? *release->notes : std::string()},
              {"pendingIntent", pending},
              {"platform", "macos"},
              {"transaction", generic(t)},
              {"version", release ? release->version : current}};
}

// Ties an action to the version the caller has seen. If the caller asks to install 1.3.0 and the
// check now finds 1.4.0, the answer is kSuperseded instead of an install of something else.
// "check" may leave the version out, but one that is given must still match.
Status expected(const UpdateRequest& request, const updater::Release& release) {
  const bool needs = request.action == "install" || request.action == "setIntent" || request.action == "download";
  if (needs && !request.version) return Status::Error(kVersionRequired);
  if (request.version && *request.version != release.version) return Status::Error(kSuperseded);
  return Status::Ok();
}

// Result of the release check: the release to act on, or (for "check"
// without a release) the finished answer.
struct CheckOutcome {
  std::optional<Checked> checked;
  std::optional<Json> answer;
};

// Fills CheckOutcome with either a release to act on or a finished answer, never both. It changes
// c.t in memory and leaves the writing to the caller.
Result<CheckOutcome> checked(Call& c) {
  auto made = updater::build(shell::builtin_config_text(), updater::target(), c.public_key, c.current);
  if (!made) return Result<CheckOutcome>::Error(kConfigInvalid);
  auto found = updater::check(*made);
  if (!found) return Result<CheckOutcome>::Error(kCheckFailed);
  if (!*found) {
    // No release is a normal answer for "check" and an error for the actions that need one.
    if (c.request.action == "check") return CheckOutcome{std::nullopt, release_report(std::nullopt, c.current, false, c.t)};
    return Result<CheckOutcome>::Error(kNoRelease);
  }
  updater::Release release = std::move(**found);
  auto release_version = version(release.version);
  auto current_version = version(c.current);
  // The release must be strictly newer: 1.3.0 offered to a running 1.3.0 is refused, and so is a
  // version text that does not parse.
  if (!release_version || !current_version || !(*release_version > *current_version)) {
    return Result<CheckOutcome>::Error(kVersionInvalid);
  }
  // The archive address must be exactly the one built from the configuration and the version, so a
  // release cannot point the download elsewhere.
  if (release.url != updater::expected_archive_url(*made, release.version) || release.signature.empty() ||
      release.signature.size() > kSignatureLimit) {
    return Result<CheckOutcome>::Error(kReleaseInvalid);
  }
  // Comes before the record is touched, so a superseded request does not move the target version
  // or reset the attempts.
  if (Status s = expected(c.request, release); !s) return s;
  // A new target starts a new transaction; for the same target the phase, attempts, intent and
  // rollback state are kept.
  if (c.t.target_version != release.version) {
    auto app = running_app(platform::executable_path(), ORVANE_IDENTIFIER);
    if (!app) return app.status();
    const std::string& exe = platform::executable_path();
    if (exe.empty()) return Result<CheckOutcome>::Error(kAppPathInvalid);
    // Must succeed before the rollback state is reset below; otherwise the record would forget a
    // backup that is still in the store.
    if (Status s = retire_confirmed_backup(c.store, c.current, *app, exe); !s) return s;
    c.t.pending_intent.reset();
    c.t.attempts = 0;
    c.t.rollback.reset();
    c.t.from_version = c.current;
    c.t.target_version = release.version;
    stage(c.t, "checked");
  }
  // made and release are moved from here, so the lines below read out.release.
  Checked out{std::move(*made), std::move(release), std::nullopt};
  auto cache = c.store.valid_cache({out.release.version, out.release.url, out.release.signature}, c.public_key);
  if (!cache) {
    // A damaged cache is a download still to be made, noted in the record.
    c.t.last_error_code = cache.code();
    c.t.last_error_at = now();
  } else {
    // May still be empty: a successful lookup without a cache means that nothing has been
    // downloaded for this release yet.
    out.cache = std::move(*cache);
  }
  return CheckOutcome{std::move(out), std::nullopt};
}

// The archive, its size capped as it arrives; progress on the channel.
Result<std::string> download(shell::AppHandle& app, const updater::Updater& u, const updater::Release& release,
                             std::optional<std::uint64_t> channel) {
  // Atomic so that the count, the limit flag and the single "Started" event hold even if pieces
  // are reported from more than one thread.
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> too_large{false};
  std::atomic<bool> started{false};
  updater::PieceFn piece = [&](std::size_t n, std::optional<std::uint64_t> content_length) {
    std::uint64_t before = received.load();
    std::uint64_t total;
    // Adds n but stops at the largest value instead of wrapping round to a small total that would
    // pass the limit. A failed exchange reloads before, so the sum is worked out again from the
    // newest count.
    do {
      total = before > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                      : before + n;
    } while (!received.compare_exchange_weak(before, total));
    // An announced length over the limit ends the download at the first piece, without waiting for
    // that many bytes. The flag is never cleared.
    if (total > kArchiveLimit || (content_length && *content_length > kArchiveLimit)) too_large = true;
    if (channel) {
      // exchange returns the old value, so only the first piece sends "Started"; an unknown length
      // is sent as 0.
      if (!started.exchange(true)) {
        app.events().channel_send(*channel, Json{{"data", {{"contentLength", content_length.value_or(0)}}},
                                                 {"event", "Started"}});
      }
      app.events().channel_send(*channel, Json{{"data", {{"chunkLength", n}}}, {"event", "Progress"}});
    }
    return !too_large.load();
  };
  auto bytes = updater::download(u, release, piece);
  // Tested before the download's own result, because stopping at the limit can itself make the
  // download fail and the caller should get the size code.
  if (too_large) return Result<std::string>::Error(kArchiveSize);
  if (!bytes) return Result<std::string>::Error(kDownloadFailed);
  return bytes;
}

// The store's status report, and whether this program runs from an
// installed bundle that an update can replace: a copy run from anywhere else
// (the build folder) is told apart before it asks for anything.
Result<Json> status_report(const Store& store, const std::string& current) {
  auto report = store.status(current);
  if (!report) return report;
  (*report)["installedBundle"] =
      static_cast<bool>(running_app(platform::executable_path(), ORVANE_IDENTIFIER));
  return report;
}

// The report is made after the write, so a caller never gets a status for a change that was not
// saved.
Result<Json> write_then_status(Call& c) {
  if (Status s = c.store.write_json("transaction.json", c.t); !s) return s;
  return status_report(c.store, c.current);
}

Json install_report(const std::string& v, bool save_pending) {
  return Json{{"installed", true},
              {"requiresRelaunch", true},
              {"requiresSystemConfirmation", false},
              {"transactionSavePending", save_pending},
              {"version", v}};
}

// The bundle is already replaced here, so a failed write is reported as transactionSavePending and
// not as an error. A repeated install request comes through here again and retries the write.
Json record_install_success(const std::string& v, Transaction& t, const Store& store) {
  stage(t, "installed");
  t.last_error_code.reset();
  const bool failed = !store.write_json("transaction.json", t);
  return install_report(v, failed);
}

// Answers a second install in the same run. The running program still has its old version after
// the replacement, so the check keeps offering the same release; without this the new bundle would
// be backed up and replaced again. Any difference gives kRestartRequired.
Result<Json> committed_result(const CommittedInstall& slot, const Store& store, const std::string& current,
                              const std::string& app_path, const Cache& cache) {
  // Compares paths by their parts without touching the disk: "/a//b" equals "/a/b", but "/a/b/"
  // does not.
  auto same = [](std::string_view a, std::string_view b) {
    return std::filesystem::path(std::string(a)) == std::filesystem::path(std::string(b));
  };
  bool ok = slot.session_id == session() && slot.process_id == process_id() && same(slot.store_root, store.root()) &&
            same(slot.app_path, app_path) && slot.from_version == current && slot.version == cache.version &&
            slot.url == cache.url && slot.signature == cache.signature && slot.key_hash == cache.key_hash &&
            slot.sha256 == cache.sha256 && slot.snapshot.has_value();
  // Hashing the whole bundle is the costly part, so it is done only after all recorded values
  // match. It shows that the bundle is still what the updater left.
  if (ok) {
    auto fresh = bundle_snapshot_inner(app_path, false);
    ok = fresh && *fresh == *slot.snapshot;
  }
  if (!ok) return Result<Json>::Error(kRestartRequired);
  return Json{{"installed", true},
              {"requiresRelaunch", true},
              {"requiresSystemConfirmation", false},
              {"reusedInstall", true},
              {"version", slot.version}};
}

// With a cached archive this only marks the record "ready"; otherwise it downloads, verifies and
// stores first.
Result<Json> do_download(Call& c, Checked& k) {
  bool cached = k.cache.has_value();
  if (!cached) {
    stage(c.t, "downloading");
    if (Status s = c.store.write_json("transaction.json", c.t); !s) return s;
    auto archive = download(c.app, k.updater, k.release, c.channel);
    if (!archive) return archive.status();
    if (archive->empty() || archive->size() > kArchiveLimit) return Result<Json>::Error(kArchiveSize);
    // Says that the bytes have arrived, not that they are accepted; the signature is checked next.
    if (c.channel) c.app.events().channel_send(*c.channel, Json{{"event", "Finished"}});
    // Comes before the store writes, so an archive with a bad signature never reaches archive.bin.
    if (Status s = verify(*archive, k.release.signature, c.public_key); !s) return s;
    Cache record;
    record.version = k.release.version;
    record.url = k.release.url;
    record.signature = k.release.signature;
    record.key_hash = digest(c.public_key);
    record.sha256 = digest(*archive);
    record.bytes = archive->size();
    record.verified_at = now();
    // The archive goes first and its record second, so a stop in between leaves no new record for
    // bytes that were not stored.
    if (Status s = c.store.write("archive.bin", *archive); !s) return s;
    if (Status s = c.store.write_json("cache.json", record); !s) return s;
    // Moves the archive, so its digest and size had to be taken above; from here both branches
    // read k.cache.
    k.cache = ValidCache{std::move(record), std::move(*archive)};
  }
  c.t.archive_sha256 = k.cache->record.sha256;
  stage(c.t, "ready");
  c.t.last_error_code.reset();
  if (Status s = c.store.write_json("transaction.json", c.t); !s) return s;
  return Json{{"bytes", k.cache->archive.size()},
              {"cached", cached},
              {"downloadReady", true},
              {"version", k.release.version}};
}

// Order matters: verify, back up, save "installing", replace the bundle, then record success or
// restore. Nothing touches the bundle until the backup and the saved record exist.
Result<Json> do_install(Call& c, Checked& k) {
  if (!k.cache) return Result<Json>::Error(kDownloadRequired);
  if (Status s = verify(k.cache->archive, k.release.signature, c.public_key); !s) return s;
  auto app = running_app(platform::executable_path(), ORVANE_IDENTIFIER);
  if (!app) return app.status();
  std::optional<CommittedInstall> slot;
  {
    std::lock_guard lock(g_committed_mutex);
    slot = g_committed;
  }
  // Handled before prepare_backup, which would otherwise copy the already updated bundle as the
  // version to roll back to.
  if (slot) {
    auto reused = committed_result(*slot, c.store, c.current, *app, k.cache->record);
    if (!reused) return reused;
    Json report = record_install_success(slot->version, c.t, c.store);
    (*reused)["transactionSavePending"] = report["transactionSavePending"];
    return reused;
  }
  auto backup = prepare_backup(c.store, *app);
  if (!backup) return backup.status();
  c.t.archive_sha256 = k.cache->record.sha256;
  // Stops at the largest value instead of wrapping to 0; checked() resets it for a new target.
  if (c.t.attempts < std::numeric_limits<std::uint32_t>::max()) ++c.t.attempts;
  c.t.rollback = "available";
  stage(c.t, "installing");
  // If the process ends during the replacement, the next start finds "installing" and acknowledge
  // decides by the running version whether the update took effect.
  if (Status s = c.store.write_json("transaction.json", c.t); !s) return s;

  Status installed = updater::install(k.cache->archive, *app, k.release.version, ORVANE_IDENTIFIER);
  if (installed) {
    CommittedInstall filled;
    filled.session_id = session();
    filled.store_root = c.store.root();
    filled.app_path = *app;
    filled.from_version = c.current;
    filled.version = k.cache->record.version;
    filled.url = k.cache->record.url;
    filled.signature = k.cache->record.signature;
    filled.key_hash = k.cache->record.key_hash;
    filled.sha256 = k.cache->record.sha256;
    // A failed snapshot does not undo the install; it only leaves the field empty.
    if (auto snap = bundle_snapshot_inner(*app, false)) filled.snapshot = std::move(*snap);
    filled.process_id = process_id();
    {
      std::lock_guard lock(g_committed_mutex);
      g_committed = std::move(filled);
    }
    return record_install_success(k.release.version, c.t, c.store);
  }
  auto restored = restore_backup(c.store, *backup);
  // Ends as "restored", "original_intact" or, when the restore failed, "recovery_required". Only
  // the last returns kRollbackRequired; the other two mean that the old bundle is in place and
  // return kInstallFailed.
  c.t.rollback = restored ? *restored : std::string("recovery_required");
  if (Status s = c.store.write_json("transaction.json", c.t); !s) return s;
  return Result<Json>::Error(*c.t.rollback == "recovery_required" ? kRollbackRequired : kInstallFailed);
}

// Refused with kBusy from the start of an install until it is confirmed or recorded as failed. The
// version must be given and equal the recorded target, so a late request cannot drop the archive
// of a newer one.
Result<Json> cancel_cache(Call& c) {
  if (c.t.phase == "installing" || c.t.phase == "installed" || c.t.phase == "restarting") {
    return Result<Json>::Error(kBusy);
  }
  if (!c.request.version || *c.request.version != c.t.target_version) return Result<Json>::Error(kSuperseded);
  // The record goes before the archive, so a stop in between leaves an archive without a record
  // and not a record without its archive.
  for (const char* name : {"cache.json", "archive.bin"}) {
    auto fd = c.store.file(name, O_RDONLY);
    if (!fd) return Result<Json>::Error(kCacheUnavailable);
    // An empty handle means that the file is absent, which is fine; cancelling twice therefore
    // succeeds. The handle serves only this test and is closed before the removal.
    if (!*fd) continue;
    fd->reset();
    if (!c.store.regular(name)) return Result<Json>::Error(kCacheInvalid);
    if (c.store.remove(name) != 0) return Result<Json>::Error(kCacheUnavailable);
  }
  c.t.pending_intent.reset();
  stage(c.t, "idle");
  return write_then_status(c);
}

Status write_generic(const Store& store, std::string_view name, const Json& value) {
  auto text = indented(value);
  if (!text) return text.status();
  return store.write(name, *text);
}

// Called when a started program reports that it is ready. After an update from 1.2.0 to 1.3.0, a
// running 1.3.0 equals the target and confirms it; a running 1.2.0 in a new session shows that the
// restart did not bring the new version.
Result<Json> acknowledge(Call& c, const std::string& executable) {
  auto exe_digest = file_digest(executable);
  if (!exe_digest) return Result<Json>::Error(kLaunchUnavailable);
  const std::string& phase = c.t.phase;
  const bool after_install = phase == "installing" || phase == "restarting" || phase == "installed";
  // Phase "confirmed" counts too, so later starts of the same version try again to remove a backup
  // whose cleanup failed.
  const bool confirmed = c.t.target_version == c.current && (after_install || phase == "confirmed");
  Launch receipt;
  receipt.actual_version = c.current;
  receipt.executable_sha256 = exe_digest->first;
  receipt.process_id = process_id();
  receipt.session_id = session();
  receipt.ready_at = now();
  receipt.confirmed_update = confirmed;
  if (!c.t.target_version.empty()) receipt.target_version = c.t.target_version;
  if (confirmed) {
    stage(c.t, "confirmed");
    c.t.pending_intent.reset();
    c.t.last_error_code.reset();
    c.t.rollback = "cleanup_pending";
  } else if (!c.t.target_version.empty() && c.t.session_id != session() && after_install) {
    fail(c.t, "update_restart_not_completed");
  }
  if (Status s = write_generic(c.store, "launch.json", generic(receipt)); !s) return s;
  // Saved as "cleanup_pending" before the backup is deleted, so the record never says "cleared"
  // while the copy may still exist.
  if (Status s = write_generic(c.store, "transaction.json", generic(c.t)); !s) return s;
  if (confirmed) {
    // A failed cleanup does not fail the acknowledgement. The write below may fail as well: the
    // disk then keeps "cleanup_pending" and the next start repeats the cleanup.
    c.t.rollback = cleanup_backup(c.store) ? "cleared" : "cleanup_pending";
    auto text = indented(generic(c.t));
    if (!text) return text.status();
    (void)c.store.write("transaction.json", *text);
  }
  return status_report(c.store, c.current);
}

// Runs with the lease held. Only the actions in the first branch need the release check; clearing
// an intent, recording a failure, cancelling and acknowledging work from the record alone.
Result<Json> execute_locked(Call& c) {
  const std::string& action = c.request.action;
  if (action == "check" || action == "download" || action == "install" ||
      (action == "setIntent" && c.request.intent)) {
    auto outcome = checked(c);
    if (!outcome) return outcome.status();
    if (outcome->answer) return *outcome->answer;
    Checked& k = *outcome->checked;
    if (action == "check") {
      if (Status s = c.store.write_json("transaction.json", c.t); !s) return s;
      return release_report(k.release, c.current, k.cache.has_value(), c.t);
    }
    if (action == "download") return do_download(c, k);
    if (action == "install") return do_install(c, k);
    // An intent can be set only for a release whose archive is already cached.
    if (!k.cache) return Result<Json>::Error(kDownloadRequired);
    if (*c.request.intent != "automatic" && *c.request.intent != "manual") {
      return Result<Json>::Error(kRequestInvalid);
    }
    c.t.pending_intent = *c.request.intent;
    return write_then_status(c);
  }
  // Reached only without an intent, which means clearing it. The version is optional here, but one
  // that is given must match the recorded target.
  if (action == "setIntent") {
    if (c.request.version && *c.request.version != c.t.target_version) return Result<Json>::Error(kSuperseded);
    c.t.pending_intent.reset();
    return write_then_status(c);
  }
  if (action == "failure") {
    // Only these codes are taken from the caller into the record; a missing or different one is an
    // invalid request.
    static constexpr std::string_view kCodes[] = {"save_failed", "install_failed", "restart_failed",
                                                  "sync_wait_timeout", "update_restart_failed"};
    bool known = false;
    for (std::string_view code : kCodes) known = known || (c.request.code && *c.request.code == code);
    if (!known) return Result<Json>::Error(kRequestInvalid);
    fail(c.t, *c.request.code);
    return write_then_status(c);
  }
  if (action == "cancelCache") return cancel_cache(c);
  if (action == "ackReady") {
    const std::string& exe = platform::executable_path();
    if (exe.empty()) return Result<Json>::Error(kLaunchUnavailable);
    return acknowledge(c, exe);
  }
  return Result<Json>::Error(kRequestInvalid);
}

// The package version of the built-in configuration.
std::string application_version() {
  Json doc = Json::parse(shell::builtin_config_text(), nullptr, /*allow_exceptions=*/false);
  auto it = doc.is_object() ? doc.find("version") : doc.end();
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Does nothing when the program runs outside an installed bundle.
void remove_stale_staging() {
  auto app = running_app(platform::executable_path(), ORVANE_IDENTIFIER);
  if (app) updater::remove_stale_staging(*app);
}

void remove_store_leftovers(const std::string& cache_dir) {
  // A store that was never made has nothing left in it; none is made here.
  struct stat st {};
  if (cache_dir.empty() || ::lstat((cache_dir + "/" + kStoreFolder).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto store = Store::open(cache_dir);
  // A cheap look without the lease, so that a start with nothing to remove does not compete for
  // it; the removal itself happens under the lease.
  if (!store || !has_leftovers(*store)) return;
  // An update call at work in another process: its files are in use.
  auto lease = store->lease();
  if (!lease) return;
  remove_leftovers(*store, *lease);
}

// Takes an object with named fields or an array of exactly four elements. An unknown key is
// refused by name before any field is read. Whether the action exists is decided later, in
// execute_locked.
Result<UpdateRequest> read_update_request(const Json& request) {
  constexpr const char* kKeys[] = {"action", "version", "intent", "code"};
  if (request.is_object()) {
    for (const auto& item : request.items()) {
      bool known = false;
      for (const char* k : kKeys) known = known || item.key() == k;
      if (!known) {
        return Result<UpdateRequest>::Error("unknown field `" + item.key() +
                                            "`, expected one of `action`, `version`, `intent`, `code`");
      }
    }
  } else if (request.is_array() && request.size() != 4) {
    return Result<UpdateRequest>::Error("invalid length " + std::to_string(request.size()) +
                                        ", expected struct UpdateRequest with 4 elements");
  } else if (!request.is_array()) {
    return Result<UpdateRequest>::Error(shell::invalid_type(request, "struct UpdateRequest"));
  }
  UpdateRequest out;
  shell::RecordReader r(request, "UpdateRequest", 4);
  r.field("action", out.action);
  r.optional("version", out.version);
  r.optional("intent", out.intent);
  r.optional("code", out.code);
  if (!r.ok()) return r.status();
  return out;
}

// Runs one request from start to end. The lease is a local object and is held until the answer is
// returned, so reading, changing and writing the record form one step for other update calls.
Result<Json> native_app_update(shell::AppHandle& app, const UpdateRequest& request,
                               std::optional<std::uint64_t> channel) {
  const std::string& cache_dir = app.paths().cache_dir;
  if (cache_dir.empty()) return Result<Json>::Error(kCacheUnavailable);
  auto store = Store::open(cache_dir);
  if (!store) return store.status();
  const std::string current = application_version();
  // Answered before the lease is asked for, so a status request is not refused because another
  // call is downloading or installing.
  if (request.action == "status") return status_report(*store, current);

  auto lease = store->lease();
  if (!lease) return lease.status();
  // What an earlier download or backup, cut short, left goes before another
  // one is made.
  if (request.action == "download" || request.action == "install") remove_leftovers(*store, *lease);
  auto stored = store->transaction();
  if (!stored) return stored.status();
  auto key = public_key();
  if (!key) return key.status();
  Transaction t = std::move(*stored);
  Call call{app, request, channel, *store, current, *key, t};
  Result<Json> answer = execute_locked(call);
  // Saves the failure for later status reports. kBusy is left out because cancel_cache returns it
  // during an install, and writing "error" over that phase would keep acknowledge from confirming
  // the update. A failed "ackReady" is left out so that the next start can try again. A failed
  // write here does not replace the original error.
  if (!answer && answer.code() != kBusy && request.action != "ackReady") {
    fail(t, answer.code());
    (void)store->write_json("transaction.json", t);
  }
  return answer;
}

}  // namespace orvane::update_state
