#include "shell/test_commands.h"

#include "shell/task_pool.h"

namespace orvane::shell {
namespace {

class TestCommands final : public CommandHandler {
 public:
  explicit TestCommands(std::shared_ptr<CommandHandler> next) : next_(std::move(next)) {}

  bool dispatch(Invocation& call) override {
    if (call.command == "native_test_echo") {
      Json request = call.args.value("request", Json());
      call.app->async_pool().post([request, respond = call.respond] { respond.ok(request); });
      return true;
    }
    if (call.command == "native_test_emit") {
      Json request = call.args.value("request", Json::object());
      AppHandle* app = call.app;
      app->async_pool().post([app, request, respond = call.respond] {
        std::string event = request.value("event", std::string());
        for (const Json& payload : request.value("payloads", Json::array())) {
          app->events().emit_to(request.value("window", std::string("main")), event, payload);
        }
        respond.ok(nullptr);
      });
      return true;
    }
    if (call.command == "native_test_channel") {
      Json channel = call.args.value("onEvent", Json::object());
      if (!channel.is_object() || !channel.contains("__orvaneChannel")) {
        call.respond.error("invalid args `onEvent` for command `native_test_channel`: expected a channel");
        return true;
      }
      std::uint64_t id = channel["__orvaneChannel"];
      int count = call.args.value("request", Json::object()).value("count", 0);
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
