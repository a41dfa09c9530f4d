// NativeCommandDispatcher: the one handler of the page's named calls that no
// shell facility owns (all `native_…` commands), and the two drag hooks.
//
// Each module keeps its commands in a table (`<module>_commands.cpp`, one
// NativeCommand row per command), and start-up adds every table (see
// commands.h); a name given twice stops the start. The table is read-only
// once calls arrive. A call is matched byte for byte against the names. Its arguments are read
// before the body runs; a missing or malformed `request` fails the call with
//   invalid args `request` for command `<name>`: <reason>
// Commands marked main-window-only fail with their own code when called from
// another window (checked after the arguments, before the body). One command
// class runs inline on the dispatching thread; every other runs as a task on
// the async pool, and its body moves to the blocking pool when it does disk
// work. A body answers a JSON value or an error code, exactly once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/api.h"
#include "shell/request_reader.h"

namespace orvane::shell {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kRequestKey = "request";

// What a command's call carries besides its request.
struct CommandCall {
  AppHandle& app;
  const Caller& caller;
  const Json& args;  // the whole argument object (e.g. `onEvent`)
};

enum class RunOn {
  Inline,    // on the dispatching thread, answered before dispatch returns
  Task,      // a task on the async pool
  Blocking,  // arguments read in the task, body on the blocking pool
};

struct CommandTraits {
  RunOn run = RunOn::Task;
  // Non-empty: calls from a window other than "main" fail with this code.
  std::string main_window_code;
};

// Reads a request record; a failure carries the reader's reason. A reader
// may move texts out of the request (RecordReader::taking) so a large note
// is not copied; the body then reads its request only from the record.
template <typename R>
using RequestRead = std::function<Result<R>(Json& request)>;

using CommandBody = std::function<Result<Json>(const CommandCall&)>;
using AnyRequestBody = std::function<Result<Json>(const CommandCall&, const Json& request)>;
template <typename R>
using RequestBody = std::function<Result<Json>(const CommandCall&, R request)>;

// A command's body with its arguments read, ready to run.
using BoundBody = std::function<Result<Json>()>;

// Reads the arguments of a call to the command `name` and binds its body;
// a failure is the text the call is answered with. `args` is the call's own
// argument object (the one `CommandCall::args` names), open to a reader
// that takes texts out of it. Made by the functions below.
using CommandAdapter =
    std::function<Result<BoundBody>(const std::string& name, const CommandCall&, Json& args)>;

// One row of a module's command table.
struct NativeCommand {
  std::string name;
  RunOn run = RunOn::Task;
  // Non-empty: calls from a window other than "main" fail with this code.
  std::string main_window_code;
  CommandAdapter adapter;
};
using CommandTable = std::vector<NativeCommand>;

// No input from the page.
CommandAdapter without_request(CommandBody body);
// `request` required, any JSON value (null included), handed on unchanged.
CommandAdapter with_any_request(AnyRequestBody body);

// `request` required and read into a record.
template <typename R>
CommandAdapter with_request(RequestRead<R> read, RequestBody<R> body) {
  return [read = std::move(read), body = std::move(body)](
             const std::string& name, const CommandCall& call, Json& args) -> Result<BoundBody> {
    auto it = args.find(kRequestKey);
    if (it == args.end()) {
      return Result<BoundBody>::Error(
          invalid_args_text(kRequestKey, name, missing_key_reason(name, kRequestKey)));
    }
    Result<R> request = read(*it);
    if (!request) {
      return Result<BoundBody>::Error(invalid_args_text(kRequestKey, name, request.code()));
    }
    return BoundBody([&call, body, value = std::move(request.value())]() mutable {
      return body(call, std::move(value));
    });
  };
}

// `request` optional: absent or null reads as nullopt.
template <typename R>
CommandAdapter with_optional_request(RequestRead<R> read, RequestBody<std::optional<R>> body) {
  return [read = std::move(read), body = std::move(body)](
             const std::string& name, const CommandCall& call, Json& args) -> Result<BoundBody> {
    std::optional<R> value;
    auto it = args.find(kRequestKey);
    if (it != args.end() && !it->is_null()) {
      Result<R> request = read(*it);
      if (!request) {
        return Result<BoundBody>::Error(invalid_args_text(kRequestKey, name, request.code()));
      }
      value = std::move(request.value());
    }
    return BoundBody([&call, body, value = std::move(value)]() mutable {
      return body(call, std::move(value));
    });
  };
}

class NativeCommandDispatcher : public CommandHandler {
 public:
  using Body = CommandBody;
  using AnyBody = AnyRequestBody;

  // Adds one row; a name already taken is refused with
  // "native command <name> is registered twice".
  Status add(NativeCommand command);
  // Adds every row, stopping at the first refusal.
  Status add(const CommandTable& table);

  // One row from its parts, the adapters named as above.
  Status add(std::string name, CommandTraits traits, Body body);
  Status add_any(std::string name, CommandTraits traits, AnyBody body);
  template <typename R>
  Status add_request(std::string name, CommandTraits traits, RequestRead<R> read,
                     RequestBody<R> body) {
    return add(NativeCommand{std::move(name), traits.run, std::move(traits.main_window_code),
                             with_request<R>(std::move(read), std::move(body))});
  }
  template <typename R>
  Status add_optional_request(std::string name, CommandTraits traits, RequestRead<R> read,
                              RequestBody<std::optional<R>> body) {
    return add(NativeCommand{std::move(name), traits.run, std::move(traits.main_window_code),
                             with_optional_request<R>(std::move(read), std::move(body))});
  }

  bool has(std::string_view name) const;
  bool dispatch(Invocation& call) override;

 private:
  std::map<std::string, std::shared_ptr<const NativeCommand>, std::less<>> commands_;
};

// The drag hooks for the window and the web view: each hands every
// drag-and-drop event to the drop intake with the source "window" or
// "webview" (whatever source the shell passes).
DragHook window_drag_hook();
DragHook webview_drag_hook();

}  // namespace orvane::shell
