/*
 * Builds the opener and process plugins, whose commands are lambdas that answer through
 * call.respond. open_url reads its argument, checks it with opener_allows and only then launches
 * it; each failing step answers with its error and returns.
 */
#include "shell/plugins.h"

#include <gio/gio.h>

#include "common/glib_ptr.h"
#include "platform/font_aliases.h"
#include "shell/grants.h"
#include "shell/request_reader.h"

namespace orvane::shell {

Plugin opener_plugin(std::string service_url) {
  Plugin plugin{"opener", nullptr, {}};
  // Captures service_url by value, since the command runs long after opener_plugin() has returned.
  plugin.commands["open_url"] = [service_url](Invocation call) {
    std::string target;
    if (auto err = read_argument(call.args, "url", "open_url", target)) {
      call.respond.error(*err);
      return;
    }
    if (!opener_allows(target, service_url)) {
      call.respond.error("Not allowed to open url " + shown_name(target));
      return;
    }
    // Handed to GIO directly, never through a shell.
    glib::ErrorSlot error;
    glib::Object<GAppLaunchContext> context{platform::font_aliases::launch_context()};
    if (!g_app_info_launch_default_for_uri(target.c_str(), context.get(), error.out())) {
      call.respond.error(error.message("failed to open url"));
      return;
    }
    call.respond.ok(nullptr);
  };
  return plugin;
}

Plugin process_plugin() {
  Plugin plugin{"process", nullptr, {}};
  plugin.commands["restart"] = [](Invocation call) {
    // Answered before the relaunch is requested, so the caller's reply does not depend on how soon
    // the host acts on it.
    call.respond.ok(nullptr);
    call.app->request_relaunch();
  };
  return plugin;
}

}  // namespace orvane::shell
