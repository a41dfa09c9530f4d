// p50 and p99 latency of native_save_queued_note, called through the native
// command dispatcher over a loaded database file as the page calls it (minus
// the web view), beside a bare SQLite transaction that makes the same two
// writes (outbox compare-and-swap, note upsert) on the same file, as ratios.
//
// Usage: orvane-bench-save [ROUNDS_10KB [ROUNDS_1MB]]   (default 1000 200)
// Each round saves an edited note on top of the previous pending operation;
// the command and the bare transaction alternate, each with its own note.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/allocator.h"
#include "configure.h"
#include "notes/note_store.h"
#include "shell/client_database.h"
#include "shell/headless_app.h"
#include "shell/sql.h"
#include "lib/native_bench.h"

namespace {

namespace fs = std::filesystem;
using orvane::shell::Json;
using OJson = nlohmann::ordered_json;
using orvane::bench::Clock;
using orvane::bench::in_temp_folder;

// Rounds 0 to 19 write like the rest but their times are dropped, so round 0, the one that inserts
// rows instead of replacing them, never reaches the percentiles.
constexpr int kWarmup = 20;

// One round's save. `op_json` repeats `body` and `updated_at`, so the outbox row and the note row
// written from it agree.
struct Edit {
  std::string body;
  std::int64_t updated_at;
  std::string op_json;
};

// A note body of about `size` bytes: mostly ASCII prose with some CJK text,
// changed in one place per round as typing would.
std::string make_body(std::size_t size) {
  const std::string line = "The quick brown fox jumps over the lazy dog. 敏捷的棕色狐狸跳过了懒狗。\n";
  std::string body;
  // Whole lines only, so no multi-byte character is cut, and the dots below bring the body to
  // exactly `size` bytes. With 85-byte lines, 10,240 bytes hold 120 lines (10,200 bytes) and 40
  // dots.
  body.reserve(size);
  while (body.size() + line.size() <= size) body += line;
  body.append(size - body.size(), '.');
  return body;
}

Edit make_edit(const std::string& id, const std::string& base, int round) {
  Edit e;
  e.body = base;
  // The first 40 bytes of a body from `make_body` are ASCII, so replacing one cannot split a CJK
  // character, which would make `dump()` below throw on invalid UTF-8. Round 41 puts 'p' at index
  // 1. Each edit starts from `base`, so changes do not pile up. `base` must hold at least 40
  // bytes.
  e.body[round % 40] = static_cast<char>('a' + round % 26);
  e.updated_at = 1'700'000'000'000 + round;
  char op_id[40];
  // The id takes 36 characters plus the terminator, which fits in 40. Round 26 gives
  // 0000001a-0000-4000-8000-00000000001a.
  std::snprintf(op_id, sizeof op_id, "%08x-0000-4000-8000-%012x", round, round);
  OJson op;
  op["opId"] = op_id;
  op["noteId"] = id;
  op["baseRevision"] = 0;
  op["baseBody"] = nullptr;
  op["body"] = e.body;
  op["createdAt"] = 1'700'000'000'000;
  op["updatedAt"] = e.updated_at;
  op["deletedAt"] = nullptr;
  op["pinned"] = false;
  e.op_json = op.dump();
  return e;
}

// `expected` is the operation text of the round before, or null for a note's first save.
// Operations travel as strings inside the JSON, not as nested objects, so after the first round
// the request carries about three bodies: the note's, the new operation's and the expected one's.
Json save_args(const std::string& id, const Edit& e, const std::string* expected) {
  Json note{{"id", id},           {"body", e.body},   {"createdAt", 1'700'000'000'000},
            {"updatedAt", e.updated_at}, {"deletedAt", nullptr}, {"pinned", false},
            {"serverRevision", 0},       {"syncedBody", nullptr}};
  return Json{{"request",
               {{"note", note},
                {"operationJson", e.op_json},
                {"expectedOperationJson", expected ? Json(*expected) : Json(nullptr)}}}};
}

void check(int rc, sqlite3* db, const char* what) {
  // A finished write answers SQLITE_DONE from `sqlite3_step`, while exec and prepare answer
  // SQLITE_OK; both count as success here.
  if (rc != SQLITE_OK && rc != SQLITE_DONE) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// The same two statements as the command, prepared per call as it does.
void bare_save(sqlite3* db, const std::string& id, const Edit& e, const std::string* expected) {
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "BEGIN");
  sqlite3_stmt* s = nullptr;
  // A later save replaces the pending operation only if its stored text still equals `expected`; a
  // first save inserts only if the note has no pending row. Either way a lost race changes zero
  // rows without an SQLite error.
  if (expected) {
    check(sqlite3_prepare_v2(db, "UPDATE outbox SET operation_json = ? WHERE note_id = ? AND operation_json = ?",
                             -1, &s, nullptr),
          db, "prepare");
    // SQLITE_STATIC makes SQLite read the caller's strings in place, so `e`, `id` and `expected`
    // must stay unchanged until the statement is finalized. The parameter order differs between
    // the two branches.
    sqlite3_bind_text64(s, 1, e.op_json.data(), e.op_json.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 2, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 3, expected->data(), expected->size(), SQLITE_STATIC, SQLITE_UTF8);
  } else {
    check(sqlite3_prepare_v2(db, "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) ON CONFLICT(note_id) DO NOTHING",
                             -1, &s, nullptr),
          db, "prepare");
    sqlite3_bind_text64(s, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_text64(s, 2, e.op_json.data(), e.op_json.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  check(sqlite3_step(s), db, "outbox");
  sqlite3_finalize(s);
  // Must come before the note upsert, which replaces the change count with its own.
  if (sqlite3_changes(db) != 1) throw std::runtime_error("bare outbox step lost");
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, "
                           "server_revision, synced_body, purged_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                           "ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = "
                           "excluded.created_at, updated_at = excluded.updated_at, deleted_at = "
                           "excluded.deleted_at, pinned = excluded.pinned, server_revision = "
                           "excluded.server_revision, synced_body = excluded.synced_body, purged_at = "
                           "excluded.purged_at WHERE notes.purged_at IS NULL",
                           -1, &s, nullptr),
        db, "prepare");
  sqlite3_bind_text64(s, 1, id.data(), id.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_text64(s, 2, e.body.data(), e.body.size(), SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(s, 3, 1'700'000'000'000);
  sqlite3_bind_int64(s, 4, e.updated_at);
  sqlite3_bind_null(s, 5);
  sqlite3_bind_int64(s, 6, 0);
  sqlite3_bind_int64(s, 7, 0);
  sqlite3_bind_null(s, 8);
  sqlite3_bind_null(s, 9);
  check(sqlite3_step(s), db, "notes");
  sqlite3_finalize(s);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "COMMIT");
}

// Nearest-rank percentile, on a copy so the caller's samples keep their order. With 200 samples, q
// = 0.99 gives rank 198, that is `v[197]`. `v` must not be empty, since `v.size() - 1` would wrap
// around.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void run(orvane::shell::HeadlessApp& app, sqlite3* bare, const char* label, std::size_t size,
         int rounds) {
  const std::string base = make_body(size);
  // The label keeps the ids of the two sizes apart, as each run's round 0 expects no pending
  // operation for its note.
  const std::string cmd_id = std::string("bench-cmd-") + label;
  const std::string bare_id = std::string("bench-bare-") + label;
  std::string cmd_prev, bare_prev;
  std::vector<double> cmd_ms, bare_ms;
  for (int round = 0; round < kWarmup + rounds; ++round) {
    const Edit cmd_edit = make_edit(cmd_id, base, round);
    const Edit bare_edit = make_edit(bare_id, base, round);
    // Edits and arguments are built before either clock starts, so making the JSON is not charged
    // to the command.
    Json args = save_args(cmd_id, cmd_edit, round == 0 ? nullptr : &cmd_prev);

    auto measure_cmd = [&] {
      const auto start = Clock::now();
      // `args` is moved from here, so this lambda can run only once a round.
      auto answer = app.call(orvane::note_store::kSaveCommand, std::move(args));
      const auto end = Clock::now();
      // Anything but a plain `true` ends the benchmark; the clock has already stopped.
      if (!answer || *answer != Json(true)) {
        throw std::runtime_error("save answered " + (answer ? answer->dump() : answer.code()));
      }
      if (round >= kWarmup) cmd_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    };
    auto measure_bare = [&] {
      const auto start = Clock::now();
      bare_save(bare, bare_id, bare_edit, round == 0 ? nullptr : &bare_prev);
      const auto end = Clock::now();
      if (round >= kWarmup) bare_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    };
    // Alternate which goes first so that neither always meets a warm cache.
    if (round % 2) {
      measure_cmd();
      measure_bare();
    } else {
      measure_bare();
      measure_cmd();
    }
    // Advanced only after both sides have saved: round 1 must name the text round 0 stored, or its
    // compare-and-swap matches nothing.
    cmd_prev = cmd_edit.op_json;
    bare_prev = bare_edit.op_json;
  }
  const double c50 = percentile(cmd_ms, 0.50), c99 = percentile(cmd_ms, 0.99);
  const double b50 = percentile(bare_ms, 0.50), b99 = percentile(bare_ms, 0.99);
  std::printf("save %s: p50 %.2f ms p99 %.2f ms | bare p50 %.2f ms p99 %.2f ms | ratio p50 %.2f p99 %.2f\n",
              label, c50, c99, b50, b99, c50 / b50, c99 / b99);
  // Shows the 10KB line before the 1MB rounds start, even when the output is piped.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // The app's process settings; both sides below run under them.
  orvane::keep_large_buffers_in_process();
  const int rounds_small = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds_large = argc > 2 ? std::atoi(argv[2]) : 200;
  // `atoi` gives 0 for text that is no number, so that ends here too. At least one round also
  // guarantees `percentile` a sample.
  if (rounds_small < 1 || rounds_large < 1) {
    std::fprintf(stderr, "usage: %s [ROUNDS_10KB [ROUNDS_1MB]]\n", argv[0]);
    return 2;
  }
  return in_temp_folder("save", [&](const fs::path& dir) {
    orvane::shell::AppPaths paths;
    paths.config_dir = (dir / "config").string();
    paths.data_dir = (dir / "data").string();
    // The app's own start-up recipe on the host without a window.
    auto made = orvane::headless_app(paths);
    if (!made) throw std::runtime_error(made.code());
    orvane::shell::HeadlessApp& app = **made;
    // Has to precede the bare connection, which is opened without SQLITE_OPEN_CREATE and so needs
    // the file, and its tables, to exist already.
    auto loaded = app.call("plugin:sql|load", Json{{"db", orvane::shell::kClientDatabaseUrl}});
    if (!loaded) throw std::runtime_error(loaded.code());

    // A second connection to the same file, set up as the facility's are.
    sqlite3* bare = nullptr;
    const std::string file = (dir / "config" / "orvane-client.db").string();
    if (sqlite3_open_v2(file.c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open " + file);
    }
    // WAL allows one writer at a time, so a bare save that finds the file locked waits up to this
    // long instead of failing at once.
    sqlite3_busy_timeout(bare, orvane::shell::kBusyTimeoutMs);
    std::printf("file %s (journal WAL, SQLite %s), %d and %d rounds\n", file.c_str(), sqlite3_libversion(),
                rounds_small, rounds_large);
    run(app, bare, "10KB", 10 * 1024, rounds_small);
    run(app, bare, "1MB", 1024 * 1024, rounds_large);
    std::printf("goal: ratio within 1.5\n");
    sqlite3_close_v2(bare);
  });
}
