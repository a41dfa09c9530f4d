#include "pairing/pairing_store.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/base64.h"
#include "common/web_origin.h"

namespace orvane::pairing_store {

namespace {

constexpr std::array<std::string_view, 4> kMembers = {"sessionId", "serverUrl", "serverToken",
                                                      "vaultKey"};

// ---- statements ----

// Written only while none of the three configuration rows holds a value
// other than null or "": a stored pairingImportId alone does not block.
constexpr std::string_view kConditionalWrite = R"SQL(
INSERT INTO meta (key, value_json)
  SELECT column1, column2
    FROM (VALUES ('serverUrl', $1), ('serverToken', $2), ('vaultKey', $3), ('pairingImportId', $4))
   WHERE NOT EXISTS (SELECT 1 FROM meta
                      WHERE key IN ('serverUrl', 'serverToken', 'vaultKey')
                        AND value_json NOT IN ('null', '""'))
  ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json
)SQL";

constexpr std::string_view kCountMatching = R"SQL(
SELECT count(*) AS matching FROM meta
 WHERE (key = 'serverUrl' AND value_json = $1)
    OR (key = 'serverToken' AND value_json = $2)
    OR (key = 'vaultKey' AND value_json = $3)
    OR (key = 'pairingImportId' AND value_json = $4)
)SQL";

}  // namespace

// ---- reading ----

Result<ImportRequest> read_import_request(const Json& v) {
  // Unknown members are refused, unlike the general record reader.
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      if (std::find(kMembers.begin(), kMembers.end(), key) == kMembers.end()) {
        return Result<ImportRequest>::Error("unknown field `" + key +
                                            "`, expected one of `sessionId`, `serverUrl`, "
                                            "`serverToken`, `vaultKey`");
      }
    }
  }
  ImportRequest out;
  shell::RecordReader r(v, "ImportRequest", kMembers.size());
  r.field(kMembers[0], out.session_id)
      .field(kMembers[1], out.server_url)
      .field(kMembers[2], out.server_token)
      .field(kMembers[3], out.vault_key);
  if (!r.ok()) return r.status();
  return out;
}

// ---- checks ----

bool valid_base64(std::string_view text) {
  if (text.size() != 43) return false;
  auto bytes = base64::decode(text, base64::Mode::UrlUnpadded);
  return bytes && bytes->size() == 32 && base64::encode(*bytes, base64::Mode::UrlUnpadded) == text;
}

bool canonical_https_origin(std::string_view text) {
  return text.size() <= kMaxServerUrlBytes && web_origin::canonical_https_origin(text);
}

bool validate(const ImportRequest& r) {
  if (!canonical_https_origin(r.server_url)) return false;
  const std::string_view key = r.vault_key;
  const std::string_view prefix = key.substr(0, 5);
  if (prefix != "ovk1." && prefix != "oxk1.") return false;
  if (!valid_base64(key.substr(5))) return false;
  if (!valid_base64(r.session_id)) return false;
  const std::string& token = r.server_token;
  if (token.size() < kMinTokenBytes || token.size() > kMaxTokenBytes) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// ---- storing ----

Result<bool> import(shell::DbPool& pool, const ImportRequest& request) {
  if (!validate(request)) return Result<bool>::Error(kInvalidConfig);
  // The rows hold JSON strings, as the page's own meta writes do.
  Json values = Json::array();
  try {
    for (const std::string* text : {&request.server_url, &request.server_token,
                                    &request.vault_key, &request.session_id}) {
      values.push_back(Json(*text).dump());
    }
  } catch (const Json::exception&) {
    return Result<bool>::Error(kStorageFailed);
  }

  // BEGIN IMMEDIATE takes the write lock before the test reads, so a busy
  // database is waited for instead of failing on a stale snapshot.
  Result<std::int64_t> changed = pool.immediate_transaction<std::int64_t>(
      [&](sqlite3* db) -> Result<std::int64_t> {
        auto done = shell::execute_sql(db, kConditionalWrite, values);
        if (!done) return done.status();
        return done->rows_affected;
      });
  if (!changed) return Result<bool>::Error(kStorageFailed);
  if (*changed == 4) return true;

  // Nothing written: true only when this configuration from this session
  // is what is stored.
  auto lease = pool.acquire();
  if (!lease) return Result<bool>::Error(kStorageFailed);
  auto rows = shell::select_sql(lease->get(), kCountMatching, values);
  if (!rows || rows->size() != 1 || !(*rows)[0]["matching"].is_number_integer()) {
    return Result<bool>::Error(kStorageFailed);
  }
  return (*rows)[0]["matching"].get<std::int64_t>() == 4;
}

}  // namespace orvane::pairing_store
