// The strict JSON scanner against nlohmann's parser, which is strict by
// default: the same documents accepted, and the same top-level members read.
// Differences that the standard leaves to implementations are named where
// they are set aside (a byte order mark, a key given twice, a number beyond
// the range of a double).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_scan.h"

namespace orvane::json_scan {
namespace {

using Json = nlohmann::json;

// Top-level keys of an object document, in order, as nlohmann's SAX
// interface reports them (its DOM keeps only the last of a repeated key).
struct TopKeys : nlohmann::json_sax<Json> {
  std::vector<std::string> keys;
  int depth = 0;
  bool top_object = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth++ == 0) top_object = true;
    return true;
  }
  bool key(string_t& k) override {
    if (depth == 1 && top_object) keys.push_back(k);
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

bool repeats_a_top_key(const std::string& text) {
  TopKeys sax;
  Json::sax_parse(text, &sax);
  std::vector<std::string> sorted = sax.keys;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
}

// nlohmann refuses a number that overflows a double; RFC 8259 leaves the
// range to implementations and the scanner converts no number, so such a
// text is not compared.
bool overflows_a_number(const std::string& text) {
  try {
    return Json::parse(text).is_discarded();
  } catch (const Json::exception& e) {
    return std::string(e.what()).find("number overflow") != std::string::npos;
  }
}

// What the reference says: nlohmann's strict parser, without the byte order
// mark it skips and with a top-level key only once.
std::optional<bool> reference_accepts(const std::string& text) {
  if (!Json::accept(text)) {
    if (overflows_a_number(text)) return std::nullopt;
    return false;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return false;
  return !repeats_a_top_key(text);
}

Member expected_member(const Json& value) {
  Member m;
  switch (value.type()) {
    case Json::value_t::null:
      m.kind = Member::Kind::Null;
      break;
    case Json::value_t::boolean:
      m.kind = Member::Kind::Boolean;
      m.boolean = value.get<bool>();
      break;
    case Json::value_t::number_integer:
      m.kind = Member::Kind::Integer;
      m.integer = value.get<std::int64_t>();
      break;
    case Json::value_t::number_unsigned:
      if (value.get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        m.kind = Member::Kind::Integer;
        m.integer = value.get<std::int64_t>();
      } else {
        m.kind = Member::Kind::Other;
      }
      break;
    case Json::value_t::string:
      m.kind = Member::Kind::Text;
      m.empty_text = value.get_ref<const std::string&>().empty();
      break;
    default:
      m.kind = Member::Kind::Other;
  }
  return m;
}

void expect_same_member(const Member& got, const Member& want, const std::string& trace) {
  EXPECT_EQ(got.kind, want.kind) << trace;
  if (want.kind == Member::Kind::Boolean) {
    EXPECT_EQ(got.boolean, want.boolean) << trace;
  } else if (want.kind == Member::Kind::Integer) {
    EXPECT_EQ(got.integer, want.integer) << trace;
  } else if (want.kind == Member::Kind::Text) {
    EXPECT_EQ(got.empty_text, want.empty_text) << trace;
  }
}

// Scans an accepted object document asking for every key it has and one it
// has not; each member must read as nlohmann's value does. A text member
// given its own value as target still passes, given another one fails.
void compare_members(const std::string& text, const std::string& trace) {
  const Json doc = Json::parse(text);
  std::vector<std::string> names{"no such key"};
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) names.push_back(key);
  }
  std::vector<Wanted> wanted;
  for (const std::string& name : names) wanted.push_back({name, std::nullopt});
  std::vector<Member> members(wanted.size());
  ASSERT_TRUE(scan(text, wanted, members)) << trace;
  EXPECT_EQ(members[0].kind, Member::Kind::Missing) << trace;
  for (std::size_t i = 1; i < names.size(); ++i) {
    expect_same_member(members[i], expected_member(doc[names[i]]), trace + " member " + names[i]);
    if (!doc[names[i]].is_string()) continue;
    const std::string& value = doc[names[i]].get_ref<const std::string&>();
    std::vector<Wanted> targeted = wanted;
    std::vector<Member> scratch(wanted.size());
    targeted[i].equals = value;
    EXPECT_TRUE(scan(text, targeted, scratch)) << trace << " target " << names[i];
    const std::string other = value + "x";
    targeted[i].equals = other;
    EXPECT_FALSE(scan(text, targeted, scratch)) << trace << " other target " << names[i];
  }
}

void compare(const std::string& text, const std::string& trace) {
  const std::optional<bool> want = reference_accepts(text);
  if (!want) return;
  ASSERT_EQ(valid(text), *want) << trace << ": " << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  if (*want) compare_members(text, trace);
}

const std::vector<std::string> kSeeds = {
    R"({"opId":"11111111-1111-4111-8111-111111111111","noteId":"n1","baseRevision":0,"baseBody":null,"body":"hello\nworld","createdAt":1000,"updatedAt":2000,"deletedAt":null,"pinned":false})",
    R"({"a":[1,-2,3.5,-0,1e5,2E-3,{"b":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t"}],"c":true,"d":{}})",
    R"(  [ "x" , null , false , [ [ ] ] , { "k" : "v" } ]  )",
    R"({"n":-9223372036854775808,"m":9223372036854775807,"u":18446744073709551615,"f":-9223372036854775809})",
    "\"敏捷的棕色狐狸 \\u4e2d\"",
    R"({"":"","empty":"","t":"a"})",
    "0",
    "-12.5e+10",
};

