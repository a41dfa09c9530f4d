/*
 * Reads a call's JSON text into checked C++ values and words the refusals. parse_call_message
 * parses through BoundedSax, which leaves out parts nested too deep, then checks the message's
 * shape and moves the command and arguments out. The read and take functions and RecordReader
 * convert single values: they give no text on success and a reason on failure, which
 * invalid_args_text puts into the full argument text.
 */
#include "shell/request_reader.h"

#include <limits>
#include <utility>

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

// A name of exactly 128 bytes comes back unchanged. A longer one keeps at most 128 bytes plus the
// mark: when a two-byte character starts at index 127, name[128] is a continuation byte, cut drops
// to 127 and the character is left out whole.
std::string shown_name(std::string_view name) {
  if (name.size() <= kShownNameBytes) return std::string(name);
  std::size_t cut = kShownNameBytes;
  // Back up over UTF-8 continuation bytes to a character start.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  std::string out(name.substr(0, cut));
  out += "…";
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + shown_name(name) + " not found";
}

// Cuts at the first bar, so "plugin:sql|a|b" gives "a|b". A plugin name without a bar is shown
// whole.
std::string argument_command_name(std::string_view command) {
  constexpr std::string_view kPluginPrefix = "plugin:";
  if (command.substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    if (auto bar = command.find('|'); bar != std::string_view::npos) {
      return shown_name(command.substr(bar + 1));
    }
  }
  return shown_name(command);
}

std::string too_deep_reason() {
  return "nesting deeper than " + std::to_string(kMaxArgumentDepth) + " levels";
}

std::string too_deep_args_text(std::string_view key, std::string_view command) {
  return invalid_args_text(shown_name(key), argument_command_name(command), too_deep_reason());
}

namespace {

// True when `value` nests more than `limit` arrays and objects deep. An
// explicit stack instead of recursion: the value may be arbitrarily deep.
bool nests_deeper_than(const Json& value, std::size_t limit) {
  // The value itself is level 1 and scalars add no level: with limit 1, [5] passes, while the
  // inner array of [[]] is at level 2 and exceeds it.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const Json& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return false;
}

// Builds the document as nlohmann's own DOM parser does, but counts depth
// and skips every part below max_depth without building it.
class BoundedSax {
 public:
  explicit BoundedSax(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    // Kept until the value arrives, because the parser reports key and value separately. A nested
    // object may overwrite it, since the parent's slot is filled by then.
    if (skipped_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

  Json take_root() { return std::move(root_); }
  std::optional<std::vector<std::string>> take_deep_path() { return std::move(deep_path_); }

 private:
  // The name of the next value inside the innermost open container.
  std::string next_name() const {
    if (open_.empty()) return {};
    const Json& parent = *open_.back();
    return parent.is_array() ? std::to_string(parent.size()) : key_;
  }

  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key finds the existing slot, so the last value wins.
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json v) {
    if (skipped_ == 0) place(std::move(v));
    return true;
  }

  bool open(Json container) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    // With max_depth_ 2, the third array of [[[1]]] makes 2 + 1 > 2. names_ then holds "" and "0";
    // dropping the outermost's empty name and adding next_name() gives the path "0", "0". Later
    // deep parts are skipped without being recorded.
    if (open_.size() + 1 > max_depth_) {
      if (!deep_path_) {
        std::vector<std::string> path(names_.begin() + 1, names_.end());
        path.push_back(next_name());
        deep_path_ = std::move(path);
      }
      // The skipped container itself counts as 1, so its own end brings the counter back to 0 and
      // building resumes.
      skipped_ = 1;
      return true;
    }
    names_.push_back(next_name());
    // Only the innermost open container grows, so the pointers to the
    // outer ones stay valid.
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    open_.pop_back();
    names_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Json root_;
  std::vector<Json*> open_;
  std::vector<std::string> names_;  // of each open container; the outermost's is empty
  std::string key_;
  std::size_t skipped_ = 0;  // open containers below the limit
  std::optional<std::vector<std::string>> deep_path_;
};

}  // namespace

// Each value may use 127 levels, as the object takes one of the 128. Keys are visited in the
// object's sorted order, not in the order of the text.
std::optional<std::string> too_deep_argument(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it) {
    // The argument object is the first level.
    if (nests_deeper_than(it.value(), kMaxArgumentDepth - 1)) return it.key();
  }
  return std::nullopt;
}

