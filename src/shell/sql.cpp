#include "shell/sql.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/json_text.h"
#include "common/private_dir.h"
#include "common/sha256.h"
#include "common/sqlite.h"
#include "common/utf8.h"
#include "shell/request_reader.h"
#include "shell/task_pool.h"

namespace orvane::shell {

using json_text::append_json_string;

namespace {

constexpr std::string_view kScheme = "sqlite:";

using Stmt = sqlite::StatementPtr;
using sqlite::exec;
constexpr auto sqlite_error = sqlite::last_error;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The file name of a URL "sqlite:<name>"; only a plain name inside the
// configuration folder is accepted, never a path that leaves it, and never
// the name of another database's companion file: opened as a database, a
// live write-ahead log or journal would be rewritten and its writes lost.
std::optional<std::string> database_file_name(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string name(url.substr(kScheme.size()));
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  for (std::string_view companion : {"-wal", "-shm", "-journal"}) {
    if (ends_with(name, companion)) return std::nullopt;
  }
  return name;
}

// Every connection refuses ATTACH and DETACH: the page names its one
// database by URL and must not open or create files anywhere else. While a
// statement list runs in a transaction of its own, `data` points to its
// state and the list may not end or nest that transaction.
struct ListTransaction {
  bool open = false;       // the facility's own transaction is running
  bool controls = false;   // the statement just prepared is BEGIN, COMMIT, SAVEPOINT, …
};

int authorize(void* data, int action, const char* arg1, const char*, const char*, const char*) {
  // VACUUM works through a private temporary database, attached with an
  // empty file name: no file anyone names, so it stays allowed.
  if (action == SQLITE_ATTACH && !(arg1 && *arg1 == '\0')) return SQLITE_DENY;
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  if (data && (action == SQLITE_TRANSACTION || action == SQLITE_SAVEPOINT)) {
    auto* list = static_cast<ListTransaction*>(data);
    if (list->open) return SQLITE_DENY;
    list->controls = true;
  }
  return SQLITE_OK;
}

// Makes an existing regular file 0600 without following a link, and
// without opening it: closing any descriptor of a file drops every POSIX
// lock this process holds on it, SQLite's included. A database loaded again
// would lose its locks on the file and on the WAL index, and an outside
// reader would then take the index for abandoned and truncate it under our
// mapping of it (SIGBUS in the next commit).
Status make_private(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return Status::Error(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0600) return Status::Ok();
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone, or replaced by a link since.
    if (errno == ENOENT || errno == EOPNOTSUPP || errno == ELOOP) return Status::Ok();
    return Status::Error(path + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

// Creates the database file 0600 when missing, and makes it and its journal
// companions 0600 when they exist. SQLite gives the -wal and -shm files it
// creates later the database file's mode.
Status prepare_database_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool ok = ::fchmod(fd, 0600) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok) return Status::Error(path + ": " + std::strerror(error));
  } else if (errno != EEXIST) {
    return Status::Error(path + ": " + std::strerror(errno));
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (Status s = make_private(path + suffix); !s) return s;
  }
  return Status::Ok();
}

Json column_value(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, column);
      return std::isfinite(v) ? Json(v) : Json(nullptr);  // JSON has no inf/NaN
    }
    case SQLITE_TEXT: {
      const auto* text = sqlite3_column_text(stmt, column);
      return Json(utf8::replace_invalid(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
      const int size = sqlite3_column_bytes(stmt, column);
      Json bytes = Json::array();
      for (int i = 0; i < size; ++i) bytes.push_back(static_cast<int>(data[i]));
      return bytes;
    }
    default:
      return Json(nullptr);
  }
}

// Where a select's rows go: objects keyed by column name or alias, the last
// of two columns with one name winning (as assigning Json object keys does).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once per statement, before its first step.
  virtual void start(sqlite3_stmt* stmt) = 0;
  virtual void row(sqlite3_stmt* stmt) = 0;
};

// Rows as Json objects, for native callers.
class JsonRows final : public RowSink {
 public:
  explicit JsonRows(Json& rows) : rows_(rows) {}
  void start(sqlite3_stmt*) override {}
  void row(sqlite3_stmt* stmt) override {
    Json row = Json::object();
    const int columns = sqlite3_column_count(stmt);
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      row[name ? name : ""] = column_value(stmt, c);
    }
    rows_.push_back(std::move(row));
  }

 private:
  Json& rows_;
};

