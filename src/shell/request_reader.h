// Reading command arguments from the page's JSON.
//
// The shell refuses malformed arguments before a command body runs, with
//   invalid args `<key>` for command `<command>`: <reason>
// where the reason is "command <command> missing required key <key>" when the
// key is absent, else the reader's message about the value. A request record
// is read from a JSON object (by key) or a JSON array (by field position, in
// the order the fields are read); unknown keys are ignored.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

namespace orvane::shell {

using Json = nlohmann::json;

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);

// A name the caller chose, as an error text shows it: at most kShownNameBytes
// bytes, cut at a character boundary and marked with "…". A page can send a
// name of any size; echoing it whole would double it in every answer.
inline constexpr std::size_t kShownNameBytes = 128;
std::string shown_name(std::string_view name);
// "Command <name> not found", the name as shown_name gives it.
std::string command_not_found_text(std::string_view name);
// The name a shell plugin command goes by in its argument texts: "execute"
// for "plugin:sql|execute"; any other name as it is (shown_name applied).
std::string argument_command_name(std::string_view command);

// Arguments nest at most this many arrays and objects deep, the argument
// object itself included. Copying, comparing and printing JSON recurse, so a
// deeper value would take the process down; it is refused before anything
// copies it.
inline constexpr std::size_t kMaxArgumentDepth = 128;
// "nesting deeper than 128 levels"
std::string too_deep_reason();
// The first key of the argument object whose value nests too deep (checked
// without recursion), if any.
std::optional<std::string> too_deep_argument(const Json& args);
// The argument text refusing `key` of `command` for its depth.
std::string too_deep_args_text(std::string_view key, std::string_view command);

// Parses JSON text without ever building a part that nests deeper than
// `max_depth` arrays and objects (the outermost one is level 1), and without
// recursion, so a text of any depth costs no more than its size. Such a part
// is left out; `deep_path` names the first one: the keys (or array
// positions) from the outermost value down to it. `value` is discarded
// (is_discarded()) when the text is not JSON.
struct BoundedJson {
  Json value;
  std::optional<std::vector<std::string>> deep_path;
};
BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth);

// A call as the page or orvane-cmd sends it: {"cmd": name, "args": object},
// "args" optional, nothing in it nesting deeper than the arguments may.
struct CallMessage {
  enum class Problem { None, NotJson, NotObject, CommandNotText, ArgsNotObject, TooDeep };
  Problem problem = Problem::None;
  std::string command;
  Json args = Json::object();
  // For TooDeep inside "args": the shell's argument text naming the
  // argument; empty when the deep part lies elsewhere in the message.
  std::string too_deep_text;
};
CallMessage parse_call_message(std::string_view text);

// How a JSON value is named in a reader message: `null`, `boolean `true``,
// `integer `5``, `floating point `1.5``, `string "abc"`, `sequence`, `map`.
std::string describe_json(const Json& value);
// "invalid type: <describe_json>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

// Reads one value; returns the reason on failure.
std::optional<std::string> read_value(const Json& v, std::string& out);
std::optional<std::string> read_value(const Json& v, bool& out);
std::optional<std::string> read_value(const Json& v, std::int64_t& out);
std::optional<std::string> read_value(const Json& v, std::uint64_t& out);
std::optional<std::string> read_value(const Json& v, std::int32_t& out);
std::optional<std::string> read_value(const Json& v, std::uint32_t& out);
std::optional<std::string> read_value(const Json& v, double& out);
std::optional<std::string> read_value(const Json& v, Json& out);

template <typename T>
std::optional<std::string> read_value(const Json& v, std::optional<T>& out);
template <typename T>
std::optional<std::string> read_value(const Json& v, std::vector<T>& out);

// null reads as nullopt.
template <typename T>
std::optional<std::string> read_value(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto err = read_value(v, inner)) return err;
  out = std::move(inner);
  return std::nullopt;
}