BoundedJson parse_bounded_json(std::string_view text, std::size_t max_depth) {
  BoundedSax sax(max_depth);
  BoundedJson out;
  // The parser also refuses text after the first value. What was built before the error is
  // dropped, and deep_path stays empty.
  if (!Json::sax_parse(text, &sax)) {
    out.value = Json(Json::value_t::discarded);
    return out;
  }
  out.value = sax.take_root();
  out.deep_path = sax.take_deep_path();
  return out;
}

// Shape problems are reported ahead of depth: a deep message without a text cmd gives
// CommandNotText. The command is already filled in for ArgsNotObject and TooDeep.
CallMessage parse_call_message(std::string_view text) {
  CallMessage out;
  // The message object is one level above the arguments.
  BoundedJson parsed = parse_bounded_json(text, kMaxArgumentDepth + 1);
  Json& message = parsed.value;
  if (message.is_discarded()) {
    out.problem = CallMessage::Problem::NotJson;
    return out;
  }
  if (!message.is_object()) {
    out.problem = CallMessage::Problem::NotObject;
    return out;
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    out.problem = CallMessage::Problem::CommandNotText;
    return out;
  }
  out.command = std::move(cmd->get_ref<std::string&>());
  auto args = message.find("args");
  // A null args is refused as well; only a missing one leaves out.args at its default empty
  // object.
  if (args != message.end() && !args->is_object()) {
    out.problem = CallMessage::Problem::ArgsNotObject;
    return out;
  }
  if (parsed.deep_path) {
    out.problem = CallMessage::Problem::TooDeep;
    const auto& path = *parsed.deep_path;
    // A path of "args", "note", "0" means the deep part is inside the argument note, so path[1] is
    // the key to name. A deep part anywhere else still refuses the call.
    if (path.size() >= 2 && path[0] == "args") {
      out.too_deep_text = too_deep_args_text(path[1], out.command);
    }
    return out;
  }
  // Moved, not copied: a note's texts can be megabytes.
  if (args != message.end()) out.args = std::move(*args);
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
      // Without the replace handler, dump throws on invalid UTF-8, and describing a bad value
      // would itself fail.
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
  // Tested first because is_number_integer() is also true for unsigned values. The parser stores
  // integers without a minus sign as unsigned, so ordinary positive numbers come this way.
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
      // The sign is tested before the cast: -1 would become the largest uint64 and pass as a u64.
      if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
        return invalid_value(v, name);
      }
    }
    out = static_cast<T>(n);
    return std::nullopt;
  }
  // 5.0 is stored as floating point, so it is refused even though it is whole.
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
  // Integers are accepted too; those beyond 2^53 may be rounded.
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return std::nullopt;
}

std::optional<std::string> read_value(const Json& v, Json& out) {
  out = v;
  return std::nullopt;
}

std::optional<std::string> read_channel(const Json& v, std::uint64_t& id) {
  if (!v.is_object()) return invalid_type(v, "a channel");
  auto it = v.find(kChannelKey);
  if (it == v.end()) return std::string("missing field `") + kChannelKey + "`";
  return read_value(*it, id);
}

// Keeps a reference to the value, so the value must outlive the reader. A short array passes here,
// since its missing tail may be optional fields; locate reports it when a required one is absent.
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

// A failure midway leaves the texts read so far already moved out of the value.
RecordReader RecordReader::taking(Json& value, std::string_view record_name,
                                  std::size_t field_count) {
  RecordReader reader(value, record_name, field_count);
  reader.taking_ = true;
  return reader;
}

RecordReader& RecordReader::deny_unknown_fields(std::initializer_list<std::string_view> declared) {
  if (error_ || !value_.is_object()) return *this;
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    bool known = false;
    for (std::string_view name : declared) known = known || it.key() == name;
    if (known) continue;
    std::string expected;
    std::size_t i = 0;
    for (std::string_view name : declared) {
      // One name stands alone, two are joined by "or", and three or more become a comma list after
      // "one of".
      if (i > 0) expected += declared.size() == 2 ? " or " : ", ";
      expected += "`" + std::string(name) + "`";
      ++i;
    }
    if (declared.size() > 2) expected = "one of " + expected;
    if (declared.size() == 0) expected = "there are no fields";
    error_ = "unknown field `" + shown_name(it.key()) + "`, expected " + expected;
    break;
  }
  return *this;
}

// A null result without error_ means an absent optional field. The index matters just for arrays:
// with three declared fields and the array [7], the second field has index 1, which is not below
// size 1, so a required one is refused with "invalid length 1".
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
