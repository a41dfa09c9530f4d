// The native note commands through the real command table and SQL facility,
// over a real database file in a temporary folder: request reading, the
// operation checks, both compare-and-swap writes, purged notes, storage
// failures and racing calls; and one run of orvane-cmd.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "notes/note_store.h"
#include "../test_support.h"
#include "shell/headless_app.h"
#include "shell/client_database.h"
#include "shell/sql.h"

namespace orvane::note_store {
namespace {

namespace fs = std::filesystem;
using shell::Json;
using OJson = nlohmann::ordered_json;

// These string copies let the command names be joined with `+`, kept in pairs beside a request,
// and passed to the helpers below without a conversion at each use.
const std::string kUrl = shell::kClientDatabaseUrl;
const std::string kSave = kSaveCommand;
const std::string kCommit = kCommitCommand;
const std::string kCommitMany = kCommitManyCommand;

using test_support::TempDir;

// A note as the page sends it.
Json make_note(const std::string& id, const std::string& body = "hello") {
  // A note that was never synced: revision 0 and a null merge base. `purgedAt` is left out on
  // purpose, since an absent member counts as not purged, and tests that need a purge add it
  // themselves.
  return Json{{"id", id},          {"body", body},           {"createdAt", 1000},
              {"updatedAt", 2000}, {"deletedAt", nullptr},   {"pinned", false},
              {"serverRevision", 0}, {"syncedBody", nullptr}};
}

// The operation object the page builds for a note, members in their order.
OJson op_object(const Json& note, const std::string& op_id = "11111111-1111-4111-8111-111111111111") {
  // The ordered JSON type keeps members in insertion order, so `dump()` gives the same text for
  // the same note each time. The outbox is compared as text, so moving one of these assignments
  // changes every operation text the tests build and the digests taken from them.
  OJson op;
  op["opId"] = op_id;
  op["noteId"] = note["id"];
  // Revision, merge base and deletion time are read with defaults because a note may leave them
  // out. The id, body, two times and `pinned` are read with `[]` on a const object, so a note
  // passed here must have them.
  op["baseRevision"] = note.value("serverRevision", 0);
  // `value` with a null default treats an absent member and an explicit null alike: both give
  // `"baseBody":null`. An empty merge base stays an empty text, which the store keeps apart from
  // null.
  op["baseBody"] = note.value("syncedBody", Json()).is_null() ? OJson() : OJson(note["syncedBody"].get<std::string>());
  op["body"] = note["body"];
  op["createdAt"] = note["createdAt"];
  op["updatedAt"] = note["updatedAt"];
  op["deletedAt"] = note.value("deletedAt", Json()).is_null() ? OJson() : OJson(note["deletedAt"].get<std::int64_t>());
  op["pinned"] = note["pinned"];
  return op;
}

std::string op_text(const Json& note, const std::string& op_id = "11111111-1111-4111-8111-111111111111") {
  return op_object(note, op_id).dump();
}

// Without an expectation the member is written as an explicit null, which claims that nothing is
// pending for the note. With one, it must be the exact text stored in the outbox.
Json save_request(const Json& note, const std::string& op, std::optional<std::string> expected = {}) {
  Json r{{"note", note}, {"operationJson", op}};
  r["expectedOperationJson"] = expected ? Json(*expected) : Json(nullptr);
  return r;
}

// All four members are always present, and an absent argument becomes null. Each null has a
// meaning: no row may exist yet, no operation may be pending, and no operation is to be pending
// afterwards, so a stored one is removed.
Json commit_request(const Json& note, std::optional<Json> expected_note,
                    std::optional<std::string> expected_op, std::optional<std::string> next_op) {
  return Json{{"note", note},
              {"expectedNote", expected_note ? *expected_note : Json(nullptr)},
              {"expectedOperationJson", expected_op ? Json(*expected_op) : Json(nullptr)},
              {"nextOperationJson", next_op ? Json(*next_op) : Json(nullptr)}};
}

// Takes the record by value, so a test can derive many faulty requests from one good request
// without the changes adding up.
Json with_member(Json record, const char* key, Json value) {
  record[key] = std::move(value);
  return record;
}

// Folds success and failure into one text, so a single comparison checks the outcome and its
// value. A plain `false` (the compare-and-swap lost) therefore never looks like an `error: ...`
// (the call was refused or failed).
std::string text_of(const Result<Json>& r) { return r ? r->dump() : "error: " + r.code(); }

std::string invalid_args(const std::string& command, const std::string& reason) {
  return "error: invalid args `request` for command `" + command + "`: " + reason;
}

// The database is not loaded when a test starts. A test calls `load()` before it uses these
// helpers for storage; until then the commands answer `local_note_database_not_loaded`.
class NoteStoreTest : public test_support::ClientDatabaseTest {
 protected:
  Result<Json> save(const Json& request) { return app->call(kSave, Json{{"request", request}}); }
  Result<Json> commit(const Json& request) {
    return app->call(kCommit, Json{{"request", request}});
  }
  Result<Json> commit_many(const Json& commits) {
    return app->call(kCommitMany, Json{{"request", Json{{"commits", commits}}}});
  }
  // Every row of both tables, to show that a call changed nothing.
  Json state() {
    // Both queries are ordered by their note id, so two snapshots compare equal whenever the rows
    // are equal, whatever order the rows are stored in.
    return Json{{"notes", select("SELECT * FROM notes ORDER BY id")},
                {"outbox", select("SELECT * FROM outbox ORDER BY note_id")}};
  }
  // The stored row in the page's note shape (NULL as null).
  Json note_row(const std::string& id) {
    // The aliases give the columns the page's member names, so the row can be compared with
    // `expected_row` as one value. A missing row gives a JSON null, which equals no expected row.
    Json rows = select(
        "SELECT id, body, created_at AS createdAt, updated_at AS updatedAt, deleted_at AS "
        "deletedAt, pinned, server_revision AS serverRevision, synced_body AS syncedBody, "
        "purged_at AS purgedAt FROM notes WHERE id = $1",
        Json{id});
    return rows.empty() ? Json() : rows[0];
  }
  // No row gives `nullopt` and not an empty text, so a test can tell a removed operation from one
  // stored with empty text.
  std::optional<std::string> outbox_text(const std::string& id) {
    Json rows = select("SELECT operation_json AS t FROM outbox WHERE note_id = $1", Json{id});
    if (rows.empty()) return std::nullopt;
    return rows[0]["t"].get<std::string>();
  }
  // What the row should hold after storing `note`.
  static Json expected_row(const Json& note) {
    // Maps a request note to its stored form: `pinned` becomes the integer 1 or 0, a missing
    // revision becomes 0, and the other optional members become null. A bare note therefore still
    // has an expected value for each of the nine columns read by `note_row`.
    return Json{{"id", note["id"]},
                {"body", note["body"]},
                {"createdAt", note["createdAt"]},
                {"updatedAt", note["updatedAt"]},
                {"deletedAt", note.value("deletedAt", Json())},
                {"pinned", note["pinned"].get<bool>() ? 1 : 0},
                {"serverRevision", note.value("serverRevision", 0)},
                {"syncedBody", note.value("syncedBody", Json())},
                {"purgedAt", note.value("purgedAt", Json())}};
  }
  // Stores `note` with a pending operation, as a first save does.
  std::string seed(const Json& note) {
    // Sends no expectation, so it works only while nothing is pending for this note and its row is
    // not purged. Keep the returned text: the next save or commit of the note has to name it
    // exactly.
    std::string op = op_text(note);
    EXPECT_EQ(text_of(save(save_request(note, op))), "true");
    return op;
  }
  // Turns a stored note into a purged tombstone through a commit.
  Json purge(const Json& stored, std::optional<std::string> stored_op, std::int64_t purged_at) {
    // `stored` and `stored_op` must be what the database holds now, because the commit compares
    // both. The commit passes no next operation, so the pending one goes away too. Body, merge
    // base, deletion time and `pinned` are set together because a purge that breaks any of these
    // is refused as invalid.
    Json tomb = stored;
    tomb["body"] = "";
    tomb["syncedBody"] = "";
    tomb["deletedAt"] = 3000;
    tomb["pinned"] = false;
    tomb["purgedAt"] = purged_at;
    EXPECT_EQ(text_of(commit(commit_request(tomb, stored, stored_op, std::nullopt))), "true");
    return tomb;
  }
};

TEST_F(NoteStoreTest, DatabaseNotLoadedIsAnsweredBeforeTheRequestIsExamined) {
  Json note = make_note("n1");
  Json purged = note;
  purged["purgedAt"] = 5;
  // Three of these requests would be refused for their content if the store looked at it: an
  // operation that is not JSON, and two notes that carry `purgedAt`. The same answer for all five
  // shows that the database check comes first.
  const std::vector<std::pair<std::string, Json>> calls = {
      {kSave, save_request(note, op_text(note))},
      {kSave, save_request(note, "not json")},
      {kSave, save_request(purged, op_text(note), "{")},
      {kCommit, commit_request(note, std::nullopt, std::nullopt, std::nullopt)},
      {kCommit, commit_request(purged, note, "{", "[]")},
  };
  for (const auto& [command, request] : calls) {
    EXPECT_EQ(text_of(app->call(command, Json{{"request", request}})),
              "error: local_note_database_not_loaded")
        << command << " " << request.dump();
  }
  // A refused command must not create the database file as a side effect.
  EXPECT_FALSE(fs::exists(tmp.path() / "config" / "orvane-client.db"));

  load();
  // The very request that was refused above now succeeds, so the earlier answer came from the
  // missing database and not from the request.
  EXPECT_EQ(text_of(save(calls[0].second)), "true");
  // Closing drops the registry entry: the commands lose the database again.
  ASSERT_TRUE(app->call("plugin:sql|close", Json{{"db", kUrl}}).ok());
  // The save above left a row for `n1`, so with the database still registered this commit would
  // answer `false`, as it expects no row. Only the lost registration can give the error.
  EXPECT_EQ(text_of(commit(calls[3].second)), "error: local_note_database_not_loaded");
}

// The compact save: the stored merge base and pending operation named by
// their digests, the operation written here; it stores what the full form
// with the same note and operation stores, and writes nothing when a named
// text is not the stored one.
TEST_F(NoteStoreTest, CompactSaveStoresWhatTheFullFormStores) {
  load();
  std::string base;
  // Holds characters where two JSON writers can easily differ: a control character, a quote, a
  // backslash, DEL, the line separator U+2028, a four-byte emoji and a line break. The store
  // writes the operation text itself here, and its digest matches only if each escape is the same
  // byte for byte.
  for (int i = 0; i < 25; ++i) base += "merge base \x01 \"quoted\" \\ \x7f \xe2\x80\xa8 \xf0\x9f\x98\x80\n";
  base += "end";
  Json note = make_note("n1", base);
  note["serverRevision"] = 4;
  note["syncedBody"] = base;
  const std::string first = seed(note);

  Json edited = note;
  edited["body"] = base + " edited\t\x1f";
  edited["updatedAt"] = 2600;
  edited["deletedAt"] = 2500;
  edited["pinned"] = true;
  Json compact_note = edited;
  // The merge base is named by its digest below, and a request that gives both the text and the
  // digest is refused.
  compact_note.erase("syncedBody");
  const std::string op_id = "33333333-3333-4333-8333-333333333333";
  // The operation carries only what the note cannot supply. Its body, times, deletion and `pinned`
  // come from the note, and `baseBodyIsSyncedBody` makes its `baseBody` the merge base already
  // stored in the row.
  Json compact{{"note", compact_note},
               {"operation", Json{{"opId", op_id}, {"baseRevision", 4}, {"baseBodyIsSyncedBody", true}}},
               {"expectedOperationSha256", sha256_hex(first)},
               {"syncedBodySha256", sha256_hex(base)}};
  // Built from the full note, including the merge base that the compact request leaves out. This
  // is the text the store must produce on its own, in the member order of `op_object`.
  const std::string written = op_text(edited, op_id);

  // A named text that is not the stored one: refused, nothing written.
  const Json before = state();
  // Adding one space to the hashed text gives another digest that is still 64 lower-case
  // hexadecimal digits. The request is therefore readable, and only the comparison with the stored
  // text can refuse it.
  for (const auto& [key, digest] : {std::pair{"expectedOperationSha256", sha256_hex(first + " ")},
                                    std::pair{"syncedBodySha256", sha256_hex(base + " ")}}) {
    EXPECT_EQ(text_of(save(with_member(compact, key, digest))), R"({"operationSha256":null,"saved":false})") << key;
    EXPECT_EQ(state(), before) << key;
  }
  // A null digest claims that nothing is pending, but `first` is, so the save loses as a full save
  // without an expectation would.
  EXPECT_EQ(text_of(save(with_member(compact, "expectedOperationSha256", nullptr))),
            R"({"operationSha256":null,"saved":false})");
  EXPECT_EQ(state(), before);

  // The answer carries the digest of the text just written. That is the value a following compact
  // save of this note has to name as `expectedOperationSha256`.
  EXPECT_EQ(text_of(save(compact)), R"({"operationSha256":")" + sha256_hex(written) + R"(","saved":true})");
  EXPECT_EQ(outbox_text("n1"), written);
  // The expected row includes the long merge base although the request did not contain it, so the
  // save must have kept the stored one.
  EXPECT_EQ(note_row("n1"), expected_row(edited));

  // Without a merge base the operation's is null; the note's own is given.
  Json fresh = make_note("n2", "no base yet");
  Json plain{{"note", fresh},
             {"operation", Json{{"opId", op_id}, {"baseRevision", 0}, {"baseBodyIsSyncedBody", false}}}};
  EXPECT_EQ(text_of(save(plain)), R"({"operationSha256":")" + sha256_hex(op_text(fresh, op_id)) + R"(","saved":true})");
  EXPECT_EQ(outbox_text("n2"), op_text(fresh, op_id));
  EXPECT_EQ(note_row("n2"), expected_row(fresh));

  // A merge base named for a note that has none stored, a purged note, and
  // requests that name a text twice or badly.
  Json purged_note = make_note("n3", "gone");
  purge(purged_note, seed(purged_note), 9);
  Json named = with_member(plain, "syncedBodySha256", sha256_hex(base));
  named["note"].erase("syncedBody");
  EXPECT_EQ(text_of(save(named)), R"({"operationSha256":null,"saved":false})");
  Json on_purged = plain;
  // The purge removed the pending operation of `n3`, so the null expectation holds and the purged
  // row is what makes this save lose. The purge time checked below must stay 9.
  on_purged["note"]["id"] = "n3";
  on_purged["expectedOperationSha256"] = nullptr;
  EXPECT_EQ(text_of(save(on_purged)), R"({"operationSha256":null,"saved":false})");
  EXPECT_EQ(note_row("n3")["purgedAt"], 9);
  // These fail while the request is read, so the answer is the argument text and not
  // `saved:false`. Naming a text twice is refused even when both forms agree, as `first` and its
  // digest do in the first case.
  const std::vector<std::pair<Json, std::string>> refused = {
      {with_member(compact, "expectedOperationJson", first),
       "invalid value: both `expectedOperationJson` and `expectedOperationSha256`, expected one"},
      {with_member(named, "note", edited),
       "invalid value: both `syncedBody` and `syncedBodySha256`, expected one"},
      {with_member(compact, "syncedBodySha256", "ABC"),
       "invalid value: field `syncedBodySha256`, expected 64 lower-case hexadecimal digits"},
      {with_member(compact, "operation", Json{{"opId", op_id}}), "missing field `baseRevision`"},
  };
  for (const auto& [request, reason] : refused) {
    EXPECT_EQ(text_of(save(request)), invalid_args(kSave, reason)) << request.dump();
  }
  Json empty_op = plain;
  // An empty `opId` is a readable string, so reading succeeds and the later operation check
  // refuses it. That is why this answer is an error code and not an argument text.
  empty_op["operation"]["opId"] = "";
  EXPECT_EQ(text_of(save(empty_op)), "error: invalid_local_note_operation");
}

TEST_F(NoteStoreTest, SaveIsACompareAndSwapOnThePendingOperation) {
  load();
  Json note = make_note("n1");
  const std::string first = op_text(note);
  EXPECT_EQ(text_of(save(save_request(note, first))), "true");
  EXPECT_EQ(note_row("n1"), expected_row(note));
  EXPECT_EQ(outbox_text("n1"), first);
  EXPECT_EQ(select("SELECT count(*) AS c FROM outbox")[0]["c"], 1);

  const Json before = state();
  Json edited = note;
  edited["body"] = "hello again";
  edited["updatedAt"] = 2500;
  const std::string second = op_text(edited, "22222222-2222-4222-8222-222222222222");
  // No expectation while an operation is pending, an expectation that
  // differs in member order or in one character, or one for a note with
  // nothing pending: all lose, and nothing is written.
  OJson reordered = OJson::parse(first);
  // Erasing and adding `opId` again moves it to the end. The result is the same JSON object with
  // different text, so it loses only because the store compares text and not parsed values.
  reordered.erase("opId");
  reordered["opId"] = "11111111-1111-4111-8111-111111111111";
  std::string one_off = first;
  // Changes one letter without changing the length. The first "hello" is in the `body` member,
  // since the members before it hold only ids, a revision and a null.
  one_off[one_off.find("hello")] = 'H';
  // In the last case the expectation is an operation of `n1` while the note is `n2`. A save
  // answers `false` there and does not check whom the expectation belongs to; a commit refuses
  // such a request as invalid.
  const std::vector<std::pair<std::string, Json>> losing = {
      {"same save again without expectation", save_request(edited, second)},
      {"member order differs", save_request(edited, second, reordered.dump())},
      {"one character differs", save_request(edited, second, one_off)},
      {"expectation for a note with nothing pending",
       save_request(make_note("n2"), op_text(make_note("n2")), first)},
  };
  for (const auto& [name, request] : losing) {
    EXPECT_EQ(text_of(save(request)), "false") << name;
    EXPECT_EQ(state(), before) << name;
  }

  // The exact stored text wins; the row takes the note as sent, including
  // its server revision and merge base.
  edited["serverRevision"] = 7;
  // The stored row has revision 0 and no merge base, yet the save wins. A save compares the
  // pending operation only; revision and merge base are stored as sent and not checked against the
  // row, unlike in a commit.
  edited["syncedBody"] = "base";
  const std::string third = op_text(edited, "33333333-3333-4333-8333-333333333333");
  EXPECT_EQ(text_of(save(save_request(edited, third, first))), "true");
  EXPECT_EQ(note_row("n1"), expected_row(edited));
  EXPECT_EQ(outbox_text("n1"), third);
}

TEST_F(NoteStoreTest, SaveRefusesOperationsThatDoNotDescribeTheNote) {
  load();
  // `change` edits the note and the operation while both are JSON values, and `raw` edits the
  // finished text. The second is needed for forms a JSON value cannot hold, such as `1.0e3` for an
  // integer, a comment or a duplicate member.
  struct Case {
    const char* name;
    std::function<void(Json& note, OJson& op)> change;
    std::function<std::string(std::string)> raw;  // applied to the op text last
  };
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string text) {
      const auto at = text.find(from);
      // Throws when the text to replace is missing. Otherwise a case would send an unchanged,
      // valid operation and no longer test what its name says.
      if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
      return text.replace(at, from.size(), to);
    };
  };
  // Nearly every case breaks the match between note and operation on one side only. The number
  // cases show that a time must be written as an integer: `1.0e3` and `1000.0` equal 1000 but are
  // refused. 18446744073709551616 is 2^64, which would wrap to 0 in an unchecked 64-bit reader.
  const std::vector<Case> cases = {
      {"another body", [](Json&, OJson& op) { op["body"] = "other"; }, nullptr},
      {"empty opId", [](Json&, OJson& op) { op["opId"] = ""; }, nullptr},
      {"missing opId", [](Json&, OJson& op) { op.erase("opId"); }, nullptr},
      {"opId not a text", [](Json&, OJson& op) { op["opId"] = 5; }, nullptr},
      {"another noteId", [](Json&, OJson& op) { op["noteId"] = "other"; }, nullptr},
      {"missing noteId", [](Json&, OJson& op) { op.erase("noteId"); }, nullptr},
      {"createdAt as 1.0e3", nullptr, replace("\"createdAt\":1000", "\"createdAt\":1.0e3")},
      {"createdAt as 1000.0", nullptr, replace("\"createdAt\":1000", "\"createdAt\":1000.0")},
      {"updatedAt as 2e3", nullptr, replace("\"updatedAt\":2000", "\"updatedAt\":2e3")},
      {"updatedAt as text", [](Json&, OJson& op) { op["updatedAt"] = "2000"; }, nullptr},
      {"updatedAt beyond 64 bits", nullptr,
       replace("\"updatedAt\":2000", "\"updatedAt\":18446744073709551616")},
      {"another updatedAt", [](Json&, OJson& op) { op["updatedAt"] = 2001; }, nullptr},
      {"deletedAt set, note not deleted", [](Json&, OJson& op) { op["deletedAt"] = 5; }, nullptr},
      {"deletedAt null, note deleted", [](Json& n, OJson&) { n["deletedAt"] = 5; }, nullptr},
      {"deletedAt missing, note deleted",
       [](Json& n, OJson& op) {
         // A missing `deletedAt` counts as null, which contradicts a note deleted at 5. The same
         // omission is accepted further down for a note that is not deleted.
         n["deletedAt"] = 5;
         op.erase("deletedAt");
       },
       nullptr},
      {"pinned as 1", [](Json& n, OJson& op) { n["pinned"] = true, op["pinned"] = 1; }, nullptr},
      {"another pinned", [](Json&, OJson& op) { op["pinned"] = true; }, nullptr},
      {"not JSON", nullptr, [](std::string) { return std::string("{"); }},
      {"two JSON values", nullptr, [](std::string t) { return t + " {}"; }},
      {"a comment", nullptr, [](std::string t) { return "/* op */" + t; }},
      {"an array", nullptr, [](std::string t) { return "[" + t + "]"; }},
      {"a text", nullptr, [](std::string) { return std::string("\"op\""); }},
      {"a duplicate member", nullptr, [](std::string t) { return t.insert(1, "\"body\":\"x\","); }},
      {"a lone surrogate escape", [](Json& n, OJson& op) { n["body"] = "a", op["body"] = "a"; },
       replace("\"body\":\"a\"", "\"body\":\"\\ud800\"")},
      {"a purged note", [](Json& n, OJson&) { n["purgedAt"] = 9; }, nullptr},
      {"an empty note id",
       [](Json& n, OJson& op) {
         // The id is emptied on both sides, so note and operation still agree and the empty id
         // itself is what gets refused.
         n["id"] = "";
         op["noteId"] = "";
       },
       nullptr},
  };
  // The counter runs on through both loops, so each case has a note of its own. An accepted case
  // therefore finds nothing pending and needs no expectation, and no case can lose because of an
  // earlier one.
  int index = 0;
  for (const Case& c : cases) {
    // The operation is built from the unchanged note, and `change` runs afterwards. A case that
    // edits only the note therefore leaves the operation behind, which is the mismatch it wants.
    Json note = make_note("bad-" + std::to_string(index++));
    OJson op = op_object(note);
    if (c.change) c.change(note, op);
    std::string text = op.dump();
    if (c.raw) text = c.raw(text);
    EXPECT_EQ(text_of(save(save_request(note, text))), "error: invalid_local_note_operation")
        << c.name << ": " << text;
  }
  // Checked once for all the refused cases: not one of them left a row in either table. The outer
  // parentheses are needed because the macro would split its arguments at the commas inside the
  // braces.
  EXPECT_EQ(state(), (Json{{"notes", Json::array()}, {"outbox", Json::array()}}));

