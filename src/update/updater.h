// The shell's updater on Linux: asks the update endpoint for a release and
// fetches its archive over HTTPS with libcurl (no redirects followed).
//
// The endpoint and the signing key come from the built-in configuration; the
// target (ORVANE_UPDATE_TARGET, "linux-x86_64" by default) names the
// release's platform entry and the archive Orvane-{version}-{target}.app.tar.gz.
// Test builds (orvane-test, orvane-cmd) may point the host elsewhere and
// trust a certificate for 127.0.0.1 (TestHooks); other builds have neither
// and refuse the test signing key.
//
// Everything here blocks; the update command calls it from its own task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace orvane::platform::updater {

// What a test build may change: the update service's host ("host:port")
// and a certificate trusted for 127.0.0.1. Test builds read them from their
// environment (updater_test_hooks.h), so that the names appear in no other
// build.
struct TestHooks {
  std::string update_host;
  std::string trust_cert;
};
// Called once by the start-up of a test build, before any update work.
void enable_test_hooks(TestHooks hooks);
// Tests switch them off again to see what other builds do.
void set_test_hooks(bool on);
bool test_hooks_enabled();
// The test signing key (standard Base64 of its Minisign public-key text), a
// build setting; only test builds accept it.
std::string_view test_public_key();
// The build's update target.
std::string_view target();

struct Updater {
  std::string endpoint;  // with "{{target}}" and "{{current_version}}" left in
  std::string host;      // host[:port] of the update service
  std::string target;
  std::string public_key;
  std::string current_version;
  long timeout_seconds = 20;
};

// Platform step 1: the updater of the built-in configuration `config_text`
// (its first endpoint, which must be https), or "update_config_invalid".
Result<Updater> build(std::string_view config_text, std::string_view target,
                      std::string_view public_key, std::string current_version);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
  long timeout_seconds = 20;
};

// Platform step 2: nothing (204, or a version not newer than the running one
// when both are well formed), the release, or "update_check_failed".
Result<std::optional<Release>> check(const Updater& updater);

// Called for each piece of the archive body with its length and the
// announced Content-Length (when it is a plain decimal number). Answers
// false to drop the request.
using PieceFn = std::function<bool(std::size_t length, std::optional<std::uint64_t> content_length)>;

// Platform step 3: the archive bytes, after the updater's own signature check
// with its key; "update_download_failed" on any failure, also when `piece`
// dropped the request.
Result<std::string> download(const Updater& updater, const Release& release, const PieceFn& piece);

// Platform step 4: replaces the bundle at `app_path` (a canonical path) with
// the one in the verified `archive`. The archive is unpacked beside the
// bundle (files, folders and relative links only; at most 2,048 entries and
// 512 MiB); its one top folder `*.app` must pass the bundle snapshot rules,
// name `identifier` and `version` in its Info.plist and hold an ELF
// executable for this CPU; then the two folders swap places in one
// renameat2(RENAME_EXCHANGE) and the old one is removed. Before the swap
// every file and folder of the new bundle is flushed to disk. A refusal
// before the swap leaves the bundle untouched: "update_install_failed".
// The unpacking folder is ".orvane-install-<uuid>" beside the bundle; the
// install holds a lock on the bundle's folder while it exists, and first
// removes such folders that an earlier install, cut short, left there.
Status install(std::string_view archive, const std::string& app_path, std::string_view version,
               std::string_view identifier);

// The same removal of left-behind unpacking folders beside the bundle at
// `app_path`, for the start of the program; nothing when an install or
// another removal holds the folder's lock.
void remove_stale_staging(const std::string& app_path);

// The HTTPS address that the archive of `version` must have.
std::string expected_archive_url(const Updater& updater, std::string_view version);

}  // namespace orvane::platform::updater
