// The SQL facility and the client database migrations, on real SQLite files
// in temporary folders, reached through the "sql" plugin as the page does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sha256.h"
#include "shell/headless_app.h"
#include "shell/client_database.h"
#include "shell/request_reader.h"
#include "shell/sql.h"
#include "../test_support.h"

// Drives the SQL plugin the way the page does and checks both its answers and the files it leaves
// behind. Each Process builds its own SqlFacility and HeadlessApp, so two of them over one folder
// act as two runs of the program. A load has to come first: it migrates the file and registers a
// pool in DbInstances under the url, where later statements look for it. RawDb opens the same file
// beside the app, to plant a state before a load or to read what a load left. The last two tests
// use neither: one compares select_sql_text with select_sql, the other exercises Responder.
extern char** environ;

namespace orvane::shell {
namespace {

namespace fs = std::filesystem;

// This url is the key of the migrations map given to the facility as well as of the pool registry.
// A load under another url, such as sqlite:scratch.db, therefore finds no migrations to run.
const std::string kUrl = kClientDatabaseUrl;

using test_support::TempDir;

// lstat reports on a link itself instead of its target. A missing file gives 0, so a comparison
// with 0600 fails for it without a separate existence check. The mask keeps the setuid, setgid and
// sticky bits too, so one of those set by mistake also breaks an exact comparison.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A direct connection for preparing and inspecting files outside the facility.
class RawDb {
 public:
  // sqlite3_open creates a missing file, which is how tests plant a database before the app's
  // first load. It does not create folders, so the parent must already exist.
  explicit RawDb(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  // Runs a whole semicolon-separated list and stops at the first statement that fails. No
  // transaction is added, so the statements before the failure stay in effect unless the list
  // opens its own.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite and has to go back through sqlite3_free, so it is copied
      // before the throw leaves this block. SQLite may leave the pointer null, hence the fallback
      // text.
      std::string text = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(text);
    }
  }
  // Reads through the facility's own select_sql, so the rows have the same Json form as the page's
  // and can be compared with them directly. A failed query throws and so ends the test.
  Json rows(const std::string& sql) {
    auto result = select_sql(db_, sql, Json::array());
    if (!result) throw std::runtime_error(result.code());
    return *result;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One process's worth of the app: a headless app with the sql plugin.
struct Process {
  // Tests pass a shortened or altered list to act as an older or different build. Setup opens no
  // database, so a test can still change the folder between building a Process and its first load.
  // The check is an EXPECT because a fatal gtest assertion cannot be used in a constructor.
  explicit Process(const fs::path& config_dir,
                   std::vector<Migration> migrations = client_migrations())
      : facility(std::make_shared<SqlFacility>(
            std::map<std::string, std::vector<Migration>>{{kUrl, std::move(migrations)}})) {
    AppPaths paths;
    // The database name in the url is resolved inside this folder: sqlite:orvane-client.db ends up
    // as config_dir/orvane-client.db. Two Process objects with the same folder therefore share one
    // file.
    paths.config_dir = config_dir.string();
    app = std::make_unique<HeadlessApp>(paths);
    app->add_plugin(sql_plugin(facility));
    EXPECT_TRUE(app->setup().ok());
  }
  Result<Json> load(const std::string& url = kUrl) {
    // In nlohmann's library a braced list whose entries are all pairs led by a string becomes an
    // object, so this is {"db": url}. A braced list of plain values, as callers pass for `values`,
    // becomes an array.
    return app->call("plugin:sql|load", Json{{"db", url}});
  }
  Result<Json> select(const std::string& query, Json values = Json::array()) {
    return app->call("plugin:sql|select", Json{{"db", kUrl}, {"query", query}, {"values", values}});
  }
  Result<Json> execute(const std::string& query, Json values = Json::array()) {
    return app->call("plugin:sql|execute",
                     Json{{"db", kUrl}, {"query", query}, {"values", values}});
  }
  // The plugin is built from this same pointer. Members are destroyed in reverse order, so the app
  // goes before this reference to the facility is given up.
  std::shared_ptr<SqlFacility> facility;
  std::unique_ptr<HeadlessApp> app;
};

// Turns either outcome into text, so a comparison or a failure message can show the error code
// without dereferencing a result that holds no value.
std::string text_of(const Result<Json>& r) { return r ? r->dump() : "error: " + r.code(); }

Json column_names(Process& p, const std::string& table) {
  auto rows = p.select("SELECT name FROM pragma_table_info($1) ORDER BY cid", Json{table});
  EXPECT_TRUE(rows.ok()) << rows.code();
  Json names = Json::array();
  for (const auto& row : *rows) names.push_back(row["name"]);
  return names;
}

// A database whose notes table already has the column the second migration
// adds, so that migration fails.
constexpr char kSecondMigrationFailed[] = "migration 2 (remember_last_synced_note_body) failed";
// Must run before the first load. Migration 1 still goes through over this table and is recorded;
// migration 2 then stops at the duplicate column, so a broken database ends up with exactly one
// record.
void make_second_migration_fail(const fs::path& dir) {
  RawDb raw(dir / "orvane-client.db");
  raw.exec("CREATE TABLE notes (id TEXT, synced_body TEXT)");
}

// Acts as an older build that knows the first `count` migrations. The count must not exceed the
// list's length, since resize would then append empty migrations instead of cutting.
std::vector<Migration> first_migrations(std::size_t count) {
  auto list = client_migrations();
  list.resize(count);
  return list;
}

// The checksum of each text is stored in the user's database, and a load refuses a text that no
// longer matches. Changing a released migration by one byte would therefore lock existing
// databases out. The lengths here catch an edit that adds or drops bytes, and a new migration
// belongs at the end with the next version number.
TEST(ClientMigrations, TextsAndDescriptionsAreTheReleasedOnes) {
  const auto list = client_migrations();
  ASSERT_EQ(list.size(), 5u);
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"create_client_store", 460},
      {"remember_last_synced_note_body", 48},
      {"store_local_image_attachments", 100},
      {"store_transfer_records_and_chunk_handles", 274},
      {"persist_irreversible_note_purge_fences", 49},
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list[i].description, expected[i].first);
    EXPECT_EQ(list[i].sql.size(), expected[i].second);
    // The newlines at both ends are part of the text that is hashed. Trimming them would change
    // the checksum although the SQL means the same.
    EXPECT_EQ(list[i].sql.front(), '\n');
    EXPECT_EQ(list[i].sql.back(), '\n');
    EXPECT_EQ(list[i].kind, MigrationKind::Up);
  }
}