  // Forms that do describe the note.
  const std::vector<Case> accepted = {
      {"white space around", nullptr, [](std::string t) { return " \n" + t + "\t "; }},
      {"deletedAt missing, note not deleted", [](Json&, OJson& op) { op.erase("deletedAt"); },
       nullptr},
      {"deletedAt equal", [](Json& n, OJson& op) { n["deletedAt"] = 5, op["deletedAt"] = 5; },
       nullptr},
      {"further and nested members",
       [](Json&, OJson& op) { op["extra"] = OJson{{"body", "x"}, {"opId", ""}}; }, nullptr},
      {"any base", [](Json&, OJson& op) { op["baseRevision"] = "?", op["baseBody"] = 1.5; },
       nullptr},
      {"non-ASCII text", [](Json& n, OJson& op) { n["body"] = "笔记 🗒️", op["body"] = "笔记 🗒️"; },
       nullptr},
      {"escaped text", [](Json& n, OJson& op) { n["body"] = "é\n", op["body"] = "é\n"; },
       replace("\"body\":\"é\\n\"", "\"body\":\"\\u00e9\\u000a\"")},
      {"negative zero time", [](Json& n, OJson&) { n["createdAt"] = 0; },
       replace("\"createdAt\":1000", "\"createdAt\":-0")},
  };
  for (const Case& c : accepted) {
    Json note = make_note("good-" + std::to_string(index++));
    OJson op = op_object(note);
    if (c.change) c.change(note, op);
    std::string text = op.dump();
    if (c.raw) text = c.raw(text);
    EXPECT_EQ(text_of(save(save_request(note, text))), "true") << c.name << ": " << text;
    EXPECT_EQ(note_row(note["id"]), expected_row(note)) << c.name;
    // The outbox must hold the text as it was sent, with its white space and escapes. A store that
    // wrote the JSON anew would pass the checks but break the next compare-and-swap, which uses
    // the sender's text.
    EXPECT_EQ(outbox_text(note["id"]), text) << c.name;
  }
}

