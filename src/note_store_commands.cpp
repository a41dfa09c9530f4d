// The note store's commands: both are compare-and-swap writes on the client
// database, run as tasks on the async pool, from any window.
#include "note_store_commands.h"

#include "note_store.h"
#include "shell/client_database.h"

namespace orvane::note_store {

shell::CommandTable command_table() {
  return {
      {kSaveCommand, shell::RunOn::Task, "",
       shell::with_request<SaveRequest>(
           read_save_request,
           [](const shell::CommandCall& call, SaveRequest request) {
             return shell::write_client_database(call.app, request, &save);
           })},
      {kCommitCommand, shell::RunOn::Task, "",
       shell::with_request<SyncCommitRequest>(
           read_sync_commit_request,
           [](const shell::CommandCall& call, SyncCommitRequest request) {
             return shell::write_client_database(call.app, request, &commit_sync);
           })},
  };
}

}  // namespace orvane::note_store