TEST(SqlFacility, FreshDatabaseGetsEveryTableAndPrivateModes) {
  TempDir tmp;
  const fs::path config = tmp.path() / "config" / "app.orvane.desktop";
  // With this umask, files and folders made with default modes come out as 0644 and 0755. The 0600
  // and 0700 expected below must then come from the facility, not from a strict umask in the
  // environment running the test.
  const mode_t old_umask = ::umask(022);
  {
    Process p(config);
    EXPECT_EQ(p.app->state<DbInstances>()->get(kUrl), nullptr);
    EXPECT_FALSE(fs::exists(config));  // nothing is opened before a load

    auto loaded = p.load();
    ASSERT_TRUE(loaded.ok()) << loaded.code();
    EXPECT_EQ(*loaded, kUrl);
    EXPECT_NE(p.app->state<DbInstances>()->get(kUrl), nullptr);

    // An underscore is a wildcard in LIKE, so it is escaped to match itself. The filter drops
    // names that begin with one, which keeps the migration table out of the list.
    auto tables = p.select(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '\\_%' ESCAPE '\\' "
        "ORDER BY name");
    ASSERT_TRUE(tables.ok()) << tables.code();
    EXPECT_EQ(*tables, Json::parse(R"([{"name":"attachments"},{"name":"meta"},{"name":"notes"},
        {"name":"outbox"},{"name":"transfer_chunks"},{"name":"transfer_records"}])"));
    // The last two columns are the ones later migrations append: synced_body from the second and
    // purged_at from the fifth. A build with four migrations has eight columns here.
    EXPECT_EQ(column_names(p, "notes"),
              Json({"id", "body", "created_at", "updated_at", "deleted_at", "pinned",
                    "server_revision", "synced_body", "purged_at"}));
    EXPECT_EQ(column_names(p, "transfer_chunks"),
              Json({"transfer_id", "chunk_index", "file_handle"}));

    // A select returns a blob as an array of byte numbers. hex() turns the checksum into text,
    // which is easier to compare with a digest.
    auto records = p.select(std::string("SELECT version, description, success, hex(checksum) AS sum FROM ") +
                            kMigrationTable + " ORDER BY version");
    ASSERT_TRUE(records.ok()) << records.code();
    ASSERT_EQ(records->size(), 5u);
    const auto list = client_migrations();
    for (std::size_t i = 0; i < 5; ++i) {
      const Json& row = (*records)[i];
      EXPECT_EQ(row["version"], list[i].version);
      EXPECT_EQ(row["description"], list[i].description);
      EXPECT_EQ(row["success"], 1);
      // SQLite's hex() writes capital letters, so the digest is raised to capitals before the
      // comparison.
      std::string upper = sha256_hex(list[i].sql);
      for (char& c : upper) c = static_cast<char>(std::toupper(c));
      EXPECT_EQ(row["sum"], upper);
    }

    // A write leaves the WAL and its index next to the database.
    ASSERT_TRUE(p.execute("INSERT INTO meta (key, value_json) VALUES ($1, $2)",
                          Json{"serverToken", "\"secret\""})
                    .ok());
    const fs::path db = config / "orvane-client.db";
    EXPECT_EQ(mode_of(tmp.path() / "config"), 0700u);
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    // Checked while the Process is still open, because SQLite normally removes the log and its
    // index when the last connection closes. For the index file no existence check is needed:
    // mode_of would give 0.
    ASSERT_TRUE(fs::exists(db.string() + "-wal"));
    EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(db.string() + "-shm"), 0600u);
    auto mode = p.select("PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ((*mode)[0]["journal_mode"], "wal");
  }
  ::umask(old_umask);
}

// The file exists before the app sees it, already in WAL mode and readable by others. Setting
// modes at creation would not be enough here: the load has to tighten a file it did not make, from
// 0644 to 0600. The unrelated table in it does not stop the migrations.
TEST(SqlFacility, ExistingLooseDatabaseFileIsMadePrivate) {
  TempDir tmp;
  const fs::path db = tmp.path() / "orvane-client.db";
  { RawDb raw(db); raw.exec("PRAGMA journal_mode=WAL; CREATE TABLE x (a)"); }
  ::chmod(db.c_str(), 0644);
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  EXPECT_EQ(mode_of(db), 0600u);
}

TEST(SqlFacility, LinkedFolderIsFollowedButALinkedDatabaseFileIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "linked");
  {
    // The app folder does not exist yet, so the load has to create it through the link. The
    // database must then turn up as a regular file below the real folder.
    Process p(tmp.path() / "linked" / "app");
    auto loaded = p.load();
    ASSERT_TRUE(loaded.ok()) << loaded.code();
    EXPECT_TRUE(fs::is_regular_file(tmp.path() / "real" / "app" / "orvane-client.db"));
  }

  const fs::path config = tmp.path() / "config";
  fs::create_directories(config);
  const fs::path target = tmp.path() / "elsewhere.db";
  { RawDb raw(target); raw.exec("CREATE TABLE x (a)"); }
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, config / "orvane-client.db");
  // Here the last part of the path is the link. Following it would change the mode of, and write
  // tables into, a file outside the configuration folder.
  Process p(config);
  auto loaded = p.load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.code(), "unable to open database file");
  // The refusal has to come before any side effect: the target keeps its loose mode, and its
  // schema still holds just the table planted above.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(RawDb(target).rows("SELECT name FROM sqlite_master"), Json::parse(R"([{"name":"x"}])"));
}

// An upgrade in two runs over one folder. The first Process plays the older build and goes out of
// scope before the second opens the file with the full list.
TEST(SqlFacility, DatabaseWithVersionsOneToFourGetsOnlyFive) {
  TempDir tmp;
  Json before;
  {
    Process old_build(tmp.path(), first_migrations(4));
    ASSERT_TRUE(old_build.load().ok());
    ASSERT_TRUE(old_build
                    .execute("INSERT INTO notes (id, body, created_at, updated_at, synced_body) "
                             "VALUES ('n1', 'kept', 1, 2, 'base')")
                    .ok());
    // Eight columns show that purged_at is not there yet, so its presence after the second run is
    // the work of migration 5.
    EXPECT_EQ(column_names(old_build, "notes").size(), 8u);
    // Whole rows are kept, not just versions. Comparing them after the upgrade would reveal a
    // record that was deleted and written again, or one with any column changed.
    before = *old_build.select(std::string("SELECT * FROM ") + kMigrationTable);
    ASSERT_EQ(before.size(), 4u);
  }
  Process next_build(tmp.path());
  ASSERT_TRUE(next_build.load().ok());
  auto records = next_build.select(std::string("SELECT * FROM ") + kMigrationTable +
                                   " WHERE version < 5");
  EXPECT_EQ(*records, before);  // versions 1-4 were not touched again
  auto five = next_build.select(std::string("SELECT description FROM ") + kMigrationTable +
                                " WHERE version = 5");
  EXPECT_EQ(*five, Json::parse(R"([{"description":"persist_irreversible_note_purge_fences"}])"));
  // The note written by the older build survives the upgrade, and the column added to its table
  // reads as null for it.
  auto note = next_build.select("SELECT id, body, synced_body, purged_at FROM notes");
  EXPECT_EQ(*note,
            Json::parse(R"([{"id":"n1","body":"kept","synced_body":"base","purged_at":null}])"));
}

