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

}  // namespace orvane::shell
