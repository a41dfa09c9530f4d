// UUID v4 generation and checks, and strict JSON reading.
#include <gtest/gtest.h>

#include <set>

#include "common/json_strict.h"
#include "common/uuid.h"

namespace orvane {
namespace {

// Ids go into a set, which drops duplicates, so a final size of 200 means none of the 200
// repeated. The canonical v4 check used on them is itself pinned down by the table in the next
// test.
TEST(Uuid, NewV4IsCanonicalAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid::new_v4();
    EXPECT_TRUE(uuid::is_canonical_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Spelling and version are separate answers. The first digit of the third group carries the
// version and the first digit of the fourth the variant: 469f with a165 is v4, while 169f or c165
// leaves the text canonical but not v4. Upper case, missing dashes, braces and a wrong length fail
// both.
TEST(Uuid, CanonicalForms) {
  struct Case {
    const char* text;
    bool canonical;
    bool v4;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false, false},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", true, false},   // version 1
      {"0f8fad5b-d9cb-469f-c165-70867728950e", true, false},   // another variant
      {"0f8fad5bd9cb469fa16570867728950e", false, false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false, false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uuid::is_canonical(c.text), c.canonical) << c.text;
    EXPECT_EQ(uuid::is_canonical_v4(c.text), c.v4) << c.text;
  }
}

// A key may repeat in different objects but not within one: "a" inside "b" is fine, while two "k"
// in the same object fail even inside an array. The remaining rows cover trailing text, a trailing
// comma, a byte that is not UTF-8, a comment and empty input.
TEST(JsonStrict, RefusesDuplicateKeysAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"x":{"k":1,"k":2}})", false},
      {R"([{"k":1},{"k":2}])", true},
      {R"([{"k":1,"k":2}])", false},
      {R"({"a":1} )", true},
      {R"({"a":1}{})", false},
      {R"({"a":1,})", false},
      {"{\"a\":\"\xff\"}", false},
      {"/*c*/{}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_strict::parse(c.text).has_value(), c.ok) << c.text;
}

TEST(JsonStrict, KeepsKeyOrderAndBoundsDepth) {
  auto v = json_strict::parse(R"({"z":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":2})");
  // Depth counts open brackets: three nested arrays just fit a limit of 3, and a fourth is
  // refused.
  EXPECT_TRUE(json_strict::parse("[[[]]]", 3).has_value());
  EXPECT_FALSE(json_strict::parse("[[[[]]]]", 3).has_value());
}

TEST(JsonStrict, Integers) {
  using json_strict::OrderedJson;
  // Dereferences the parse result unchecked, so the texts passed here must be valid JSON.
  auto num = [](const char* text) { return *json_strict::parse(text); };
  EXPECT_EQ(json_strict::as_u64(num("18446744073709551615")), 18446744073709551615ull);
  // This is 2^64, one above the largest value that fits. It must give no value, not wrap to 0.
  EXPECT_EQ(json_strict::as_u64(num("18446744073709551616")), std::nullopt);
  EXPECT_EQ(json_strict::as_u64(num("-1")), std::nullopt);
  // A number written with a fraction or exponent is refused even when its value is whole.
  EXPECT_EQ(json_strict::as_u64(num("1.0")), std::nullopt);
  EXPECT_EQ(json_strict::as_u64(num("1e2")), std::nullopt);
  EXPECT_EQ(json_strict::as_u64(num("true")), std::nullopt);
  EXPECT_EQ(json_strict::as_u32(num("4294967295")), 4294967295u);
  EXPECT_EQ(json_strict::as_u32(num("4294967296")), std::nullopt);
  EXPECT_EQ(json_strict::as_i64(num("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(json_strict::as_i64(num("9223372036854775808")), std::nullopt);
}

}  // namespace
}  // namespace orvane
