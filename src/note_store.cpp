#include "note_store.h"

#include <sqlite3.h>

#include <array>
#include <bit>
#include <cstring>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "shell/migrations.h"

namespace orvane::note_store {

namespace {

using shell::RecordReader;

// ---- reading requests ----

// Well-formed UTF-8 as the Unicode standard's table of byte sequences has
// it: no overlong forms, no surrogate halves, nothing above U+10FFFF. Each
// lead byte fixes the length and the range of the byte after it.
bool valid_utf8(std::string_view s) {
  constexpr bool kLittleEndian = std::endian::native == std::endian::little;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto tail = [p](std::size_t at) { return (p[at] & 0xC0) == 0x80; };
  while (i < n) {
    // Note text is mostly ASCII; skip it 16 bytes at a time, then up to the
    // first byte that is not.
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if ((a | b) & 0x8080808080808080ULL) break;
      i += 16;
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (const std::uint64_t high = word & 0x8080808080808080ULL) {
        if constexpr (kLittleEndian) i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        break;
      }
      i += 8;
    }
    // Byte by byte up to the next ASCII byte, so a run of CJK text does not
    // go back to the word loops after every character.
    for (;;) {
      if constexpr (kLittleEndian) {
        // Two three-byte characters at a time whose leads (E1-EC, EE-EF)
        // allow any continuation bytes: most CJK text.
        while (i + 8 <= n) {
          std::uint64_t w;
          std::memcpy(&w, p + i, 8);
          if ((w & 0x0000C0C0F0C0C0F0ULL) != 0x00008080E08080E0ULL) break;
          const unsigned first = w & 0x0F, second = (w >> 24) & 0x0F;
          if (first == 0x0 || first == 0xD || second == 0x0 || second == 0xD) break;
          i += 6;
        }
      }
      if (i >= n) return true;
      const unsigned char c = p[i];
      if (c < 0x80) {
        ++i;
        break;
      }
      if (c >= 0xE1 && c <= 0xEC) {
        if (n - i < 3 || !tail(i + 1) || !tail(i + 2)) return false;
        i += 3;
      } else if (c >= 0xC2 && c <= 0xDF) {
        if (n - i < 2 || !tail(i + 1)) return false;
        i += 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        if (n - i < 3 || !tail(i + 1) || !tail(i + 2)) return false;
        const unsigned char d = p[i + 1];
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F)) return false;
        i += 3;
      } else if (c >= 0xF0 && c <= 0xF4) {
        if (n - i < 4 || !tail(i + 1) || !tail(i + 2) || !tail(i + 3)) return false;
        const unsigned char d = p[i + 1];
        if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F)) return false;
        i += 4;
      } else {
        return false;
      }
    }
  }
  return true;
}

std::optional<std::string> check_text(std::string_view key, std::string_view text) {
  if (valid_utf8(text)) return std::nullopt;
  return "invalid value: string with invalid UTF-8 in field `" + std::string(key) +
         "`, expected a UTF-8 string";
}

std::optional<std::string> check_maybe_text(std::string_view key,
                                            const std::optional<std::string>& text) {
  return text ? check_text(key, *text) : std::nullopt;
}

std::optional<std::string> check_note_texts(const Note& note) {
  if (auto e = check_text("id", note.id)) return e;
  if (auto e = check_text("body", note.body)) return e;
  return check_maybe_text("syncedBody", note.synced_body);
}

// ---- the members of an operation text ----

// A strict JSON scanner (RFC 8259: UTF-8, no comments, exactly one value
// with white space around it) that keeps only the top-level members the
// checks look at. It builds no document: a note's body arrives twice per
// save (note and operation), and the operation's copy is compared in place.
enum Field : int { kOpId, kNoteId, kBody, kCreatedAt, kUpdatedAt, kDeletedAt, kPinned, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "opId", "noteId", "body", "createdAt", "updatedAt", "deletedAt", "pinned"};

struct Member {
  enum class Kind { Missing, Null, Boolean, Integer, Text, Other };
  Kind kind = Kind::Missing;
  bool boolean = false;
  std::int64_t integer = 0;
  bool empty_text = false;
};

