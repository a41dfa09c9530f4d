// Statements and transactions on one SQLite connection: the helpers that
// the SQL facility and every store share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvane::sqlite {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
// A prepared statement, finalized when dropped.
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// SQLite's message for the last failure on `db`.
Status last_error(sqlite3* db);

// Runs `sql` (statements without values); a failure carries SQLite's message.
Status exec(sqlite3* db, const char* sql);

// One statement whose values are bound in placeholder order. A failure to
// prepare or bind is kept and answered by run().
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Texts are bound without a copy: they must outlive the statement.
  Statement& text(std::string_view v);
  Statement& maybe_text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  Statement& integer(std::int64_t v);
  Statement& maybe_integer(const std::optional<std::int64_t>& v) {
    return v ? integer(*v) : null();
  }
  Statement& flag(bool v) { return integer(v ? 1 : 0); }
  Statement& null();

  // Runs to completion; the number of rows changed, or SQLite's message.
  Result<std::int64_t> run();

 private:
  sqlite3* db_;
  StatementPtr stmt_;
  int rc_;
  int index_ = 0;
};

enum class Begin {
  Deferred,   // BEGIN: the lock is taken by the first statement that needs it
  Immediate,  // BEGIN IMMEDIATE: the write lock is taken (and waited for) up front
};

Status begin(sqlite3* db, Begin mode);
Status commit(sqlite3* db);
// Ends an open transaction. True when none is left open: SQLite itself rolls
// back after some failures, and then there is nothing to end.
bool rollback(sqlite3* db);

// Runs body(db) -> Result<T> inside BEGIN … COMMIT. It commits only when
// the body succeeds and keep(value) holds; otherwise it rolls back and the
// body's answer stands, or "rollback failed" when a refused value could not
// be rolled back. A failed BEGIN or COMMIT is the answer (a failed COMMIT
// rolled back).
template <typename T, typename Body, typename Keep>
Result<T> transaction(sqlite3* db, Begin mode, Body&& body, Keep&& keep) {
  if (Status s = begin(db, mode); !s) return s;
  Result<T> result = std::forward<Body>(body)(db);
  if (result && keep(*result)) {
    if (Status s = commit(db); !s) {
      rollback(db);
      return s;
    }
    return result;
  }
  const bool ended = rollback(db);
  if (result && !ended) return Result<T>::Error("rollback failed");
  return result;
}

template <typename T, typename Body>
Result<T> transaction(sqlite3* db, Begin mode, Body&& body) {
  return transaction<T>(db, mode, std::forward<Body>(body), [](const T&) { return true; });
}

}  // namespace orvane::sqlite