TEST(SqlFacility, PreExistingColumnWithoutRecordFailsAndEveryLaterLoadFailsTheSame) {
  TempDir tmp;
  {
    RawDb raw(tmp.path() / "orvane-client.db");
    // This is a notes table that already carries synced_body although no migration has been
    // recorded. Migration 1 accepts the table as it stands; the ADD COLUMN of migration 2 is where
    // it fails.
    raw.exec("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL, created_at INTEGER NOT "
             "NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER, pinned INTEGER NOT NULL "
             "DEFAULT 0, server_revision INTEGER NOT NULL DEFAULT 0, synced_body TEXT)");
  }
  const std::string expected =
      "migration 2 (remember_last_synced_note_body) failed: duplicate column name: synced_body";
  Process p(tmp.path());
  auto first = p.load();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.code(), expected);

  // Version 1 stays applied and recorded; nothing of 2 and later exists.
  RawDb raw(tmp.path() / "orvane-client.db");
  EXPECT_EQ(raw.rows(std::string("SELECT version FROM ") + kMigrationTable),
            Json::parse(R"([{"version":1}])"));
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE name = 'attachments'"), Json::array());

  // A page reload loads again in the same process: it must not open the
  // half-migrated database.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = p.load();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.code(), expected);
  }
  // A failed load must register no pool. A statement sent afterwards is then told that the
  // database is not loaded, instead of running against a schema stuck at version 1.
  EXPECT_EQ(p.app->state<DbInstances>()->get(kUrl), nullptr);
  auto query = p.select("SELECT * FROM notes");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.code(), "database sqlite:orvane-client.db not loaded");

  // The next start of the program tries again (and fails again).
  Process restarted(tmp.path());
  // This Process has a facility of its own, so nothing the first one remembers can supply the
  // answer. The text is the same because the extra column is still in the file.
  auto retry = restarted.load();
  ASSERT_FALSE(retry.ok());
  EXPECT_EQ(retry.code(), expected);
}

TEST(SqlFacility, RefusesUnknownModifiedOrPartlyAppliedVersions) {
  // Each case breaks one side of the comparison between file and build. tamper edits the records
  // after a good first run, change_build edits the list for the second run, and a null function
  // skips its step.
  struct Case {
    std::string name;
    std::function<void(RawDb&)> tamper;
    std::function<void(std::vector<Migration>&)> change_build;
    std::string expected;
  };
  const std::string table = kMigrationTable;
  const std::vector<Case> cases = {
      {"recorded version 6",
       [&](RawDb& raw) {
         // Version 6 is one past the five this build knows. The record alone is enough for a
         // refusal, so an older build does not work on a schema a newer one may have changed.
         raw.exec("INSERT INTO " + table +
                  " VALUES (6, 'from_a_newer_build', 0, 1, x'00', 0)");
       },
       nullptr, "migration 6 was applied to this database but is unknown to this build"},
      {"recorded checksum changed",
       [&](RawDb& raw) {
         // The replacement is 32 bytes long like a SHA-256 digest, so the refusal has to come from
         // comparing the contents, not the length.
         raw.exec("UPDATE " + table + " SET checksum = zeroblob(32) WHERE version = 3");
       },
       nullptr, "migration 3 was applied to this database but its text has been modified"},
      {"build text changed", nullptr,
       [](std::vector<Migration>& list) { list[3].sql += " "; },
       "migration 4 was applied to this database but its text has been modified"},
      {"partly applied",
       [&](RawDb& raw) { raw.exec("UPDATE " + table + " SET success = 0 WHERE version = 2"); },
       nullptr, "migration 2 is recorded as only partly applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      // This run leaves five good records and closes its database before the tampering starts, so
      // the second Process meets a file at rest.
      Process first(tmp.path());
      ASSERT_TRUE(first.load().ok());
    }
    if (c.tamper) {
      RawDb raw(tmp.path() / "orvane-client.db");
      c.tamper(raw);
    }
    auto list = client_migrations();
    if (c.change_build) c.change_build(list);
    Process p(tmp.path(), list);
    // The second attempt shows that a refusal does not wear off: a page that loads again gets the
    // same text, and still no pool.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = p.load();
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.code(), c.expected);
    }
    EXPECT_EQ(p.app->state<DbInstances>()->get(kUrl), nullptr);
  }
}

TEST(SqlFacility, SecondLoadInOneProcessDoesNotMigrateAgain) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  // Kept for the comparison below: a repeated load succeeds and puts a different pool under the
  // url, although it skips the migrations.
  auto pool = p.app->state<DbInstances>()->get(kUrl);
  // Were version 2 applied again, its ADD COLUMN would fail.
  ASSERT_TRUE(p.execute(std::string("DELETE FROM ") + kMigrationTable + " WHERE version = 2").ok());
  auto again = p.load();
  ASSERT_TRUE(again.ok()) << again.code();
  auto replaced = p.app->state<DbInstances>()->get(kUrl);
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(replaced, pool);
  auto records = p.select(std::string("SELECT count(*) AS n FROM ") + kMigrationTable);
  // Five records less the one deleted above. A second migration run would have failed on version 2
  // or brought the count back to five.
  EXPECT_EQ((*records)[0]["n"], 4);
}

TEST(SqlFacility, ConcurrentLoadsMigrateOnceAndShareTheOutcome) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "failing migration" : "clean database");
    TempDir tmp;
    // The broken table is planted before any load, so all six threads meet the same file.
    if (broken) make_second_migration_fail(tmp.path());
    Process p(tmp.path());
    std::vector<std::future<Result<Json>>> loads;
    // launch::async gives each load a thread of its own. With the default policy the calls could
    // be put off until get() and run one after another.
    for (int i = 0; i < 6; ++i) loads.push_back(std::async(std::launch::async, [&] { return p.load(); }));
    std::vector<Result<Json>> results;
    for (auto& f : loads) results.push_back(f.get());
    for (const auto& r : results) {
      if (broken) {
        ASSERT_FALSE(r.ok());
        // Each caller must receive the first caller's text exactly. A thread that started a
        // migration run of its own could fail in some other way, for instance on a lock.
        EXPECT_EQ(r.code(), results.front().code());
        EXPECT_NE(r.code().find(kSecondMigrationFailed), std::string::npos) << r.code();
      } else {
        EXPECT_TRUE(r.ok()) << r.code();
      }
    }
    RawDb raw(tmp.path() / "orvane-client.db");
    // When broken, version 1 stays recorded and version 2 does not, which leaves one row. A clean
    // database has one row for each of the five migrations, however many loads asked for them.
    EXPECT_EQ(raw.rows(std::string("SELECT count(*) AS n FROM ") + kMigrationTable)[0]["n"],
              broken ? 1 : 5);
  }
}

