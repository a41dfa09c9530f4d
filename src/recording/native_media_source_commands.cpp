// The recording sources: list, add (through a folder dialog, outside every
// lock), scan, import one item into the media store, remove. Each operation
// runs through file_work, the store's mutex held for the whole walk or copy.
#include <sys/stat.h>

#include <string>

#include "media/native_media.h"
#include "media/native_media_commands.h"
#include "media/native_media_requests.h"
#include "platform/dialogs.h"
#include "recording/recording_commands.h"
#include "recording/recording_sources.h"

namespace orvane::native_media {

namespace {

using media_store::MediaStore;
using shell::CommandCall;
using shell::RunOn;

constexpr char kFolderTitle[] = "授权只读扫描此录音文件夹（不会删除原件）";
constexpr char kVoiceMemosTitle[] = "授权语音备忘录录音目录；也可选择导出的录音文件夹";

Result<Json> fail(std::string code) { return Result<Json>::Error(std::move(code)); }

// Follows links, so a link to a folder counts as a folder. A path that is missing or cannot be
// looked at is simply not a directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Checks the kind, asks for a folder, then stores the choice. The kind comes first so that an
// unknown one opens no dialog, and the store is entered only once there is a folder to add.
Result<Json> add_source(shell::AppHandle& app, const std::string& kind) {
  if (kind != "folder" && kind != "voiceMemos") return fail("invalid_recording_source_kind");
  std::string title = kFolderTitle, start;
  if (kind == "voiceMemos") {
    const std::string& home = app.paths().home_dir;
    // The voice memo locations are built from the home directory, so without one there is no
    // folder to suggest and the dialog is not opened.
    if (home.empty()) return fail("recording_source_home_unavailable");
    const auto locations = recording_sources::voice_memos_locations(home);
    // Takes the first location that exists. If only the second is there the dialog starts in the
    // second; if neither is, it gets the first anyway, and the user can still go elsewhere.
    start = is_directory(locations[0]) ? locations[0] : is_directory(locations[1]) ? locations[1] : locations[0];
    title = kVoiceMemosTitle;
  }
  platform::DialogAnswer chosen = app.dialogs().pick_folder(title, start);
  // The dialog has three outcomes: a failure is passed on as its error, no choice answers JSON
  // null, and a chosen path goes on to be added. Null is therefore not an error for the page.
  if (!chosen) return chosen.status();
  if (!chosen->has_value()) return Json(nullptr);
  const std::string directory = **chosen;
  // The folder and kind are captured by value, so the work owns what it needs on whichever thread
  // it runs.
  return file_work(app, [directory, kind](MediaStore& s) -> Result<Json> {
    auto source = recording_sources::add(s, directory, kind);
    if (!source) return source.status();
    return plain(recording_sources::to_json(*source));
  });
}

}  // namespace

shell::CommandTable source_command_table() {
  return {
      {"native_recording_sources_list", RunOn::Task, "",
       shell::without_request([](const CommandCall& call) {
         return file_work(call.app, [](MediaStore& s) -> Result<Json> {
           auto sources = recording_sources::list(s);
           if (!sources) return sources.status();
           // Made an array before the loop, so a store without sources answers an empty list
           // rather than null.
           Json out = Json::array();
           for (const auto& source : *sources) out.push_back(plain(recording_sources::to_json(source)));
           return out;
         });
       })},
      {"native_recording_sources_add", RunOn::Task, "",
       shell::with_request<SourceAddRequest>(read_source_add_request,
                                             [](const CommandCall& call, SourceAddRequest r) {
                                               return add_source(call.app, r.kind);
                                             })},
      {"native_recording_sources_scan", RunOn::Task, "",
       shell::with_request<SourceRequest>(read_source_request,
                                          [](const CommandCall& call, SourceRequest r) -> Result<Json> {
                                            // Refused before file_work is entered, so a malformed
                                            // id does not wait behind a scan or copy that holds
                                            // the store.
                                            if (!media_store::valid_handle(r.source_id)) {
                                              return fail("invalid_recording_source_id");
                                            }
                                            return file_work(call.app, [r](MediaStore& s) -> Result<Json> {
                                              auto scanned = recording_sources::scan(s, r.source_id);
                                              if (!scanned) return scanned.status();
                                              return plain(recording_sources::to_json(*scanned));
                                            });
                                          })},
      {"native_recording_sources_import", RunOn::Task, "",
       shell::with_request<SourceImportRequest>(
           read_source_import_request,
           [](const CommandCall& call, SourceImportRequest r) -> Result<Json> {
             // An import needs the source and the item within it; a malformed one of either
             // answers the same code and nothing is copied.
             if (!media_store::valid_handle(r.source_id) || !media_store::valid_handle(r.item_id)) {
               return fail("invalid_recording_source_item");
             }
             return file_work(call.app, [r](MediaStore& s) -> Result<Json> {
               auto file = recording_sources::import(s, r.source_id, r.item_id);
               if (!file) return file.status();
               // The answer describes the stored media file, not the source item, so the page can
               // go on with the handle of the copy.
               return plain(media_store::to_json(*file));
             });
           })},
      {"native_recording_sources_remove", RunOn::Task, "",
       shell::with_request<SourceRequest>(read_source_request,
                                          [](const CommandCall& call, SourceRequest r) -> Result<Json> {
                                            if (!media_store::valid_handle(r.source_id)) {
                                              return fail("invalid_recording_source_id");
                                            }
                                            return file_work(call.app, [r](MediaStore& s) -> Result<Json> {
                                              // A removal that fails passes its status on
                                              // unchanged; only success reaches the fixed answer,
                                              // which says nothing about the source itself.
                                              if (Status st = recording_sources::remove(s, r.source_id); !st) {
                                                return st;
                                              }
                                              return Json{{"removed", true}};
                                            });
                                          })},
  };
}

}  // namespace orvane::native_media
