// The native command dispatcher: name matching, argument reading and its
// texts, where bodies run, the window checks, and the drag hooks. No native
// command exists in this module, so the tests register their own.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/drop_intake.h"
#include "shell/headless_app.h"

namespace orvane::shell {
namespace {

// The tests use this name to tell the pools apart, "blocking" from "async". The buffer starts
// zeroed, so a failed lookup gives an empty string.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// `handle` and `offset` must be present; `length` may be missing or null, and both leave it empty.
// `offset` covers the whole unsigned 64-bit range.
struct ReadRequest {
  std::string handle;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length;
};

// The record name and the count 3 reappear in error texts such as "expected struct ReadRequest
// with 3 elements". The order of the reads also matters: a request sent as an array is matched by
// position, so `["h",2,3]` fills handle, offset and length in turn.
Result<ReadRequest> read_read_request(const Json& v) {
  ReadRequest out;
  RecordReader r(v, "ReadRequest", 3);
  r.field("handle", out.handle).field("offset", out.offset).optional("length", out.length);
  // The reads are chained without checks in between; the reader keeps the failure and it is
  // returned once here.
  if (!r.ok()) return r.status();
  return out;
}

struct RecordingRequest {
  std::string recording_id;
};

// The JSON key is `recordingId`, spelled differently from the member, and error texts and callers
// depend on the JSON spelling.
Result<RecordingRequest> read_recording_request(const Json& v) {
  RecordingRequest out;
  RecordReader r(v, "RecordingRequest", 1);
  r.field("recordingId", out.recording_id);
  if (!r.ok()) return r.status();
  return out;
}

// Each test gets a fresh application and dispatcher, so names registered or intakes installed by
// one test do not reach the next. The commands cover the ways to register, the places a body can
// run and the window check.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app(AppPaths{}) {
    auto d = std::make_shared<NativeCommandDispatcher>();
    // The options pair says where the body runs and which error answers a window other than main.
    // An empty error text means no window check.
    d->add_request<ReadRequest>(
        "native_test_read", {RunOn::Blocking, ""}, read_read_request,
        [](const CommandCall&, ReadRequest r) -> Result<Json> {
          return Json{{"handle", r.handle},
                      {"offset", r.offset},
                      {"length", r.length ? Json(*r.length) : Json(nullptr)},
                      {"thread", thread_name()}};
        });
    // Default options run the body on the async pool and accept calls from any window; the body
    // echoes both facts so that tests can compare them.
    d->add("native_test_list", {}, [](const CommandCall& call) -> Result<Json> {
      return Json{{"thread", thread_name()}, {"window", call.caller.window_label}};
    });
    // The request reaches the body unread, whatever its JSON type, null included. Only a missing
    // `request` key is an error.
    d->add_any("native_test_ack", {}, [](const CommandCall&, const Json& request) -> Result<Json> {
      return Json{{"request", request}};
    });
    // A missing request and a null one both arrive as an empty optional and answer "new"; a
    // request that is present but malformed is still an error.
    d->add_optional_request<RecordingRequest>(
        "native_test_start", {}, read_recording_request,
        [](const CommandCall&, std::optional<RecordingRequest> r) -> Result<Json> {
          return Json(r ? r->recording_id : std::string("new"));
        });
    // Inline bodies run on the thread that calls `dispatch`, and the answer is given before it
    // returns.
    d->add("native_test_peek", {RunOn::Inline, "markdown_open_window_not_allowed"},
           [](const CommandCall&) -> Result<Json> {
             return Json{{"thread", thread_name()}, {"tickets", Json::array()}};
           });
    // The counter shows whether a refused call got as far as the body, which the error text alone
    // cannot tell.
    d->add("native_test_pick", {RunOn::Task, "drop_window_not_allowed"},
           [this](const CommandCall&) -> Result<Json> {
             ++bodies_run;
             return Json(nullptr);
           });
    // Combines a request record with the window check, so a test can see which of the two is
    // reported first.
    d->add_request<ReadRequest>("native_test_import", {RunOn::Blocking, "drop_window_not_allowed"},
                                read_read_request,
                                [this](const CommandCall&, ReadRequest) -> Result<Json> {
                                  ++bodies_run;
                                  return Json(true);
                                });
    // The error text is answered unchanged, including the part after the colon and its non-ASCII
    // characters.
    d->add("native_test_fail", {RunOn::Blocking, ""}, [](const CommandCall&) -> Result<Json> {
      return Result<Json>::Error("file_not_found: 文件不存在");
    });
    // An exception leaving a body becomes an error answer, "native_command_failed: " followed by
    // its message, so the caller still gets a reply.
    d->add("native_test_throw", {}, [](const CommandCall&) -> Result<Json> {
      throw std::runtime_error("boom");
    });
    // A body can read arguments other than `request` through `call.args`; a missing one falls back
    // to null here.
    d->add("native_test_update", {}, [](const CommandCall& call) -> Result<Json> {
      return call.args.value("onEvent", Json(nullptr));
    });
    dispatcher = d;
    // The application and the fixture share one dispatcher, so a test can go through `app.call` or
    // call `dispatch` directly and meet the same commands.
    app.set_command_handler(d);
  }