TEST(JsonScan, HandPickedDocumentsAgreeWithTheStrictParser) {
  const std::vector<std::string> cases = {
      "{}", "[]", "0", "-0", "\"x\"", "true", " null ", "\t\r\n1\n", "1e400", "-1E+400",
      "", " ", "{", "}", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "01", "-01", "1.", ".5", "+1",
      "-", "1e", "1e+", "tru", "nul", "falsey", "\"\x01\"", "\"\\ud800\"", "\"\\udc00x\"",
      "\"\\ud800\\u0041\"", "\"\\ud800\\udbff\"", "\"\\q\"", "\"\\u12\"", "\"\\u12g4\"", "\"a",
      "{} {}", "[]]", "//c\n1", "/*x*/1", "'a'", "NaN", "Infinity", "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "1 2", "{\"a\":1}x",
      std::string("\0", 1), std::string("[1\0]", 4), "\xEF\xBB\xBF{}", "{\"a\":1,\"a\":1}",
      "{\"a\":{\"b\":1,\"b\":2}}", "[{\"a\":1,\"a\":2}]", "{1:2}", "{\"a\":}", "[,1]",
      "\"\x7f\"", "\"tab\there\"", std::string(100000, '[') + std::string(100000, ']'),
      std::string(100000, '[') + std::string(99999, ']'),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) compare(cases[i], "case " + std::to_string(i));
  for (std::size_t i = 0; i < kSeeds.size(); ++i) compare(kSeeds[i], "seed " + std::to_string(i));
}

// Random edits of valid documents: most of them break it somewhere, some
// keep it valid, and both sides must agree on every one.
TEST(JsonScan, EditedDocumentsAgreeWithTheStrictParser) {
  std::mt19937 random(20240611);
  const std::string significant = "{}[]:,\"\\ -+.0123456789eEtfnulr\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xff\x01\x7f";
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = kSeeds[pick(kSeeds.size())];
    const int edits = 1 + static_cast<int>(pick(3));
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = pick(text.size());
      switch (pick(4)) {
        case 0:
          text.erase(at, 1);
          break;
        case 1:
          text.insert(at, 1, significant[pick(significant.size())]);
          break;
        case 2:
          text[at] = significant[pick(significant.size())];
          break;
        default: {
          const std::size_t length = 1 + pick(std::min<std::size_t>(8, text.size() - at));
          text.insert(pick(text.size()), text.substr(at, length));
        }
      }
    }
    compare(text, "round " + std::to_string(round));
    if (HasFatalFailure()) return;
    if (valid(text)) ++accepted;
  }
  // Both outcomes were exercised.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 19000);
}

TEST(JsonScan, MembersOfATextThatIsNotAnObjectAreMissing) {
  const std::vector<Wanted> wanted = {{"a", std::nullopt}};
  std::vector<Member> members(1);
  for (const std::string text : {"[{\"a\":1}]", "\"a\"", "1", "null"}) {
    ASSERT_TRUE(scan(text, wanted, members)) << text;
    EXPECT_EQ(members[0].kind, Member::Kind::Missing) << text;
  }
  ASSERT_TRUE(scan(R"({"b":{"a":1},"a":[1]})", wanted, members));
  EXPECT_EQ(members[0].kind, Member::Kind::Other);
}

}  // namespace
}  // namespace orvane::json_scan
