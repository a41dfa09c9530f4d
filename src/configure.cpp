#include "configure.h"

#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "markdown/markdown_open.h"
#include "markdown/markdown_store.h"
#include "media/drop_ingest.h"
#include "media/native_media.h"
#include "platform/audio_recorder.h"
#include "recording/recorder.h"
#include "shell/client_database.h"
#include "shell/config.h"
#include "shell/dispatcher.h"
#include "shell/drop_intake.h"
#include "shell/plugins.h"
#include "shell/sql.h"
#include "transfers/native_download.h"
#include "transfers/native_upload.h"
#include "update/update_state_commands.h"
#include "update/updater.h"

namespace orvane {

namespace native_media {

// The plugin "native-media", which hosts the media store, the recorder and
// the transfer queues. Its setup runs once before the event loop: it opens the media store on
// `native-media` in the application data folder, opens the recorder on it
// (its lock, the recovery of unfinished recordings and photo captures, the
// checkpoint thread), then registers RecorderState, MediaState (the
// store behind one mutex) and DropState (the empty drag-and-drop registry)
// and installs the drop intake. A failure ends the start.
shell::Plugin init() {
  shell::Plugin plugin;
  plugin.name = kPluginName;
  plugin.setup = [](shell::AppHandle& app) -> Status {
    const std::string& data_dir = app.paths().data_dir;
    if (data_dir.empty()) return Status::Error("application data folder unavailable");
    auto store = media_store::MediaStore::open(data_dir + "/" + kMediaFolderName);
    if (!store) return store.status();
    auto opened = recorder::init(store->root());
    if (!opened) return opened.status();
    app.manage(*opened);
    app.manage(std::make_shared<MediaState>(std::move(*store)));
    app.manage(std::make_shared<drop_ingest::DropState>());
    shell::set_drop_intake(app, drop_ingest::on_drag_event);
    return Status::Ok();
  };
  // Transfer workers run on their own threads and use process-wide state:
  // they end before the process does.
  plugin.on_exit = [] {
    native_upload::stop_workers();
    native_download::stop_workers();
    platform::audio::shutdown();
  };
  return plugin;
}

}  // namespace native_media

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