// The operation text is read by the module's own strict scanner, so its
// JSON grammar is tested here directly, beyond what the page ever sends.
TEST(NoteStoreValidateOperation, OnlyOneStrictJsonObjectDescribingTheNoteIsAccepted) {
  // Uses edge values: a negative time, the largest signed 64-bit integer, and a deletion time of
  // 0. That 0 must count as deleted, so a reader that confuses 0 with null would fail here.
  Note note;
  note.id = "n1";
  note.body = "line\n\"quoted\" 笔记 🗒️";
  note.created_at = -5;
  note.updated_at = 9223372036854775807;
  note.deleted_at = 0;
  note.pinned = true;
  const std::string body = Json(note.body).dump();  // escapes the line break and quotes
  // `members` goes in unparsed before the closing brace, so a case can add any broken JSON after
  // an otherwise valid operation. The base has no `baseRevision` or `baseBody`, and the "plain"
  // case shows that it is accepted without them.
  auto op = [&](const std::string& members) {
    return "{\"opId\":\"x\",\"noteId\":\"n1\",\"body\":" + body +
           ",\"createdAt\":-5,\"updatedAt\":9223372036854775807,\"deletedAt\":0,\"pinned\":true" +
           members + "}";
  };
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"plain", op("")},
      {"nested extras", op(",\"extra\":[{\"body\":\"x\",\"opId\":\"\"},[],{},-0.5e-3,null,false]")},
      {"escapes everywhere",
       "{\"op\\u0049d\":\"\\u0078\",\"noteId\":\"\\u006e1\",\"body\":\"line\\n\\\"quoted\\\" "
       "\\u7b14\\u8bb0 \\ud83d\\uddd2\\ufe0f\",\"createdAt\":-5,\"updatedAt\":"
       "9223372036854775807,\"deletedAt\":0,\"pinned\":true}"},
      {"white space", " \r\n\t" + op("") + "\n"},
      {"NUL escape in another member", op(",\"x\":\"\\u0000\"")},
  };
  for (const auto& [name, text] : accepted) {
    EXPECT_TRUE(validate_operation(note, text).ok()) << name << ": " << text;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"only white space", " "},
      {"leading zero", op(",\"x\":01")},
      {"plus sign", op(",\"x\":+1")},
      {"bare fraction", op(",\"x\":.5")},
      {"fraction without digits", op(",\"x\":1.")},
      {"exponent without digits", op(",\"x\":1e")},
      {"trailing comma", op(",")},
      {"nested trailing comma", op(",\"x\":[1,]")},
      {"missing colon", op(",\"x\" 1")},
      {"single quotes", op(",'x':1")},
      {"upper-case literal", op(",\"x\":TRUE")},
      {"raw tab in a nested text", op(",\"x\":[\"a\tb\"]")},
      {"unknown escape", op(",\"x\":\"\\x41\"")},
      {"short unicode escape", op(",\"x\":\"\\u41\"")},
      {"lone low surrogate", op(",\"x\":\"\\udc00\"")},
      {"high surrogate without its pair", op(",\"x\":\"\\ud800\\u0041\"")},
      {"invalid UTF-8 in another member", op(",\"x\":\"\xff\"")},
      {"surrogate half as UTF-8 in a key", op(",\"\xed\xb0\x80\":1")},
      {"unclosed text", "{\"opId\":\"x"},
      {"unclosed object", op("").substr(0, op("").size() - 1)},
      {"duplicate member under an escaped name", op(",\"p\\u0069nned\":true")},
      {"updatedAt beyond 64 bits", [&] {
         std::string t = op("");
         // One above the largest signed 64-bit value, with the same 19 digits. A limit on the
         // number of digits would miss it, so the reader has to check the value for overflow.
         return t.replace(t.find("9223372036854775807"), 19, "9223372036854775808");
       }()},
      {"body with one character more", [&] {
         std::string t = op("");
         // Puts three backslashes where one stood, so `\"quoted` becomes `\\\"quoted`. That
         // decodes to a backslash and a quote, one character more than the note's body has at this
         // place.
         return t.replace(t.find("\\\"quoted"), 1, "\\\\\\");
       }()},
      {"body that is the note's without its end", [&] {
         std::string t = op("");
         const std::string end = " 笔记 🗒️";
         // What remains is a true prefix of the note's body. A comparison that stops when the
         // operation's text ends would accept it, so the end of both texts has to be reached
         // together.
         return t.replace(t.find(end), end.size(), "");
       }()},
      {"deep nesting, unclosed", op(",\"x\":" + std::string(100000, '['))},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_EQ(validate_operation(note, text).code(), "invalid_local_note_operation") << name;
  }
  // Deep nesting is walked without recursion.
  EXPECT_TRUE(validate_operation(note, op(",\"x\":" + std::string(100000, '[') +
                                          std::string(100000, ']')))
                  .ok());
}

