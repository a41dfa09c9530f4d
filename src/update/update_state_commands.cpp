// `native_app_update` as a task on the async pool, for window "main" only.
// The shell reads `request` (unknown keys refused) and the optional progress
// channel `onEvent` before the body runs.
#include "update/update_state_commands.h"

#include "shell/task_pool.h"
#include "update/command.h"

namespace orvane::update_state {

shell::CommandTable command_table() {
  shell::CommandAdapter adapter = [](const std::string& name, const shell::CommandCall& call,
                                     shell::Json& args) -> Result<shell::BoundBody> {
    auto it = args.find(shell::kRequestKey);
    if (it == args.end()) {
      return Result<shell::BoundBody>::Error(shell::invalid_args_text(
          shell::kRequestKey, name, shell::missing_key_reason(name, shell::kRequestKey)));
    }
    auto request = read_update_request(*it);
    if (!request) {
      return Result<shell::BoundBody>::Error(shell::invalid_args_text(shell::kRequestKey, name, request.code()));
    }
    std::optional<std::uint64_t> channel;
    if (auto ch = args.find("onEvent"); ch != args.end() && !ch->is_null()) {
      std::uint64_t id = 0;
      if (auto err = shell::read_channel(*ch, id)) {
        return Result<shell::BoundBody>::Error(shell::invalid_args_text("onEvent", name, *err));
      }
      channel = id;
    }
    return shell::BoundBody([&call, value = std::move(*request), channel]() {
      return native_app_update(call.app, value, channel);
    });
  };
  return {{kUpdateCommand, shell::RunOn::Task, "update_window_denied", adapter}};
}

shell::Plugin staging_cleanup_plugin() {
  shell::Plugin plugin{"update-staging", nullptr, {}};
  plugin.setup = [](shell::AppHandle& app) {
    // Before the first command: the store's lease, taken only when something
    // is left there, must not turn this process's own first update call away.
    remove_store_leftovers(app.paths().cache_dir);
    app.blocking_pool().post([] { remove_stale_staging(); });
    return Status::Ok();
  };
  return plugin;
}

}  // namespace orvane::update_state