  HeadlessApp app;
  std::shared_ptr<NativeCommandDispatcher> dispatcher;
  // Atomic because bodies increment it on pool threads while the test thread resets and reads it.
  std::atomic<int> bodies_run{0};
};

TEST_F(DispatcherTest, OnlyExactNamesMatch) {
  // Near misses by case, a cut or added character, spaces and a prefix. The NUL case passes its
  // length, 16 letters plus the NUL, because a plain C string would end before it and become the
  // valid name.
  const std::vector<std::string> misses = {
      "native_test_Read", "NATIVE_TEST_READ", "native_test_rea", "native_test_read ",
      " native_test_read", "native_test_readx", std::string("native_test_read\0", 17),
      "native_test_", "", "plugin:native|native_test_read"};
  for (const std::string& name : misses) {
    SCOPED_TRACE(name);
    bool answered = false;
    Invocation call{name, Json{{"request", {{"handle", "h"}, {"offset", 0}}}}, {"main", kAppOrigin},
                    &app, Responder([&](Result<Json>) { answered = true; })};
    // For an unknown name `dispatch` returns false and leaves the responder alone. The same name
    // through `app.call` then gets the "not found" text, so the caller has one answer and not two.
    EXPECT_FALSE(dispatcher->dispatch(call));
    EXPECT_FALSE(answered);  // the shell answers an unhandled call
    auto r = app.call(name, Json{{"request", {{"handle", "h"}, {"offset", 0}}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), "Command " + name + " not found");
  }
  // The same arguments succeed under the exact name, so the misses above failed because of their
  // names only.
  auto hit = app.call("native_test_read", Json{{"request", {{"handle", "h"}, {"offset", 0}}}});
  ASSERT_TRUE(hit.ok()) << hit.code();
  EXPECT_TRUE(dispatcher->has("native_test_read"));
  EXPECT_FALSE(dispatcher->has("native_test_rea"));
}

TEST_F(DispatcherTest, RequestRecordsReadFromObjectsAndArrays) {
  struct Case {
    Json args;
    Json expected;
  };
  // Covers an unknown key, which is ignored, a null length, and arrays with and without the
  // trailing optional field. 18446744073709551615 is the largest unsigned 64-bit value and must
  // come back exact, not rounded through a double.
  const std::vector<Case> cases = {
      {Json::parse(R"({"request":{"handle":"h","offset":2,"length":3}})"),
       Json::parse(R"({"handle":"h","offset":2,"length":3})")},
      {Json::parse(R"({"request":{"handle":"h","offset":2,"length":null,"extra":1}})"),
       Json::parse(R"({"handle":"h","offset":2,"length":null})")},
      {Json::parse(R"({"request":["h",2,3]})"), Json::parse(R"({"handle":"h","offset":2,"length":3})")},
      {Json::parse(R"({"request":["h",18446744073709551615]})"),
       Json::parse(R"({"handle":"h","offset":18446744073709551615,"length":null})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = app.call("native_test_read", c.args);
    ASSERT_TRUE(r.ok()) << r.code();
    Json got = *r;
    EXPECT_EQ(got["thread"], "blocking");  // file work runs on the blocking pool
    // The thread name is checked by itself and removed, so the remaining object can be compared
    // whole with the expected record.
    got.erase("thread");
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(DispatcherTest, MalformedArgumentsAnswerTheShellText) {
  // The part that names the argument and the command is the same for each case; only the reason
  // after it varies.
  const std::string prefix = "invalid args `request` for command `native_test_read`: ";
  struct Case {
    Json args;
    std::string reason;
  };
  // The texts separate kinds of failure: `Request` with a capital counts as a missing key, while
  // null is present but of the wrong type. -1 is an integer out of range, hence "invalid value",
  // but 1.5 is "invalid type". A one-element array lacks the required offset; a fourth element is
  // one too many.
  const std::vector<Case> cases = {
      {Json::object(), "command native_test_read missing required key request"},
      {Json::parse(R"({"Request":{"handle":"h","offset":1}})"),
       "command native_test_read missing required key request"},
      {Json::parse(R"({"request":null})"), "invalid type: null, expected struct ReadRequest"},
      {Json::parse(R"({"request":"h"})"), "invalid type: string \"h\", expected struct ReadRequest"},
      {Json::parse(R"({"request":true})"), "invalid type: boolean `true`, expected struct ReadRequest"},
      {Json::parse(R"({"request":{"offset":1}})"), "missing field `handle`"},
      {Json::parse(R"({"request":{"handle":"h"}})"), "missing field `offset`"},
      {Json::parse(R"({"request":{"handle":5,"offset":1}})"),
       "invalid type: integer `5`, expected a string"},
      {Json::parse(R"({"request":{"handle":"h","offset":-1}})"),
       "invalid value: integer `-1`, expected u64"},
      {Json::parse(R"({"request":{"handle":"h","offset":1.5}})"),
       "invalid type: floating point `1.5`, expected u64"},
      {Json::parse(R"({"request":{"handle":"h","offset":1,"length":"x"}})"),
       "invalid type: string \"x\", expected u64"},
      {Json::parse(R"({"request":{"handle":["h"],"offset":1}})"),
       "invalid type: sequence, expected a string"},
      {Json::parse(R"({"request":{"handle":{},"offset":1}})"), "invalid type: map, expected a string"},
      {Json::parse(R"({"request":["h"]})"), "invalid length 1, expected struct ReadRequest with 3 elements"},
      {Json::parse(R"({"request":["h",1,2,3]})"), "invalid length 4, expected fewer elements in array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = app.call("native_test_read", c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.code(), prefix + c.reason);
  }
}

TEST_F(DispatcherTest, OptionalAndAnyRequests) {
  struct Case {
    std::string command;
    Json args;
    Result<Json> expected;
  };
  // `expected` holds either a value or an error, so accepted and refused calls share one table.
  const std::vector<Case> cases = {
      {"native_test_start", Json::object(), Json("new")},
      {"native_test_start", Json::parse(R"({"request":null})"), Json("new")},
      {"native_test_start", Json::parse(R"({"request":{"recordingId":"r-1"}})"), Json("r-1")},
      {"native_test_start", Json::parse(R"({"request":{"recordingId":3}})"),
       Result<Json>::Error("invalid args `request` for command `native_test_start`: invalid type: "
                           "integer `3`, expected a string")},
      {"native_test_ack", Json::object(),
       Result<Json>::Error("invalid args `request` for command `native_test_ack`: command "
                           "native_test_ack missing required key request")},
      {"native_test_ack", Json::parse(R"({"request":null})"), Json::parse(R"({"request":null})")},
      {"native_test_ack", Json::parse(R"({"request":[1,"x",{"k":false}]})"),
       Json::parse(R"({"request":[1,"x",{"k":false}]})")},
      {"native_test_list", Json::parse(R"({"request":{"ignored":1}})"),
       Json::parse(R"({"thread":"async","window":"main"})")},
      {"native_test_update", Json::parse(R"({"request":{},"onEvent":{"__orvaneChannel":4}})"),
       Json::parse(R"({"__orvaneChannel":4})")},
      {"native_test_fail", Json::object(), Result<Json>::Error("file_not_found: 文件不存在")},
      {"native_test_throw", Json::object(), Result<Json>::Error("native_command_failed: boom")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto r = app.call(c.command, c.args);
    // Both sides must agree on success before either is opened: a value is read only from a
    // success and a code only from a failure. The message picks its side the same way.
    ASSERT_EQ(r.ok(), c.expected.ok()) << (r.ok() ? r->dump() : r.code());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_EQ(r.code(), c.expected.code());
    }
  }
}

TEST_F(DispatcherTest, PeekIsAnsweredInlineOnTheCallingThread) {
  for (const std::string window : {"main", "other"}) {
    SCOPED_TRACE(window);
    // Stays empty until the responder runs, so finding it filled right after `dispatch` proves the
    // answer came inline.
    std::optional<Result<Json>> answer;
    std::thread::id answered_on;
    Invocation call{"native_test_peek", Json::object(), {window, kAppOrigin}, &app,
                    Responder([&](Result<Json> r) {
                      answer = std::move(r);
                      answered_on = std::this_thread::get_id();
                    })};
    ASSERT_TRUE(dispatcher->dispatch(call));
    ASSERT_TRUE(answer.has_value());  // before dispatch returned
    // Checked for both windows: a refusal is answered on the calling thread too, not handed to a
    // pool.
    EXPECT_EQ(answered_on, std::this_thread::get_id());
    if (window == "main") {
      ASSERT_TRUE(answer->ok());
      // The first star opens the optional, the second the result inside it.
      EXPECT_EQ((**answer)["tickets"], Json::array());
    } else {
      ASSERT_FALSE(answer->ok());
      EXPECT_EQ(answer->code(), "markdown_open_window_not_allowed");
    }
  }
}

TEST_F(DispatcherTest, TasksRunOffTheCallingThread) {
  // The answer arrives on another thread, so a promise carries it back together with the id of the
  // thread that answered.
  std::promise<std::pair<Result<Json>, std::thread::id>> done;
  Invocation call{"native_test_list", Json::object(), {"main", kAppOrigin}, &app,
                  Responder([&](Result<Json> r) {
                    done.set_value({std::move(r), std::this_thread::get_id()});
                  })};
  ASSERT_TRUE(dispatcher->dispatch(call));
  // Blocks until the responder has run. The lambda refers to `done` on this stack, so the test
  // must not leave before the answer is in.
  auto [result, thread] = done.get_future().get();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)["thread"], "async");
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, WindowBoundCommandsAcceptOnlyMain) {
  struct Case {
    std::string command;
    std::string window;
    Json args;
    Result<Json> expected;
    int bodies;
  };
  const Json good = Json::parse(R"({"request":{"handle":"h","offset":0}})");
  // The last number is how often the body should run: 1 when accepted, 0 when refused. Labels
  // match exactly, so "Main" is turned away like any other window. native_test_list has no
  // counter, so its 0 says nothing about whether its body ran.
  const std::vector<Case> cases = {
      {"native_test_pick", "main", Json::object(), Json(nullptr), 1},
      {"native_test_pick", "settings", Json::object(),
       Result<Json>::Error("drop_window_not_allowed"), 0},
      {"native_test_pick", "Main", Json::object(), Result<Json>::Error("drop_window_not_allowed"), 0},
      {"native_test_import", "main", good, Json(true), 1},
      {"native_test_import", "other", good, Result<Json>::Error("drop_window_not_allowed"), 0},
      // Arguments are read before the window is checked.
      {"native_test_import", "other", Json::object(),
       Result<Json>::Error("invalid args `request` for command `native_test_import`: command "
                           "native_test_import missing required key request"),
       0},
      // Commands without the check accept any window.
      {"native_test_list", "other", Json::object(),
       Json::parse(R"({"thread":"async","window":"other"})"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window);
    // The counter is shared by the whole table, so it is cleared before each call.
    bodies_run = 0;
    auto r = app.call(c.command, c.args, c.window);
    ASSERT_EQ(r.ok(), c.expected.ok()) << (r.ok() ? r->dump() : r.code());
    if (r.ok()) {
      EXPECT_EQ(*r, *c.expected);
    } else {
      EXPECT_EQ(r.code(), c.expected.code());
    }
    // The body counts before it returns its result, so the number is settled once `app.call` has
    // the answer.
    EXPECT_EQ(bodies_run.load(), c.bodies);
  }
}

TEST_F(DispatcherTest, ManyCallsAtOnceEachAnswerOnce) {
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 40; ++i) {
    // The async policy gives each call its own thread; a deferred one would wait for `get` and run
    // the calls one after another. `i` is captured by value because the loop changes it.
    calls.push_back(std::async(std::launch::async, [this, i] {
      return app.call("native_test_read",
                      Json{{"request", {{"handle", "h" + std::to_string(i)}, {"offset", i}}}});
    }));
  }
  for (int i = 0; i < 40; ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r.ok()) << r.code();
    // Each request carries its own index in both fields, so an answer delivered to the wrong
    // caller shows up: call 7 must get back "h7" and 7.
    EXPECT_EQ((*r)["handle"], "h" + std::to_string(i));
    EXPECT_EQ((*r)["offset"], i);
  }
}

TEST_F(DispatcherTest, DragHooksHandEveryEventToTheIntakeWithTheirSource) {
  struct Seen {
    std::string label, source;
    DragEvent::Kind kind;
    std::vector<std::string> paths;
  };
  std::vector<Seen> seen;
  // The intake only records, so the checks can run after all events have been sent.
  set_drop_intake(app, [&](AppHandle& a, const std::string& label, const std::string& source,
                           const DragEvent& e) {
    // The intake receives the base type, so the fixture's application is converted to it before
    // the addresses are compared.
    EXPECT_EQ(&a, static_cast<AppHandle*>(&app));
    seen.push_back({label, source, e.kind, e.paths});
  });
  const DragHook window = window_drag_hook();
  const DragHook webview = webview_drag_hook();
  DragEvent dropped{DragEvent::Kind::Dropped, {"/tmp/a.txt", "/tmp/dir"}, 10, 20};
  DragEvent left{DragEvent::Kind::Left, {}, 0, 0};
  window(app, "main", "webview", dropped);  // the hook's own source wins
  webview(app, "main", "window", dropped);
  window(app, "main", "window", left);
  // A null intake removes the installed one; the application and the hooks remain usable.
  set_drop_intake(app, nullptr);
  webview(app, "main", "webview", dropped);  // no intake: dropped quietly

  // Four events were sent and the last had no intake, so three remain. This is an assert because
  // the lines below index into `seen`.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].source, "window");
  EXPECT_EQ(seen[1].source, "webview");
  EXPECT_EQ(seen[2].source, "window");
  for (const Seen& s : seen) EXPECT_EQ(s.label, "main");
  EXPECT_EQ(seen[0].kind, DragEvent::Kind::Dropped);
  EXPECT_EQ(seen[0].paths, dropped.paths);
  EXPECT_EQ(seen[1].paths, dropped.paths);
  EXPECT_EQ(seen[2].kind, DragEvent::Kind::Left);
}

TEST_F(DispatcherTest, ANameIsRegisteredOnce) {
  // A repeat is reported through the returned status; it does not replace the command already
  // there.
  Status again = dispatcher->add("native_test_list", {}, [](const CommandCall&) -> Result<Json> {
    return Json("second");
  });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.code(), "native command native_test_list is registered twice");

  // In one table the first row is added, the repeat refused and the rest left out.
  const CommandTable table = {
      {"native_test_one", RunOn::Inline, "", without_request([](const CommandCall&) -> Result<Json> {
         return Json(1);
       })},
      {"native_test_read", RunOn::Inline, "", without_request([](const CommandCall&) -> Result<Json> {
         return Json(2);
       })},
      {"native_test_two", RunOn::Inline, "", without_request([](const CommandCall&) -> Result<Json> {
         return Json(3);
       })},
  };
  EXPECT_EQ(dispatcher->add(table).code(), "native command native_test_read is registered twice");
  EXPECT_TRUE(dispatcher->has("native_test_one"));
  EXPECT_FALSE(dispatcher->has("native_test_two"));

  // The commands first registered still answer.
  auto list = app.call("native_test_list");
  ASSERT_TRUE(list.ok()) << list.code();
  EXPECT_EQ((*list)["window"], "main");
  auto read = app.call("native_test_read", Json{{"request", {{"handle", "h"}, {"offset", 0}}}});
  ASSERT_TRUE(read.ok()) << read.code();
  EXPECT_EQ((*read)["handle"], "h");
}

// An intake belongs to the application it was set on. The hook is the same for both, and the
// application passed to it decides who receives the event.
TEST_F(DispatcherTest, EachApplicationHasItsOwnIntake) {
  HeadlessApp other(AppPaths{});
  int here = 0, there = 0;
  set_drop_intake(app, [&](AppHandle&, const std::string&, const std::string&, const DragEvent&) {
    ++here;
  });
  const DragHook window = window_drag_hook();
  const DragEvent over{DragEvent::Kind::Over, {}, 1, 2};
  window(other, "main", "window", over);  // none installed there: dropped
  window(app, "main", "window", over);
  set_drop_intake(other, [&](AppHandle&, const std::string&, const std::string&, const DragEvent&) {
    ++there;
  });
  window(other, "main", "window", over);
  window(app, "main", "window", over);
  // Four events were sent: the first found no intake, the second and fourth went to `app`, and the
  // third went to `other` once its intake was set.
  EXPECT_EQ(here, 2);
  EXPECT_EQ(there, 1);
}

}  // namespace
}  // namespace orvane::shell