// Whether the reader takes `body` as a note's text.
bool reads(const std::string& body) {
  // Goes through `read_note` alone, without a database or an operation, so only the reading of the
  // note decides the result.
  Json note = make_note("n1");
  note["body"] = body;
  return read_note(note).ok();
}

// nlohmann's strict parser as the independent judge of well-formed UTF-8.
bool parser_accepts(const std::string& body) {
  // The bytes are put between quotes without escaping. This judges UTF-8 only while the text has
  // no quote, backslash or control character below 0x20, since those break or change the JSON for
  // other reasons. Keep them out of the tables below.
  return !Json::parse("\"" + body + "\"", nullptr, false).is_discarded();
}

// Texts built in native code can hold any bytes; the reader takes only
// well-formed UTF-8. nlohmann's strict parser is the independent judge.
TEST(NoteStoreReader, NoteTextsMustBeWellFormedUtf8) {
  // The valid entries are the first and last characters of each length and the neighbours of the
  // surrogate range: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000 and U+10FFFF. The
  // invalid ones lie just outside: overlong forms, surrogates, values above U+10FFFF, stray tails
  // and cut sequences.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"\xc2\x80", true},          {"\xdf\xbf", true},
      {"\xe0\xa0\x80", true},      {"\xed\x9f\xbf", true},
      {"\xee\x80\x80", true},      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},  {"\xf4\x8f\xbf\xbf", true},
      {"ascii run ok 笔记", true},
      {"\x80", false},             {"\xc0\x80", false},
      {"\xc1\xbf", false},         {"\xc2", false},
      {"\xc2\x41", false},         {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},     {"\xed\xbf\xbf", false},
      {"\xe1\x80", false},         {"\xe4\xb8\x41", false},
      {"\xf0\x8f\xbf\xbf", false}, {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false}, {"\xf1\x80\x80", false},
      {"\xff", false},             {"abcdefghijklmnop\xe4\xb8", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(reads(bytes), valid) << testing::PrintToString(bytes);
    // Checks the parser against the same hand-made answers. The random tests rely on it alone, so
    // a disagreement here would make their results worthless.
    EXPECT_EQ(parser_accepts(bytes), valid) << "oracle disagrees on " << testing::PrintToString(bytes);
  }

  // Random byte strings, biased towards the interesting lead and tail bytes.
  const unsigned char alphabet[] = {'a',  ' ',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                    0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee,
                                    0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
  // A fixed start value makes each run use the same strings, so a failure can be repeated. The
  // unsigned arithmetic wraps at 2^32 by definition.
  std::uint32_t seed = 12345;
  int valid_seen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    // Lengths run from 1 to 12 bytes. Short strings are well formed by chance often enough for the
    // count after the loop, while longer ones nearly always hold a fault.
    const int length = 1 + round % 12;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // Takes the upper bits because the low bits of such a generator repeat after very few steps.
      bytes += static_cast<char>(alphabet[(seed >> 16) % sizeof alphabet]);
    }
    // Puts 19 ASCII bytes in front, so the interesting bytes come after a run that a reader may
    // skip several bytes at a time.
    if (round % 3 == 0) bytes = "plain ascii prefix " + bytes;
    const bool expected = parser_accepts(bytes);
    valid_seen += expected;
    // Stops at the first difference and prints its bytes; one mistake in the reader could
    // otherwise report thousands of rounds.
    ASSERT_EQ(reads(bytes), expected) << testing::PrintToString(bytes);
  }
  EXPECT_GT(valid_seen, 100);  // the sample reached well-formed text too
}