// The page sends its first statements right behind the load, without
// waiting for its answer: they run once the load is through. A migration
// that takes a while keeps the load busy while they arrive.
TEST(SqlFacility, StatementsSentBehindALoadRunAfterIt) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "failing load" : "clean database");
    TempDir tmp;
    if (broken) make_second_migration_fail(tmp.path());
    auto migrations = client_migrations();
    // Becomes version 6, one after the five real ones. The recursion starts at 1 and adds 1 while
    // x is below 300000, so the table gets 300000 rows. In the broken run it is never reached,
    // because version 2 fails first.
    migrations.push_back(
        Migration{static_cast<std::int64_t>(migrations.size() + 1), "slow",
                  "CREATE TABLE counted AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                  "SELECT x + 1 FROM c WHERE x < 300000) SELECT x FROM c"});
    Process p(tmp.path(), migrations);
    // Returns the future without waiting for it, so the three calls below go out back to back. The
    // caller is the app's own page, since shell plugin commands are refused to others.
    auto send = [&](const std::string& command, Json args) {
      return p.app->call_async(command, std::move(args), Caller{"main", kAppOrigin});
    };
    auto load = send("plugin:sql|load", Json{{"db", kUrl}});
    auto insert =
        send("plugin:sql|execute",
             Json{{"db", kUrl}, {"query", "INSERT INTO meta (key, value_json) VALUES ('k', '1')"}});
    // This table is made by the last migration, so a full count proves that the statement ran
    // after the whole load and not merely after the file was opened.
    auto count = send("plugin:sql|select",
                      Json{{"db", kUrl}, {"query", "SELECT count(*) AS n FROM counted"}});
    auto loaded = load.get();
    auto inserted = insert.get();
    auto counted = count.get();
    if (broken) {
      EXPECT_NE(loaded.code().find(kSecondMigrationFailed), std::string::npos) << loaded.code();
      // Statements held back behind a load that fails still get an answer. They must not stay
      // pending, and must not reach the half-migrated file.
      EXPECT_EQ(inserted.code(), "database sqlite:orvane-client.db not loaded");
      EXPECT_EQ(counted.code(), "database sqlite:orvane-client.db not loaded");
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.code();
      EXPECT_TRUE(inserted.ok()) << inserted.code();
      EXPECT_EQ(text_of(counted), R"([{"n":300000}])");
    }
  }
  // Without a load asked for, a statement is refused at once.
  TempDir tmp;
  Process p(tmp.path());
  EXPECT_EQ(p.select("SELECT 1").code(), "database sqlite:orvane-client.db not loaded");
}

TEST(SqlFacility, ValuesBindAndRowsMapByType) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  ASSERT_TRUE(p.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b, c, d, e, f, g)").ok());
  // One value of each JSON kind. 9007199254740993 is 2^53 + 1, which a double cannot hold: a
  // detour through floating point would bring back ...992. Booleans are stored as 1 or 0, objects
  // and arrays as their compact JSON text.
  auto inserted = p.execute(
      "INSERT INTO t (a, b, c, d, e, f, g) VALUES ($1, $2, $3, $4, $5, $6, $7)",
      Json::parse(R"([null, true, 9007199254740993, 1.5, "文本 text", {"k":[1,2]}, [1,"x"]])"));
  ASSERT_TRUE(inserted.ok()) << inserted.code();
  EXPECT_EQ(*inserted, Json::parse(R"({"rowsAffected":1,"lastInsertId":1})"));

  // The columns are declared without a type, so SQLite applies no conversion of its own and typeof
  // shows what was really bound.
  auto rows = p.select("SELECT a, b, c, d, e, f, g, typeof(f) AS tf FROM t");
  ASSERT_TRUE(rows.ok()) << rows.code();
  EXPECT_EQ(*rows, Json::parse(R"([{"a":null,"b":1,"c":9007199254740993,"d":1.5,"e":"文本 text",
      "f":"{\"k\":[1,2]}","g":"[1,\"x\"]","tf":"text"}])"));

  struct Case {
    std::string query;
    Json values;
    Json expected;
  };
  // A bare ? takes number 1 here and ?3 takes number 3, so the second value goes unused, and that
  // is accepted. In x'41ff42' the middle byte is not valid UTF-8 and comes back as U+FFFD between
  // A and B. The null `values` of the last case means that the argument is left out altogether.
  const std::vector<Case> cases = {
      {"SELECT $2 AS second, $1 AS first, $2 || $2 AS twice", Json{"a", "b"},
       Json::parse(R"([{"second":"b","first":"a","twice":"bb"}])")},
      {"SELECT ? AS q1, ?3 AS q3", Json{1, 2, 3}, Json::parse(R"([{"q1":1,"q3":3}])")},
      {"SELECT x'00ff10' AS bytes, x'' AS empty", Json::array(),
       Json::parse(R"([{"bytes":[0,255,16],"empty":[]}])")},
      {"SELECT CAST(x'41ff42' AS TEXT) AS bad", Json::array(),
       Json::parse(R"([{"bad":"A\ufffdB"}])")},
      {"SELECT 1 AS one WHERE 0", Json::array(), Json::array()},
      {"SELECT 2.0 * 2 AS real, 7 / 2 AS int, NULL AS none", nullptr,
       Json::parse(R"([{"real":4.0,"int":3,"none":null}])")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = c.values.is_null()
                 ? p.app->call("plugin:sql|select", Json{{"db", kUrl}, {"query", c.query}})
                 : p.select(c.query, c.values);
    ASSERT_TRUE(r.ok()) << r.code();
    EXPECT_EQ(*r, c.expected);
  }

  ASSERT_TRUE(p.execute("INSERT INTO t (a) VALUES (1), (2)").ok());
  auto updated = p.execute("UPDATE t SET a = $1 WHERE id > $2", Json{7, 0});
  ASSERT_TRUE(updated.ok());
  // The row from the first insert and the two just added have ids 1 to 3, and all of them are
  // above 0.
  EXPECT_EQ((*updated)["rowsAffected"], 3);
  auto ddl = p.execute("CREATE TABLE u (x)");
  ASSERT_TRUE(ddl.ok());
  // SQLite's change counter keeps the figure of the last INSERT, UPDATE or DELETE across other
  // statements. The 3 from the update above must not show up as the result of a CREATE TABLE.
  EXPECT_EQ((*ddl)["rowsAffected"], 0);
}

