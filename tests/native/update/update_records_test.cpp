// Update records: the indented text form, the generic object form and the
// strict readers; release versions.
#include <gtest/gtest.h>

#include <string>

#include "update/records.h"
#include "update/version.h"

namespace orvane::update_state {
namespace {

// Checks the update records in both directions, and the release versions. Record structs are
// turned into an ordered or a generic form and then into indented text, while hand-written texts
// go through the strict readers. transaction_with supplies variations of one valid transaction, so
// a refused row differs from an accepted text in one place. The last tests cover the size and
// encoding limits of written text, then the parsing and comparing of versions. No test here uses
// files or leaves state for another.
constexpr const char* kFreshText = R"({
  "schema": 1,
  "phase": "idle",
  "fromVersion": "",
  "targetVersion": "",
  "archiveSha256": null,
  "pendingIntent": null,
  "attempts": 0,
  "lastErrorCode": null,
  "lastErrorAt": null,
  "updatedAt": 0,
  "processId": 0,
  "sessionId": "",
  "rollback": null
})";

// A full transaction text with `member` replaced (or removed when the
// replacement is empty).
std::string transaction_with(const std::string& member, const std::string& replacement) {
  // The values hold no comma or closing brace of their own; the search for a member's end below
  // relies on that.
  std::string text = R"({"schema":1,"phase":"ready","fromVersion":"1.0.0","targetVersion":"1.0.1",)"
                     R"("archiveSha256":"ab","pendingIntent":"manual","attempts":2,)"
                     R"("lastErrorCode":null,"lastErrorAt":5,"updatedAt":7,"processId":9,)"
                     R"("sessionId":"s","rollback":null})";
  // An empty member name asks for the unchanged text, to which some table rows append a tail.
  if (member.empty()) return text;
  std::size_t at = text.find("\"" + member + "\":");
  EXPECT_NE(at, std::string::npos) << member;
  // The member ends at the first comma or brace after its colon: the comma after 2 for "attempts",
  // the closing brace for "rollback", which stands last.
  std::size_t end = text.find_first_of(",}", text.find(':', at));
  if (replacement.empty()) {
    // One comma has to go with the member or the rest is no longer JSON: the one behind it, or for
    // the last member the one before it.
    if (text[end] == ',') ++end; else if (text[at - 1] == ',') --at;
    text.erase(at, end - at);
  } else {
    // The replacement stands for name and value together, so a caller can change the value's type
    // or put two members in the place of one. The comma behind it stays.
    text.replace(at, end - at, replacement);
  }
  return text;
}

TEST(UpdateRecords, FreshTransactionIsWrittenWithThirteenMembersInDeclaredOrder) {
  auto text = indented(ordered(Transaction{}));
  ASSERT_TRUE(text.ok());
  // The whole text is compared, which fixes member order, the two-space indent, null for unset
  // optional values and the absence of a final line feed.
  EXPECT_EQ(*text, kFreshText);
  auto back = read_transaction(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->phase, "idle");
  EXPECT_FALSE(back->pending_intent.has_value());
}