namespace orvane::shell {
namespace {

TEST(RecordReaderUnknownFields, RefusedOnlyWhereTheRecordAsksForIt) {
  struct Case {
    Json value;
    std::vector<std::string_view> declared;
    std::string reason;  // empty: read
  };
  // The wording follows the number of declared names: one stands alone, two are joined by "or",
  // three become "one of" with commas. The array case has no keys, so there is no unknown name to
  // refuse.
  const Case cases[] = {
      {Json{{"a", "x"}}, {"a"}, ""},
      {Json{{"a", "x"}, {"b", 1}}, {"a"}, "unknown field `b`, expected `a`"},
      {Json{{"a", "x"}, {"z", 1}}, {"a", "b"}, "unknown field `z`, expected `a` or `b`"},
      {Json{{"a", "x"}, {"z", 1}}, {"a", "b", "c"}, "unknown field `z`, expected one of `a`, `b`, `c`"},
      {Json::array({"x", 1}), {"a", "b"}, ""},
  };
  for (const Case& c : cases) {
    std::string a;
    RecordReader r(c.value, "Record", c.declared.size());
    // Each list length has its own call, so a case with more than three names would run without
    // the refusal; add a branch along with such a case.
    if (c.declared.size() == 1) r.deny_unknown_fields({c.declared[0]});
    if (c.declared.size() == 2) r.deny_unknown_fields({c.declared[0], c.declared[1]});
    if (c.declared.size() == 3) r.deny_unknown_fields({c.declared[0], c.declared[1], c.declared[2]});
    r.field("a", a);
    // A successful read has an empty code, so one comparison serves both the accepted and the
    // refused cases.
    EXPECT_EQ(r.status().code(), c.reason) << c.value.dump();
    if (c.reason.empty()) {
      EXPECT_EQ(a, "x");
    }
  }
  // Without the call, an unknown key is ignored.
  std::string a;
  // The same value as the second case above, which was refused there; only the missing
  // `deny_unknown_fields` call makes it pass here.
  const Json extra{{"a", "x"}, {"b", 1}};
  RecordReader lenient(extra, "Record", 1);
  lenient.field("a", a);
  EXPECT_TRUE(lenient.ok());
}

}  // namespace
}  // namespace orvane::shell
