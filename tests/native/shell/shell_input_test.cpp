// What the shell does with hostile input from the page before any command
// runs: call messages of any depth, names of any size, handlers that throw.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "shell/client_database.h"
#include "shell/request_reader.h"
#include "../test_support.h"

namespace orvane::shell {
namespace {

std::string nested_text(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(CallMessage, ArgumentsNestedTooDeepAreNamedInTheArgumentText) {
  struct Case {
    std::string text;
    CallMessage::Problem problem;
    std::string too_deep_text;
  };
  const std::string deep = nested_text(100000);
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
    const std::string text = R"({"cmd":"plugin:sql|select","args":{"values":)" +
                             nested_text(depth, "1") + R"(,"db":"d"},"extra":[true]})";
    CallMessage parsed = parse_call_message(text);
    if (depth < kMaxArgumentDepth) {
      ASSERT_EQ(parsed.problem, CallMessage::Problem::None);
      EXPECT_EQ(parsed.command, "plugin:sql|select");
      EXPECT_EQ(parsed.args["db"], "d");
      EXPECT_EQ(parsed.args["values"].dump(), nested_text(depth, "1"));
      EXPECT_FALSE(too_deep_argument(parsed.args).has_value());
    } else {
      EXPECT_EQ(parsed.problem, CallMessage::Problem::TooDeep);
      EXPECT_EQ(parsed.too_deep_text,
                "invalid args `values` for command `select`: nesting deeper than 128 levels");
    }
  }
  // Everything else parses as nlohmann's own parser has it.
  const std::string plain =
      R"({"cmd":"c","args":{"s":"中文 \"q\"","n":-5,"u":18446744073709551615,"f":1.5,"b":false,"z":null,"o":{"k":[1,{"x":2}]},"o":{"k":0}}})";
  CallMessage parsed = parse_call_message(plain);
  ASSERT_EQ(parsed.problem, CallMessage::Problem::None);
  EXPECT_EQ(parsed.args, Json::parse(plain)["args"]);
}

TEST(BoundedJson, NamesThePathToTheFirstPartTooDeep) {
  BoundedJson parsed = parse_bounded_json(R"({"a":[1,{"b":[[[]]]}],"c":[[[[]]]]})", 3);
  ASSERT_FALSE(parsed.value.is_discarded());
  ASSERT_TRUE(parsed.deep_path.has_value());
  EXPECT_EQ(*parsed.deep_path, (std::vector<std::string>{"a", "1", "b"}));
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
  EXPECT_EQ(shown_name(wide), std::string(kShownNameBytes - 1, 'x') + "…");
}

class HeadlessInput : public test_support::ClientDatabaseTest {};

TEST_F(HeadlessInput, AnUnknownHugeNameIsEchoedCut) {
  const std::string huge(100 * 1024 * 1024, 'n');
  for (const std::string& name : {huge, "plugin:sql|" + huge, "plugin:" + huge}) {
    auto r = app->call(name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), "Command " + name.substr(0, kShownNameBytes) + "… not found");
  }
}

TEST_F(HeadlessInput, DeepArgumentsOfAnyCommandAreRefused) {
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 100000; ++i) {
    inner->push_back(Json::object());
    inner = &inner->back();
    (*inner)["k"] = Json::array();
    inner = &(*inner)["k"];
  }
  Json args = Json::object();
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
  headless.grant("plugin:thrower|json");  // a plugin of the test's own, not on the app's list
  ASSERT_TRUE(headless.setup().ok());
  auto r = headless.call("plugin:thrower|json", Json{{"n", "5"}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.code().find("type must be number"), std::string::npos) << r.code();
  EXPECT_EQ(*headless.call("plugin:thrower|json", Json{{"n", 5}}), 5);
}

// The headless host routes as the app does: shell plugin commands only for
// the app's own pages, native commands to the dispatcher from any window.
TEST_F(HeadlessInput, ShellCommandsAnswerOnlyTheAppsOwnPages) {
  load();
  const Json select{{"db", kClientDatabaseUrl}, {"query", "SELECT 1 AS one"}, {"values", Json::array()}};
  auto call_as = [&](const std::string& command, const Json& args, Caller caller) {
    return app->call_async(command, args, std::move(caller)).get();
  };
  auto main_page = call_as("plugin:sql|select", select, {"main", kAppOrigin});
  ASSERT_TRUE(main_page.ok()) << main_page.code();
  EXPECT_EQ(*main_page, Json::parse(R"([{"one":1}])"));
  for (const Caller& caller : {Caller{"other", kAppOrigin}, Caller{"main", "https://orvane.app"},
                               Caller{"main", "orvane://localhost.evil"}, Caller{"", ""}}) {
    SCOPED_TRACE(caller.window_label + " " + caller.origin);
    auto refused = call_as("plugin:sql|select", select, caller);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), "plugin:sql|select not allowed");
    // A name no plugin has is unknown before it is refused.
    auto unknown = call_as("plugin:sql|vacuum", select, caller);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.code(), "Command plugin:sql|vacuum not found");
  }
  // Native commands need no grant: this one reaches the dispatcher and its reader.
  auto native = call_as("native_save_queued_note", Json::object(), {"other", "https://orvane.app"});
  ASSERT_FALSE(native.ok());
  EXPECT_EQ(native.code(),
            "invalid args `request` for command `native_save_queued_note`: command "
            "native_save_queued_note missing required key request");
}

}  // namespace
}  // namespace orvane::shell