// Long texts take the reader's word-at-a-time paths (ASCII runs, pairs of
// three-byte characters); one faulty sequence at any offset of such a text
// must still be found. nlohmann's strict parser is again the judge.
TEST(NoteStoreReader, LongMixedTextsAreCheckedAtEveryOffset) {
  // Covers characters of one to four bytes, including U+D7FF and U+E000 on both sides of the
  // surrogates. All are well formed, so joining them in any order gives a well-formed text.
  const std::vector<std::string> good = {
      "a", "text ", "\xe7\xac\x94", "\xe8\xae\xb0", "\xe4\xb8\x80", "\xef\xbc\x8c", "\xc3\xa9",
      "\xf0\x9f\x98\x80", "\xe0\xa4\x95", "\xed\x9f\xbf", "\xee\x80\x80", "."};
  // Mixes cut sequences, overlong forms, a surrogate, a value above U+10FFFF and three-byte
  // sequences whose second or third byte is not a tail. The last kind matters for a path that
  // checks several characters at once, where a wrong byte in the middle is easy to miss.
  const std::vector<std::string> faults = {
      "\x80", "\xc2", "\xe4\xb8", "\xe4\xb8\x41", "\xed\xa0\x80", "\xe0\x80\x80", "\xc0\xaf",
      "\xf4\x90\x80\x80", "\xf0\x9f\x98", "\xff", "\xe7\xac\xc0", "\xe7\x2c\x94"};
  std::uint32_t seed = 777;
  // Returns a number from 0 to `bound` - 1, so `bound` must not be 0. The seed is captured by
  // reference, so all choices below continue one repeatable sequence.
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  int faulty_seen = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const std::uint32_t pieces = 1 + next(60);
    for (std::uint32_t i = 0; i < pieces; ++i) {
      // Runs of one kind, so both the ASCII and the CJK fast paths get long stretches.
      const std::string& piece = good[next(static_cast<std::uint32_t>(good.size()))];
      // Repeats the chosen piece 1 to 12 times. With up to 60 pieces, the runs start at many
      // different offsets within a machine word.
      for (std::uint32_t k = 1 + next(12); k > 0; --k) text += piece;
    }
    // Only the even rounds get a fault, so 3000 of the 6000 texts stay well formed. The test thus
    // catches a reader that refuses good text as well as one that accepts bad text.
    if (round % 2 == 0) {
      const std::string& fault = faults[next(static_cast<std::uint32_t>(faults.size()))];
      // Insert at a character boundary or anywhere, the latter cutting a character.
      text.insert(next(static_cast<std::uint32_t>(text.size() + 1)), fault);
    }
    // The parser decides in both halves. The test does not assume that an inserted fault makes the
    // text invalid, since its neighbours also have a say in that.
    const bool expected = parser_accepts(text);
    faulty_seen += !expected;
    ASSERT_EQ(reads(text), expected) << testing::PrintToString(text);
  }
  EXPECT_GT(faulty_seen, 2000);  // most texts with a fault inserted are refused
}

