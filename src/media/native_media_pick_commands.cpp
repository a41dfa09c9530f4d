// Files brought into the media store from outside (a picked file, a picked
// folder packed as a ZIP archive, dropped files and folders) and an image
// saved out of it. No dialog is open while the store's mutex is held.
#include <memory>
#include <string>
#include <vector>

#include "media/drop_ingest.h"
#include "media/folder_transfer.h"
#include "media/image_export.h"
#include "media/native_media.h"
#include "media/native_media_commands.h"
#include "media/native_media_requests.h"
#include "platform/dialogs.h"

namespace orvane::native_media {

namespace {

using media_store::MediaStore;
using shell::CommandCall;
using shell::RunOn;

constexpr char kWindowNotAllowed[] = "drop_window_not_allowed";
constexpr char kPickFileTitle[] = "选择要中转的文件（小于 2 GB）";
constexpr char kPickFolderTitle[] = "选择要中转的文件夹（整体小于 2 GB）";
constexpr char kSaveImageTitle[] = "保存图片（请选择新文件名）";
constexpr char kPickedMime[] = "application/octet-stream";

Result<Json> fail(std::string code) { return Result<Json>::Error(std::move(code)); }

std::string last_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<Json> pick_file(shell::AppHandle& app) {
  platform::DialogAnswer chosen = app.dialogs().pick_file(kPickFileTitle);
  if (!chosen) return chosen.status();
  if (!chosen->has_value()) return Json(nullptr);
  const std::string path = **chosen;
  return file_work(app, [path](MediaStore& s) -> Result<Json> {
    auto file = s.import(path, last_component(path), kPickedMime);
    if (!file) return file.status();
    return plain(media_store::to_json(*file));
  });
}

Result<Json> pick_folder(shell::AppHandle& app) {
  platform::DialogAnswer chosen = app.dialogs().pick_folder(kPickFolderTitle);
  if (!chosen) return chosen.status();
  if (!chosen->has_value()) return Json(nullptr);
  const std::string path = **chosen;
  return source_work(app, [path](MediaStore store) -> Result<Json> {
    auto plan = folder_transfer::desktop::prepare(path, store.root());
    if (!plan) return plan.status();
    auto source = folder_transfer::desktop::import(store, *plan);
    if (!source) return source.status();
    if (!source->folder) {
      (void)store.discard(source->file.handle);
      return fail("folder_required");
    }
    return plain(folder_transfer::to_json(*source));
  });
}

Result<Json> drop_peek(const CommandCall& call) {
  auto tickets = drop_ingest::peek(call.app, call.caller.window_label);
  if (!tickets) return tickets.status();
  Json out = Json::array();
  for (const auto& ticket : *tickets) out.push_back(plain(drop_ingest::to_json(ticket)));
  return out;
}

Result<Json> drop_import(const CommandCall& call, const std::string& drop_id) {
  // The ticket is used up here, whatever the import below answers.
  auto paths = drop_ingest::take(call.app, call.caller.window_label, drop_id);
  if (!paths) return paths.status();
  auto shared_paths = std::make_shared<std::vector<std::string>>(std::move(*paths));
  return source_work(call.app, [drop_id, shared_paths](MediaStore store) -> Result<Json> {
    auto files = drop_ingest::import(std::move(store), *shared_paths);
    if (!files) return files.status();
    Json list = Json::array();
    for (const auto& file : *files) list.push_back(plain(folder_transfer::to_json(file)));
    return Json{{"dropId", drop_id}, {"files", std::move(list)}};
  });
}

Result<Json> save_image(shell::AppHandle& app, const std::string& handle) {
  Result<Json> checked = file_work(app, [handle](MediaStore& s) -> Result<Json> {
    auto file = image_export::validate(s, handle);
    if (!file) return file.status();
    return Json(file->name);
  });
  if (!checked) return checked;
  platform::DialogAnswer chosen = app.dialogs().save_file(kSaveImageTitle, checked->get<std::string>());
  if (!chosen) return chosen.status();
  if (!chosen->has_value()) return Json{{"destination", "file"}, {"saved", false}};
  const std::string destination = **chosen;
  return file_work(app, [handle, destination](MediaStore& s) -> Result<Json> {
    // The file may have changed while the dialog was open.
    auto file = image_export::validate(s, handle);
    if (!file) return file.status();
    if (!s.export_to(handle, destination)) return fail("image_save_failed");
    return Json{{"destination", "file"}, {"saved", true}};
  });
}

}  // namespace

shell::CommandTable pick_command_table() {
  return {
      {"native_file_pick", RunOn::Task, "",
       shell::without_request([](const CommandCall& call) { return pick_file(call.app); })},
      {"native_folder_pick", RunOn::Task, kWindowNotAllowed,
       shell::without_request([](const CommandCall& call) { return pick_folder(call.app); })},
      {"native_drop_peek", RunOn::Task, "", shell::without_request(drop_peek)},
      {"native_drop_import", RunOn::Task, kWindowNotAllowed,
       shell::with_request<drop_ingest::DropRequest>(
           read_drop_request,
           [](const CommandCall& call, drop_ingest::DropRequest r) { return drop_import(call, r.drop_id); })},
      {"native_image_save", RunOn::Task, "",
       shell::with_request<HandleRequest>(read_handle_request,
                                          [](const CommandCall& call, HandleRequest r) {
                                            return save_image(call.app, r.handle);
                                          })},
  };
}

}  // namespace orvane::native_media
