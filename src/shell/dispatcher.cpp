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

void NativeCommandDispatcher::add_entry(std::string name, CommandTraits traits, Prepare prepare) {
  commands_[std::move(name)] =
      std::make_shared<const Entry>(Entry{std::move(traits), std::move(prepare)});
}

void NativeCommandDispatcher::add(std::string name, CommandTraits traits, Body body) {
  add_entry(std::move(name), std::move(traits),
            [body = std::move(body)](const CommandCall& call, Json&) -> Result<Bound> {
              return Bound([&call, body] { return body(call); });
            });
}

void NativeCommandDispatcher::add_any(std::string name, CommandTraits traits, AnyBody body) {
  std::string key = name;
  add_entry(std::move(key), std::move(traits),
            [name = std::move(name), body = std::move(body)](const CommandCall& call, Json&)
                -> Result<Bound> {
              auto it = call.args.find(kRequestKey);
              if (it == call.args.end()) {
                return Result<Bound>::Error(
                    invalid_args_text(kRequestKey, name, missing_key_reason(name, kRequestKey)));
              }
              return Bound([&call, body, request = *it] { return body(call, request); });
            });
}

bool NativeCommandDispatcher::has(std::string_view name) const {
  return commands_.find(name) != commands_.end();
}

bool NativeCommandDispatcher::dispatch(Invocation& call) {
  // std::map compares whole strings byte for byte: no prefix, case folding
  // or trimming can match.
  auto found = commands_.find(std::string_view(call.command));
  if (found == commands_.end()) return false;
  std::shared_ptr<const Entry> entry = found->second;
  if (!call.app) {
    call.respond.error("native_command_failed: no application");
    return true;
  }

  // Reads the arguments, checks the window, and hands the bound body to
  // `run`; the Invocation stays alive in `owned` until the body is done.
  auto owned = std::make_shared<Invocation>(std::move(call));
  auto start = [entry, owned](const std::function<void(std::function<void()>)>& run) {
    auto context = std::make_shared<CommandCall>(
        CommandCall{*owned->app, owned->caller, owned->args});
    Result<Bound> bound = [&]() -> Result<Bound> {
      try {
        return entry->prepare(*context, owned->args);
      } catch (const std::exception& e) {
        return Result<Bound>::Error(std::string("native_command_failed: ") + e.what());
      }
    }();
    if (!bound) {
      owned->respond.error(bound.code());
      return;
    }
    if (!entry->traits.main_window_code.empty() && owned->caller.window_label != kMainWindow) {
      owned->respond.error(entry->traits.main_window_code);
      return;
    }
    run([owned, context, body = std::move(bound.value())] {
      owned->respond.answer(run_guarded(body));
    });
  };

  AppHandle& app = *owned->app;
  switch (entry->traits.run) {
    case RunOn::Inline:
      start([](const std::function<void()>& job) { job(); });
      break;
    case RunOn::Task:
      app.async_pool().post([start] { start([](const std::function<void()>& job) { job(); }); });
      break;
    case RunOn::Blocking:
      app.async_pool().post([start, &app] {
        start([&app](std::function<void()> job) { app.blocking_pool().post(std::move(job)); });
      });
      break;
  }
  return true;
}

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