TEST(SqlFacility, FailuresCarryTheirOwnTexts) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  // Gives the duplicate key case below something to collide with. It is also the one row that must
  // be left at the end.
  ASSERT_TRUE(p.execute("INSERT INTO meta VALUES ('k', '1')").ok());
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  };
  // The texts come from different stages. Reading the arguments fails first, with the argument and
  // command named; then comes the lookup of the database, then SQLite's own message or the
  // parameter check. SELECT $2 with one value is refused rather than bound as null, and a named
  // parameter is refused because the values carry no names.
  const std::vector<Case> cases = {
      {"select", {{"db", kUrl}, {"query", "SELECT * FROM nope"}}, "no such table: nope"},
      {"select", {{"db", kUrl}, {"query", "SELEC 1"}}, "near \"SELEC\": syntax error"},
      {"execute", {{"db", kUrl}, {"query", "INSERT INTO meta VALUES ('k', '2')"}},
       "UNIQUE constraint failed: meta.key"},
      {"execute", {{"db", kUrl}, {"query", "INSERT INTO meta VALUES ($1, NULL)"}, {"values", {"z"}}},
       "NOT NULL constraint failed: meta.value_json"},
      {"select", {{"db", kUrl}, {"query", "SELECT $2"}, {"values", {1}}},
       "query parameter 2 has no value (1 given)"},
      {"select", {{"db", kUrl}, {"query", "SELECT :name"}, {"values", {1}}},
       "unsupported query parameter :name: use positional parameters $1, $2, …"},
      {"select", {{"db", kUrl}, {"query", "SELECT 1"}, {"values", "x"}},
       "invalid args `values` for command `select`: invalid type: string \"x\", expected a "
       "sequence"},
      {"select", {{"db", kUrl}}, "invalid args `query` for command `select`: command select missing required key query"},
      {"load", Json::object(), "invalid args `db` for command `load`: command load missing required key db"},
      {"execute", {{"db", 5}, {"query", "SELECT 1"}},
       "invalid args `db` for command `execute`: invalid type: integer `5`, expected a string"},
      {"select", {{"db", "sqlite:other.db"}, {"query", "SELECT 1"}},
       "database sqlite:other.db not loaded"},
      {"frobnicate", {{"db", kUrl}}, "Command plugin:sql|frobnicate not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = p.app->call("plugin:sql|" + c.command, c.args);
    ASSERT_FALSE(r.ok()) << text_of(r);
    EXPECT_EQ(r.code(), c.expected);
  }
  // The failed insert left nothing behind.
  EXPECT_EQ(*p.select("SELECT * FROM meta"), Json::parse(R"([{"key":"k","value_json":"1"}])"));
}

TEST(SqlFacility, UrlsOutsideTheConfigurationFolderAreRefused) {
  TempDir tmp;
  const fs::path config = tmp.path() / "config";
  Process p(config);
  // These cover a parent path, a subfolder, an absolute path, an empty name, a bare dot-dot,
  // another scheme and no scheme. What is accepted after sqlite: is a plain file name.
  for (const std::string url : {"sqlite:../escape.db", "sqlite:sub/x.db", "sqlite:/tmp/x.db",
                                "sqlite:", "sqlite:..", "postgres:orvane-client.db",
                                "orvane-client.db"}) {
    SCOPED_TRACE(url);
    auto r = p.load(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), "invalid database url: " + url);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.db"));
  // Even the configuration folder is missing still, so each url was refused before anything was
  // created on disk.
  EXPECT_FALSE(fs::exists(config));
  // Another plain name is a database of its own, without migrations.
  auto other = p.load("sqlite:scratch.db");
  ASSERT_TRUE(other.ok()) << other.code();
  EXPECT_TRUE(fs::exists(config / "scratch.db"));
}