struct OperationMembers {
  std::array<Member, kFieldCount> fields;
  const Member& operator[](Field f) const { return fields[f]; }
};

// Texts that a member must equal; a member given a target that is a text
// of another value makes the whole scan fail (the caller refuses it either
// way), so a `Text` member with a target always equals it.
using Targets = std::array<std::optional<std::string_view>, kFieldCount>;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The first byte at or after `pos` that ends a plain run of string content:
// a quote, a backslash or a control character.
std::size_t find_special(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (pos + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + pos, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                              ((w - kOnes * 0x20) & ~w);
    if (hit & kHighs) break;
    pos += 8;
  }
  while (pos < n && p[pos] != '"' && p[pos] != '\\' && p[pos] >= 0x20) ++pos;
  return pos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view s, std::size_t pos, std::uint32_t& out) {
  if (s.size() - pos < 4) return false;
  out = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int v = hex_value(s[pos + i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class JsonScanner {
 public:
  JsonScanner(std::string_view text, const Targets& targets, OperationMembers& out)
      : s_(text), targets_(targets), out_(out) {}

  bool scan() {
    std::vector<char> open;  // '{' or '[' per level: no recursion, any depth
    bool top_object = false;
    int field = -1;  // the top-level member whose value comes next
    skip_ws();
    for (;;) {
      // A value.
      if (pos_ >= s_.size()) return false;
      Member* m = (open.size() == 1 && top_object && field >= 0) ? &out_.fields[field] : nullptr;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (m) m->kind = Member::Kind::Other;
        if (open.empty()) top_object = c == '{';
        open.push_back(c);
        ++pos_;
        skip_ws();
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (!member_key(open.size() == 1 && top_object, field)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        ++pos_;
        const std::optional<std::string_view> target = m ? targets_[field] : std::nullopt;
        if (target) {
          if (!string_equals(*target)) return false;
        } else if (!string_valid(nullptr)) {
          return false;
        }
        if (m) {
          m->kind = Member::Kind::Text;
          m->empty_text = last_string_empty_;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number(m)) return false;
      } else if (!literal(m)) {
        return false;
      }
      // After a value: close containers, or go on to the next element.
      for (;;) {
        skip_ws();
        if (open.empty()) return pos_ == s_.size();
        if (pos_ >= s_.size()) return false;
        const char d = s_[pos_++];
        if (d == ',') {
          skip_ws();
          if (open.back() == '{' && !member_key(open.size() == 1 && top_object, field)) {
            return false;
          }
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A key and its colon; at the top level also which member it names. A
  // key given twice makes the member ambiguous.
  bool member_key(bool top, int& field) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    std::string key;
    if (!string_valid(top ? &key : nullptr)) return false;
    if (top) {
      if (!keys_.insert(key).second) return false;
      field = -1;
      for (int f = 0; f < kFieldCount; ++f) {
        if (kFieldNames[f] == key) field = f;
      }
    }
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') return false;
    ++pos_;
    skip_ws();
    return true;
  }

  // One escape after its backslash, appended as UTF-8; lone surrogate
  // halves are refused, as they have no UTF-8 form.
  bool escape(std::string& out) {
    if (pos_ >= s_.size()) return false;
    const char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp;
    if (!read_hex4(s_, pos_, cp)) return false;
    pos_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u' ||
          !read_hex4(s_, pos_ + 2, low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(cp, out);
    return true;
  }

  // The rest of a string: valid escapes, no raw control characters, UTF-8
  // runs; its decoded text goes to `out` when asked for.
  bool string_valid(std::string* out) {
    std::string decoded;
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t end = find_special(s_, pos_);
      if (end >= s_.size()) return false;
      const std::string_view run = s_.substr(pos_, end - pos_);
      if (!valid_utf8(run)) return false;
      if (out) out->append(run);
      pos_ = end + 1;
      const char c = s_[end];
      if (c == '"') break;
      if (c != '\\') return false;  // a raw control character
      decoded.clear();
      if (!escape(decoded)) return false;
      if (out) out->append(decoded);
    }
    last_string_empty_ = pos_ - start == 1;
    return true;
  }

  // The rest of a string, compared with `target` as it is decoded. Equal
  // content is valid UTF-8 because the target is.
  bool string_equals(std::string_view target) {
    const std::size_t start = pos_;
    std::size_t t = 0;
    std::string decoded;
    for (;;) {
      const std::size_t end = find_special(s_, pos_);
      if (end >= s_.size()) return false;
      const std::size_t len = end - pos_;
      if (target.size() - t < len || std::memcmp(s_.data() + pos_, target.data() + t, len) != 0) {
        return false;
      }
      t += len;
      pos_ = end + 1;
      const char c = s_[end];
      if (c == '"') break;
      if (c != '\\') return false;
      decoded.clear();
      if (!escape(decoded)) return false;
      if (target.size() - t < decoded.size() ||
          target.compare(t, decoded.size(), decoded) != 0) {
        return false;
      }
      t += decoded.size();
    }
    last_string_empty_ = pos_ - start == 1;
    return t == target.size();
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; only the form without
  // fraction and exponent, within 64 bits, counts as an integer.
  bool number(Member* m) {
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return false;
    bool fits = true;
    std::int64_t value = 0;
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) {
        const int d = s_[pos_++] - '0';
        fits = fits && !__builtin_mul_overflow(value, 10, &value) &&
               !__builtin_sub_overflow(value, d, &value);  // built negative: reaches INT64_MIN
      }
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
      integer = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
      integer = false;
    }
    if (!negative && fits) fits = !__builtin_mul_overflow(value, -1, &value);
    if (m) {
      m->kind = integer && fits ? Member::Kind::Integer : Member::Kind::Other;
      m->integer = value;
    }
    return true;
  }

  bool literal(Member* m) {
    for (const auto& [word, kind, flag] :
         {std::tuple{std::string_view("true"), Member::Kind::Boolean, true},
          std::tuple{std::string_view("false"), Member::Kind::Boolean, false},
          std::tuple{std::string_view("null"), Member::Kind::Null, false}}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (m) {
          m->kind = kind;
          m->boolean = flag;
        }
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  const Targets& targets_;
  OperationMembers& out_;
  std::size_t pos_ = 0;
  bool last_string_empty_ = false;
  std::unordered_set<std::string> keys_;
};

// The members, or none when the text is not exactly one JSON value or a
// targeted member is a text other than its target. A value that is not an
// object has every member missing.
std::optional<OperationMembers> scan_operation(std::string_view text, const Targets& targets) {
  OperationMembers members;
  if (!JsonScanner(text, targets, members).scan()) return std::nullopt;
  return members;
}

bool integer_equals(const Member& m, std::int64_t expected) {
  return m.kind == Member::Kind::Integer && m.integer == expected;
}

// ---- statements ----

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Texts are bound without a copy: the request outlives the statement.
  Statement& text(std::string_view v) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text64(stmt_, ++index_, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    return *this;
  }
  Statement& maybe_text(const std::optional<std::string>& v) { return v ? text(*v) : null(); }
  Statement& integer(std::int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Statement& maybe_integer(const std::optional<std::int64_t>& v) { return v ? integer(*v) : null(); }
  Statement& flag(bool v) { return integer(v ? 1 : 0); }
  Statement& null() {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }

  // Runs to completion; the number of rows changed, or SQLite's message.
  Result<std::int64_t> run() {
    if (rc_ != SQLITE_OK) return Result<std::int64_t>::Error(sqlite3_errmsg(db_));
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Result<std::int64_t>::Error(sqlite3_errmsg(db_));
    return static_cast<std::int64_t>(sqlite3_changes(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  int index_ = 0;
};

// The nine columns of a note row, in column order.
Statement& bind_note_columns(Statement& s, const Note& n) {
  return s.text(n.body)
      .integer(n.created_at)
      .integer(n.updated_at)
      .maybe_integer(n.deleted_at)
      .flag(n.pinned)
      .integer(n.server_revision)
      .maybe_text(n.synced_body)
      .maybe_integer(n.purged_at);
}

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return Status::Ok();
  return Status::Error(sqlite3_errmsg(db));
}

// Ends a transaction that must not stay. SQLite itself rolls back after
// some failures; then there is nothing left to end.
bool roll_back(sqlite3* db) {
  if (sqlite3_get_autocommit(db)) return true;
  return exec(db, "ROLLBACK").ok();
}

// BEGIN, the body, then COMMIT on true and ROLLBACK on false or failure.
template <typename Body>
Result<bool> in_transaction(shell::DbPool& pool, Body body) {
  auto lease = pool.acquire();
  if (!lease) return Result<bool>::Error(storage_error(lease.code()));
  sqlite3* db = lease->get();
  // Deferred BEGIN: the first statement of both bodies is a write, so the
  // write lock is taken (and waited for) before anything is read.
  if (Status s = exec(db, "BEGIN"); !s) return Result<bool>::Error(storage_error(s.code()));
  Result<bool> answer = body(db);
  if (answer && *answer) {
    if (Status s = exec(db, "COMMIT"); !s) {
      roll_back(db);
      return Result<bool>::Error(storage_error(s.code()));
    }
    return true;
  }
  const bool ended = roll_back(db);
  if (!answer) return Result<bool>::Error(storage_error(answer.code()));
  if (!ended) return Result<bool>::Error(storage_error("rollback failed"));
  return false;
}

constexpr std::string_view kUpsertNote = R"SQL(
INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)
         ON CONFLICT(id) DO UPDATE SET body = excluded.body, created_at = excluded.created_at,
           updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, pinned = excluded.pinned,
           server_revision = excluded.server_revision, synced_body = excluded.synced_body,
           purged_at = excluded.purged_at WHERE notes.purged_at IS NULL
)SQL";

// Every column must equal the expected note (IS for the nullable ones, so
// NULL differs from any text, the empty one included), and the outbox must
// hold exactly the expected operation text, or nothing when none is expected.
constexpr std::string_view kCompareAndUpdateNote = R"SQL(
UPDATE notes SET body=?, created_at=?, updated_at=?, deleted_at=?, pinned=?, server_revision=?, synced_body=?, purged_at=?
             WHERE id=? AND body=? AND created_at=? AND updated_at=? AND deleted_at IS ? AND pinned=? AND server_revision=? AND synced_body IS ? AND purged_at IS ?
             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))
               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))
)SQL";

constexpr std::string_view kInsertAbsentNote = R"SQL(
INSERT INTO notes (id, body, created_at, updated_at, deleted_at, pinned, server_revision, synced_body, purged_at)
             SELECT ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM notes WHERE id=?)
             AND ((? IS NULL AND NOT EXISTS (SELECT 1 FROM outbox WHERE note_id=?))
               OR EXISTS (SELECT 1 FROM outbox WHERE note_id=? AND operation_json=?))
             ON CONFLICT(id) DO NOTHING
)SQL";

