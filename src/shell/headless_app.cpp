/*
 * Runs commands and plugins without a window, answering through futures or a Responder.
 * add_plugin() and set_command_handler() fill the router, setup() then starts the plugins, and
 * each call goes through invoke(), which refuses badly shaped arguments before the router sees
 * them. call_async(), call() and call_text() are wrappers that turn the Responder into a future or
 * wait on one. Events and channel messages share one output function behind a mutex.
 */
#include "shell/headless_app.h"

#include <future>
#include <memory>
#include <string>

#include "shell/request_reader.h"
#include "shell/task_pool.h"

namespace orvane::shell {

HeadlessApp::HeadlessApp(AppPaths paths, unsigned async_threads, unsigned blocking_threads)
    : paths_(std::move(paths)),
      async_pool_(std::make_unique<TaskPool>("async", async_threads)),
      blocking_pool_(std::make_unique<TaskPool>("blocking", blocking_threads)) {}

HeadlessApp::~HeadlessApp() {
  // Join the workers while everything their jobs use still exists; command
  // bodies may still be posting disk jobs, so both pools live until both
  // have stopped.
  async_pool_->shutdown();
  blocking_pool_->shutdown();
  // Runs after both pools have stopped, so no job is still using a plugin while it shuts down. It
  // also reaches plugins whose setup failed or never ran.
  for (Plugin& plugin : plugins_) {
    if (plugin.on_exit) plugin.on_exit();
  }
  blocking_pool_.reset();
  async_pool_.reset();
}

void HeadlessApp::set_output(Output output) {
  std::lock_guard lock(output_mutex_);
  output_ = std::move(output);
}

void HeadlessApp::emit_to(const std::string& window_label, const std::string& event,
                          const Json& payload) {
  // The output runs under this lock, so lines from several threads arrive one at a time. The
  // output must not call emit_to(), channel_send() or set_output() itself, as the mutex is not
  // recursive.
  std::lock_guard lock(output_mutex_);
  if (output_) output_(Json{{"event", event}, {"window", window_label}, {"payload", payload}});
}

void HeadlessApp::channel_send(std::uint64_t channel_id, const Json& message) {
  std::lock_guard lock(output_mutex_);
  if (output_) output_(Json{{"channel", channel_id}, {"message", message}});
}

void HeadlessApp::add_plugin(Plugin plugin) {
  // The router comes first because the move on the next line empties `plugin`. The copy in
  // plugins_ serves setup, run events and exit.
  router_.add_plugin(plugin);
  plugins_.push_back(std::move(plugin));
}

void HeadlessApp::set_command_handler(std::shared_ptr<CommandHandler> handler) {
  router_.set_command_handler(std::move(handler));
}

void HeadlessApp::use(Builder builder) {
  for (Plugin& plugin : builder.plugins) add_plugin(std::move(plugin));
  set_command_handler(std::move(builder.command_handler));
}

Status HeadlessApp::setup() {
  for (Plugin& plugin : plugins_) {
    if (!plugin.setup) continue;
    // Plugins set up before the failing one are not undone here.
    if (Status s = plugin.setup(*this); !s) return s;
  }
  return Status::Ok();
}

bool HeadlessApp::present_window(const std::string&) {
  ++present_requests_;
  return false;
}

void HeadlessApp::deliver(const RunEvent& event) {
  for (Plugin& plugin : plugins_) {
    if (plugin.on_run_event) plugin.on_run_event(*this, event);
  }
}

void HeadlessApp::invoke(std::string command, Json args, Caller caller, Responder respond) {
  // Checked before the depth, which is looked for by argument name and so needs an object. An
  // array or null, for instance, is answered with this error.
  if (!args.is_object()) {
    respond.error("invalid args: the arguments of " + shown_name(command) + " must be an object");
    return;
  }
  if (auto key = too_deep_argument(args)) {
    respond.error(too_deep_args_text(*key, command));
    return;
  }
  router_.route(Invocation{std::move(command), std::move(args), std::move(caller), this,
                            std::move(respond)});
}

std::future<Result<Json>> HeadlessApp::call_async(std::string command, Json args, Caller caller) {
  // Shared with the Responder's callback, so the promise outlives this function until the command
  // answers, perhaps on a pool thread.
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  invoke(std::move(command), std::move(args), std::move(caller),
         Responder([answer](Result<Json> result) { answer->set_value(std::move(result)); }));
  return future;
}

Result<Json> HeadlessApp::call(const std::string& command, Json args,
                               const std::string& window_label) {
  return call_async(command, std::move(args), Caller{window_label, kAppOrigin}).get();
}

// Blocks like call(), but gives the Responder two callbacks. A JSON result goes through the first
// and is written compactly, as {"a":1}, with invalid UTF-8 replaced instead of throwing; a text
// answer goes through the second unchanged.
Result<std::string> HeadlessApp::call_text(const std::string& command, Json args,
                                           const std::string& window_label) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  invoke(command, std::move(args), Caller{window_label, kAppOrigin},
         Responder(
             [answer](Result<Json> result) {
               answer->set_value(result ? Result<std::string>(result->dump(-1, ' ', false,
                                                                           Json::error_handler_t::replace))
                                        : Result<std::string>(result.status()));
             },
             [answer](std::string text) { answer->set_value(Result<std::string>(std::move(text))); }));
  return future.get();
}

}  // namespace orvane::shell