// Rows written straight from the statement to their JSON text, the text
// Json::dump gives for what JsonRows builds, without building it.
class TextRows final : public RowSink {
 public:
  explicit TextRows(std::string& out) : out_(out) { out_.push_back('['); }
  void finish() { out_.push_back(']'); }

  void start(sqlite3_stmt* stmt) override {
    // Keys in the order a Json object keeps them (byte order); of two
    // columns with one name, the last.
    const int columns = sqlite3_column_count(stmt);
    std::map<std::string, int> by_name;
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(stmt, c);
      by_name[name ? name : ""] = c;
    }
    keys_.clear();
    for (const auto& [name, column] : by_name) {
      std::string key;
      append_json_string(key, reinterpret_cast<const unsigned char*>(name.data()), name.size());
      key.push_back(':');
      keys_.emplace_back(std::move(key), column);
    }
  }

  void row(sqlite3_stmt* stmt) override {
    if (!first_row_) out_.push_back(',');
    first_row_ = false;
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, column] : keys_) {
      if (!first) out_.push_back(',');
      first = false;
      out_ += key;
      value(stmt, column);
    }
    out_.push_back('}');
  }

 private:
  void value(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
      case SQLITE_INTEGER: {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof(digits),
                                 static_cast<std::int64_t>(sqlite3_column_int64(stmt, column)));
        out_.append(digits, end.ptr);
        return;
      }
      case SQLITE_FLOAT: {
        const double v = sqlite3_column_double(stmt, column);
        // Json's own float format; JSON has no inf/NaN.
        out_ += std::isfinite(v) ? Json(v).dump() : "null";
        return;
      }
      case SQLITE_TEXT: {
        const auto* text = sqlite3_column_text(stmt, column);
        append_json_string(out_, text,
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        return;
      }
      case SQLITE_BLOB: {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
        const int size = sqlite3_column_bytes(stmt, column);
        out_.push_back('[');
        for (int i = 0; i < size; ++i) {
          if (i != 0) out_.push_back(',');
          char digits[4];
          auto end = std::to_chars(digits, digits + sizeof(digits), static_cast<int>(data[i]));
          out_.append(digits, end.ptr);
        }
        out_.push_back(']');
        return;
      }
      default:
        out_ += "null";
    }
  }

  std::string& out_;
  std::vector<std::pair<std::string, int>> keys_;  // "\"name\":" and its column
  bool first_row_ = true;
};

int bind_json(sqlite3_stmt* stmt, int index, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return sqlite3_bind_null(stmt, index);
    case Json::value_t::boolean:
      return sqlite3_bind_int64(stmt, index, v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return sqlite3_bind_int64(stmt, index, v.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto n = v.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(n));
      }
      return sqlite3_bind_double(stmt, index, static_cast<double>(n));
    }
    case Json::value_t::number_float:
      return sqlite3_bind_double(stmt, index, v.get<double>());
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      return sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: {
      const std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
  }
}

// Binds each placeholder to its value by number: "$2" is the second value
// wherever it appears (SQLite numbers named placeholders by first use).
Status bind_values(sqlite3* db, sqlite3_stmt* stmt, const Json& values) {
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const char* raw = sqlite3_bind_parameter_name(stmt, i);
    std::size_t position = static_cast<std::size_t>(i);
    if (raw) {
      const std::string_view name(raw);
      const std::string_view digits = name.substr(1);
      if (digits.empty() || digits.size() > 9 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Status::Error("unsupported query parameter " + std::string(name) +
                             ": use positional parameters $1, $2, …");
      }
      position = std::stoul(std::string(digits));
      if (position == 0) return Status::Error("unsupported query parameter " + std::string(name));
    }
    if (position > values.size()) {
      return Status::Error("query parameter " + std::to_string(position) + " has no value (" +
                           std::to_string(values.size()) + " given)");
    }
    if (bind_json(stmt, i, values[position - 1]) != SQLITE_OK) return sqlite_error(db);
  }
  return Status::Ok();
}

// Binds and steps one prepared statement.
Status run_statement(sqlite3* db, sqlite3_stmt* stmt, const Json& bound, RowSink* rows,
                     ExecuteResult* result) {
  if (Status s = bind_values(db, stmt, bound); !s) return s;
  if (rows) rows->start(stmt);
  const std::int64_t total_before = sqlite3_total_changes64(db);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return sqlite_error(db);
    if (rows) rows->row(stmt);
  }
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE,
  // so it counts only when this statement changed something.
  if (result && sqlite3_total_changes64(db) != total_before) {
    result->rows_affected += sqlite3_changes64(db);
  }
  return Status::Ok();
}