Status invalid() { return Status::Error(kInvalidOperation); }

// The checks of a commit, all before the transaction.
Status check_commit(const SyncCommitRequest& r) {
  const Note& n = r.note;
  if (n.purged_at) {
    // A purge is written only as an empty, deleted, unpinned tombstone
    // that nothing is queued for.
    if (!n.body.empty() || (n.synced_body && !n.synced_body->empty()) || !n.deleted_at ||
        n.pinned || r.next_operation_json) {
      return invalid();
    }
  }
  if (n.id.empty()) return invalid();
  if (r.expected_note) {
    const Note& p = *r.expected_note;
    // A stored purge is never undone nor given another time.
    if (p.purged_at && n.purged_at != p.purged_at) return invalid();
    if (p.id != n.id) return invalid();
  }
  if (r.expected_operation_json) {
    Targets targets;
    targets[kNoteId] = n.id;
    auto members = scan_operation(*r.expected_operation_json, targets);
    if (!members || (*members)[kNoteId].kind != Member::Kind::Text) return invalid();
  }
  if (r.next_operation_json) return validate_operation(n, *r.next_operation_json);
  return Status::Ok();
}

}  // namespace

// ---- readers ----

namespace {

std::optional<std::string> read_note_fields(RecordReader& r, Note& out) {
  r.field("id", out.id)
      .field("body", out.body)
      .field("createdAt", out.created_at)
      .field("updatedAt", out.updated_at)
      .optional("deletedAt", out.deleted_at)
      .field("pinned", out.pinned)
      .optional("serverRevision", out.server_revision)
      .optional("syncedBody", out.synced_body)
      .optional("purgedAt", out.purged_at);
  if (!r.ok()) return r.status().code();
  return check_note_texts(out);
}

}  // namespace

