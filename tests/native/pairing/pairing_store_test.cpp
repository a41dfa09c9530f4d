// The pairing import command through the real command table and SQL
// facility, over a real database file in a temporary folder: request
// reading, the byte rules for origin, token, key and session id, the
// conditional write of the four meta rows, repeats, storage failures and
// racing imports.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "pairing/pairing_store.h"
#include "../test_support.h"
#include "shell/headless_app.h"
#include "shell/client_database.h"
#include "shell/sql.h"

namespace orvane::pairing_store {
namespace {

namespace fs = std::filesystem;
using shell::Json;

const std::string kUrl = shell::kClientDatabaseUrl;
const std::string kCommand = kImportCommand;

// Unpadded base64url through OpenSSL's encoder, independent of the module.
std::string b64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string b64_32(char fill) { return b64url(std::string(32, fill)); }

// Changes the last character to one that keeps the decoded bytes but sets
// a spare bit: 43 characters carry 258 bits for 256.
std::string with_spare_bit(std::string text) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t at = alphabet.find(text.back());
  text.back() = alphabet[at | 1];
  return text;
}

const std::string kServer = "https://sync.example.com";
const std::string kToken = "tok_" + std::string(40, 'A') + "\"quote\\slash/";
const std::string kKey = "ovk1." + b64_32('\x07');
const std::string kSession = b64_32('\x09');
const std::string kOtherSession = b64_32('\x05');

Json request(const std::string& url = kServer, const std::string& token = kToken,
             const std::string& key = kKey, const std::string& session = kSession) {
  return Json{{"sessionId", session}, {"serverUrl", url}, {"serverToken", token}, {"vaultKey", key}};
}

std::string text_of(const Result<Json>& r) { return r ? r->dump() : "error: " + r.code(); }

std::string invalid_args(const std::string& reason) {
  return "error: invalid args `request` for command `" + kCommand + "`: " + reason;
}

// The value_json texts that an import of `r` stores, by key.
Json stored_rows(const Json& r) {
  return Json{{"pairingImportId", r["sessionId"].dump()},
              {"serverToken", r["serverToken"].dump()},
              {"serverUrl", r["serverUrl"].dump()},
              {"vaultKey", r["vaultKey"].dump()}};
}

class PairingStoreTest : public test_support::ClientDatabaseTest {
 protected:
  Result<Json> import_call(const Json& r) { return app->call(kCommand, Json{{"request", r}}); }
  std::string import_text(const Json& r) { return text_of(import_call(r)); }
  // The whole meta table as {key: value_json}.
  Json meta() {
    Json out = Json::object();
    for (const Json& row : select("SELECT key, value_json FROM meta")) {
      out[row["key"].get<std::string>()] = row["value_json"];
    }
    return out;
  }
  void put_meta(const std::string& key, const std::string& value_json) {
    execute(
        "INSERT INTO meta (key, value_json) VALUES ($1, $2) "
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
        Json{key, value_json});
  }
  void clear_meta() { execute("DELETE FROM meta"); }
};

TEST_F(PairingStoreTest, DatabaseNotLoadedIsAnsweredBeforeTheValuesAreChecked) {
  for (const Json& r : {request(), request("http://sync.example.com")}) {
    EXPECT_EQ(import_text(r), "error: local_note_database_not_loaded") << r.dump();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "config" / "orvane-client.db"));

  load();
  EXPECT_EQ(import_text(request()), "true");
  ASSERT_TRUE(app->call("plugin:sql|close", Json{{"db", kUrl}}).ok());
  EXPECT_EQ(import_text(request()), "error: local_note_database_not_loaded");
}

