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

// {onEvent: channel, request?: {count?}}
std::optional<std::string> read_channel_call(const Invocation& call, std::uint64_t& channel,
                                             std::int32_t& count) {
  auto it = call.args.find("onEvent");
  if (it == call.args.end()) {
    return invalid_args_text("onEvent", call.command, missing_key_reason(call.command, "onEvent"));
  }
  if (auto err = read_channel(*it, channel)) return invalid_args_text("onEvent", call.command, *err);
  std::optional<Json> request;
  if (auto err = read_argument(call.args, "request", call.command, request, false)) return err;
  if (!request) return std::nullopt;
  RecordReader reader(*request, "ChannelRequest", 1);
  reader.optional("count", count);
  if (!reader.ok()) return invalid_args_text("request", call.command, reader.status().code());
  return std::nullopt;
}

class TestCommands final : public CommandHandler {
 public:
  explicit TestCommands(std::shared_ptr<CommandHandler> next) : next_(std::move(next)) {}

  bool dispatch(Invocation& call) override {
    if (call.command == "native_test_echo") {
      Json request;
      if (auto it = call.args.find("request"); it != call.args.end()) request = *it;
      call.app->async_pool().post([request, respond = call.respond] { respond.ok(request); });
      return true;
    }
    if (call.command == "native_test_emit") {
      EmitRequest request;
      if (auto err = read_emit(call, request)) {
        call.respond.error(*err);
        return true;
      }
      AppHandle* app = call.app;
      app->async_pool().post([app, request = std::move(request), respond = call.respond] {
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
        for (int i = 0; i < count; ++i) app->events().channel_send(id, Json{{"index", i}});
        respond.ok(count);
      });
      return true;
    }
    return next_ && next_->dispatch(call);
  }

 private:
  std::shared_ptr<CommandHandler> next_;
};

}  // namespace

std::shared_ptr<CommandHandler> with_test_commands(std::shared_ptr<CommandHandler> next) {
  return std::make_shared<TestCommands>(std::move(next));
}

}  // namespace orvane::shell
