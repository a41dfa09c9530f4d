// What the shell does with hostile input from the page before any command
// runs: call messages of any depth, names of any size, handlers that throw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/request_reader.h"
#include "test_support.h"

namespace orvane::shell {
namespace {

// Both bracket runs have the same length, so the text is balanced at any depth, and an empty inner
// leaves an empty array at the centre: depth 3 gives [[[]]].
std::string nested_text(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(CallMessage, ArgumentsNestedTooDeepAreNamedInTheArgumentText) {
  struct Case {
    std::string text;
    CallMessage::Problem problem;
    std::string too_deep_text;
  };
  // Well-formed on purpose: only its depth can be refused, while the unclosed runs of a million
  // brackets below are not JSON at all.
  const std::string deep = nested_text(100000);
  // The table also fixes which problem wins when several apply: a message, a cmd or an args of the
  // wrong type is reported as such, even when it is too deep as well.
  const std::vector<Case> cases = {
      {R"({"cmd":"plugin:sql|execute","args":{"db":"x","values":)" + deep + "}}",
       CallMessage::Problem::TooDeep,
       "invalid args `values` for command `execute`: nesting deeper than 128 levels"},
      // The name may come after the arguments.
      {R"({"args":{"request":{"a":)" + deep + R"(}},"cmd":"native_file_read"})",
       CallMessage::Problem::TooDeep,
       "invalid args `request` for command `native_file_read`: nesting deeper than 128 levels"},
      // Deep outside the arguments: refused, without an argument to name.
      {R"({"cmd":"native_test_echo","other":)" + deep + "}", CallMessage::Problem::TooDeep, ""},
      {deep, CallMessage::Problem::NotObject, ""},
      {"{\"cmd\":" + deep + "}", CallMessage::Problem::CommandNotText, ""},
      {std::string(1000000, '['), CallMessage::Problem::NotJson, ""},
      {std::string(1000000, '{'), CallMessage::Problem::NotJson, ""},
      {R"({"cmd":"x","args":)" + deep + "}", CallMessage::Problem::ArgsNotObject, ""},
  };
  for (const Case& c : cases) {
    // Texts here reach a million bytes, so a failure shows only their start.
    SCOPED_TRACE(c.text.substr(0, 60));
    CallMessage parsed = parse_call_message(c.text);
    EXPECT_EQ(parsed.problem, c.problem);
    EXPECT_EQ(parsed.too_deep_text, c.too_deep_text);
  }
}

TEST(CallMessage, DepthUpToTheLimitIsKept) {
  // The message is one level, the argument object the next: `values` may
  // hold kMaxArgumentDepth - 1 levels.
  for (std::size_t depth : {kMaxArgumentDepth - 1, kMaxArgumentDepth}) {
    SCOPED_TRACE(depth);
    // Members follow the deep value both inside and outside args, so the parser must leave the
    // nesting at the right level and carry on reading.
    const std::string text = R"({"cmd":"plugin:sql|select","args":{"values":)" +
                             nested_text(depth, "1") + R"(,"db":"d"},"extra":[true]})";
    CallMessage parsed = parse_call_message(text);
    if (depth < kMaxArgumentDepth) {
      ASSERT_EQ(parsed.problem, CallMessage::Problem::None);
      EXPECT_EQ(parsed.command, "plugin:sql|select");
      EXPECT_EQ(parsed.args["db"], "d");
      // dump() writes no spaces, so an argument kept whole gives back exactly the text it came
      // from.
      EXPECT_EQ(parsed.args["values"].dump(), nested_text(depth, "1"));
      EXPECT_FALSE(too_deep_argument(parsed.args).has_value());
    } else {
      EXPECT_EQ(parsed.problem, CallMessage::Problem::TooDeep);
      // The message names the command by the part after the bar, so plugin:sql|select is shown as
      // select.
      EXPECT_EQ(parsed.too_deep_text,
                "invalid args `values` for command `select`: nesting deeper than 128 levels");
    }
  }
  // Everything else parses as nlohmann's own parser has it.
  const std::string plain =
      R"({"cmd":"c","args":{"s":"中文 \"q\"","n":-5,"u":18446744073709551615,"f":1.5,"b":false,"z":null,"o":{"k":[1,{"x":2}]},"o":{"k":0}}})";
  CallMessage parsed = parse_call_message(plain);
  ASSERT_EQ(parsed.problem, CallMessage::Problem::None);
  // The key o appears twice and u is the largest 64-bit unsigned value; comparing with Json::parse
  // holds both to the library's own result.
  EXPECT_EQ(parsed.args, Json::parse(plain)["args"]);
}