// True when `tail` holds another statement (or something that fails to
// prepare, which the run reports when it gets there).
bool more_statements(sqlite3* db, const char* tail, const char* end) {
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next) != SQLITE_OK) {
      return true;
    }
    Stmt stmt(raw);
    if (stmt) return true;
    if (next == tail) return false;
    tail = next;
  }
  return false;
}

// Runs every statement of `query`; rows go to `rows` when given. With
// `atomic`, a list of several statements on a connection with no
// transaction open runs in one transaction of its own: all or nothing. A
// list that begins with its own BEGIN (or SAVEPOINT) keeps that one
// instead.
Status run_statements(sqlite3* db, std::string_view query, const Json& values, RowSink* rows,
                      ExecuteResult* result, bool atomic) {
  static const Json kNoValues = Json::array();
  const Json& bound = values.is_null() ? kNoValues : values;
  if (!bound.is_array()) return Status::Error(invalid_type(values, "a sequence"));
  ListTransaction list;
  sqlite3_set_authorizer(db, authorize, &list);
  Status status = Status::Ok();
  bool first = true;
  const char* tail = query.data();
  const char* end = query.data() + query.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    list.controls = false;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &raw, &next) != SQLITE_OK) {
      status = sqlite_error(db);
      break;
    }
    Stmt stmt(raw);
    if (next == tail) break;
    tail = next;
    if (!stmt) continue;  // only white space or a comment
    if (first) {
      first = false;
      if (atomic && !list.controls && sqlite3_get_autocommit(db) && more_statements(db, tail, end)) {
        if (status = DbPool::begin_immediate(db); !status) break;
        list.open = true;
      }
    }
    if (status = run_statement(db, stmt.get(), bound, rows, result); !status) break;
  }
  if (list.open) {
    list.open = false;  // lets the facility's own COMMIT or ROLLBACK through
    if (status) status = DbPool::commit(db);
    if (!status) DbPool::rollback(db);
  }
  sqlite3_set_authorizer(db, authorize, nullptr);
  if (status && result) result->last_insert_id = sqlite3_last_insert_rowid(db);
  return status;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string migration_name(const Migration& m) {
  return "migration " + std::to_string(m.version) + " (" + m.description + ")";
}

}  // namespace

// ---- DbPool ----

DbPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

DbPool::Lease& DbPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

DbPool::Lease::~Lease() { reset(); }

void DbPool::Lease::reset() {
  if (pool_ && conn_) pool_->release(conn_);
  conn_ = nullptr;
  pool_.reset();
}

Result<std::shared_ptr<DbPool>> DbPool::open(const std::string& path,
                                             std::size_t max_connections) {
  std::shared_ptr<DbPool> pool(new DbPool(path, std::max<std::size_t>(1, max_connections)));
  auto first = pool->open_connection(/*first=*/true);
  if (!first) return first.status();
  std::lock_guard lock(pool->mutex_);
  pool->idle_.push_back(*first);
  pool->open_count_ = 1;
  return pool;
}

DbPool::~DbPool() {
  for (sqlite3* conn : idle_) sqlite3_close_v2(conn);
}

Result<sqlite3*> DbPool::open_connection(bool first) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path_.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Result<sqlite3*>::Error(std::move(text));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_set_authorizer(db, authorize, nullptr);
  // WAL lets the page read while a native transaction writes; the setting
  // stays in the file, so the first connection sets it.
  if (first) {
    if (Status s = exec(db, "PRAGMA journal_mode=WAL"); !s) {
      sqlite3_close_v2(db);
      return s;
    }
  }
  return db;
}

Result<DbPool::Lease> DbPool::acquire() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!idle_.empty()) {
      sqlite3* conn = idle_.back();
      idle_.pop_back();
      return Lease(shared_from_this(), conn);
    }
    if (open_count_ < max_) {
      ++open_count_;
      lock.unlock();
      auto conn = open_connection(/*first=*/false);
      if (!conn) {
        lock.lock();
        --open_count_;
        available_.notify_one();
        return conn.status();
      }
      return Lease(shared_from_this(), *conn);
    }
    available_.wait(lock);
  }
}

void DbPool::release(sqlite3* conn) {
  // A connection goes back clean: no transaction left open by its last user.
  if (!sqlite3_get_autocommit(conn)) exec(conn, "ROLLBACK");
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(conn);
  }
  available_.notify_one();
}

