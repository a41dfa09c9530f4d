#include "shell/request_reader.h"

#include <limits>

namespace orvane::shell {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  std::string out = "invalid type: " + describe_json(value) + ", expected ";
  out.append(expected);
  return out;
}

namespace {

std::string invalid_value(const Json& value, std::string_view expected) {
  std::string out = "invalid value: " + describe_json(value) + ", expected ";
  out.append(expected);
  return out;
}

// Integer readers: only JSON integers, within the target's range.
template <typename T>
std::optional<std::string> read_integer(const Json& v, T& out, std::string_view name) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid_value(v, name);
    }
    out = static_cast<T>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return invalid_value(v, name);
      }
    } else {
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
        return invalid_value(v, name);
      }
    }
    out = static_cast<T>(n);
    return std::nullopt;
  }
  return invalid_type(v, name);
}

}  // namespace

std::optional<std::string> read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> take_value(Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = std::move(v.get_ref<std::string&>());
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& v, std::int64_t& out) {
  return read_integer(v, out, "i64");
}
std::optional<std::string> read_value(const Json& v, std::uint64_t& out) {
  return read_integer(v, out, "u64");
}
std::optional<std::string> read_value(const Json& v, std::int32_t& out) {
  return read_integer(v, out, "i32");
}
std::optional<std::string> read_value(const Json& v, std::uint32_t& out) {
  return read_integer(v, out, "u32");
}

std::optional<std::string> read_value(const Json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}

RecordReader::RecordReader(const Json& value, std::string_view record_name,
                           std::size_t field_count)
    : value_(value), record_name_(record_name), field_count_(field_count) {
  if (value_.is_object()) return;
  if (value_.is_array()) {
    if (value_.size() > field_count_) {
      error_ = "invalid length " + std::to_string(value_.size()) +
               ", expected fewer elements in array";
    }
    return;
  }
  error_ = invalid_type(value_, "struct " + record_name_);
}

RecordReader RecordReader::taking(Json& value, std::string_view record_name,
                                  std::size_t field_count) {
  RecordReader reader(value, record_name, field_count);
  reader.taking_ = true;
  return reader;
}

const Json* RecordReader::locate(std::string_view key, std::size_t index, bool required) {
  if (value_.is_object()) {
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
      if (required) error_ = "missing field `" + std::string(key) + "`";
      return nullptr;
    }
    return &*it;
  }
  if (index < value_.size()) return &value_[index];
  if (required) {
    error_ = "invalid length " + std::to_string(value_.size()) + ", expected struct " +
             record_name_ + " with " + std::to_string(field_count_) + " elements";
  }
  return nullptr;
}

}  // namespace orvane::shell