TEST_F(PairingStoreTest, RequestReadingRefusesAnythingButTheFourTexts) {
  load();
  Json fifth = request();
  fifth["deviceName"] = "Mac";
  Json no_session = request();
  no_session.erase("sessionId");
  Json numeric = request();
  numeric["serverToken"] = 5;
  Json null_key = request();
  null_key["vaultKey"] = nullptr;
  const std::vector<std::pair<Json, std::string>> cases = {
      {fifth,
       "unknown field `deviceName`, expected one of `sessionId`, `serverUrl`, `serverToken`, "
       "`vaultKey`"},
      {no_session, "missing field `sessionId`"},
      {numeric, "invalid type: integer `5`, expected a string"},
      {null_key, "invalid type: null, expected a string"},
      {Json("config"), "invalid type: string \"config\", expected struct ImportRequest"},
      {Json(nullptr), "invalid type: null, expected struct ImportRequest"},
      {Json{kSession, kServer, kToken},
       "invalid length 3, expected struct ImportRequest with 4 elements"},
      {Json{kSession, kServer, kToken, kKey, "x"},
       "invalid length 5, expected fewer elements in array"},
      {Json{kSession, kServer, 7, kKey}, "invalid type: integer `7`, expected a string"},
  };
  for (const auto& [r, reason] : cases) {
    EXPECT_EQ(import_text(r), invalid_args(reason)) << r.dump();
  }
  EXPECT_EQ(text_of(app->call(kCommand, Json::object())),
            invalid_args("command " + kCommand + " missing required key request"));
  EXPECT_EQ(meta(), Json::object());

  // Four texts in member order are read as the object is.
  EXPECT_EQ(import_text(Json{kSession, kServer, kToken, kKey}), "true");
  EXPECT_EQ(meta(), stored_rows(request()));
}

TEST_F(PairingStoreTest, ServerAddressMustBeTheCanonicalHttpsOrigin) {
  load();
  // A host of labels that makes the whole address exactly `total` bytes.
  auto long_origin = [](std::size_t total) {
    std::string host;
    while (host.size() < total - 8) host += std::string(60, 'a') + ".";
    host.resize(total - 8 - 4);
    if (host.back() == '.') host.back() = 'b';
    return "https://" + host + ".com";
  };
  ASSERT_EQ(long_origin(512).size(), 512u);
  const std::vector<std::string> accepted = {
      "https://sync.example.com",
      "https://sync.example.com:8443",
      "https://example.com:1",
      "https://example.com:65535",
      "https://localhost",
      "https://127.0.0.1",
      "https://127.0.0.1:8443",
      "https://[::1]",
      "https://[2001:db8::8:800:200c:417a]:8443",
      "https://xn--bcher-kva.example",
      "https://xn--4db.example",
      "https://my_server.example",
      long_origin(512),
  };
  const std::vector<std::string> refused = {
      "https://sync.example.com/",
      "https://Sync.example.com",
      "https://SYNC.EXAMPLE.COM",
      "HTTPS://sync.example.com",
      "https://sync.example.com:443",
      "https://sync.example.com:08443",
      "https://sync.example.com:65536",
      "https://sync.example.com:",
      "https://sync.example.com:x",
      "https://user@sync.example.com",
      "https://user:secret@sync.example.com",
      "https://:secret@sync.example.com",
      "https://sync.example.com/notes",
      "https://sync.example.com?",
      "https://sync.example.com?a=1",
      "https://sync.example.com/?a=1",
      "https://sync.example.com#",
      "https://sync.example.com#pair=1",
      "http://sync.example.com",
      "wss://sync.example.com",
      "https:sync.example.com",
      "https:///sync.example.com",
      "https://",
      "https://:8443",
      " https://sync.example.com",
      "https://sync.example.com ",
      "https://sync.exa\tmple.com",
      "https://sync.ex%61mple.com",
      "https://sync.example.com\\",
      "https://b\xc3\xbc" "cher.example",
      "https://xn--abc.example",
      "https://xn--4db.1com",
      "https://1.2.3",
      "https://01.2.3.4",
      "https://0x7f.0.0.1",
      "https://256.1.1.1",
      "https://example.123",
      "https://[2001:DB8::1]",
      "https://[2001:db8:0:0:0:0:0:1]",
      "https://[2001:db8::0:1]",
      "https://[0:0::1]",
      "https://[::ffff:1.2.3.4]",
      "https://[::1",
      "sync.example.com",
      "",
      long_origin(513),
  };
  for (const std::string& url : accepted) {
    clear_meta();
    EXPECT_EQ(import_text(request(url)), "true") << url;
    EXPECT_EQ(meta()["serverUrl"], Json(url).dump()) << url;
  }
  clear_meta();
  for (const std::string& url : refused) {
    EXPECT_EQ(import_text(request(url)), "error: pairing_invalid_config") << url;
  }
  EXPECT_EQ(meta(), Json::object());
}

