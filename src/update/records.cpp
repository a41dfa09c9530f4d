/*
 * Converts the update records between their structs and JSON. Writing goes through `ordered` or
 * `generic` to build an object, then `indented` to turn it into text. Reading runs the other way:
 * `read_record` parses the text, and a callback pulls the members out through one `Fields` object,
 * whose single ok flag decides whether the record is handed over. The key names stand in both
 * directions, so a key added to a writer must also join the reader's list, or the reader refuses
 * the new text.
 */
#include "update/records.h"

#include <limits>

#include "common/json_strict.h"

namespace orvane::update_state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
// Records as read: members in the order the text gives them.
using Parsed = json_strict::OrderedJson;

// Records nest three levels at most (a backup, its list, an entry); anything
// deeper is refused before it is built.
constexpr std::size_t kMaxDepth = 8;

// Reads the members of one record from its object or array form; the first
// refusal sticks.
class Fields {
 public:
  // The array form is checked for its count alone; the members' types are judged later, as each is
  // fetched. In the object form a missing key passes here, and is refused by `required` or read as
  // absent by `optional`.
  Fields(const Parsed& value, std::initializer_list<const char*> keys) : value_(value), keys_(keys) {
    if (value.is_array()) {
      ok_ = value.size() == keys_.size();
    } else if (value.is_object()) {
      for (const auto& item : value.items()) {
        bool known = false;
        for (const char* k : keys_) known = known || item.key() == k;
        if (!known) ok_ = false;
      }
    } else {
      ok_ = false;
    }
  }
  bool ok() const { return ok_; }

  // A wrong type marks the whole record as refused and leaves `out` as it was. The `void` cast
  // gives both arms of the conditional the same type.
  void text(const char* key, std::string& out) {
    if (const Parsed* v = required(key)) v->is_string() ? void(out = v->get<std::string>()) : fail();
  }
  void text(const char* key, std::optional<std::string>& out) {
    if (const Parsed* v = optional(key)) v->is_string() ? void(out = v->get<std::string>()) : fail();
  }
  void flag(const char* key, bool& out) {
    if (const Parsed* v = required(key)) v->is_boolean() ? void(out = v->get<bool>()) : fail();
  }
  template <typename T>
  void number(const char* key, T& out) {
    if (const Parsed* v = required(key)) read_number(*v, out);
  }
  // More specialised than the plain `T&` form, so overload resolution picks it for optional
  // fields. A missing or null member leaves `out` as it was.
  template <typename T>
  void number(const char* key, std::optional<T>& out) {
    if (const Parsed* v = optional(key)) {
      // Read into a local first, so that a refused number does not leave the optional set.
      T n{};
      if (read_number(*v, n)) out = n;
    }
  }
  // Null counts as missing. It also returns null after any earlier refusal, because `find` then
  // finds nothing.
  const Parsed* required(const char* key) {
    const Parsed* v = find(key);
    if (!v || v->is_null()) {
      fail();
      return nullptr;
    }
    return v;
  }
  void fail() { ok_ = false; }