TEST(SqlFacility, CloseDropsTheRegistryEntry) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  auto closed = p.app->call("plugin:sql|close", Json{{"db", kUrl}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(*closed, true);
  EXPECT_EQ(p.app->state<DbInstances>()->get(kUrl), nullptr);
  EXPECT_EQ(p.select("SELECT 1").code(), "database sqlite:orvane-client.db not loaded");
  // Closing twice is an error with the same text as a statement on a closed database, not a silent
  // success.
  EXPECT_EQ(p.app->call("plugin:sql|close", Json{{"db", kUrl}}).code(),
            "database sqlite:orvane-client.db not loaded");
  // Close leaves nothing behind that blocks a new load: the file opens again and its tables are
  // there.
  ASSERT_TRUE(p.load().ok());
  EXPECT_TRUE(p.select("SELECT * FROM notes").ok());
}

TEST(SqlFacility, PageStatementsAndNativeTransactionsWaitForEachOther) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  auto timeout = p.select("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.ok());
  // This is how long a connection keeps trying for a lock before it gives up as busy. The second
  // half of this test holds an outside lock for about 300 ms, which has to fit within it.
  EXPECT_EQ((*timeout)[0]["timeout"], kBusyTimeoutMs);

  auto pool = p.app->state<DbInstances>()->get(kUrl);
  ASSERT_NE(pool, nullptr);

  // A native transaction holds the write lock while the page writes.
  std::promise<void> holding;
  // The two promises fix the order: `holding` reports that the transaction has the write lock,
  // `release` lets it finish.
  std::promise<void> release;
  auto native = std::async(std::launch::async, [&] {
    return pool->immediate_transaction<int>([&](sqlite3* db) -> Result<int> {
      auto r = execute_sql(db, "INSERT INTO meta VALUES ('native', '1')", Json::array());
      // Set before the result is looked at. If a failed insert returned early instead, the wait
      // for this signal could not end normally.
      holding.set_value();
      release.get_future().wait();
      if (!r) return r.status();
      return 1;
    });
  });
  holding.get_future().wait();
  auto page = std::async(std::launch::async, [&] {
    return p.execute("INSERT INTO meta VALUES ($1, $2)", Json{"page", "2"});
  });
  // Gives the page's write time to run into the held lock. It is a pause and not a guarantee: a
  // write that arrives late still passes, but then nothing had to wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  release.set_value();
  auto native_result = native.get();
  EXPECT_TRUE(native_result.ok()) << native_result.code();
  auto page_result = page.get();
  EXPECT_TRUE(page_result.ok()) << page_result.code();

  // And the other way round: a native transaction waits for a writer that
  // is not the facility (another process's connection).
  RawDb other(tmp.path() / "orvane-client.db");
  // BEGIN IMMEDIATE takes the write lock at once instead of at the first write. The transaction
  // stays open between the exec calls because they share one connection.
  other.exec("BEGIN IMMEDIATE; INSERT INTO meta VALUES ('other', '3')");
  auto waiting = std::async(std::launch::async, [&] {
    return pool->immediate_transaction<int>([](sqlite3* db) -> Result<int> {
      auto r = execute_sql(db, "UPDATE meta SET value_json = '4' WHERE key = 'other'",
                           Json::array());
      if (!r) return r.status();
      // The row to update becomes visible to this connection with the outside COMMIT. One affected
      // row therefore shows that the transaction waited for it, while running too early would have
      // given 0.
      return static_cast<int>(r->rows_affected);
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  other.exec("COMMIT");
  auto waited = waiting.get();
  ASSERT_TRUE(waited.ok()) << waited.code();
  EXPECT_EQ(*waited, 1);
  EXPECT_EQ(*p.select("SELECT key, value_json FROM meta ORDER BY key"),
            Json::parse(R"([{"key":"native","value_json":"1"},{"key":"other","value_json":"4"},
                {"key":"page","value_json":"2"}])"));
}

// Another program reading the database ("sqlite3 -readonly", a backup tool)
// while the app writes, after a second load (the page loads the database
// once per store). The app must keep its locks on the database and its WAL
// index all along: an outside reader that finds them unlocked resets the
// index under the app's mapping of it, and the app's next commit dies.
TEST(SqlFacility, OutsideReaderDuringHeavyWritesAfterASecondLoad) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  // The second load is the point of the setup: it replaces the pool under the url while the
  // database is in use by the same process.
  ASSERT_TRUE(p.load().ok());
  const std::string db = (tmp.path() / "orvane-client.db").string();

  std::atomic<bool> reading{true};
  std::atomic<int> written{0};
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    const std::string body(2000, 'n');
    // Until the readers are through, and at least a fair number of lists.
    for (int i = 0; reading || i < 200; ++i) {
      // Parameters are numbered across the whole list, so $3 in the second statement is the third
      // value. i % 500 keeps the table to at most 500 notes: round 500 updates note-0 again
      // instead of adding a row, which keeps pages being rewritten.
      auto r = p.execute(
          "INSERT INTO notes (id, body, created_at, updated_at) VALUES ($1, $2, 1, 1) "
          "ON CONFLICT(id) DO UPDATE SET body = excluded.body, updated_at = updated_at + 1;"
          "INSERT INTO meta (key, value_json) VALUES ('mirror', $3) "
          "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
          Json{"note-" + std::to_string(i % 500), body + std::to_string(i), std::to_string(i)});
      if (!r) return r.code();
      // Counted after a successful answer. As i starts at 0, the mirror row holds written - 1 once
      // the writer stops, and the last check relies on that.
      ++written;
    }
    return "";
  });
  int failed_reads = 0;
  for (int i = 0; i < 120; ++i) {
    std::string program = "sqlite3";
    std::string readonly = "-readonly";
    // A reader that waits out a busy moment, as backup tools do.
    std::string cmd = "-cmd";
    std::string wait = ".timeout 10000";
    std::string file = db;
    std::string query = "select count(*) from meta";
    // posix_spawnp wants pointers to writable characters and a null at the end. The strings are
    // therefore named variables that live until the call is done.
    char* argv[] = {program.data(), readonly.data(), cmd.data(), wait.data(),
                    file.data(),    query.data(),    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the child's standard output; the count it prints is not needed. Standard
    // error stays connected, so a complaint from the program is still seen.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Looks the program up in PATH, so sqlite3 must be installed where this test runs. The call
    // returns the error number itself instead of setting errno, which is why that value goes to
    // strerror.
    const int spawned = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "sqlite3: " << std::strerror(spawned);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Each reader is waited for before the next one starts, so every round opens and closes the
    // database anew. A child ended by a signal counts as failed, like one with a nonzero exit
    // status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_reads;
  }
  // The writer loops for as long as this is true, so it has to be cleared before get() waits for
  // the writer.
  reading = false;
  EXPECT_EQ(writer.get(), "");
  EXPECT_EQ(failed_reads, 0);
  EXPECT_GE(written.load(), 200);

  // A lost or damaged page need not make a write fail, so the whole file is checked once the
  // writing is over.
  auto check = p.select("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok()) << check.code();
  EXPECT_EQ(text_of(check), R"([{"integrity_check":"ok"}])");
  EXPECT_EQ(text_of(p.select("SELECT value_json FROM meta WHERE key = 'mirror'")),
            "[{\"value_json\":\"" + std::to_string(written.load() - 1) + "\"}]");
}

TEST(SqlFacility, NativeTransactionRollsBackOnFailure) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  auto pool = p.app->state<DbInstances>()->get(kUrl);
  // The insert itself succeeds; otherwise the code would be "unexpected". It is the error returned
  // by the callback that makes the pool roll back, and the caller receives that error unchanged.
  auto failed = pool->immediate_transaction<int>([](sqlite3* db) -> Result<int> {
    if (!execute_sql(db, "INSERT INTO meta VALUES ('a', '1')", Json::array())) {
      return Result<int>::Error("unexpected");
    }
    return Result<int>::Error("local_save_conflict");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.code(), "local_save_conflict");
  // Uses the same pool again. A transaction left open by the failure would get in the way here,
  // and row 'a' would appear beside 'b' if it had not been undone.
  auto committed = pool->immediate_transaction<int>([](sqlite3* db) -> Result<int> {
    auto r = execute_sql(db, "INSERT INTO meta VALUES ('b', '2')", Json::array());
    if (!r) return r.status();
    return 1;
  });
  ASSERT_TRUE(committed.ok()) << committed.code();
  EXPECT_EQ(*p.select("SELECT key FROM meta"), Json::parse(R"([{"key":"b"}])"));
}

TEST(SqlFacility, CompanionFileNamesAreNotDatabases) {
  TempDir tmp;
  {
    Process p(tmp.path());
    ASSERT_TRUE(p.load().ok());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(p.execute("INSERT INTO meta VALUES ($1, '1')", Json{"k" + std::to_string(i)}).ok());
    }
    // The writes sit in the live write-ahead log while the pool is open.
    ASSERT_TRUE(fs::exists(tmp.path() / "orvane-client.db-wal"));
    // The suffixes are refused for the live database, for one that does not exist and with no name
    // in front. Opening the live log as a database of its own could destroy writes that have not
    // reached the main file yet, so the rows are counted again afterwards.
    for (const std::string url :
         {"sqlite:orvane-client.db-wal", "sqlite:orvane-client.db-shm",
          "sqlite:orvane-client.db-journal", "sqlite:scratch.db-wal", "sqlite:-journal"}) {
      SCOPED_TRACE(url);
      auto r = p.load(url);
      ASSERT_FALSE(r.ok()) << text_of(r);
      EXPECT_EQ(r.code(), "invalid database url: " + url);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "scratch.db-wal"));
    EXPECT_EQ(*p.select("SELECT count(*) AS n FROM meta"), Json::parse(R"([{"n":100}])"));
  }
  // Another process finds every acknowledged write.
  Process later(tmp.path());
  // The first Process is closed by now, so this one reads what really reached the disk.
  ASSERT_TRUE(later.load().ok());
  EXPECT_EQ(*later.select("SELECT count(*) AS n FROM meta"), Json::parse(R"([{"n":100}])"));
}

TEST(SqlFacility, AttachAndDetachAreRefused) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  Process p(tmp.path() / "config");
  ASSERT_TRUE(p.load().ok());
  struct Case {
    std::string query;
    Json values;
  };
  // A bound file name, an in-memory database and an ATTACH behind a harmless SELECT are all
  // included, so neither a look at the literal path nor one at the start of the query would be
  // enough.
  const std::vector<Case> cases = {
      {"ATTACH '" + (outside / "a.db").string() + "' AS a", Json::array()},
      {"ATTACH DATABASE $1 AS b", Json{(outside / "b.db").string()}},
      {"ATTACH ':memory:' AS m", Json::array()},
      {"SELECT 1; ATTACH '" + (outside / "c.db").string() + "' AS c", Json::array()},
      {"DETACH main", Json::array()},
      // VACUUM INTO writes a copy of the database wherever it is told.
      {"VACUUM INTO '" + (outside / "d.db").string() + "'", Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (const char* command : {"execute", "select"}) {
      auto r = p.app->call(std::string("plugin:sql|") + command,
                           Json{{"db", kUrl}, {"query", c.query}, {"values", c.values}});
      ASSERT_FALSE(r.ok()) << text_of(r);
      // SQLite has two wordings for a denied action: its parser says "not authorized", while the
      // general text for the result code is "authorization denied".
      EXPECT_TRUE(r.code() == "not authorized" || r.code() == "authorization denied") << r.code();
    }
  }
  // ATTACH creates a missing file once it is used, so the empty folder confirms that the
  // statements were stopped before they touched the disk.
  EXPECT_TRUE(fs::is_empty(outside));
  // Still only the one database, and VACUUM itself still works.
  EXPECT_EQ(p.select("PRAGMA database_list")->size(), 1u);
  // VACUUM attaches a temporary database internally, so the refusal must tell that apart from an
  // ATTACH or VACUUM INTO that came from a statement.
  EXPECT_TRUE(p.execute("VACUUM").ok());
}

TEST(SqlFacility, ExecuteRunsAStatementListAllOrNothing) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  // Serves twice: as the key the second inserts collide with, and as the row that must survive
  // each failing list, including those that begin by deleting everything.
  ASSERT_TRUE(p.execute("INSERT INTO meta VALUES ('kept', '0')").ok());
  struct Case {
    std::string query;
    std::string error;
  };
  // In each case the first statement would succeed on its own, so leftovers would show if the list
  // were not undone as a whole. A syntax error in the second statement counts as well, although
  // the first may already have run by then. The refused COMMIT would otherwise have made row 'e'
  // permanent.
  const std::vector<Case> failing = {
      {"INSERT INTO meta VALUES ('a', '1'); INSERT INTO meta VALUES ('kept', '2')",
       "UNIQUE constraint failed: meta.key"},
      {"UPDATE meta SET value_json = 'x'; INSERT INTO meta VALUES ('b', NULL)",
       "NOT NULL constraint failed: meta.value_json"},
      {"INSERT INTO meta VALUES ('c', '1'); SELECT * FROM nowhere", "no such table: nowhere"},
      {"INSERT INTO meta VALUES ('d', '1'); SELEC 1", "near \"SELEC\": syntax error"},
      // The list cannot end the transaction it runs in half way.
      {"INSERT INTO meta VALUES ('e', '1'); COMMIT; INSERT INTO meta VALUES ('kept', '2')",
       "not authorized"},
      {"DELETE FROM meta; BEGIN; INSERT INTO meta VALUES ('f', '1')", "not authorized"},
      {"DELETE FROM meta; SAVEPOINT s; RELEASE s", "not authorized"},
  };
  for (const Case& c : failing) {
    SCOPED_TRACE(c.query);
    auto r = p.execute(c.query);
    ASSERT_FALSE(r.ok()) << text_of(r);
    EXPECT_EQ(r.code(), c.error);
    // Compares the whole table, value included, so an update that was not undone is caught as well
    // as an added or missing row.
    EXPECT_EQ(*p.select("SELECT key, value_json FROM meta"),
              Json::parse(R"([{"key":"kept","value_json":"0"}])"));
  }

  auto both = p.execute("INSERT INTO meta VALUES ('g', '1'); INSERT INTO meta VALUES ('h', $1)",
                        Json{"2"});
  ASSERT_TRUE(both.ok()) << text_of(both);
  // The count is the sum over the list, one row from each insert, not the figure of the last
  // statement.
  EXPECT_EQ((*both)["rowsAffected"], 2);
  // A list that opens its own transaction keeps it.
  auto own = p.execute("BEGIN; INSERT INTO meta VALUES ('i', '1'); COMMIT");
  ASSERT_TRUE(own.ok()) << text_of(own);
  // BEGIN is accepted at the head of a list, though it was refused after a DELETE above. This list
  // fails before any COMMIT, so its open transaction has to be rolled back for it: 'j' must be
  // absent below, and the connection must stay usable.
  auto own_failed = p.execute("BEGIN; INSERT INTO meta VALUES ('j', '1'); INSERT INTO meta VALUES ('i', '2')");
  ASSERT_FALSE(own_failed.ok());
  EXPECT_EQ(*p.select("SELECT key FROM meta ORDER BY key"),
            Json::parse(R"([{"key":"g"},{"key":"h"},{"key":"i"},{"key":"kept"}])"));
}

// A value nested `depth` arrays deep, built without copying.
Json nested_arrays(std::size_t depth) {
  Json root = Json::array();
  Json* inner = &root;
  // Starts at 1 because the root is itself a level: depth 3 gives [[[]]]. The pointer to the
  // innermost array stays valid because each array receives a single element and so never has to
  // move one.
  for (std::size_t i = 1; i < depth; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  return root;
}

TEST(SqlFacility, ValuesNestedTooDeepAreRefusedBeforeAnyCopy) {
  TempDir tmp;
  Process p(tmp.path());
  ASSERT_TRUE(p.load().ok());
  ASSERT_TRUE(p.execute("CREATE TABLE t (v)").ok());
  auto call = [&](const std::string& command, std::size_t depth) {
    // The argument object is the first level, `values` the second.
    Json values = Json::array();
    values.push_back(nested_arrays(depth));
    Json args = Json::object();
    args["db"] = kUrl;
    args["query"] = command == "execute" ? "INSERT INTO t VALUES ($1)" : "SELECT $1 AS v";
    // Moved, not copied: copying a Json calls itself once for each level and could exhaust the
    // stack at 100000 levels.
    args["values"] = std::move(values);
    return p.app->call("plugin:sql|" + command, std::move(args));
  };
  for (const char* command : {"execute", "select"}) {
    SCOPED_TRACE(command);
    // With the two outer levels, 126 nested arrays make exactly the 128 levels allowed and 127
    // make one too many. The depth of 100000 shows that the check itself copes with input far over
    // the limit.
    for (std::size_t depth : {kMaxArgumentDepth - 1, std::size_t{100000}}) {
      auto r = call(command, depth);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.code(), std::string("invalid args `values` for command `") + command +
                              "`: nesting deeper than 128 levels");
    }
    auto fits = call(command, kMaxArgumentDepth - 2);
    ASSERT_TRUE(fits.ok()) << text_of(fits);
  }
  auto stored = p.select("SELECT v FROM t");
  ASSERT_TRUE(stored.ok());
  // One row, from the accepted execute call. The refused calls stored nothing.
  ASSERT_EQ(stored->size(), 1u);
  // A nested array is bound as text, so what comes back is the dump in a string, not an array.
  EXPECT_EQ((*stored)[0]["v"], nested_arrays(kMaxArgumentDepth - 2).dump());
}

// The page gets a select's rows as text written straight from the statement;
// it must be the very text the rows' Json dumps to, whatever they hold.
TEST(SqlRowText, IsTheDumpOfTheRowsForEveryKindOfValue) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // Closes the connection even when a fatal assertion leaves the test early.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> owner(db, &sqlite3_close_v2);

  // Every control character, quotes, backslashes and DEL, placed so that
  // some fall in the eight-byte scan and some in the tail.
  std::string controls;
  // Each step adds three bytes with the control character last, at positions 2, 5, 8, 11 and so
  // on. Modulo eight these run through every offset of a block. The first one is a zero byte, so
  // the text must be handled by its length and not by a terminator.
  for (int c = 0; c < 0x20; ++c) controls += std::string("ab") + static_cast<char>(c);
  controls += "\"\\/\x7f end";
  const std::string long_ascii(1000, 'x');
  struct Case {
    std::string query;
    Json values;
  };
  // The numbers go to the ends of the 64-bit range and to the smallest double. 1e999 overflows to
  // infinity, which JSON cannot express, and the dump writes null for it.
  const std::vector<Case> cases = {
      {"SELECT 1 AS one WHERE 0", Json::array()},
      {"SELECT NULL AS n, 0 AS z, -9223372036854775808 AS min, 9223372036854775807 AS max", Json::array()},
      {"SELECT 1.5 AS a, 4.0 AS b, 1e300 AS c, -0.0 AS d, 1.0 / 3 AS e, 1e999 AS inf, -1e999 AS ninf, 5e-324 AS tiny",
       Json::array()},
      {"SELECT $1 AS t", Json{controls}},
      {"SELECT $1 AS t, $2 AS u", Json{long_ascii + "\"", "\"" + long_ascii}},
      {"SELECT $1 AS cjk", Json{"笔记 note 😀 \u2028\u2029 text ended in 文"}},
      {"SELECT x'' AS empty_blob, x'00ff10' AS blob, '' AS empty_text", Json::array()},
      // Invalid UTF-8: bytes cut from characters, overlong forms, surrogates,
      // beyond U+10FFFF, at the start, in the middle of plain runs and last.
      {"SELECT CAST(x'ff41424344454647484950e6' AS TEXT) AS a, "
       "CAST(x'4142434445464748c0afeda080f4908080' AS TEXT) AS b, "
       "CAST(x'e7ac94e8aeb0f09f9880e2' AS TEXT) AS c, CAST(x'80' AS TEXT) AS d",
       Json::array()},
      // Two columns with one name: the last wins, as in a Json object.
      {"SELECT 1 AS k, 2 AS b, 3 AS k, 4 AS a", Json::array()},
      {"SELECT 1 AS \"é\", 2 AS \"Z\", 3 AS \"a b\", 4 AS \"\"\"q\"\"\", 5 AS \"\"", Json::array()},
      {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
       "SELECT i, printf('%0*d', i * 7, i) AS pad FROM n",
       Json::array()},
      // Rows of several statements go to one list.
      {"SELECT 1 AS a; SELECT 'x' AS b, 2 AS c; SELECT 3 AS a WHERE 0", Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = select_sql(db, c.query, c.values);
    auto text = select_sql_text(db, c.query, c.values);
    ASSERT_TRUE(rows.ok()) << rows.code();
    ASSERT_TRUE(text.ok()) << text.code();
    // By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. The text
    // built from the statement must make the same replacements, byte for byte.
    EXPECT_EQ(*text, rows->dump(-1, ' ', false, Json::error_handler_t::replace));
    // Equal text alone would not show that it is valid JSON, so it is also parsed and compared
    // with the rows.
    EXPECT_EQ(Json::parse(*text), *rows);
  }

  // Failures are the statement's own, as for rows.
  for (const char* query : {"SELECT * FROM nowhere", "SELECT 1; SELEC 2"}) {
    // The second query has already produced a row when its second statement fails. The result must
    // be the error, not the part written so far.
    SCOPED_TRACE(query);
    auto rows = select_sql(db, query, Json::array());
    auto text = select_sql_text(db, query, Json::array());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.code(), rows.code());
  }
}