std::optional<std::string> read_value(const Json& v, Note& out) {
  RecordReader r(v, "Note", 9);
  return read_note_fields(r, out);
}

std::optional<std::string> take_value(Json& v, Note& out) {
  RecordReader r = RecordReader::taking(v, "Note", 9);
  return read_note_fields(r, out);
}

Result<Note> read_note(const Json& v) {
  Note note;
  if (auto e = read_value(v, note)) return Result<Note>::Error(*e);
  return note;
}

Result<SaveRequest> read_save_request(Json& v) {
  SaveRequest out;
  // The body arrives twice (note and operation) and the expected operation
  // once more: taken, not copied.
  RecordReader r = RecordReader::taking(v, "SaveRequest", 3);
  r.field("note", out.note)
      .field("operationJson", out.operation_json)
      .optional("expectedOperationJson", out.expected_operation_json);
  if (!r.ok()) return r.status();
  if (auto e = check_text("operationJson", out.operation_json)) return Result<SaveRequest>::Error(*e);
  if (auto e = check_maybe_text("expectedOperationJson", out.expected_operation_json)) {
    return Result<SaveRequest>::Error(*e);
  }
  return out;
}

Result<SyncCommitRequest> read_sync_commit_request(const Json& v) {
  SyncCommitRequest out;
  RecordReader r(v, "SyncCommitRequest", 4);
  r.field("note", out.note)
      .optional("expectedNote", out.expected_note)
      .optional("expectedOperationJson", out.expected_operation_json)
      .optional("nextOperationJson", out.next_operation_json);
  if (!r.ok()) return r.status();
  for (const auto& [key, text] :
       {std::pair{"expectedOperationJson", &out.expected_operation_json},
        std::pair{"nextOperationJson", &out.next_operation_json}}) {
    if (auto e = check_maybe_text(key, *text)) return Result<SyncCommitRequest>::Error(*e);
  }
  return out;
}

