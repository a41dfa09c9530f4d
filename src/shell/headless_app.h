// An application without a window, for orvane-cmd, the benchmarks and the
// native tests: what the start-up recipe registers (configure.h), routed as
// the app routes it (router.h, grants included), with paths given by the
// caller, real task pools, and events either handed to an output function
// or dropped. The GTK host's own "app" and "event" plugins are not here.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "shell/api.h"
#include "shell/builder.h"
#include "shell/grants.h"
#include "shell/router.h"

namespace orvane::shell {

class TaskPool;

class HeadlessApp : public AppHandle, public EventSink {
 public:
  // Receives {"event","window","payload"} and {"channel","message"} objects.
  using Output = std::function<void(const Json& line)>;

  explicit HeadlessApp(AppPaths paths, unsigned async_threads = 4, unsigned blocking_threads = 4);
  ~HeadlessApp() override;

  const AppPaths& paths() const override { return paths_; }
  EventSink& events() override { return *this; }
  TaskPool& async_pool() override { return *async_pool_; }
  TaskPool& blocking_pool() override { return *blocking_pool_; }
  // Answered from ORVANE_TEST_DIALOG (platform/dialogs.h).
  platform::Dialogs& dialogs() override { return dialogs_; }
  void request_relaunch() override { relaunch_requested_ = true; }
  bool relaunch_requested() const { return relaunch_requested_; }
  // There is no window: the request is counted and refused.
  bool present_window(const std::string& label) override;
  int present_requests() const { return present_requests_; }

  void emit_to(const std::string& window_label, const std::string& event,
               const Json& payload) override;
  void channel_send(std::uint64_t channel_id, const Json& message) override;
  // Without an output, events and channel messages are dropped.
  void set_output(Output output);

  // Registration, before setup().
  void add_plugin(Plugin plugin);
  void set_command_handler(std::shared_ptr<CommandHandler> handler);
  // Everything a builder holds that a host without a window uses: its
  // plugins and its command handler.
  void use(Builder builder);
  // See Router::grant.
  void grant(std::string command) { router_.grant(std::move(command)); }
  // Runs the plugins' setups in registration order; the first failure stops.
  Status setup();

  // Hands a run event to every plugin's hook, in registration order, as
  // the GTK host does on its main thread.
  void deliver(const RunEvent& event);

  // Routes a call as the GTK host does (router.h); arguments that are not an
  // object or are nested too deep are refused first, with the argument text.
  void invoke(std::string command, Json args, Caller caller, Responder respond);
  // The same, with the answer to come in a future.
  std::future<Result<Json>> call_async(std::string command, Json args, Caller caller);
  // The same from the app's own page in `window_label`, waiting for the answer.
  Result<Json> call(const std::string& command, Json args = Json::object(),
                    const std::string& window_label = "main");
  // The same, with the answer as JSON text: a command that answers with
  // text (the SQL facility's rows) has it handed on as written, as the
  // window's bridge does, not parsed and written again.
  Result<std::string> call_text(const std::string& command, Json args = Json::object(),
                                const std::string& window_label = "main");

 private:
  AppPaths paths_;
  platform::ScriptedDialogs dialogs_;
  std::vector<Plugin> plugins_;
  Router router_;
  std::mutex output_mutex_;
  Output output_;
  std::atomic<bool> relaunch_requested_{false};
  std::atomic<int> present_requests_{0};
  // Declared last: destroyed (and joined) before the plugins they run.
  std::unique_ptr<TaskPool> async_pool_;
  std::unique_ptr<TaskPool> blocking_pool_;
};

}  // namespace orvane::shell