Status DbPool::begin_immediate(sqlite3* db) { return sqlite::begin(db, sqlite::Begin::Immediate); }
Status DbPool::commit(sqlite3* db) { return sqlite::commit(db); }
void DbPool::rollback(sqlite3* db) { sqlite::rollback(db); }

// ---- statements ----

Json to_json(const ExecuteResult& result) {
  return Json{{"rowsAffected", result.rows_affected}, {"lastInsertId", result.last_insert_id}};
}

Result<ExecuteResult> execute_sql(sqlite3* db, std::string_view query, const Json& values) {
  ExecuteResult result;
  if (Status s = run_statements(db, query, values, nullptr, &result, /*atomic=*/true); !s) {
    return s;
  }
  return result;
}

Result<Json> select_sql(sqlite3* db, std::string_view query, const Json& values) {
  Json rows = Json::array();
  JsonRows sink(rows);
  if (Status s = run_statements(db, query, values, &sink, nullptr, /*atomic=*/false); !s) {
    return s;
  }
  return rows;
}

Result<std::string> select_sql_text(sqlite3* db, std::string_view query, const Json& values) {
  std::string text;
  TextRows sink(text);
  if (Status s = run_statements(db, query, values, &sink, nullptr, /*atomic=*/false); !s) {
    return s;
  }
  sink.finish();
  return text;
}

// ---- migrations ----

Status migrate(sqlite3* db, std::vector<Migration> migrations) {
  std::sort(migrations.begin(), migrations.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version == migrations[i - 1].version) {
      return Status::Error("migration " + std::to_string(migrations[i].version) +
                           " is registered twice");
    }
  }

  const std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + kMigrationTable +
                             " (version INTEGER PRIMARY KEY, description TEXT NOT NULL, "
                             "installed_on INTEGER NOT NULL, success INTEGER NOT NULL, "
                             "checksum BLOB NOT NULL, execution_time INTEGER NOT NULL)";
  if (Status s = exec(db, create.c_str()); !s) return s;

  struct Applied {
    std::int64_t version;
    std::string checksum;
    bool success;
  };
  std::vector<Applied> applied;
  {
    sqlite3_stmt* raw = nullptr;
    const std::string query = std::string("SELECT version, checksum, success FROM ") +
                              kMigrationTable + " ORDER BY version";
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
      return sqlite_error(db);
    }
    Stmt stmt(raw);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(stmt.get(), 1));
      applied.push_back({sqlite3_column_int64(stmt.get(), 0),
                         std::string(blob ? blob : "", sqlite3_column_bytes(stmt.get(), 1)),
                         sqlite3_column_int64(stmt.get(), 2) != 0});
    }
    if (rc != SQLITE_DONE) return sqlite_error(db);
  }

  for (const Applied& a : applied) {
    const std::string name = "migration " + std::to_string(a.version);
    if (!a.success) return Status::Error(name + " is recorded as only partly applied");
    auto it = std::find_if(migrations.begin(), migrations.end(),
                           [&](const Migration& m) { return m.version == a.version; });
    if (it == migrations.end()) {
      return Status::Error(name + " was applied to this database but is unknown to this build");
    }
    const Sha256Digest digest = sha256(it->sql);
    if (a.checksum != std::string(reinterpret_cast<const char*>(digest.data()), digest.size())) {
      return Status::Error(name + " was applied to this database but its text has been modified");
    }
  }

  const std::string insert = std::string("INSERT INTO ") + kMigrationTable +
                             " (version, description, installed_on, success, checksum, "
                             "execution_time) VALUES (?1, ?2, ?3, 1, ?4, ?5)";
  for (const Migration& m : migrations) {
    if (m.kind != MigrationKind::Up) continue;
    const bool done = std::any_of(applied.begin(), applied.end(),
                                  [&](const Applied& a) { return a.version == m.version; });
    if (done) continue;
    const auto started = std::chrono::steady_clock::now();
    // The version and its record commit together or not at all.
    if (Status s = DbPool::begin_immediate(db); !s) {
      return Status::Error(migration_name(m) + " failed: " + s.code());
    }
    Status s = exec(db, m.sql.c_str());
    if (s) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(db, insert.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        s = sqlite_error(db);
      } else {
        Stmt stmt(raw);
        const Sha256Digest digest = sha256(m.sql);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
        sqlite3_bind_int64(stmt.get(), 1, m.version);
        sqlite3_bind_text(stmt.get(), 2, m.description.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt.get(), 3, now_ms());
        sqlite3_bind_blob(stmt.get(), 4, digest.data(), static_cast<int>(digest.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt.get(), 5, took);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) s = sqlite_error(db);
      }
    }
    if (s) s = DbPool::commit(db);
    if (!s) {
      DbPool::rollback(db);
      return Status::Error(migration_name(m) + " failed: " + s.code());
    }
  }
  return Status::Ok();
}

