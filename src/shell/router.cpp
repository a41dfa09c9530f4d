/*
 * Sends each call to a plugin command or to the command handler, and answers itself when a call is
 * refused, unknown or throws. A plugin command is looked up before its grant is checked, so an
 * unknown one is reported as not found.
 */
#include "shell/router.h"

#include <exception>

#include "shell/request_reader.h"

namespace orvane::shell {

void Router::add_plugin(const Plugin& plugin) {
  for (const auto& [name, fn] : plugin.commands) {
    // Registering the same plugin and command name again replaces the earlier function.
    plugin_commands_["plugin:" + plugin.name + "|" + name] = fn;
  }
}

void Router::set_command_handler(std::shared_ptr<CommandHandler> handler) {
  handler_ = std::move(handler);
}

void Router::grant(std::string command) { extra_grants_.insert(std::move(command)); }

void Router::route(Invocation call) const {
  // A handler takes the call over; this copy answers for one that throws.
  Responder answer = call.respond;
  try {
    if (is_shell_command(call.command)) {
      auto it = plugin_commands_.find(call.command);
      if (it == plugin_commands_.end()) {
        answer.error(command_not_found_text(call.command));
        return;
      }
      const bool granted = is_granted(call.command, call.caller) ||
                           (extra_grants_.count(call.command) &&
                            is_app_page(call.caller));
      if (!granted) {
        answer.error(call.command + " not allowed");
        return;
      }
      it->second(std::move(call));
      return;
    }
    // False means the handler did not take the call; its command must still be intact for the
    // not-found text below.
    if (handler_ && handler_->dispatch(call)) return;
  } catch (const std::exception& e) {
    answer.error(e.what());
    return;
  } catch (...) {
    answer.error("command failed");
    return;
  }
  answer.error(command_not_found_text(call.command));
}

}  // namespace orvane::shell