TEST_F(PairingStoreTest, TokenKeyAndSessionIdAreCheckedByteForByte) {
  load();
  const std::string printable = [] {
    std::string all;
    for (char c = 0x21; c <= 0x7E; ++c) all += c;
    return all;
  }();
  struct Case {
    const char* name;
    Json request;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"token of 32 bytes", request(kServer, std::string(32, 'x')), true},
      {"token of 512 bytes", request(kServer, std::string(512, 'x')), true},
      {"token of every printable byte", request(kServer, printable), true},
      {"token of 31 bytes", request(kServer, std::string(31, 'x')), false},
      {"token of 513 bytes", request(kServer, std::string(513, 'x')), false},
      {"token with a space", request(kServer, std::string(20, 'x') + " " + std::string(20, 'x')),
       false},
      {"token with a tab", request(kServer, std::string(40, 'x') + "\t"), false},
      {"token with DEL", request(kServer, std::string(40, 'x') + "\x7f"), false},
      {"token with a non-ASCII letter",
       request(kServer, std::string(40, 'x') + "\xc3\xa9"), false},
      {"legacy key prefix", request(kServer, kToken, "oxk1." + b64_32('\x07')), true},
      {"key prefix in capitals", request(kServer, kToken, "OVK1." + b64_32('\x07')), false},
      {"key without its dot", request(kServer, kToken, "ovk1" + b64_32('\x07')), false},
      {"key of 42 characters", request(kServer, kToken, kKey.substr(0, 47)), false},
      {"key of 44 characters", request(kServer, kToken, kKey + "A"), false},
      {"key with padding", request(kServer, kToken, kKey + "="), false},
      {"key with spare bits", request(kServer, kToken, with_spare_bit(kKey)), false},
      {"key using - and _",
       request(kServer, kToken, "ovk1." + b64url(std::string(32, '\xfb'))), true},
      {"key with + and /",
       request(kServer, kToken, "ovk1." + std::string(40, '+') + "/AA"), false},
      {"key with a line break", request(kServer, kToken, kKey + "\n"), false},
      {"key prefix only", request(kServer, kToken, "ovk1."), false},
      {"session id with spare bits", request(kServer, kToken, kKey, with_spare_bit(kSession)),
       false},
      {"session id of 16 bytes", request(kServer, kToken, kKey, b64url(std::string(16, 'a'))),
       false},
      {"session id with padding", request(kServer, kToken, kKey, kSession + "="), false},
      {"empty session id", request(kServer, kToken, kKey, ""), false},
  };
  for (const Case& c : cases) {
    clear_meta();
    EXPECT_EQ(import_text(c.request), c.accepted ? "true" : "error: pairing_invalid_config")
        << c.name;
    EXPECT_EQ(meta(), c.accepted ? stored_rows(c.request) : Json::object()) << c.name;
  }
}

TEST(PairingStoreBase64, AcceptsOnlyLastCharactersWithoutSpareBits) {
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string head = b64_32('\x42').substr(0, 42);
  std::string accepted_last;
  for (char c : alphabet) {
    if (valid_base64(head + c)) accepted_last += c;
  }
  EXPECT_EQ(accepted_last, "AEIMQUYcgkosw048");
  for (const std::string& text : {head + "=", head.substr(0, 41) + "==", head + "A=",
                                   head.substr(1) + "+A", std::string(), head + "AA"}) {
    EXPECT_FALSE(valid_base64(text)) << text;
  }
}

TEST_F(PairingStoreTest, WritesOnlyWhereNoConfigurationIsStored) {
  load();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;
    bool written;
  };
  const std::vector<Case> cases = {
      {"empty table", {}, true},
      {"null and empty texts",
       {{"serverUrl", "null"}, {"serverToken", "\"\""}, {"vaultKey", "null"}},
       true},
      {"an older pairingImportId alone", {{"pairingImportId", Json(kOtherSession).dump()}}, true},
      {"other keys", {{"deviceId", "\"d1\""}, {"syncCursor", "17"}}, true},
      {"another serverUrl", {{"serverUrl", "\"https://other.example.com\""}}, false},
      {"only a serverToken", {{"serverToken", "\"t\""}}, false},
      {"only a vaultKey", {{"vaultKey", Json(kKey).dump()}}, false},
      {"a serverUrl that is not a JSON string", {{"serverUrl", "0"}}, false},
      {"null written with a space", {{"serverUrl", " null"}}, false},
  };
  for (const Case& c : cases) {
    clear_meta();
    for (const auto& [key, value] : c.before) put_meta(key, value);
    const Json before = meta();
    EXPECT_EQ(import_text(request()), c.written ? "true" : "false") << c.name;
    Json expected = before;
    if (c.written) expected.update(stored_rows(request()));
    EXPECT_EQ(meta(), expected) << c.name;
  }
}

