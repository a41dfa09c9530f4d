// The shell's SQL facility over SQLite.
//
// The page reaches it as the plugin "sql" ("plugin:sql|load", "|execute",
// "|select", "|close"); native commands reach the same connection pools
// through the managed registry `DbInstances`. A database URL is "sqlite:"
// followed by a plain file name, resolved in the application configuration
// folder (created 0700); the file and its -wal/-shm companions are 0600,
// since the database holds the sync token and the vault key. A database file
// that is a symbolic link is refused, and so is a name ending in -wal, -shm
// or -journal: that is another database's live companion file.
//
// Loading a URL opens a pool and, on the first load in a process, applies the
// migrations registered for it: each version in its own transaction together
// with its record in `_orvane_migrations` (description, SHA-256 of the SQL
// text, success mark). A database that records an unknown version, a changed
// text or a partly applied version is refused. When a migration fails, the
// facility remembers the failure and fails every later load of that URL in
// the process with the same text, so nothing ever runs on a half-migrated
// database. Loads are serialised; queries run on any number of connections.
//
// Every connection waits up to kBusyTimeoutMs for SQLite's locks, so the
// page's statements and the native compare-and-swap transactions wait for
// each other instead of failing with "database is locked". No connection
// runs ATTACH or DETACH (nor VACUUM INTO): statements reach the one database
// file only.
//
// Values bound from JSON: null, bool (0/1), integer, float, string; arrays
// and objects as their JSON text. Placeholders are positional: $1, $2, … (or
// ?, ?NNN). Row values: INTEGER and REAL as numbers, TEXT as a string
// (invalid UTF-8 replaced by U+FFFD), NULL as null, BLOB as an array of byte
// values. Statement failures carry SQLite's own message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "common/status.h"
#include "shell/api.h"

struct sqlite3;

namespace orvane::shell {

enum class MigrationKind { Up };

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;
  MigrationKind kind = MigrationKind::Up;
};

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kPoolConnections = 4;
inline constexpr const char* kMigrationTable = "_orvane_migrations";

// One SQLite file and a small pool of connections to it.
class DbPool : public std::enable_shared_from_this<DbPool> {
 public:
  // One connection, held until the lease ends. A transaction left open is
  // rolled back when the connection goes back to the pool.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    sqlite3* get() const { return conn_; }

   private:
    friend class DbPool;
    Lease(std::shared_ptr<DbPool> pool, sqlite3* conn) : pool_(std::move(pool)), conn_(conn) {}
    void reset();
    std::shared_ptr<DbPool> pool_;
    sqlite3* conn_ = nullptr;
  };

  // Opens the first connection (switching the file to WAL journaling).
  static Result<std::shared_ptr<DbPool>> open(const std::string& path,
                                              std::size_t max_connections = kPoolConnections);
  ~DbPool();
  DbPool(const DbPool&) = delete;
  DbPool& operator=(const DbPool&) = delete;

  const std::string& path() const { return path_; }
  // Waits while every connection is leased.
  Result<Lease> acquire();

  // Runs `body` inside BEGIN IMMEDIATE … COMMIT on one connection; a failed
  // body or COMMIT rolls everything back. Taking the write lock up front
  // means a busy database is waited for rather than failing half way.
  template <typename T>
  Result<T> immediate_transaction(const std::function<Result<T>(sqlite3*)>& body) {
    auto lease = acquire();
    if (!lease) return lease.status();
    return sqlite::transaction<T>(lease->get(), sqlite::Begin::Immediate, body);
  }

  static Status begin_immediate(sqlite3* db);
  static Status commit(sqlite3* db);
  static void rollback(sqlite3* db);

 private:
  DbPool(std::string path, std::size_t max_connections)
      : path_(std::move(path)), max_(max_connections) {}
  Result<sqlite3*> open_connection(bool first);
  void release(sqlite3* conn);

  std::string path_;
  std::size_t max_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<sqlite3*> idle_;
  std::size_t open_count_ = 0;
};

struct ExecuteResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};
Json to_json(const ExecuteResult& result);  // {"rowsAffected", "lastInsertId"}

// Runs every statement of `query` with `values` (a JSON array, or null for
// none). execute_sql discards rows; select_sql answers them as objects keyed
// by column name or alias. On a connection with no transaction open,
// execute_sql runs several statements in one transaction of its own, all or
// nothing (unless the first of them is its own BEGIN or SAVEPOINT); inside
// that transaction the statements may not end or nest it.
Result<ExecuteResult> execute_sql(sqlite3* db, std::string_view query, const Json& values);
Result<Json> select_sql(sqlite3* db, std::string_view query, const Json& values);
// The same rows written straight to JSON text, with no Json value built on
// the way: the text select_sql's answer dumps to.
Result<std::string> select_sql_text(sqlite3* db, std::string_view query, const Json& values);

// Applies `migrations` to an open connection (see above).
Status migrate(sqlite3* db, std::vector<Migration> migrations);

// The registry of loaded databases, by URL. Native commands take their pool
// from here; an entry exists only after the page has loaded the database.
class DbInstances {
 public:
  std::shared_ptr<DbPool> get(const std::string& url) const;
  void put(const std::string& url, std::shared_ptr<DbPool> pool);
  bool remove(const std::string& url);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<DbPool>> pools_;
};

class SqlFacility {
 public:
  explicit SqlFacility(std::map<std::string, std::vector<Migration>> migrations = {});

  // Opens (and on the first load migrates) the database; answers the URL.
  Result<std::string> load(const std::string& config_dir, const std::string& url);
  Result<ExecuteResult> execute(const std::string& url, std::string_view query,
                                const Json& values);
  Result<Json> select(const std::string& url, std::string_view query, const Json& values);
  Result<std::string> select_text(const std::string& url, std::string_view query,
                                  const Json& values);
  // Drops the URL's registry entry; its pool closes once no lease holds it.
  Status close(const std::string& url);

  const std::shared_ptr<DbInstances>& instances() const { return instances_; }

  // Marks a load of `url` as asked for until the returned ticket is dropped:
  // a statement for that URL that finds no database meanwhile waits for the
  // load's outcome instead of failing, so a caller can send its first
  // statements right behind the load without waiting for its answer.
  std::shared_ptr<void> load_asked(const std::string& url);

 private:
  Result<std::shared_ptr<DbPool>> loaded(const std::string& url) const;

  std::mutex load_mutex_;  // held for a whole load
  std::map<std::string, std::vector<Migration>> pending_;  // handed out once
  std::map<std::string, std::string> failed_;             // URL -> migration failure
  // URL -> loads asked for and not yet answered; shared with the tickets.
  struct AskedLoads {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> count;
  };
  std::shared_ptr<AskedLoads> asked_ = std::make_shared<AskedLoads>();
  std::shared_ptr<DbInstances> instances_ = std::make_shared<DbInstances>();
};

// "database <url> not loaded"
std::string not_loaded_text(std::string_view url);

// The plugin "sql": commands load {db}, execute {db, query, values},
// select {db, query, values} and close {db}, each run on the async pool;
// select answers with its rows' JSON text. Its setup registers the
// facility's DbInstances as managed state.
Plugin sql_plugin(std::shared_ptr<SqlFacility> facility);

}  // namespace orvane::shell
