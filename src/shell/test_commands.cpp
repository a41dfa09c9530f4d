/*
 * Answers four native_test_ commands itself and hands other calls to the next handler. Apart from
 * echo, which takes its request as it is, a command first has a read_ helper turn the arguments
 * into plain values, and a text from the helper becomes the error answer. Echo, emit and channel
 * then work and answer in a job on the async pool, possibly after dispatch has returned. The drag
 * command calls its hooks and answers before dispatch returns.
 */
#include "shell/test_commands.h"

#include "shell/request_reader.h"
#include "shell/task_pool.h"

namespace orvane::shell {
namespace {

// The arguments are read on the calling thread, before any task starts, so
// that a malformed call is answered with the argument text and never throws.

struct EmitRequest {
  std::string event;
  std::vector<Json> payloads;
  std::string window = "main";
};

// {request: {event, payloads, window?}}
std::optional<std::string> read_emit(const Invocation& call, EmitRequest& out) {
  Json request;
  if (auto err = read_argument(call.args, "request", call.command, request)) return err;
  RecordReader reader(request, "EmitRequest", 3);
  reader.field("event", out.event).field("payloads", out.payloads).optional("window", out.window);
  if (!reader.ok()) return invalid_args_text("request", call.command, reader.status().code());
  return std::nullopt;
}

struct DragRequest {
  std::vector<std::string> paths;
  std::string action = "drop";  // "drop" or "leave"
};

// {request: {paths, action?}}
std::optional<std::string> read_drag(const Invocation& call, DragRequest& out) {
  Json request;
  if (auto err = read_argument(call.args, "request", call.command, request)) return err;
  RecordReader reader(request, "DragRequest", 2);
  reader.field("paths", out.paths).optional("action", out.action);
  if (!reader.ok()) return invalid_args_text("request", call.command, reader.status().code());
  // drag() plays any action other than "drop" as a leave, so a misspelt one such as "dorp" has to
  // be turned down here.
  if (out.action != "drop" && out.action != "leave") {
    return invalid_args_text("request", call.command, "action must be \"drop\" or \"leave\"");
  }
  return std::nullopt;
}

// {onEvent: channel, request?: {count?}}
std::optional<std::string> read_channel_call(const Invocation& call, std::uint64_t& channel,
                                             std::int32_t& count) {
  auto it = call.args.find("onEvent");
  if (it == call.args.end()) {
    return invalid_args_text("onEvent", call.command, missing_key_reason(call.command, "onEvent"));
  }
  // read_channel gives only a reason, which is wrapped here into the full answer text; the text
  // from read_argument below is returned as it stands.
  if (auto err = read_channel(*it, channel)) return invalid_args_text("onEvent", call.command, *err);
  std::optional<Json> request;
  if (auto err = read_argument(call.args, "request", call.command, request, false)) return err;
  // Without a request, count keeps the value the caller set, which is 0 in dispatch, so no message
  // is sent.
  if (!request) return std::nullopt;
  RecordReader reader(*request, "ChannelRequest", 1);
  reader.optional("count", count);
  if (!reader.ok()) return invalid_args_text("request", call.command, reader.status().code());
  return std::nullopt;
}

class TestCommands final : public CommandHandler {
 public:
  TestCommands(std::shared_ptr<CommandHandler> next, DragHook window_drag, DragHook webview_drag)
      : next_(std::move(next)), window_drag_(std::move(window_drag)), webview_drag_(std::move(webview_drag)) {}

  // True means the command was taken, even when its answer is an error; the caller must not pass
  // it on then.
  bool dispatch(Invocation& call) override {
    if (call.command == "native_test_echo") {
      Json request;
      // A call without a request is not an error here: the Json stays null and null is echoed.
      if (auto it = call.args.find("request"); it != call.args.end()) request = *it;
      // The job holds its own copies of the request and the responder, since it may run after the
      // caller's Invocation is gone.
      call.app->async_pool().post([request, respond = call.respond] { respond.ok(request); });
      return true;
    }
    if (call.command == "native_test_emit") {
      EmitRequest request;
      if (auto err = read_emit(call, request)) {
        call.respond.error(*err);
        return true;
      }
      // Only the pointer goes into the job, so the AppHandle must outlive the jobs queued on its
      // pool.
      AppHandle* app = call.app;
      app->async_pool().post([app, request = std::move(request), respond = call.respond] {
        // Payloads go out one by one in the order given, and the answer follows the last. An empty
        // list emits nothing and still succeeds.
        for (const Json& payload : request.payloads) {
          app->events().emit_to(request.window, request.event, payload);
        }
        respond.ok(nullptr);
      });
      return true;
    }
    if (call.command == "native_test_channel") {
      std::uint64_t id = 0;
      std::int32_t count = 0;
      if (auto err = read_channel_call(call, id, count)) {
        call.respond.error(*err);
        return true;
      }
      AppHandle* app = call.app;
      app->async_pool().post([app, id, count, respond = call.respond] {
        // A count of 3 sends the indexes 0, 1 and 2 and then answers 3. Zero or a negative count
        // sends nothing and is answered unchanged.
        for (int i = 0; i < count; ++i) app->events().channel_send(id, Json{{"index", i}});
        respond.ok(count);
      });
      return true;
    }
    if (call.command == "native_test_drag") {
      DragRequest request;
      if (auto err = read_drag(call, request)) {
        call.respond.error(*err);
        return true;
      }
      drag(*call.app, request);
      call.respond.ok(nullptr);
      return true;
    }
    return next_ && next_->dispatch(call);
  }

 private:
  // A drag over the main window as the GTK drop target reports it: entered
  // with the paths, moved over, then dropped with the paths (or left), each
  // event to the window's hook and then to the web view's. Runs where the
  // shell routes calls, the main thread in the app, like the real events.
  void drag(AppHandle& app, const DragRequest& request) const {
    // Builds a fresh event per report, so paths from Entered do not carry over into Over or Left.
    // The position is the same for the whole drag.
    auto report = [&](DragEvent::Kind kind, bool with_paths) {
      DragEvent event;
      event.kind = kind;
      event.x = 400;
      event.y = 300;
      if (with_paths) event.paths = request.paths;
      if (window_drag_) window_drag_(app, "main", "window", event);
      if (webview_drag_) webview_drag_(app, "main", "webview", event);
    };
    report(DragEvent::Kind::Entered, true);
    report(DragEvent::Kind::Over, false);
    if (request.action == "drop") report(DragEvent::Kind::Dropped, true);
    else report(DragEvent::Kind::Left, false);
  }

  std::shared_ptr<CommandHandler> next_;
  DragHook window_drag_;
  DragHook webview_drag_;
};

}  // namespace

// The next handler and either hook may be null: without a next handler an unknown command makes
// dispatch return false, and a missing hook is skipped while the other still gets its events.
std::shared_ptr<CommandHandler> with_test_commands(std::shared_ptr<CommandHandler> next, DragHook window_drag,
                                                   DragHook webview_drag) {
  return std::make_shared<TestCommands>(std::move(next), std::move(window_drag), std::move(webview_drag));
}

}  // namespace orvane::shell
