// How a page's call is routed, the same in both hosts (the GTK app and the
// headless host of orvane-cmd and the native tests):
// "plugin:<name>|<command>" goes to that plugin command when the caller
// holds its grant (grants.h), every other name to the command handler (the
// native command dispatcher). An unknown name is answered
// "Command <name> not found", a plugin command without a grant
// "<name> not allowed", and a handler that throws with the exception's
// text ("command failed" for one that is not an exception).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "shell/api.h"
#include "shell/grants.h"

namespace orvane::shell {

class Router {
 public:
  // Registration, before calls arrive.
  void add_plugin(const Plugin& plugin);
  void set_command_handler(std::shared_ptr<CommandHandler> handler);
  // Grants one more plugin command to the app's own pages, beyond the app's
  // list: only for a test that registers a plugin of its own.
  void grant(std::string command);

  void route(Invocation call) const;

 private:
  std::map<std::string, CommandFn> plugin_commands_;
  std::set<std::string, std::less<>> extra_grants_;
  std::shared_ptr<CommandHandler> handler_;
};

}  // namespace orvane::shell