 private:
  // A key's place in `keys_` is also its place in the array form: "phase" is second in the
  // transaction's list, so it is read from `value_[1]`.
  const Parsed* find(const char* key) {
    std::size_t index = 0;
    while (index < keys_.size() && std::string_view(keys_[index]) != key) ++index;
    // The ok test also guards the indexing below: an array of the wrong length was refused in the
    // constructor, so `index` cannot run past its end.
    if (!ok_ || index == keys_.size()) return nullptr;
    if (value_.is_array()) return &value_[index];
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  const Parsed* optional(const char* key) {
    const Parsed* v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  template <typename T>
  bool read_number(const Parsed& v, T& out) {
    // Only a number written without sign, fraction or exponent reads as
    // unsigned; 1.0, -1, "1" and 1e0 do not.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      fail();
      return false;
    }
    out = static_cast<T>(v.get<std::uint64_t>());
    return true;
  }

  // Held by reference, and the pointers handed out point into it, so the parsed value must outlive
  // this object.
  const Parsed& value_;
  std::vector<const char*> keys_;
  bool ok_ = true;
};

// Keeps the key in the object with a null value when the optional is empty.
template <typename T>
json null_or(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// `read` fills the record and returns whether it was accepted. On false the partly filled record
// is dropped, so callers see a complete record or the error, with malformed text and wrong members
// sharing one code.
template <typename Record, typename Read>
Result<Record> read_record(std::string_view text, Read read) {
  std::optional<Parsed> value = json_strict::parse(text, kMaxDepth);
  if (!value) return Result<Record>::Error(kCacheInvalid);
  Record record;
  if (!read(*value, record)) return Result<Record>::Error(kCacheInvalid);
  return record;
}

// Any string passes as `kind`, and any 32-bit number as `mode`; their meaning is not checked here.
// Only `target` may be null or missing.
bool read_entry(const Parsed& value, BundleEntry& e) {
  Fields f(value, {"path", "kind", "bytes", "sha256", "mode", "target"});
  f.text("path", e.path);
  f.text("kind", e.kind);
  f.number("bytes", e.bytes);
  f.text("sha256", e.sha256);
  f.number("mode", e.mode);
  f.text("target", e.target);
  return f.ok();
}

template <typename J>
Result<std::string> dump_indented(const J& value) {
  try {
    // The strict handler throws on text that is not UTF-8, which the catch below turns into the
    // error code. Other characters are written unescaped, so the limit counts their UTF-8 bytes; a
    // text of exactly 131072 bytes still passes.
    std::string text = value.dump(2, ' ', /*ensure_ascii=*/false, J::error_handler_t::strict);
    if (text.size() > kRecordLimit) return Result<std::string>::Error(kCacheInvalid);
    return text;
  } catch (const nlohmann::json::exception&) {
    return Result<std::string>::Error(kCacheInvalid);
  }
}

}  // namespace

// `ordered_json` keeps insertion order, so the order of these assignments is the order of keys in
// the file.
ordered_json ordered(const Transaction& t) {
  ordered_json o = ordered_json::object();
  o["schema"] = t.schema;
  o["phase"] = t.phase;
  o["fromVersion"] = t.from_version;
  o["targetVersion"] = t.target_version;
  // Both arms are spelled as `ordered_json` because the conditional needs one common type.
  o["archiveSha256"] = t.archive_sha256 ? ordered_json(*t.archive_sha256) : ordered_json(nullptr);
  o["pendingIntent"] = t.pending_intent ? ordered_json(*t.pending_intent) : ordered_json(nullptr);
  o["attempts"] = t.attempts;
  o["lastErrorCode"] = t.last_error_code ? ordered_json(*t.last_error_code) : ordered_json(nullptr);
  o["lastErrorAt"] = t.last_error_at ? ordered_json(*t.last_error_at) : ordered_json(nullptr);
  o["updatedAt"] = t.updated_at;
  o["processId"] = t.process_id;
  o["sessionId"] = t.session_id;
  o["rollback"] = t.rollback ? ordered_json(*t.rollback) : ordered_json(nullptr);
  return o;
}

// No member is optional, so null is never written here, and `read_cache` refuses null for every
// key.
ordered_json ordered(const Cache& c) {
  ordered_json o = ordered_json::object();
  o["schema"] = c.schema;
  o["version"] = c.version;
  o["url"] = c.url;
  o["signature"] = c.signature;
  o["keyHash"] = c.key_hash;
  o["sha256"] = c.sha256;
  o["bytes"] = c.bytes;
  o["verifiedAt"] = c.verified_at;
  return o;
}

ordered_json ordered(const Launch& l) {
  ordered_json o = ordered_json::object();
  o["schema"] = l.schema;
  o["actualVersion"] = l.actual_version;
  o["executableSha256"] = l.executable_sha256;
  o["processId"] = l.process_id;
  o["sessionId"] = l.session_id;
  o["readyAt"] = l.ready_at;
  o["confirmedUpdate"] = l.confirmed_update;
  o["targetVersion"] = l.target_version ? ordered_json(*l.target_version) : ordered_json(nullptr);
  return o;
}

ordered_json ordered(const BundleEntry& e) {
  ordered_json o = ordered_json::object();
  o["path"] = e.path;
  o["kind"] = e.kind;
  o["bytes"] = e.bytes;
  o["sha256"] = e.sha256;
  o["mode"] = e.mode;
  o["target"] = e.target ? ordered_json(*e.target) : ordered_json(nullptr);
  return o;
}

ordered_json ordered(const Backup& b) {
  ordered_json o = ordered_json::object();
  o["schema"] = b.schema;
  o["sourceApp"] = b.source_app;
  o["parentDevice"] = b.parent_device;
  o["parentInode"] = b.parent_inode;
  o["rootMode"] = b.root_mode;
  // Entries keep the order they have in the vector, and `read_backup` restores them in that order.
  ordered_json entries = ordered_json::array();
  for (const BundleEntry& e : b.entries) entries.push_back(ordered(e));
  o["entries"] = std::move(entries);
  o["createdAt"] = b.created_at;
  return o;
}

// A braced list made up of pairs that start with a string becomes an object. `json` sorts its
// keys, so "archiveSha256" comes first and "updatedAt" last, whatever the order here.
json generic(const Transaction& t) {
  return {{"schema", t.schema},
          {"phase", t.phase},
          {"fromVersion", t.from_version},
          {"targetVersion", t.target_version},
          {"archiveSha256", null_or(t.archive_sha256)},
          {"pendingIntent", null_or(t.pending_intent)},
          {"attempts", t.attempts},
          {"lastErrorCode", null_or(t.last_error_code)},
          {"lastErrorAt", null_or(t.last_error_at)},
          {"updatedAt", t.updated_at},
          {"processId", t.process_id},
          {"sessionId", t.session_id},
          {"rollback", null_or(t.rollback)}};
}

json generic(const Launch& l) {
  return {{"schema", l.schema},
          {"actualVersion", l.actual_version},
          {"executableSha256", l.executable_sha256},
          {"processId", l.process_id},
          {"sessionId", l.session_id},
          {"readyAt", l.ready_at},
          {"confirmedUpdate", l.confirmed_update},
          {"targetVersion", null_or(l.target_version)}};
}

Result<std::string> indented(const ordered_json& value) { return dump_indented(value); }
Result<std::string> indented(const json& value) { return dump_indented(value); }

Result<Transaction> read_transaction(std::string_view text) {
  return read_record<Transaction>(text, [](const Parsed& v, Transaction& t) {
    // This list fixes the positions of the array form, so reordering it changes which value each
    // member gets. The calls below look up by key and may stand in any order.
    Fields f(v, {"schema", "phase", "fromVersion", "targetVersion", "archiveSha256", "pendingIntent",
                 "attempts", "lastErrorCode", "lastErrorAt", "updatedAt", "processId", "sessionId",
                 "rollback"});
    f.number("schema", t.schema);
    // Any string is accepted as a phase; whether it is a known one is left to the caller.
    f.text("phase", t.phase);
    f.text("fromVersion", t.from_version);
    f.text("targetVersion", t.target_version);
    f.text("archiveSha256", t.archive_sha256);
    f.text("pendingIntent", t.pending_intent);
    f.number("attempts", t.attempts);
    f.text("lastErrorCode", t.last_error_code);
    f.number("lastErrorAt", t.last_error_at);
    f.number("updatedAt", t.updated_at);
    f.number("processId", t.process_id);
    f.text("sessionId", t.session_id);
    f.text("rollback", t.rollback);
    return f.ok();
  });
}

Result<Cache> read_cache(std::string_view text) {
  return read_record<Cache>(text, [](const Parsed& v, Cache& c) {
    Fields f(v, {"schema", "version", "url", "signature", "keyHash", "sha256", "bytes", "verifiedAt"});
    f.number("schema", c.schema);
    f.text("version", c.version);
    f.text("url", c.url);
    f.text("signature", c.signature);
    f.text("keyHash", c.key_hash);
    f.text("sha256", c.sha256);
    f.number("bytes", c.bytes);
    f.number("verifiedAt", c.verified_at);
    return f.ok();
  });
}

Result<Launch> read_launch(std::string_view text) {
  return read_record<Launch>(text, [](const Parsed& v, Launch& l) {
    Fields f(v, {"schema", "actualVersion", "executableSha256", "processId", "sessionId", "readyAt",
                 "confirmedUpdate", "targetVersion"});
    f.number("schema", l.schema);
    f.text("actualVersion", l.actual_version);
    f.text("executableSha256", l.executable_sha256);
    f.number("processId", l.process_id);
    f.text("sessionId", l.session_id);
    f.number("readyAt", l.ready_at);
    f.flag("confirmedUpdate", l.confirmed_update);
    // The one member that may be null or missing; the others are required.
    f.text("targetVersion", l.target_version);
    return f.ok();
  });
}

Result<Backup> read_backup(std::string_view text) {
  return read_record<Backup>(text, [](const Parsed& v, Backup& b) {
    Fields f(v, {"schema", "sourceApp", "parentDevice", "parentInode", "rootMode", "entries",
                 "createdAt"});
    f.number("schema", b.schema);
    f.text("sourceApp", b.source_app);
    f.number("parentDevice", b.parent_device);
    f.number("parentInode", b.parent_inode);
    f.number("rootMode", b.root_mode);
    // An empty list is accepted, a missing or null one is not.
    if (const Parsed* list = f.required("entries")) {
      if (!list->is_array()) f.fail();
      // Anything but an array is replaced by an empty one, since looping over an object would
      // visit its values as if they were entries. The conditional yields a temporary, which the
      // range-for keeps alive until the loop ends.
      for (const Parsed& item : list->is_array() ? *list : Parsed::array()) {
        // Made afresh for each item, so an absent `target` cannot keep the previous entry's value.
        BundleEntry e;
        if (!read_entry(item, e)) {
          // One bad entry refuses the whole backup, so the rest need not be read.
          f.fail();
          break;
        }
        b.entries.push_back(std::move(e));
      }
    }
    f.number("createdAt", b.created_at);
    return f.ok();
  });
}

}  // namespace orvane::update_state