TEST_F(PairingStoreTest, RepeatsAnswerTrueOnlyForTheSameConfigurationAndSession) {
  load();
  EXPECT_EQ(import_text(request()), "true");
  EXPECT_EQ(import_text(request()), "true");
  const Json stored = stored_rows(request());
  EXPECT_EQ(meta(), stored);
  // The meta rows hold JSON strings, escapes included, as the page writes them.
  EXPECT_EQ(meta()["serverToken"], "\"tok_" + std::string(40, 'A') + "\\\"quote\\\\slash/\"");
  EXPECT_EQ(meta()["serverUrl"], "\"https://sync.example.com\"");

  const std::vector<std::pair<const char*, Json>> others = {
      {"another token", request(kServer, std::string(32, 't'))},
      {"another session", request(kServer, kToken, kKey, kOtherSession)},
      {"another address", request("https://sync.example.com:8443")},
      {"another key", request(kServer, kToken, "oxk1." + kKey.substr(5))},
  };
  for (const auto& [name, r] : others) {
    EXPECT_EQ(import_text(r), "false") << name;
    EXPECT_EQ(meta(), stored) << name;
  }

  // The same configuration stored by the settings, without a session id,
  // or from another session: at most three rows match.
  clear_meta();
  for (const char* key : {"serverUrl", "serverToken", "vaultKey"}) put_meta(key, stored[key].get<std::string>());
  EXPECT_EQ(import_text(request()), "false");
  put_meta("pairingImportId", Json(kOtherSession).dump());
  EXPECT_EQ(import_text(request()), "false");
  EXPECT_EQ(meta()["pairingImportId"], Json(kOtherSession).dump());
}

TEST_F(PairingStoreTest, DatabaseFailuresStoreNothing) {
  load();
  // The fourth row fails after three were offered: the statement keeps none.
  execute(
      "CREATE TRIGGER refuse_pairing BEFORE INSERT ON meta WHEN NEW.key = 'pairingImportId' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(import_text(request()), "error: pairing_local_storage_failed");
  EXPECT_EQ(meta(), Json::object());
  execute("DROP TRIGGER refuse_pairing");

  // A statement that cannot even be prepared.
  put_meta("serverUrl", "\"https://other.example.com\"");
  execute("ALTER TABLE meta RENAME TO meta_moved");
  EXPECT_EQ(import_text(request()), "error: pairing_local_storage_failed");
  execute("ALTER TABLE meta_moved RENAME TO meta");
  EXPECT_EQ(meta(), (Json{{"serverUrl", "\"https://other.example.com\""}}));

  // The checks come first: an invalid value is reported as such.
  EXPECT_EQ(import_text(request("https://sync.example.com/")), "error: pairing_invalid_config");
}

TEST_F(PairingStoreTest, RacingImportsOfDifferentConfigurationsHaveOneWinner) {
  load();
  for (int round = 0; round < 20; ++round) {
    clear_meta();
    const Json a = request(kServer, std::string(32, 'a'));
    const Json b = request(kServer, std::string(32, 'b'), kKey, kOtherSession);
    auto first = std::async(std::launch::async, [&] { return import_text(a); });
    auto second = std::async(std::launch::async, [&] { return import_text(b); });
    const std::string answer_a = first.get();
    const std::string answer_b = second.get();
    ASSERT_NE(answer_a, answer_b) << "round " << round;
    const Json& winner = answer_a == "true" ? a : b;
    EXPECT_EQ(answer_a == "true" ? answer_b : answer_a, "false");
    EXPECT_EQ(meta(), stored_rows(winner)) << "round " << round;
  }
}

}  // namespace
}  // namespace orvane::pairing_store