// ---- checks ----

Status validate_operation(const Note& note, std::string_view operation_json) {
  if (note.id.empty() || note.purged_at) return invalid();
  Targets targets;
  targets[kNoteId] = note.id;
  targets[kBody] = note.body;
  auto parsed = scan_operation(operation_json, targets);
  if (!parsed) return invalid();
  const OperationMembers& op = *parsed;
  if (op[kOpId].kind != Member::Kind::Text || op[kOpId].empty_text) return invalid();
  // A text member with a target equals it (see scan_operation).
  if (op[kNoteId].kind != Member::Kind::Text || op[kBody].kind != Member::Kind::Text) {
    return invalid();
  }
  if (!integer_equals(op[kCreatedAt], note.created_at)) return invalid();
  if (!integer_equals(op[kUpdatedAt], note.updated_at)) return invalid();
  const Member& deleted = op[kDeletedAt];
  const bool deleted_none = deleted.kind == Member::Kind::Missing || deleted.kind == Member::Kind::Null;
  if (note.deleted_at ? !integer_equals(deleted, *note.deleted_at) : !deleted_none) return invalid();
  if (op[kPinned].kind != Member::Kind::Boolean || op[kPinned].boolean != note.pinned) {
    return invalid();
  }
  return Status::Ok();
}

std::string storage_error(std::string_view) { return kStorageFailed; }

Result<std::shared_ptr<shell::DbPool>> find_database(const shell::DbInstances* instances) {
  std::shared_ptr<shell::DbPool> pool =
      instances ? instances->get(shell::kClientDatabaseUrl) : nullptr;
  if (!pool) return Result<std::shared_ptr<shell::DbPool>>::Error(kDatabaseNotLoaded);
  return pool;
}