// A result handed over as text reaches a responder without a text taker
// parsed; either way a call is answered once.
TEST(ResponderText, TextGoesAsItIsOrParsedAndAnswersOnce) {
  std::vector<std::string> texts;
  std::vector<Json> values;
  // Errors are recorded as their code in the same list as values, so one list shows whatever came
  // through the first taker.
  Responder both([&](Result<Json> r) { values.push_back(r ? *r : Json(r.code())); },
                 [&](std::string text) { texts.push_back(std::move(text)); });
  // The first answer goes to the text taker unchanged. The two calls after it have no effect,
  // although one of them would have used the other taker.
  both.ok_json_text(R"([{"a":1}])");
  both.ok(Json(2));
  both.ok_json_text("[3]");
  EXPECT_EQ(texts, std::vector<std::string>{R"([{"a":1}])"});
  EXPECT_TRUE(values.empty());

  Responder parsed([&](Result<Json> r) { values.push_back(r ? *r : Json(r.code())); });
  // Without a text taker the text is parsed, so the spaces around it are gone from the value that
  // arrives. The second answer is dropped here too.
  parsed.ok_json_text(R"( [{"a":"笔"}] )");
  parsed.ok_json_text("[3]");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], Json::parse(R"([{"a":"笔"}])"));

  Responder first_value([&](Result<Json> r) { values.push_back(r ? *r : Json(r.code())); },
                        [&](std::string text) { texts.push_back(std::move(text)); });
  // An error uses up the one answer just as a value does. The text that follows must not reach the
  // text taker, whose list still holds the single entry from the first responder.
  first_value.error("busy");
  first_value.ok_json_text("[4]");
  EXPECT_EQ(values.back(), Json("busy"));
  EXPECT_EQ(texts.size(), 1u);
}

}  // namespace
}  // namespace orvane::shell
