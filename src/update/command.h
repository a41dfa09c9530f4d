// `native_app_update`: the one way the page drives the self-update. One call
// runs one action ("status", "check", "download", "install", "setIntent",
// "ackReady", "cancelCache", "failure"); every action but "status" holds the
// store's lease for its whole run (release check and download included), so
// actions are serialised across processes, and keeps `transaction.json` in
// step; a failed action (not "update_busy", not "ackReady") is recorded in
// it as phase "error". The call runs as one task; its file work runs inline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "shell/api.h"

namespace orvane::update_state {

inline constexpr char kUpdateCommand[] = "native_app_update";

struct UpdateRequest {
  std::string action;
  std::optional<std::string> version;
  std::optional<std::string> intent;
  std::optional<std::string> code;
};

// The object form refuses keys outside the four; the array form has exactly
// four items. A failure is the reader's reason.
Result<UpdateRequest> read_update_request(const shell::Json& request);

// The command body: the answer, or an error code. `channel` is the page's
// progress channel when it passed one.
Result<shell::Json> native_app_update(shell::AppHandle& app, const UpdateRequest& request,
                                      std::optional<std::uint64_t> channel);

// Removes what an update's install, cut short, left beside the running
// bundle (nothing when this program is not an installed bundle).
void remove_stale_staging();

// Removes what a download or a backup, cut short, left in the update store
// of `cache_dir` (the application cache directory), unless an update call
// holds the store's lease. Makes no store where there is none.
void remove_store_leftovers(const std::string& cache_dir);

}  // namespace orvane::update_state
