// The client database: its URL, its schema and the pool the native
// commands write through.
//
// The schema is five migrations, built once by start-up and handed to the
// SQL facility for kClientDatabaseUrl. Released texts never change (their
// checksums are recorded in every database); a schema change is a new
// version appended to the list.
#pragma once

#include <memory>
#include <vector>

#include "common/status.h"
#include "shell/api.h"
#include "shell/sql.h"

namespace orvane::shell {

inline constexpr const char* kClientDatabaseUrl = "sqlite:orvane-client.db";

// What a native command answers when the page has not loaded the database.
inline constexpr const char* kClientDatabaseNotLoaded = "local_note_database_not_loaded";

// Versions 1 to 5, ascending, all "up".
std::vector<Migration> client_migrations();

// The database's pool once the page has loaded it, else
// kClientDatabaseNotLoaded.
Result<std::shared_ptr<DbPool>> client_database(const AppHandle& app);

// The answer of a store's compare-and-swap write: the pool is looked up
// before the request is examined, so a call made before the page loaded the
// database fails the same way whatever it holds; then true, false or the
// write's error code.
template <typename Request>
Result<Json> write_client_database(const AppHandle& app, const Request& request,
                                   Result<bool> (*write)(DbPool&, const Request&)) {
  auto pool = client_database(app);
  if (!pool) return pool.status();
  Result<bool> answer = write(**pool, request);
  if (!answer) return answer.status();
  return Json(*answer);
}

}  // namespace orvane::shell
