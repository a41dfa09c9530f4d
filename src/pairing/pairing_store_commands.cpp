// The pairing store's command: the conditional write of a received sync
// configuration into the client database, as a task on the async pool.
#include "pairing/pairing_store_commands.h"

#include "pairing/pairing_store.h"
#include "shell/client_database.h"

namespace orvane::pairing_store {

shell::CommandTable command_table() {
  return {
      {kImportCommand, shell::RunOn::Task, "",
       shell::with_request<ImportRequest>(
           read_import_request,
           [](const shell::CommandCall& call, ImportRequest request) {
             return shell::write_client_database(call.app, request, &import);
           })},
  };
}

}  // namespace orvane::pairing_store