// ---- registry ----

std::shared_ptr<DbPool> DbInstances::get(const std::string& url) const {
  std::shared_lock lock(mutex_);
  auto it = pools_.find(url);
  return it == pools_.end() ? nullptr : it->second;
}

void DbInstances::put(const std::string& url, std::shared_ptr<DbPool> pool) {
  std::unique_lock lock(mutex_);
  pools_[url] = std::move(pool);
}

bool DbInstances::remove(const std::string& url) {
  std::unique_lock lock(mutex_);
  return pools_.erase(url) > 0;
}

// ---- facility ----

std::string not_loaded_text(std::string_view url) {
  std::string out = "database ";
  out.append(url).append(" not loaded");
  return out;
}

SqlFacility::SqlFacility(std::map<std::string, std::vector<Migration>> migrations)
    : pending_(std::move(migrations)) {}

Result<std::string> SqlFacility::load(const std::string& config_dir, const std::string& url) {
  const auto name = database_file_name(url);
  if (!name) return Result<std::string>::Error("invalid database url: " + url);

  std::lock_guard load_lock(load_mutex_);
  if (auto it = failed_.find(url); it != failed_.end()) {
    return Result<std::string>::Error(it->second);
  }
  if (config_dir.empty()) {
    return Result<std::string>::Error("the application configuration folder is unknown");
  }
  if (Status s = create_private_dirs(config_dir); !s) return s;
  // SQLite refuses (SQLITE_OPEN_NOFOLLOW) a path with a link anywhere in it;
  // resolve the folder once so only a linked database file is refused.
  char* resolved = ::realpath(config_dir.c_str(), nullptr);
  if (!resolved) return Status::Error(config_dir + ": " + std::strerror(errno));
  const std::string path = std::string(resolved) + "/" + *name;
  std::free(resolved);
  if (Status s = prepare_database_file(path); !s) return s;

  auto pool = DbPool::open(path);
  if (!pool) return pool.status();

  // The list is handed out once per process: only the first load migrates.
  auto pending = pending_.find(url);
  if (pending != pending_.end()) {
    std::vector<Migration> list = std::move(pending->second);
    pending_.erase(pending);
    auto lease = (*pool)->acquire();
    Status s = lease ? migrate(lease->get(), std::move(list)) : lease.status();
    if (!s) {
      failed_[url] = s.code();
      return s;
    }
  }
  instances_->put(url, *pool);
  return url;
}

std::shared_ptr<void> SqlFacility::load_asked(const std::string& url) {
  {
    std::lock_guard lock(asked_->mutex);
    ++asked_->count[url];
  }
  return std::shared_ptr<void>(nullptr, [asked = asked_, url](void*) {
    {
      std::lock_guard lock(asked->mutex);
      if (--asked->count[url] == 0) asked->count.erase(url);
    }
    asked->changed.notify_all();
  });
}

Result<std::shared_ptr<DbPool>> SqlFacility::loaded(const std::string& url) const {
  auto pool = instances_->get(url);
  if (!pool) {
    std::unique_lock lock(asked_->mutex);
    asked_->changed.wait(lock, [&] { return !asked_->count.contains(url); });
    lock.unlock();
    pool = instances_->get(url);
  }
  if (!pool) return Result<std::shared_ptr<DbPool>>::Error(not_loaded_text(url));
  return pool;
}

Result<ExecuteResult> SqlFacility::execute(const std::string& url, std::string_view query,
                                           const Json& values) {
  auto pool = loaded(url);
  if (!pool) return pool.status();
  auto lease = (*pool)->acquire();
  if (!lease) return lease.status();
  return execute_sql(lease->get(), query, values);
}

Result<Json> SqlFacility::select(const std::string& url, std::string_view query,
                                 const Json& values) {
  auto pool = loaded(url);
  if (!pool) return pool.status();
  auto lease = (*pool)->acquire();
  if (!lease) return lease.status();
  return select_sql(lease->get(), query, values);
}

Result<std::string> SqlFacility::select_text(const std::string& url, std::string_view query,
                                             const Json& values) {
  auto pool = loaded(url);
  if (!pool) return pool.status();
  auto lease = (*pool)->acquire();
  if (!lease) return lease.status();
  return select_sql_text(lease->get(), query, values);
}

