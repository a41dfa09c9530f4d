// The note store's commands: all are compare-and-swap writes on the client
// database, run as tasks on the async pool, from any window.
#include "notes/note_store_commands.h"

#include "notes/note_store.h"
#include "shell/client_database.h"

namespace orvane::note_store {

// Each entry ties a command name to its strict reader and a handler that runs the store function
// on the client database and shapes the JSON answer. An error status is passed on unchanged, while
// a lost compare-and-swap is a normal answer of false.
shell::CommandTable command_table() {
  return {
      {kSaveCommand, shell::RunOn::Task, "",
       shell::with_request<SaveRequest>(
           read_save_request,
           [](const shell::CommandCall& call, SaveRequest request) -> Result<Json> {
             // Without `operation` the request carries its full operation text and gets a bare
             // true or false; the compact form continues below because its answer also carries a
             // digest.
             if (!request.operation) return shell::write_client_database(call.app, request, &save);
             auto pool = shell::client_database(call.app);
             if (!pool) return pool.status();
             Result<CompactSaveAnswer> answer = save_compact(**pool, request);
             if (!answer) return answer.status();
             Json out{{"saved", answer->saved}};
             // An unsaved answer holds an empty digest, sent as null so that it can't pass for a
             // real one. Both branches are wrapped in Json to give the conditional one type.
             out["operationSha256"] = answer->saved ? Json(answer->operation_sha256) : Json(nullptr);
             return out;
           })},
      {kCommitCommand, shell::RunOn::Task, "",
       shell::with_request<SyncCommitRequest>(
           read_sync_commit_request,
           [](const shell::CommandCall& call, SyncCommitRequest request) {
             return shell::write_client_database(call.app, request, &commit_sync);
           })},
      {kCommitManyCommand, shell::RunOn::Task, "",
       shell::with_request<SyncCommitBatch>(
           read_sync_commit_batch,
           [](const shell::CommandCall& call, SyncCommitBatch batch) -> Result<Json> {
             auto pool = shell::client_database(call.app);
             if (!pool) return pool.status();
             Result<std::vector<bool>> answers = commit_syncs(**pool, batch);
             if (!answers) return answers.status();
             // Starting from an explicit array makes an empty batch answer [] instead of null.
             // Three commits with only the second stale give [true, false, true].
             Json out = Json::array();
             for (bool answer : *answers) out.push_back(answer);
             return out;
           })},
  };
}

}  // namespace orvane::note_store
