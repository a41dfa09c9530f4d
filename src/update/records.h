// The five records of the self-update, each kept as one JSON file of the
// update store: the transaction, the verified download, the launch receipt,
// the bundle backup and its entries.
//
// Writing: two-space indentation, keys in declared order, absent values as
// null, no final newline (`indented`). The status answer and "ackReady" use
// the generic object form instead (`generic`: keys sorted by their bytes).
// Reading is strict: one JSON value and white space; an object with only the
// record's keys, none twice, or an array of exactly one value per key in
// declared order; integers without sign, fraction or exponent and within
// range. A refused text reads as "update_cache_invalid". `schema` is judged
// by the record's user, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/status.h"

namespace orvane::update_state {

inline constexpr char kCacheInvalid[] = "update_cache_invalid";
inline constexpr char kCacheUnavailable[] = "update_cache_unavailable";
// Largest JSON record text, read or written.
inline constexpr std::size_t kRecordLimit = 131072;

struct Transaction {
  std::uint32_t schema = 1;
  std::string phase = "idle";
  std::string from_version;
  std::string target_version;
  std::optional<std::string> archive_sha256;
  std::optional<std::string> pending_intent;
  std::uint32_t attempts = 0;
  std::optional<std::string> last_error_code;
  std::optional<std::uint64_t> last_error_at;
  std::uint64_t updated_at = 0;
  std::uint32_t process_id = 0;
  std::string session_id;
  std::optional<std::string> rollback;
};

struct Cache {
  std::uint32_t schema = 1;
  std::string version;
  std::string url;
  std::string signature;
  std::string key_hash;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t verified_at = 0;
};

struct Launch {
  std::uint32_t schema = 1;
  std::string actual_version;
  std::string executable_sha256;
  std::uint32_t process_id = 0;
  std::string session_id;
  std::uint64_t ready_at = 0;
  bool confirmed_update = false;
  std::optional<std::string> target_version;
};

struct BundleEntry {
  std::string path;
  std::string kind;  // "file", "link" or "directory"
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint32_t mode = 0;
  std::optional<std::string> target;
  bool operator==(const BundleEntry&) const = default;
};

struct Backup {
  std::uint32_t schema = 1;
  std::string source_app;
  std::uint64_t parent_device = 0;
  std::uint64_t parent_inode = 0;
  std::uint32_t root_mode = 0;
  std::vector<BundleEntry> entries;
  std::uint64_t created_at = 0;
};

// Declared-order objects (for the indented text form).
nlohmann::ordered_json ordered(const Transaction& t);
nlohmann::ordered_json ordered(const Cache& c);
nlohmann::ordered_json ordered(const Launch& l);
nlohmann::ordered_json ordered(const BundleEntry& e);
nlohmann::ordered_json ordered(const Backup& b);

// The generic object form: same keys and values, keys sorted.
nlohmann::json generic(const Transaction& t);
nlohmann::json generic(const Launch& l);

// Two-space indented text without a final newline; "update_cache_invalid"
// when a text is not UTF-8 or the result exceeds kRecordLimit bytes.
Result<std::string> indented(const nlohmann::ordered_json& value);
Result<std::string> indented(const nlohmann::json& value);

Result<Transaction> read_transaction(std::string_view text);
Result<Cache> read_cache(std::string_view text);
Result<Launch> read_launch(std::string_view text);
Result<Backup> read_backup(std::string_view text);

}  // namespace orvane::update_state