TEST(UpdateRecords, GenericFormSortsKeysByTheirBytes) {
  Launch launch;
  launch.actual_version = "0.9.14";
  std::string text = indented(generic(launch)).value();
  const char* order[] = {"actualVersion", "confirmedUpdate", "executableSha256", "processId",
                         "readyAt",       "schema",          "sessionId",        "targetVersion"};
  // Zero works as the start because the text opens with a brace, so even the first key is found at
  // a position above it.
  std::size_t last = 0;
  for (const char* key : order) {
    std::size_t at = text.find(std::string("\"") + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // An unset optional value is written as null, not left out.
  EXPECT_NE(text.find("\"targetVersion\": null"), std::string::npos);
}

TEST(UpdateRecords, TransactionReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Numbers must be plain integers in range: 4294967295 passes for attempts, while 4294967296, -1,
  // 1.0 and 1e0 do not. Only white space may follow the value. The array form needs all 13 values
  // in declared order; the short row has 12, lacking the rollback that the object form may omit.
  const Case cases[] = {
      {"complete", transaction_with("", ""), true},
      {"optional members missing",
       R"({"schema":1,"phase":"idle","fromVersion":"","targetVersion":"","attempts":0,"updatedAt":0,)"
       R"("processId":0,"sessionId":""})",
       true},
      {"attempts missing", transaction_with("attempts", ""), false},
      {"pendingIntent null", transaction_with("pendingIntent", R"("pendingIntent":null)"), true},
      {"pendingIntent missing", transaction_with("pendingIntent", ""), true},
      {"attempts -1", transaction_with("attempts", R"("attempts":-1)"), false},
      {"attempts 2^32", transaction_with("attempts", R"("attempts":4294967296)"), false},
      {"attempts 2^32-1", transaction_with("attempts", R"("attempts":4294967295)"), true},
      {"attempts 1.0", transaction_with("attempts", R"("attempts":1.0)"), false},
      {"attempts 1e0", transaction_with("attempts", R"("attempts":1e0)"), false},
      {"attempts as text", transaction_with("attempts", R"("attempts":"1")"), false},
      {"updatedAt above 64 bits", transaction_with("updatedAt", R"("updatedAt":18446744073709551616)"), false},
      {"second phase", transaction_with("phase", R"("phase":"idle","phase":"ready")"), false},
      {"capital Phase", transaction_with("phase", R"("phase":"idle","Phase":"ready")"), false},
      {"unknown key", transaction_with("rollback", R"("rollback":null,"extra":1)"), false},
      {"phase as number", transaction_with("phase", R"("phase":1)"), false},
      {"final line feed", transaction_with("", "") + "\n", true},
      {"trailing spaces and tabs", transaction_with("", "") + " \t\r\n", true},
      {"second object", transaction_with("", "") + "{}", false},
      {"trailing comma", transaction_with("", "") + ",", false},
      {"array form", R"([1,"idle","","",null,null,0,null,null,0,0,"",null])", true},
      {"array form short", R"([1,"idle","","",null,null,0,null,null,0,0,""])", false},
      {"not an object", R"("text")", false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_transaction(c.text).ok(), c.accepted) << c.name << ": " << c.text;
  }
  // Missing and null optional values read alike.
  EXPECT_FALSE(read_transaction(transaction_with("pendingIntent", R"("pendingIntent":null)"))->pending_intent);
  EXPECT_EQ(read_transaction(transaction_with("", ""))->attempts, 2u);
}

TEST(UpdateRecords, LaunchAndBackupReaders) {
  const std::string launch =
      R"({"schema":1,"actualVersion":"1","executableSha256":"x","processId":1,"sessionId":"s",)"
      R"("readyAt":2,"confirmedUpdate":CONFIRMED,"targetVersion":TARGET})";
  // The placeholders are replaced by raw JSON, so a caller picks the type as well as the value.
  // The counts 9 and 6 are the lengths of CONFIRMED and TARGET.
  auto with = [&](const std::string& confirmed, const std::string& target) {
    std::string t = launch;
    t.replace(t.find("CONFIRMED"), 9, confirmed);
    t.replace(t.find("TARGET"), 6, target);
    return t;
  };
  EXPECT_TRUE(read_launch(with("true", "null")).ok());
  EXPECT_FALSE(read_launch(with("true", "null"))->target_version);
  EXPECT_EQ(*read_launch(with("false", R"("1.0.1")"))->target_version, "1.0.1");
  // The number 1 does not pass for a boolean.
  EXPECT_FALSE(read_launch(with("1", "null")).ok());

  const std::string entry_no_target = R"({"path":"a","kind":"directory","bytes":0,"sha256":"","mode":493})";
  // The counterpart of the entry above: target may be missing, but sha256 must be present even for
  // a directory, where an empty text will do.
  const std::string entry_no_sha = R"({"path":"a","kind":"directory","bytes":0,"mode":493,"target":null})";
  auto backup = [](const std::string& entries) {
    return R"({"schema":1,"sourceApp":"/x/O.app","parentDevice":1,"parentInode":2,"rootMode":493,)"
           R"("entries":)" + entries + R"(,"createdAt":3})";
  };
  auto empty = read_backup(backup("[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->entries.empty());
  auto one = read_backup(backup("[" + entry_no_target + "]"));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->entries.size(), 1u);
  EXPECT_FALSE(one->entries[0].target);
  EXPECT_FALSE(read_backup(backup("[" + entry_no_sha + "]")).ok());
  // The repeated path is the only thing wrong here, so duplicate keys are refused inside nested
  // entries too.
  EXPECT_FALSE(read_backup(backup(R"([{"path":"a","path":"b","kind":"file","bytes":0,"sha256":"","mode":1}])")).ok());
  EXPECT_FALSE(read_backup(backup("{}")).ok());

  // Written and read back unchanged.
  Backup b = *one;
  // The first entry has no target and this one has, so the round trip covers both states of the
  // optional member.
  b.entries.push_back({"a/l", "link", 0, "h", 511, std::string("../b")});
  auto text = indented(ordered(b));
  ASSERT_TRUE(text.ok());
  auto again = read_backup(*text);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->entries, b.entries);
}

TEST(UpdateRecords, RecordsOverTheLimitOrNotUtf8AreNotWritten) {
  Transaction t;
  // The session id alone fills the limit, so the members around it push the text over.
  t.session_id = std::string(kRecordLimit, 'x');
  EXPECT_EQ(indented(ordered(t)).code(), kCacheInvalid);
  // Exactly at the limit is written; one byte more is not.
  Transaction fit;
  const std::size_t base = indented(ordered(fit))->size();
  // Each x adds exactly one byte to the text, so base plus the padding comes to kRecordLimit.
  fit.session_id = std::string(kRecordLimit - base, 'x');
  EXPECT_EQ(indented(ordered(fit))->size(), kRecordLimit);
  fit.session_id += 'x';
  EXPECT_EQ(indented(ordered(fit)).code(), kCacheInvalid);
  Transaction bad;
  // The byte 0xff cannot occur in UTF-8; the writer must report an error code for it.
  bad.phase = "\xff";
  EXPECT_EQ(indented(ordered(bad)).code(), kCacheInvalid);
  // Non-ASCII text stays UTF-8; control characters are escaped.
  Transaction text;
  text.phase = "\xe4\xb8\xad\n";
  EXPECT_NE(indented(ordered(text))->find("\"\xe4\xb8\xad\\n\""), std::string::npos);
}

TEST(UpdateVersion, StrictMajorMinorPatch) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Leading zeros are allowed, and each part may go up to 18446744073709551615, the largest
  // unsigned 64-bit value; one more is refused.
  const Case cases[] = {
      {"1.2.3", true},   {"01.002.3", true}, {"0.0.0", true},      {"1.2", false},
      {"v1.2.3", false}, {"1.2.3-beta", false}, {"1.2.3+b", false}, {"1..3", false},
      {"1.2.3.4", false}, {"", false},      {" 1.2.3", false},    {"18446744073709551615.0.0", true},
      {"18446744073709551616.0.0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(version(c.text).ok(), c.valid) << c.text;
  EXPECT_EQ(version(std::string(62, '0') + ".1").code(), kVersionInvalid);  // two parts
  // Leading zeros are accepted, so apart from its length this text would read as 1.2.3.
  EXPECT_FALSE(version(std::string(61, '0') + "1.2.3").ok());               // 65 bytes
  EXPECT_EQ(*version("01.002.3"), (Version{1, 2, 3}));
  // Parts compare as numbers: 10 is above 9, although as text "10" sorts before "9".
  EXPECT_TRUE(newer_version("1.10.0", "1.9.9"));
  // Both texts parse to 1.2.3, and an equal version is not newer.
  EXPECT_FALSE(newer_version("1.2.3", "01.2.3"));
  EXPECT_FALSE(newer_version("1.2.2", "1.2.3"));
  // A candidate that does not parse is never newer, even though its leading number is higher.
  EXPECT_FALSE(newer_version("2.0.0-beta", "1.0.0"));
}

}  // namespace
}  // namespace orvane::update_state