template <typename T>
std::optional<std::string> read_value(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const Json& item : v) {
    T inner{};
    if (auto err = read_value(item, inner)) return err;
    out.push_back(std::move(inner));
  }
  return std::nullopt;
}

// A channel the page passed as an argument: {"__orvaneChannel": id}.
inline constexpr const char* kChannelKey = "__orvaneChannel";
std::optional<std::string> read_channel(const Json& v, std::uint64_t& id);

// Reads the argument `key` of `command` from the argument object `args`;
// on failure, the shell's argument text. An absent optional argument leaves
// `out` as it is.
template <typename T>
std::optional<std::string> read_argument(const Json& args, std::string_view key,
                                         std::string_view command, T& out,
                                         bool required = true) {
  auto it = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || it == args.end()) {
    if (!required) return std::nullopt;
    return invalid_args_text(key, command, missing_key_reason(command, key));
  }
  if (auto err = read_value(*it, out)) return invalid_args_text(key, command, *err);
  return std::nullopt;
}

// As read_value, but a text is moved out of `v` rather than copied (a note
// body can be megabytes), leaving an empty text behind. Other values are
// read as read_value reads them.
std::optional<std::string> take_value(Json& v, std::string& out);
template <typename T>
std::optional<std::string> take_value(Json& v, std::optional<T>& out);

template <typename T>
std::optional<std::string> take_value(Json& v, T& out) {
  return read_value(std::as_const(v), out);
}

template <typename T>
std::optional<std::string> take_value(Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  T inner{};
  if (auto err = take_value(v, inner)) return err;
  out = std::move(inner);
  return std::nullopt;
}

// Reads the fields of one record. The first failure is kept and later calls
// do nothing, so a reader reads straight through and checks status() once.
//
//   RecordReader r(request, "ReadRequest", 3);
//   r.field("handle", out.handle);
//   r.field("offset", out.offset);
//   r.optional("length", out.length);
//   if (!r.ok()) return r.status();
class RecordReader {
 public:
  // `field_count` is the number of fields the record declares; an array
  // form must not be longer.
  RecordReader(const Json& value, std::string_view record_name, std::size_t field_count);
  // Reads with take_value: texts are moved out of `value`, which the
  // caller owns and no longer needs.
  static RecordReader taking(Json& value, std::string_view record_name, std::size_t field_count);

  template <typename T>
  RecordReader& field(std::string_view key, T& out) {
    return read(key, out, /*required=*/true);
  }
  // Absent (or null for std::optional members) leaves `out` as it is.
  template <typename T>
  RecordReader& optional(std::string_view key, T& out) {
    return read(key, out, /*required=*/false);
  }
  // Refuses an object holding a key that is not one of `declared` (the
  // record's fields in order): "unknown field `k`, expected one of `a`,
  // `b`, ...". Called before the fields are read, as the first failure is
  // the one kept. The array form has no keys to refuse.
  RecordReader& deny_unknown_fields(std::initializer_list<std::string_view> declared);

  bool ok() const { return !error_.has_value(); }
  // The reason of the first failure, as an error status.
  Status status() const { return ok() ? Status::Ok() : Status::Error(*error_); }

 private:
  template <typename T>
  RecordReader& read(std::string_view key, T& out, bool required) {
    const std::size_t index = next_index_++;
    if (error_) return *this;
    const Json* v = locate(key, index, required);
    if (!v || error_) return *this;
    // In taking mode `v` points into the caller's mutable value.
    if (auto err = taking_ ? take_value(const_cast<Json&>(*v), out) : read_value(*v, out)) {
      error_ = std::move(err);
    }
    return *this;
  }
  const Json* locate(std::string_view key, std::size_t index, bool required);

  const Json& value_;
  std::string record_name_;
  std::size_t field_count_;
  std::size_t next_index_ = 0;
  std::optional<std::string> error_;
  bool taking_ = false;
};

// The record read, or the reader's first error.
template <typename R>
Result<R> finish(const RecordReader& reader, R record) {
  if (!reader.ok()) return reader.status();
  return record;
}

}  // namespace orvane::shell
