#include "configure.h"

#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "markdown/markdown_open.h"
#include "markdown/markdown_store.h"
#include "media/native_media.h"
#include "update/updater.h"
#include "shell/client_database.h"
#include "shell/config.h"
#include "shell/dispatcher.h"
#include "shell/plugins.h"
#include "shell/sql.h"
#include "update/update_state_commands.h"

namespace orvane {

Status configure(shell::Builder& builder) {
  std::map<std::string, std::vector<shell::Migration>> migrations;
  migrations[shell::kClientDatabaseUrl] = shell::client_migrations();
  builder.plugin(shell::sql_plugin(std::make_shared<shell::SqlFacility>(std::move(migrations))));
  builder.plugin(shell::opener_plugin(std::string(shell::service_url())));
  builder.intercept_link_clicks = true;
  builder.plugin(markdown_store::init());
  builder.plugin(markdown_open::init());
  // The media plugin comes after the Markdown ones.
  builder.plugin(native_media::init());
  auto dispatcher = std::make_shared<shell::NativeCommandDispatcher>();
  if (Status s = register_native_commands(*dispatcher); !s) return s;
  builder.command_handler = dispatcher;
  builder.plugin(shell::process_plugin());
  builder.plugin(update_state::staging_cleanup_plugin());
  builder.window_drag_hook = shell::window_drag_hook();
  builder.webview_drag_hook = shell::webview_drag_hook();
  builder.update_target = std::string(platform::updater::target());
  return Status::Ok();
}

Result<std::unique_ptr<shell::HeadlessApp>> headless_app(shell::AppPaths paths) {
  shell::Builder builder;
  if (Status s = configure(builder); !s) return s;
  auto app = std::make_unique<shell::HeadlessApp>(std::move(paths));
  app->use(std::move(builder));
  if (Status s = app->setup(); !s) return s;
  return app;
}

}  // namespace orvane
