// pairing_store: the only writer of a sync configuration received by device
// pairing into the client database ("sqlite:orvane-client.db").
//
//   native_pairing_import_config  {sessionId, serverUrl, serverToken, vaultKey}
//
// The page has checked the values already; they are checked again here by
// stricter byte rules, then the meta rows `serverUrl`, `serverToken`,
// `vaultKey` and `pairingImportId` are written as JSON strings by one
// conditional statement that never replaces a configuration already stored.
// The answer is true exactly when the four rows hold the received values
// afterwards, so repeating an import that went through answers true again,
// and false means another configuration is present.
//
// Runs as a task on the async pool over the SQL facility's pool
// (pairing_store_commands.cpp); no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/status.h"
#include "shell/request_reader.h"
#include "shell/sql.h"

namespace orvane::pairing_store {

using Json = nlohmann::json;

inline constexpr const char* kImportCommand = "native_pairing_import_config";
inline constexpr const char* kInvalidConfig = "pairing_invalid_config";
inline constexpr const char* kStorageFailed = "pairing_local_storage_failed";

inline constexpr std::size_t kMaxServerUrlBytes = 512;
inline constexpr std::size_t kMinTokenBytes = 32;
inline constexpr std::size_t kMaxTokenBytes = 512;

struct ImportRequest {
  std::string session_id;
  std::string server_url;
  std::string server_token;
  std::string vault_key;
};

// From a JSON object with exactly these four text members (no other), or
// an array of exactly four texts in the order sessionId, serverUrl,
// serverToken, vaultKey. The failure is the reader's reason.
Result<ImportRequest> read_import_request(const Json& v);

// Canonical unpadded base64url of exactly 32 bytes (43 characters, spare
// bits zero).
bool valid_base64(std::string_view text);

// True when `text` is an https origin exactly as the URL parser serialises
// it: "https://", the host in normal form, and ":port" only for a port
// other than 443; no user, path, query or fragment; at most 512 bytes.
bool canonical_https_origin(std::string_view text);

// Every rule on the exact bytes received.
bool validate(const ImportRequest& request);

// The checks, the conditional write and, when it wrote nothing, the count:
// true, false, `pairing_invalid_config` or `pairing_local_storage_failed`.
Result<bool> import(shell::DbPool& pool, const ImportRequest& request);

}  // namespace orvane::pairing_store