TEST_F(NoteStoreTest, UnreadableRequestsGetTheShellsArgumentText) {
  load();
  Json note = make_note("n1");
  const std::string op = op_text(note);
  // Changes the note but keeps the operation built from the old one. Several requests are
  // therefore wrong in two ways, and the argument text shows that reading fails before the
  // operation is compared.
  auto with_note = [&](const char* key, Json value) {
    Json n = note;
    n[key] = std::move(value);
    return save_request(n, op);
  };
  Json no_note = save_request(note, op);
  no_note.erase("note");
  Json four = Json::array({note, op, nullptr, nullptr});
  Json bad_expected_note = commit_request(note, note, std::nullopt, std::nullopt);
  // The expected note is read by the same rules as the note itself. An explicit null revision is
  // refused, although a missing one is allowed and means 0.
  bad_expected_note["expectedNote"]["serverRevision"] = nullptr;
  // The reasons are compared word for word, so changing a message in the reader breaks this table.
  // `1 << 63` is 9223372036854775808, one above the signed maximum. The UTF-8 cases also show that
  // the field is named, for the note's texts and for the operation texts.
  const std::vector<std::tuple<std::string, Json, std::string>> cases = {
      {kSave, with_note("serverRevision", nullptr), "invalid type: null, expected i64"},
      {kSave, with_note("createdAt", 1000.0), "invalid type: floating point `1000.0`, expected i64"},
      {kSave, with_note("updatedAt", Json(std::uint64_t{1} << 63)),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {kSave, with_note("pinned", 0), "invalid type: integer `0`, expected a boolean"},
      {kSave, with_note("id", nullptr), "invalid type: null, expected a string"},
      {kSave, with_note("syncedBody", 3), "invalid type: integer `3`, expected a string"},
      {kSave, no_note, "missing field `note`"},
      {kSave, with_member(save_request(note, op), "operationJson", nullptr),
       "invalid type: null, expected a string"},
      {kSave, "x", "invalid type: string \"x\", expected struct SaveRequest"},
      {kSave, save_request("note", op), "invalid type: string \"note\", expected struct Note"},
      {kSave, four, "invalid length 4, expected fewer elements in array"},
      {kSave, Json::array({Json::array({"n1", "b", 1, 2})}),
       "invalid length 4, expected struct Note with 9 elements"},
      {kSave, with_note("body", "bad \xff byte"),
       "invalid value: string with invalid UTF-8 in field `body`, expected a UTF-8 string"},
      {kSave, with_note("body", "surrogate \xed\xa0\x80 half"),
       "invalid value: string with invalid UTF-8 in field `body`, expected a UTF-8 string"},
      {kSave, with_note("syncedBody", "overlong \xc0\xaf"),
       "invalid value: string with invalid UTF-8 in field `syncedBody`, expected a UTF-8 string"},
      {kSave, save_request(note, op + "\xf5"),
       "invalid value: string with invalid UTF-8 in field `operationJson`, expected a UTF-8 "
       "string"},
      {kCommit, bad_expected_note, "invalid type: null, expected i64"},
      {kCommit,
       with_member(commit_request(note, std::nullopt, std::nullopt, std::nullopt),
                   "nextOperationJson", 5),
       "invalid type: integer `5`, expected a string"},
      {kCommit, commit_request(note, std::nullopt, "\xe2\x82", std::nullopt),
       "invalid value: string with invalid UTF-8 in field `expectedOperationJson`, expected a "
       "UTF-8 string"},
      {kCommit, Json::array({note, nullptr, nullptr, nullptr, nullptr}),
       "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& [command, request, reason] : cases) {
    // The `replace` handler is needed for the failure message only: some requests hold invalid
    // UTF-8, and a plain `dump()` would throw on them.
    EXPECT_EQ(text_of(app->call(command, Json{{"request", request}})),
              invalid_args(command, reason))
        << request.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // Here the `request` argument itself is missing, which is reported with the command's name and
  // not as a missing field.
  EXPECT_EQ(text_of(app->call(kCommit, Json::object())),
            invalid_args(kCommit, "command native_commit_note_sync missing required key request"));
  EXPECT_EQ(state(), (Json{{"notes", Json::array()}, {"outbox", Json::array()}}));
}

TEST_F(NoteStoreTest, OptionalMembersAndArrayForms) {
  load();
  // No serverRevision stores 0; optional members may be left out.
  Json bare{{"id", "n1"}, {"body", "b"}, {"createdAt", 1}, {"updatedAt", 2}, {"pinned", true}};
  EXPECT_EQ(text_of(save(save_request(bare, op_text(bare)))), "true");
  EXPECT_EQ(note_row("n1"), (Json{{"id", "n1"}, {"body", "b"}, {"createdAt", 1}, {"updatedAt", 2},
                                  {"deletedAt", nullptr}, {"pinned", 1}, {"serverRevision", 0},
                                  {"syncedBody", nullptr}, {"purgedAt", nullptr}}));

  // Records given as arrays of their members in declaration order.
  Json note = make_note("n2");
  note["deletedAt"] = 40;
  note["serverRevision"] = 3;
  note["syncedBody"] = "base";
  const std::string op = op_text(note);
  // The order is id, body, created, updated, deleted, pinned, revision, merge base, purge time.
  // Reordering the members of the record would break requests in this form, even though those with
  // named members still worked.
  Json note_array = Json::array({"n2", "hello", 1000, 2000, 40, false, 3, "base", nullptr});
  EXPECT_EQ(text_of(save(Json::array({note_array, op}))), "true");
  EXPECT_EQ(note_row("n2"), expected_row(note));

  Json synced = note;
  synced["serverRevision"] = 4;
  synced["syncedBody"] = "hello";
  // Leaves out the ninth element: the purge time at the end is optional and counts as null.
  Json synced_array = Json::array({"n2", "hello", 1000, 2000, 40, false, 4, "hello"});
  // The three elements are the note, the expected note and the expected operation. The fourth, the
  // next operation, is left out and so counts as null, which is why the outbox row is gone
  // afterwards.
  EXPECT_EQ(text_of(commit(Json::array({synced_array, note_array, op}))), "true");
  EXPECT_EQ(note_row("n2"), expected_row(synced));
  EXPECT_EQ(outbox_text("n2"), std::nullopt);
}

TEST_F(NoteStoreTest, SaveOntoAPurgedRowAnswersFalseAndLeavesItAsItWas) {
  load();
  Json note = make_note("n1");
  const std::string op = seed(note);
  Json tomb = purge(note, op, 4000);
  const Json after_purge = state();
  ASSERT_EQ(note_row("n1")["purgedAt"], 4000);
  ASSERT_EQ(outbox_text("n1"), std::nullopt);

  // The page's save retries on false, then re-reads the row and finds the
  // purge; every try must be a plain false that writes nothing.
  Json edited = note;
  edited["body"] = "typed after the purge";
  // Nothing is pending and nothing is expected, so the outbox comparison alone would let the save
  // through. The purged row is what stops it, and repeating the call must not change the answer.
  for (int attempt = 0; attempt < 4; ++attempt) {
    EXPECT_EQ(text_of(save(save_request(edited, op_text(edited)))), "false");
    EXPECT_EQ(state(), after_purge);
  }

  // An outbox change made in the same call is rolled back with it.
  execute("INSERT INTO outbox (note_id, operation_json) VALUES ('n1', $1)", Json{op});
  const Json with_stray = state();
  EXPECT_EQ(text_of(save(save_request(edited, op_text(edited, "44444444-4444-4444-8444-444444444444"), op))),
            "false");
  EXPECT_EQ(state(), with_stray);

  // A note that itself carries purgedAt is never saved.
  EXPECT_EQ(text_of(save(save_request(tomb, op_text(tomb)))), "error: invalid_local_note_operation");
}

TEST_F(NoteStoreTest, CommitComparesEveryColumnOfTheExpectedNote) {
  load();
  Json note = make_note("n1");
  note["syncedBody"] = nullptr;
  const std::string op = seed(note);
  Json synced = note;
  synced["serverRevision"] = 1;
  synced["syncedBody"] = "hello";

  const Json before = state();
  // Each pair changes one column of an expectation that is otherwise right, and the expected
  // operation is right as well, so that column alone must make the commit lose. `syncedBody` is
  // NULL in the row, so `""` counts as different.
  const std::vector<std::pair<const char*, Json>> differing = {
      {"body", "hellO"},      {"createdAt", 1001},   {"updatedAt", 1999}, {"deletedAt", 5},
      {"pinned", true},       {"serverRevision", 1}, {"syncedBody", ""},
  };
  for (const auto& [column, value] : differing) {
    Json expected = note;
    expected[column] = value;
    EXPECT_EQ(text_of(commit(commit_request(synced, expected, op, std::nullopt))), "false")
        << column;
    EXPECT_EQ(state(), before) << column;
  }
  // The pending operation must be exactly the expected one, or absent when
  // none is expected.
  const std::string other_op = op_text(note, "55555555-5555-4555-8555-555555555555");
  // The note matches in both calls, so the outbox comparison decides. An expected operation with
  // another `opId` loses, and so does a null one while an operation is pending.
  EXPECT_EQ(text_of(commit(commit_request(synced, note, other_op, std::nullopt))), "false");
  EXPECT_EQ(text_of(commit(commit_request(synced, note, std::nullopt, std::nullopt))), "false");
  // No expected note means no row may exist.
  EXPECT_EQ(text_of(commit(commit_request(synced, std::nullopt, op, std::nullopt))), "false");
  EXPECT_EQ(state(), before);

  // A matching commit without a next operation removes the pending one.
  EXPECT_EQ(text_of(commit(commit_request(synced, note, op, std::nullopt))), "true");
  EXPECT_EQ(note_row("n1"), expected_row(synced));
  EXPECT_EQ(outbox_text("n1"), std::nullopt);
  // …and answers true when there was none to remove.
  EXPECT_EQ(text_of(commit(commit_request(synced, synced, std::nullopt, std::nullopt))), "true");

  // The empty merge base is not NULL, in either direction.
  Json empty_base = synced;
  // In SQL, `NULL = ''` is neither true nor false, and `NULL = NULL` is not true either. The
  // comparison needs a form that handles NULL; a plain `=` would make notes without a merge base
  // lose each time.
  empty_base["syncedBody"] = "";
  EXPECT_EQ(text_of(commit(commit_request(empty_base, synced, std::nullopt, std::nullopt))), "true");
  const Json stored_empty = state();
  Json null_base = synced;
  null_base["syncedBody"] = nullptr;
  EXPECT_EQ(text_of(commit(commit_request(synced, null_base, std::nullopt, std::nullopt))), "false");
  Json absent_base = synced;
  // A missing `syncedBody` in the expected note means null and is not skipped, so it loses against
  // the stored empty text too.
  absent_base.erase("syncedBody");
  EXPECT_EQ(text_of(commit(commit_request(synced, absent_base, std::nullopt, std::nullopt))), "false");
  EXPECT_EQ(state(), stored_empty);

  // With a next operation, the outbox holds exactly its text.
  Json edited = empty_base;
  edited["body"] = "edited";
  const std::string next = op_text(edited, "66666666-6666-4666-8666-666666666666");
  EXPECT_EQ(text_of(commit(commit_request(edited, empty_base, std::nullopt, next))), "true");
  EXPECT_EQ(note_row("n1"), expected_row(edited));
  EXPECT_EQ(outbox_text("n1"), next);
}

TEST_F(NoteStoreTest, CommitWithoutExpectedNoteInsertsOnlyWhereNothingIsStored) {
  load();
  // A remote note new to this device.
  Json remote = make_note("r1", "from server");
  remote["serverRevision"] = 3;
  remote["syncedBody"] = "from server";
  EXPECT_EQ(text_of(commit(commit_request(remote, std::nullopt, std::nullopt, std::nullopt))), "true");
  EXPECT_EQ(note_row("r1"), expected_row(remote));
  // Now a row exists: the same commit loses.
  EXPECT_EQ(text_of(commit(commit_request(remote, std::nullopt, std::nullopt, std::nullopt))), "false");

  // A pending operation whose note row is missing: it must be the expected one.
  Json orphan = make_note("r2");
  const std::string orphan_op = op_text(orphan);
  execute("INSERT INTO outbox (note_id, operation_json) VALUES ('r2', $1)", Json{orphan_op});
  const Json before = state();
  // The missing note row fits the null expected note, but an operation is pending that the request
  // does not name. Both tables have to match, so the commit loses.
  EXPECT_EQ(text_of(commit(commit_request(orphan, std::nullopt, std::nullopt, std::nullopt))), "false");
  EXPECT_EQ(state(), before);
  EXPECT_EQ(text_of(commit(commit_request(orphan, std::nullopt, orphan_op, std::nullopt))), "true");
  EXPECT_EQ(note_row("r2"), expected_row(orphan));
  EXPECT_EQ(outbox_text("r2"), std::nullopt);
}

TEST_F(NoteStoreTest, CommitChecksRefuseBeforeWriting) {
  load();
  Json note = make_note("n1");
  const std::string op = seed(note);
  Json purged_row = make_note("p1", "");
  // The merge base is already empty, so the purged row made from this note differs from it only in
  // deletion and purge time.
  purged_row["syncedBody"] = "";
  const std::string purged_op = seed(purged_row);
  Json tomb = purge(purged_row, purged_op, 4000);

  // The cases below start from this record and each break one rule of a purge: empty body, empty
  // merge base, deleted, not pinned, no next operation.
  auto tombstone_of = [](Json n) {
    n["body"] = "";
    n["syncedBody"] = nullptr;
    n["deletedAt"] = 3000;
    n["pinned"] = false;
    n["purgedAt"] = 4000;
    return n;
  };
  auto with = [](Json n, const char* key, Json value) {
    n[key] = std::move(value);
    return n;
  };
  // The expected note in this case is the stored tombstone, so the comparison would succeed. The
  // refusal comes from the rule that a purged note stays purged and keeps its time; changing 4000
  // to 4001 is refused for the same reason.
  Json unpurged_tomb = tomb;
  unpurged_tomb.erase("purgedAt");
  Json other_id = with(note, "id", "n2");
  Json edited = with(note, "body", "edited");
  // The expected operation is examined as well as compared: it must be a JSON object whose
  // `noteId` is the note's. The last case saves an edited body with the operation of the old one,
  // so note and next operation disagree.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"purge with a next operation",
       commit_request(tombstone_of(note), note, op, op_text(tombstone_of(note)))},
      {"purge with a body", commit_request(with(tombstone_of(note), "body", "x"), note, op, std::nullopt)},
      {"purge with a merge base",
       commit_request(with(tombstone_of(note), "syncedBody", "x"), note, op, std::nullopt)},
      {"purge not deleted",
       commit_request(with(tombstone_of(note), "deletedAt", nullptr), note, op, std::nullopt)},
      {"purge pinned", commit_request(with(tombstone_of(note), "pinned", true), note, op, std::nullopt)},
      {"un-purging a purged row", commit_request(unpurged_tomb, tomb, std::nullopt, std::nullopt)},
      {"another purge time", commit_request(with(tomb, "purgedAt", 4001), tomb, std::nullopt, std::nullopt)},
      {"expected note of another id", commit_request(note, other_id, op, std::nullopt)},
      {"empty note id", commit_request(with(note, "id", ""), std::nullopt, std::nullopt, std::nullopt)},
      {"expected operation not JSON", commit_request(note, note, "{\"noteId\":\"n1\"", std::nullopt)},
      {"expected operation of another note", commit_request(note, note, op_text(other_id), std::nullopt)},
      {"expected operation not an object", commit_request(note, note, "[\"n1\"]", std::nullopt)},
      {"next operation for another body", commit_request(edited, note, op, op)},
  };
  const Json before = state();
  for (const auto& [name, request] : cases) {
    // These answers are errors and not `false`: the request itself is invalid, whereas `false`
    // means that the stored data did not match.
    EXPECT_EQ(text_of(commit(request)), "error: invalid_local_note_operation") << name;
    EXPECT_EQ(state(), before) << name;
  }

  // A purge as the sync pass writes it: the pending operation goes with it,
  // and the tombstone can later be confirmed with the same purge time only.
  Json purge_n1 = tombstone_of(note);
  purge_n1["syncedBody"] = "";
  EXPECT_EQ(text_of(commit(commit_request(purge_n1, note, op, std::nullopt))), "true");
  EXPECT_EQ(note_row("n1"), expected_row(purge_n1));
  EXPECT_EQ(outbox_text("n1"), std::nullopt);
  EXPECT_EQ(text_of(commit(commit_request(purge_n1, purge_n1, std::nullopt, std::nullopt))), "true");
  // An expectation of the unpurged row no longer matches it.
  EXPECT_EQ(text_of(commit(commit_request(purge_n1, note, std::nullopt, std::nullopt))), "false");
}

TEST_F(NoteStoreTest, DatabaseFailuresRollBackAndBecomeOneCode) {
  load();
  Json note = make_note("n1");
  const std::string op = seed(note);

  // The note step fails after the outbox step of the same save succeeded.
  execute("CREATE TRIGGER no_notes BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  Json edited = note;
  edited["body"] = "edited";
  const std::string next = op_text(edited, "77777777-7777-4777-8777-777777777777");
  Json before = state();
  // The right expectation `op` lets the outbox step succeed first, so there is a change to undo
  // when the note step fails. The trigger's own message does not reach the caller.
  EXPECT_EQ(text_of(save(save_request(edited, next, op))), "error: local_note_storage_failed");
  EXPECT_EQ(state(), before);
  execute("DROP TRIGGER no_notes");

  // The outbox step of a commit fails after its note step.
  execute("CREATE TRIGGER keep_outbox BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
  Json synced = note;
  synced["serverRevision"] = 1;
  before = state();
  EXPECT_EQ(text_of(commit(commit_request(synced, note, op, std::nullopt))),
            "error: local_note_storage_failed");
  EXPECT_EQ(state(), before);
  execute("DROP TRIGGER keep_outbox");
  // The same request succeeds once the trigger is gone, so the failed call left no open
  // transaction or half-written state.
  EXPECT_EQ(text_of(commit(commit_request(synced, note, op, std::nullopt))), "true");
}

TEST_F(NoteStoreTest, ManyCommitsInOneCallEachKeepTheirOwnCompareAndSwap) {
  EXPECT_EQ(text_of(commit_many(Json::array({commit_request(make_note("x"), std::nullopt, std::nullopt,
                                                            std::nullopt)}))),
            "error: local_note_database_not_loaded");
  load();
  Json a = make_note("a", "alpha");
  Json b = make_note("b", "beta");
  const std::string a_op = seed(a);
  const std::string b_op = seed(b);
  // Makes the note look confirmed by the server: revision 1 and a merge base equal to the body.
  // The parameter is a copy, so `a` and `b` keep the values stored by `seed`.
  auto synced = [](Json n) {
    n["serverRevision"] = 1;
    n["syncedBody"] = n["body"];
    return n;
  };
  Json remote = synced(make_note("r", "from server"));
  // This body is never stored. Used as the expected note below, it makes the second commit stale
  // while its expected operation is still right.
  Json b_later = b;
  b_later["body"] = "beta, typed meanwhile";

  // In order: a matches; b names a stale note and is refused alone; the new
  // note r is inserted, and a second commit of r then finds its row; a
  // commit on top of a's first commit (same call) sees it.
  Json a2 = synced(a);
  a2["body"] = "alpha 2";
  const std::string a2_op = op_text(a2, "22222222-2222-4222-8222-222222222222");
  // The last commit expects `synced(a)`, a row that exists only after the first commit of this
  // list. It can win only if the commits run in order and each one sees the writes before it.
  Json commits = Json::array({
      commit_request(synced(a), a, a_op, std::nullopt),
      commit_request(synced(b_later), b_later, b_op, std::nullopt),
      commit_request(remote, std::nullopt, std::nullopt, std::nullopt),
      commit_request(remote, std::nullopt, std::nullopt, std::nullopt),
      commit_request(a2, synced(a), std::nullopt, a2_op),
  });
  // Lost commits give `false` at their own position and leave the winners in place. Only failed
  // checks and storage errors undo the whole list.
  EXPECT_EQ(text_of(commit_many(commits)), "[true,false,true,false,true]");
  EXPECT_EQ(note_row("a"), expected_row(a2));
  EXPECT_EQ(outbox_text("a"), a2_op);
  EXPECT_EQ(note_row("b"), expected_row(b));
  EXPECT_EQ(outbox_text("b"), b_op);
  EXPECT_EQ(note_row("r"), expected_row(remote));

  // An empty list writes nothing and answers an empty list.
  EXPECT_EQ(text_of(commit_many(Json::array())), "[]");

  // One commit that fails its checks fails the call, and nothing is written.
  Json before = state();
  Json bad_next = synced(b);
  // The first commit is valid and would win alone. It must still leave no trace, because the next
  // operation of the second one is not JSON.
  Json refused = Json::array({commit_request(synced(b), b, b_op, std::nullopt),
                              commit_request(bad_next, b, b_op, std::string("not json"))});
  EXPECT_EQ(text_of(commit_many(refused)), "error: invalid_local_note_operation");
  EXPECT_EQ(state(), before);

  // A database failure in the second commit undoes the first too.
  execute("CREATE TRIGGER keep_outbox BEFORE DELETE ON outbox WHEN OLD.note_id = 'b' "
          "BEGIN SELECT RAISE(ABORT, 'no'); END");
  Json c = make_note("c", "gamma");
  Json failing = Json::array({commit_request(synced(c), std::nullopt, std::nullopt, std::nullopt),
                              commit_request(synced(b), b, b_op, std::nullopt)});
  EXPECT_EQ(text_of(commit_many(failing)), "error: local_note_storage_failed");
  EXPECT_EQ(state(), before);
  execute("DROP TRIGGER keep_outbox");
  // The unchanged list wins as a whole. Its first commit expects no row for `c`, so this also
  // shows that the failed call left none.
  EXPECT_EQ(text_of(commit_many(failing)), "[true,true]");

  // Unreadable: not a list, too many, or one unreadable commit.
  EXPECT_EQ(text_of(app->call(kCommitMany, Json{{"request", Json{{"commits", 5}}}})),
            invalid_args(kCommitMany, "invalid type: integer `5`, expected a sequence"));
  Json too_many = Json::array();
  // `<=` makes one commit more than the limit, so 1001 with a limit of 1000. They are copies of
  // one commit, since the count alone must refuse the call.
  for (std::size_t i = 0; i <= kMaxCommitsPerCall; ++i) too_many.push_back(commits[0]);
  EXPECT_EQ(text_of(commit_many(too_many)),
            invalid_args(kCommitMany, "invalid length 1001, expected at most 1000 commits"));
  Json no_note = commits[0];
  no_note.erase("note");
  // `rfind(prefix, 0) == 0` tests how the text starts. Only the argument error is fixed here; the
  // reason after it is left open.
  EXPECT_TRUE(text_of(commit_many(Json::array({commits[0], no_note}))).rfind(invalid_args(kCommitMany, ""), 0) == 0);
}

TEST_F(NoteStoreTest, RacingSavesOfOneNoteHaveExactlyOneWinner) {
  load();
  Json note = make_note("race");
  // All the calls save the same note with no expectation. Whichever runs first leaves an operation
  // pending, and the others must then find it and lose.
  constexpr int kCalls = 24;
  std::vector<std::string> ops;
  std::vector<std::future<Result<Json>>> answers;
  for (int i = 0; i < kCalls; ++i) {
    char id[40];
    // Each call gets its own `opId`, so the text in the outbox shows which one won. The id has 36
    // characters and fits the buffer with its terminator.
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    ops.push_back(op_text(note, id));
    answers.push_back(app->call_async(kSave, Json{{"request", save_request(note, ops.back())}},
                                      shell::Caller{"main", shell::kAppOrigin}));
  }
  int wins = 0;
  std::optional<std::string> winner;
  for (int i = 0; i < kCalls; ++i) {
    const std::string answer = text_of(answers[i].get());
    // A race must end in an ordinary `true` or `false`. A storage error, such as one from a locked
    // database, fails the test.
    ASSERT_TRUE(answer == "true" || answer == "false") << answer;
    if (answer == "true") {
      ++wins;
      winner = ops[i];
    }
  }
  EXPECT_EQ(wins, 1);
  // The stored text must belong to the call that was told it won. One winner alone would not rule
  // out a loser that had overwritten the outbox.
  EXPECT_EQ(outbox_text("race"), winner);
}

// The same table through the headless host, as a person checking by hand would.
TEST(NoteStoreCmd, OrvaneCmdRunsTheNoteCommands) {
#ifndef ORVANE_CMD_PATH
  GTEST_SKIP() << "orvane-cmd is not built";
#else
  TempDir tmp;
  Json note = make_note("n1");
  const std::string op = op_text(note);
  // One JSON command per line: the same save twice, then a query that reads the outbox. The
  // answers come back in the same order, one per line, and are checked by position.
  std::ofstream(tmp.path() / "in") << Json{{"cmd", kSave}, {"args", {{"request", save_request(note, op)}}}}.dump() << "\n"
                                   << Json{{"cmd", kSave}, {"args", {{"request", save_request(note, op)}}}}.dump() << "\n"
                                   << Json{{"cmd", "plugin:sql|select"},
                                           {"args", {{"db", kUrl}, {"query", "SELECT operation_json AS t FROM outbox"}, {"values", Json::array()}}}}
                                          .dump()
                                   << "\n";
  // Both runs use the same folders and the same input, so anything stored by the first would be
  // visible to the second. The output file is written anew each time.
  auto run = [&](const std::string& extra) {
    const std::string dirs = " --data " + (tmp.path() / "data").string() + " --config " +
                             (tmp.path() / "config").string() + " --cache " +
                             (tmp.path() / "cache").string();
    const std::string line = std::string(ORVANE_CMD_PATH) + dirs + extra + " --stdio < " +
                             (tmp.path() / "in").string() + " > " + (tmp.path() / "out").string();
    // The exit status is 0 even in the run where a save is refused: a failing command shows only
    // in its answer line, as `"ok":false`.
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    std::ifstream in(tmp.path() / "out");
    std::vector<Json> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
    return lines;
  };
  // This run has to come first. Its saves are refused and store nothing, so the first save of the
  // loaded run still finds an empty outbox and wins.
  auto unloaded = run(" --no-load");
  ASSERT_EQ(unloaded.size(), 3u);
  EXPECT_EQ(unloaded[0], (Json{{"ok", false}, {"error", "local_note_database_not_loaded"}}));

  auto loaded = run("");
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], (Json{{"ok", true}, {"value", true}}));
  // The second save is identical but names no expectation, and the first one has left its
  // operation pending. That is a lost compare-and-swap, so the call is still `ok` and its value is
  // `false`.
  EXPECT_EQ(loaded[1], (Json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(loaded[2], (Json{{"ok", true}, {"value", Json::array({Json{{"t", op}}})}}));
#endif
}

}  // namespace
}  // namespace orvane::note_store