TEST(BoundedJson, NamesThePathToTheFirstPartTooDeep) {
  // With a limit of 3, the outer object is level 1, the array a is 2, the object at index 1 is 3,
  // and the array b is 4, the first one over. c goes too deep as well but comes later, so it is
  // not named.
  BoundedJson parsed = parse_bounded_json(R"({"a":[1,{"b":[[[]]]}],"c":[[[[]]]]})", 3);
  ASSERT_FALSE(parsed.value.is_discarded());
  ASSERT_TRUE(parsed.deep_path.has_value());
  EXPECT_EQ(*parsed.deep_path, (std::vector<std::string>{"a", "1", "b"}));
  // Broken text discards the value, whereas excess depth above keeps a value and sets the path.
  // Exactly three levels are within the limit.
  EXPECT_TRUE(parse_bounded_json("[1, 2", 3).value.is_discarded());
  EXPECT_FALSE(parse_bounded_json(nested_text(3), 3).deep_path.has_value());
}

TEST(ShownName, LongNamesAreCutAtACharacterBoundary) {
  EXPECT_EQ(command_not_found_text("native_nope"), "Command native_nope not found");
  const std::string exact(kShownNameBytes, 'x');
  EXPECT_EQ(shown_name(exact), exact);
  EXPECT_EQ(shown_name(exact + "y"), exact + "…");
  // 127 bytes, then a three-byte character across the limit.
  const std::string wide = std::string(kShownNameBytes - 1, 'x') + "中中";
  // The first wide character would end at byte 130, past the limit, so it is dropped whole and 127
  // bytes remain before the ellipsis.
  EXPECT_EQ(shown_name(wide), std::string(kShownNameBytes - 1, 'x') + "…");
}

class HeadlessInput : public test_support::ClientDatabaseTest {};

TEST_F(HeadlessInput, AnUnknownHugeNameIsEchoedCut) {
  const std::string huge(100 * 1024 * 1024, 'n');
  for (const std::string& name : {huge, "plugin:sql|" + huge, "plugin:" + huge}) {
    auto r = app->call(name);
    ASSERT_FALSE(r.ok());
    // The names are plain ASCII, so cutting at the byte limit never splits a character and substr
    // gives the expected prefix.
    EXPECT_EQ(r.code(), "Command " + name.substr(0, kShownNameBytes) + "… not found");
  }
}

TEST_F(HeadlessInput, DeepArgumentsOfAnyCommandAreRefused) {
  // Built as a value, not parsed from text, so the depth must be caught on the call itself. Each
  // round adds an object and an array, two levels.
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 100000; ++i) {
    inner->push_back(Json::object());
    // Taken after push_back, since growing the array may move its elements. No outer container is
    // changed later, so the pointer stays valid.
    inner = &inner->back();
    (*inner)["k"] = Json::array();
    inner = &(*inner)["k"];
  }
  Json args = Json::object();
  // Moved, because copying a value this deep would recurse once per level.
  args["request"] = std::move(deep);
  auto r = app->call("native_file_read", std::move(args));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(),
            "invalid args `request` for command `native_file_read`: nesting deeper than 128 levels");
}

TEST_F(HeadlessInput, AHandlerThatThrowsIsAnswered) {
  Plugin plugin{"thrower", nullptr, {}};
  plugin.commands["json"] = [](Invocation call) {
    // A careless read: a string argument taken as a number.
    std::uint64_t n = call.args["n"];
    call.respond.ok(n);
  };
  HeadlessApp headless(AppPaths{});
  headless.add_plugin(std::move(plugin));
  ASSERT_TRUE(headless.setup().ok());
  // The library does not turn the string "5" into a number; it throws, and the caller must get
  // that error's text as a failed answer.
  auto r = headless.call("plugin:thrower|json", Json{{"n", "5"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.code().find("type must be number"), std::string::npos) << r.code();
  // The same app answers a good call afterwards, so the exception has not left the command
  // unusable.
  EXPECT_EQ(*headless.call("plugin:thrower|json", Json{{"n", 5}}), 5);
}

}  // namespace
}  // namespace orvane::shell