// ---- transactions ----

Result<bool> save_in_transaction(sqlite3* db, const SaveRequest& r) {
  const Note& n = r.note;
  // The compare-and-swap on the pending operation.
  Result<std::int64_t> changed = [&] {
    if (r.expected_operation_json) {
      Statement s(db, "UPDATE outbox SET operation_json = ? WHERE note_id = ? AND operation_json = ?");
      return s.text(r.operation_json).text(n.id).text(*r.expected_operation_json).run();
    }
    Statement s(db,
                "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) "
                "ON CONFLICT(note_id) DO NOTHING");
    return s.text(n.id).text(r.operation_json).run();
  }();
  if (!changed) return changed.status();
  if (*changed == 0) return false;

  // The note itself, unless the stored row is purged.
  Statement note(db, kUpsertNote);
  note.text(n.id);
  changed = bind_note_columns(note, n).run();
  if (!changed) return changed.status();
  return *changed == 1;
}

Result<bool> commit_sync_in_transaction(sqlite3* db, const SyncCommitRequest& r) {
  const Note& n = r.note;
  const std::optional<std::string>& e = r.expected_operation_json;
  Result<std::int64_t> changed = [&] {
    if (r.expected_note) {
      const Note& p = *r.expected_note;
      Statement s(db, kCompareAndUpdateNote);
      bind_note_columns(s, n).text(n.id);
      bind_note_columns(s, p);
      return s.maybe_text(e).text(n.id).text(n.id).maybe_text(e).run();
    }
    Statement s(db, kInsertAbsentNote);
    bind_note_columns(s.text(n.id), n).text(n.id);
    return s.maybe_text(e).text(n.id).text(n.id).maybe_text(e).run();
  }();
  if (!changed) return changed.status();
  if (*changed == 0) return false;

  if (r.next_operation_json) {
    Statement s(db,
                "INSERT INTO outbox (note_id, operation_json) VALUES (?, ?) "
                "ON CONFLICT(note_id) DO UPDATE SET operation_json=excluded.operation_json");
    changed = s.text(n.id).text(*r.next_operation_json).run();
  } else {
    Statement s(db, "DELETE FROM outbox WHERE note_id=?");
    changed = s.text(n.id).run();
  }
  if (!changed) return changed.status();
  return true;
}

Result<bool> save(shell::DbPool& pool, const SaveRequest& request) {
  // The expected text is not examined: it only has to match byte for byte.
  if (Status s = validate_operation(request.note, request.operation_json); !s) return s;
  return in_transaction(pool, [&](sqlite3* db) { return save_in_transaction(db, request); });
}

Result<bool> commit_sync(shell::DbPool& pool, const SyncCommitRequest& request) {
  if (Status s = check_commit(request); !s) return s;
  return in_transaction(pool, [&](sqlite3* db) { return commit_sync_in_transaction(db, request); });
}

// ---- commands ----

namespace {

// The database is looked up before the request is examined, so a call made
// before the page loaded it fails the same way whatever it holds.
template <typename Request>
Result<Json> run_command(const shell::CommandCall& call, const Request& request,
                         Result<bool> (*write)(shell::DbPool&, const Request&)) {
  std::shared_ptr<shell::DbInstances> instances = call.app.state<shell::DbInstances>();
  auto pool = find_database(instances.get());
  if (!pool) return pool.status();
  Result<bool> answer = write(**pool, request);
  if (!answer) return answer.status();
  return Json(*answer);
}

}  // namespace

void register_commands(shell::NativeCommandDispatcher& dispatcher) {
  const shell::CommandTraits traits{shell::RunOn::Task, ""};
  dispatcher.add_request<SaveRequest>(
      kSaveCommand, traits, read_save_request,
      [](const shell::CommandCall& call, SaveRequest request) {
        return run_command(call, request, &save);
      });
  dispatcher.add_request<SyncCommitRequest>(
      kCommitCommand, traits, read_sync_commit_request,
      [](const shell::CommandCall& call, SyncCommitRequest request) {
        return run_command(call, request, &commit_sync);
      });
}

}  // namespace orvane::note_store