Status SqlFacility::close(const std::string& url) {
  if (!instances_->remove(url)) return Status::Error(not_loaded_text(url));
  return Status::Ok();
}

// ---- plugin ----

namespace {

struct SqlArgs {
  std::string db;
  std::string query;
  Json values;
};

// Reads {db} and, for queries, {query, values}; values may be absent or
// null. The query and values are moved out of the arguments, not copied.
Result<SqlArgs> read_sql_args(Invocation& call, const std::string& name, bool query) {
  SqlArgs out;
  auto read_key = [&](const char* key, auto& target, bool required) -> Status {
    auto it = call.args.find(key);
    if (it == call.args.end()) {
      if (!required) return Status::Ok();
      return Status::Error(invalid_args_text(key, name, missing_key_reason(name, key)));
    }
    if (auto err = take_value(*it, target)) {
      return Status::Error(invalid_args_text(key, name, *err));
    }
    return Status::Ok();
  };
  if (Status s = read_key("db", out.db, true); !s) return s;
  if (query) {
    if (Status s = read_key("query", out.query, true); !s) return s;
    out.values = Json::array();
    auto it = call.args.find("values");
    if (it != call.args.end() && !it->is_null()) {
      // Any JSON array; each element is bound as it stands.
      if (!it->is_array()) {
        return Status::Error(invalid_args_text("values", name, invalid_type(*it, "a sequence")));
      }
      out.values = std::move(*it);
    }
  }
  return out;
}

// A command body answers through the responder it is given.
using SqlCommand = std::function<void(SqlFacility&, const Invocation&, SqlArgs&, const Responder&)>;

CommandFn make_command(std::shared_ptr<SqlFacility> facility, std::string name, bool query,
                       SqlCommand body) {
  return [facility = std::move(facility), name = std::move(name), query,
          body = std::move(body)](Invocation call) {
    if (!call.app) {
      call.respond.error("the application is not available");
      return;
    }
    // Taken here, in the order the calls come in: a statement sent after a
    // load then finds the load asked for even if it runs first.
    std::shared_ptr<void> ticket;
    if (name == "load") {
      if (auto db = call.args.find("db"); db != call.args.end() && db->is_string()) {
        ticket = facility->load_asked(db->get<std::string>());
      }
    }
    TaskPool& pool = call.app->async_pool();
    pool.post([facility, name, query, body, ticket, call = std::move(call)]() mutable {
      // Ends once the load has answered (or with the job, if it never runs).
      auto answered = std::move(ticket);
      try {
        auto args = read_sql_args(call, name, query);
        if (!args) {
          call.respond.error(args.code());
          return;
        }
        body(*facility, call, *args, call.respond);
      } catch (const std::exception& e) {
        call.respond.error(e.what());
      } catch (...) {
        call.respond.error("sql command failed");
      }
    });
  };
}

}  // namespace

Plugin sql_plugin(std::shared_ptr<SqlFacility> facility) {
  Plugin plugin;
  plugin.name = "sql";
  plugin.setup = [facility](AppHandle& app) {
    app.manage<DbInstances>(facility->instances());
    return Status::Ok();
  };
  plugin.commands["load"] = make_command(
      facility, "load", false,
      [](SqlFacility& f, const Invocation& call, SqlArgs& args, const Responder& respond) {
        auto url = f.load(call.app->paths().config_dir, args.db);
        if (!url) return respond.error(url.code());
        respond.ok(Json(std::move(*url)));
      });
  plugin.commands["execute"] =
      make_command(facility, "execute", true,
                   [](SqlFacility& f, const Invocation&, SqlArgs& args, const Responder& respond) {
                     auto result = f.execute(args.db, args.query, args.values);
                     if (!result) return respond.error(result.code());
                     respond.ok(to_json(*result));
                   });
  // The rows go to the page as the text they are written to, once.
  plugin.commands["select"] =
      make_command(facility, "select", true,
                   [](SqlFacility& f, const Invocation&, SqlArgs& args, const Responder& respond) {
                     auto rows = f.select_text(args.db, args.query, args.values);
                     if (!rows) return respond.error(rows.code());
                     respond.ok_json_text(std::move(*rows));
                   });
  plugin.commands["close"] =
      make_command(facility, "close", false,
                   [](SqlFacility& f, const Invocation&, SqlArgs& args, const Responder& respond) {
                     if (Status s = f.close(args.db); !s) return respond.error(s.code());
                     respond.ok(Json(true));
                   });
  return plugin;
}

}  // namespace orvane::shell
