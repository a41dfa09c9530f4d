// The client database's schema: five migrations, built once by start-up and
// handed to the SQL facility for kClientDatabaseUrl. Released texts never
// change (their checksums are recorded in every database); a schema change is
// a new version appended to the list.
#pragma once

#include <vector>

#include "shell/sql.h"

namespace orvane::shell {

inline constexpr const char* kClientDatabaseUrl = "sqlite:orvane-client.db";

// Versions 1 to 5, ascending, all "up".
std::vector<Migration> client_migrations();

}  // namespace orvane::shell
