/*
 * Turns SQLite's result codes into Status and Result. A Statement is prepared in its constructor,
 * takes values through chained binds and executes in run; rc_ carries the first failure along and
 * turns later binds into no-ops. Transactions are plain SQL sent through exec.
 */
#include "common/sqlite.h"

#include <sqlite3.h>

namespace orvane::sqlite {

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Status last_error(sqlite3* db) { return Status::Error(sqlite3_errmsg(db)); }

Status exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Status::Ok();
  // The message is copied before it is freed; when it is null, the connection's own error text
  // serves.
  std::string text = message ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Status::Error(std::move(text));
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  stmt_.reset(raw);
}

Statement& Statement::text(std::string_view v) {
  if (rc_ == SQLITE_OK) {
    // Placeholders count from 1, hence the increment before use.
    rc_ = sqlite3_bind_text64(stmt_.get(), ++index_, v.data(), v.size(), SQLITE_STATIC,
                              SQLITE_UTF8);
  }
  return *this;
}

Statement& Statement::integer(std::int64_t v) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_.get(), ++index_, v);
  return *this;
}

Statement& Statement::null() {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_.get(), ++index_);
  return *this;
}

Result<std::int64_t> Statement::run() {
  // This reads the connection's latest error, so no other call on db_ should come between the
  // failure and run.
  if (rc_ != SQLITE_OK) return Result<std::int64_t>::Error(sqlite3_errmsg(db_));
  int rc;
  while ((rc = sqlite3_step(stmt_.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Result<std::int64_t>::Error(sqlite3_errmsg(db_));
  return static_cast<std::int64_t>(sqlite3_changes(db_));
}

Status begin(sqlite3* db, Begin mode) {
  return exec(db, mode == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Status commit(sqlite3* db) { return exec(db, "COMMIT"); }

bool rollback(sqlite3* db) {
  // Autocommit is on when no transaction is open, and ROLLBACK would then fail.
  if (sqlite3_get_autocommit(db)) return true;
  return exec(db, "ROLLBACK").ok();
}

}  // namespace orvane::sqlite
