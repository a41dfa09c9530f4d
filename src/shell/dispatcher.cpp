/*
 * Matches a page's call to a registered command, reads its arguments, runs its body on the thread
 * class the command asks for and sends the answer. Adapters split the work in two: they first
 * check the arguments and return a bound body, which runs later, perhaps on another thread. The
 * call's data therefore lives on the heap, shared by the closures until the body has finished.
 * Registration must be complete before calls arrive, since the command map has no lock.
 */
#include "shell/dispatcher.h"

#include <exception>
#include <utility>

#include "shell/drop_intake.h"
#include "shell/task_pool.h"

namespace orvane::shell {

namespace {

// A body must never take the process down or leave a call unanswered.
Result<Json> run_guarded(const std::function<Result<Json>()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Result<Json>::Error(std::string("native_command_failed: ") + e.what());
  } catch (...) {
    return Result<Json>::Error("native_command_failed");
  }
}

}  // namespace

CommandAdapter without_request(CommandBody body) {
  // The bound body keeps a reference to the CommandCall, not a copy, so whoever runs it must keep
  // that object alive; dispatch does so through `context`.
  return [body = std::move(body)](const std::string&, const CommandCall& call,
                                  Json&) -> Result<BoundBody> {
    return BoundBody([&call, body] { return body(call); });
  };
}

CommandAdapter with_any_request(AnyRequestBody body) {
  return [body = std::move(body)](const std::string& name, const CommandCall& call,
                                  Json&) -> Result<BoundBody> {
    auto it = call.args.find(kRequestKey);
    // Only an absent key fails; an explicit null is found and reaches the body as a JSON null.
    if (it == call.args.end()) {
      return Result<BoundBody>::Error(
          invalid_args_text(kRequestKey, name, missing_key_reason(name, kRequestKey)));
    }
    return BoundBody([&call, body, request = *it] { return body(call, request); });
  };
}

Status NativeCommandDispatcher::add(NativeCommand command) {
  if (commands_.count(command.name)) {
    return Status::Error("native command " + command.name + " is registered twice");
  }
  // The name is copied first because the next line moves the command: a reference to command.name
  // would be read as the key only after that move had emptied it.
  std::string name = command.name;
  commands_.emplace(std::move(name), std::make_shared<const NativeCommand>(std::move(command)));
  return Status::Ok();
}

Status NativeCommandDispatcher::add(const CommandTable& table) {
  for (const NativeCommand& command : table) {
    // Rows added before a refused one stay registered; nothing is rolled back.
    if (Status s = add(command); !s) return s;
  }
  return Status::Ok();
}

Status NativeCommandDispatcher::add(std::string name, CommandTraits traits, Body body) {
  return add(NativeCommand{std::move(name), traits.run, std::move(traits.main_window_code),
                           without_request(std::move(body))});
}

Status NativeCommandDispatcher::add_any(std::string name, CommandTraits traits, AnyBody body) {
  return add(NativeCommand{std::move(name), traits.run, std::move(traits.main_window_code),
                           with_any_request(std::move(body))});
}

bool NativeCommandDispatcher::has(std::string_view name) const {
  return commands_.find(name) != commands_.end();
}

bool NativeCommandDispatcher::dispatch(Invocation& call) {
  // std::map compares whole strings byte for byte: no prefix, case folding
  // or trimming can match.
  auto found = commands_.find(std::string_view(call.command));
  // False means only that the name is unknown, and the call is left untouched for the caller to
  // answer. Every later path returns true, even when the answer is an error.
  if (found == commands_.end()) return false;
  std::shared_ptr<const NativeCommand> entry = found->second;
  if (!call.app) {
    call.respond.error("native_command_failed: no application");
    return true;
  }

  // Reads the arguments, checks the window, and hands the bound body to
  // `run`; the Invocation stays alive in `owned` until the body is done.
  auto owned = std::make_shared<Invocation>(std::move(call));
  auto start = [entry, owned](const std::function<void(std::function<void()>)>& run) {
    // CommandCall holds references into *owned, and the bound body refers to this CommandCall.
    auto context = std::make_shared<CommandCall>(
        CommandCall{*owned->app, owned->caller, owned->args});
    Result<BoundBody> bound = [&]() -> Result<BoundBody> {
      try {
        return entry->adapter(entry->name, *context, owned->args);
      } catch (const std::exception& e) {
        return Result<BoundBody>::Error(std::string("native_command_failed: ") + e.what());
      }
    }();
    if (!bound) {
      owned->respond.error(bound.code());
      return;
    }
    // A call with bad arguments from another window gets the argument error, not this code.
    if (!entry->main_window_code.empty() && owned->caller.window_label != kMainWindow) {
      owned->respond.error(entry->main_window_code);
      return;
    }
    // `context` looks unused but keeps the object the body refers to alive, and `owned` keeps the
    // data behind it; dropping either would leave dangling references once the job is queued.
    run([owned, context, body = std::move(bound.value())] {
      owned->respond.answer(run_guarded(body));
    });
  };

  AppHandle& app = *owned->app;
  switch (entry->run) {
    case RunOn::Inline:
      start([](const std::function<void()>& job) { job(); });
      break;
    case RunOn::Task:
      app.async_pool().post([start] { start([](const std::function<void()>& job) { job(); }); });
      break;
    case RunOn::Blocking:
      // This takes two hops: a call with a missing `request` is answered from the async task and
      // never occupies a blocking thread. The shell shuts the async pool down first, so this inner
      // post still finds a running blocking pool.
      app.async_pool().post([start, &app] {
        start([&app](std::function<void()> job) { app.blocking_pool().post(std::move(job)); });
      });
      break;
  }
  return true;
}

// When both hooks are installed, the GTK shell calls them in turn for the same event, so an intake
// sees it twice and can tell the deliveries apart by source.
DragHook window_drag_hook() {
  return [](AppHandle& app, const std::string& label, const std::string&, const DragEvent& event) {
    deliver_drag_event(app, label, "window", event);
  };
}

DragHook webview_drag_hook() {
  return [](AppHandle& app, const std::string& label, const std::string&, const DragEvent& event) {
    deliver_drag_event(app, label, "webview", event);
  };
}

}  // namespace orvane::shell
