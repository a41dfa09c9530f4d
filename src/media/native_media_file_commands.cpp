// Files of the media store reached by handle: create, write, read, finish,
// stat, discard, export through a save dialog, prune the cache; and the
// shared-file intake of the mobile shells, which has nothing to offer here.
// Every store call runs through file_work; only the export's dialog runs
// outside it.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "media/native_media.h"
#include "media/native_media_commands.h"
#include "media/native_media_requests.h"
#include "platform/dialogs.h"

namespace orvane::native_media {

namespace {

using media_store::MediaStore;
using shell::CommandCall;
using shell::RunOn;

constexpr char kExportTitle[] = "导出文件（请选择新文件名）";
constexpr char kNameTakenTitle[] = "这个文件名已被占用，未覆盖原有文件；请换一个新文件名";
// The highest suffix tried, not the number of tries: counting starts at 2, so at most 98
// candidates are looked up.
constexpr int kFreeNameTries = 99;

// Uses lstat, so a symbolic link counts as taken even when its target is gone. Any lstat failure
// reads as free; the answer only steers the dialog, and export_to still refuses to replace an
// existing entry.
bool taken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "name (2).ext", "name (3).ext", ... : the first that is free in `folder`.
std::string free_name(const std::string& folder, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // A dot in first place starts a hidden name, not an extension: ".profile" becomes ".profile
  // (2)". Only the last dot splits, so "a.tar.gz" becomes "a.tar (2).gz".
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  for (int n = 2; n <= kFreeNameTries; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + extension;
    if (!taken(folder + "/" + candidate)) return candidate;
  }
  // With every candidate taken, the original name is offered again; if the user keeps it, the
  // export refuses it.
  return name;
}

Result<Json> fail(std::string code) { return Result<Json>::Error(std::move(code)); }

// Turns a store result into a command answer: an error passes through with its status unchanged,
// and a value goes through the to_json overload for its type, then plain.
template <typename T>
Result<Json> answer(const Result<T>& result) {
  if (!result) return result.status();
  return plain(media_store::to_json(*result));
}

Result<Json> export_file(shell::AppHandle& app, const std::string& handle) {
  // stat rather than metadata: it also protects a cache file from pruning for this run, so a prune
  // cannot remove it while the dialog is open and the mutex is free.
  Result<Json> record = file_work(app, [handle](MediaStore& s) { return answer(s.stat(handle)); });
  if (!record) return record;
  // Checked before the dialog, so the user is not asked for a destination that an unfinished file
  // could not use. A record without the key counts as unfinished.
  if (!record->value("complete", false)) return fail("file_not_complete");
  const std::string name = record->value("name", std::string());
  // No lock is held while the user chooses.
  platform::DialogAnswer chosen = choose_new_file(app, kExportTitle, name);
  if (!chosen) return chosen.status();
  // The answer has two layers: the outer one is a dialog failure, returned above as an error,
  // while an empty inner value means no path was chosen and is an ordinary answer.
  if (!chosen->has_value()) return Json{{"saved", false}};
  const std::string destination = **chosen;
  // A second, separate hold of the mutex. Other commands may have run since the stat, even a
  // discard of this handle, so export_to has to judge the file afresh.
  return file_work(app, [handle, destination](MediaStore& s) -> Result<Json> {
    if (Status st = s.export_to(handle, destination); !st) return st;
    return Json{{"saved", true}};
  });
}

}  // namespace

// Converts by way of text. Strings must be valid UTF-8, because dump throws otherwise, and an
// exception escaping inside file_work marks the store broken for the rest of the process.
Json plain(const nlohmann::ordered_json& value) { return Json::parse(value.dump()); }

platform::DialogAnswer choose_new_file(shell::AppHandle& app, const std::string& title, const std::string& name) {
  platform::DialogAnswer chosen = app.dialogs().save_file(title, name);
  // A dialog failure, an empty answer and a free path all go straight back; only a taken path
  // leads to the second dialog.
  if (!chosen || !chosen->has_value() || !taken(**chosen)) return chosen;
  const std::string path = **chosen;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return chosen;
  // For "/a.txt" the slash is at 0 and the substring would be empty, so the root is named
  // explicitly; "/home/u/a.txt" gives "/home/u".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // If "a.txt" is taken, "a (2).txt" is offered when free. This second answer is not checked
  // again, so the user sees at most two dialogs.
  return app.dialogs().save_file(kNameTakenTitle, free_name(folder, path.substr(slash + 1)), folder);
}

shell::CommandTable file_command_table() {
  return {
      {"native_file_create", RunOn::Task, "",
       shell::with_request<CreateRequest>(read_create_request,
                                          [](const CommandCall& call, CreateRequest r) {
                                            return file_work(call.app, [r](MediaStore& s) {
                                              return answer(s.create_with_purpose(r.name, r.mime,
                                                                                  r.byte_length, r.purpose));
                                            });
                                          })},
      {"native_file_write", RunOn::Task, "",
       shell::with_request<WriteRequest>(read_write_request,
                                         [](const CommandCall& call, WriteRequest r) {
                                           // Held by pointer because file_work takes a copyable
                                           // std::function: copying the operation then copies a
                                           // pointer, not a base64 piece of up to about 11 MB.
                                           auto request = std::make_shared<WriteRequest>(std::move(r));
                                           return file_work(call.app, [request](MediaStore& s) {
                                             return answer(s.write(request->handle, request->offset,
                                                                   request->data_base64));
                                           });
                                         })},
      {"native_file_read", RunOn::Task, "",
       shell::with_request<ReadRequest>(read_read_request,
                                        [](const CommandCall& call, ReadRequest r) {
                                          return file_work(call.app, [r](MediaStore& s) {
                                            return answer(s.read(r.handle, r.offset, r.length));
                                          });
                                        })},
      {"native_file_finish", RunOn::Task, "",
       shell::with_request<HandleRequest>(read_handle_request,
                                          [](const CommandCall& call, HandleRequest r) {
                                            return file_work(call.app, [r](MediaStore& s) {
                                              return answer(s.finish(r.handle));
                                            });
                                          })},
      {"native_file_stat", RunOn::Task, "",
       shell::with_request<HandleRequest>(read_handle_request,
                                          [](const CommandCall& call, HandleRequest r) {
                                            return file_work(call.app, [r](MediaStore& s) {
                                              return answer(s.stat(r.handle));
                                            });
                                          })},
      {"native_file_discard", RunOn::Task, "",
       shell::with_request<HandleRequest>(read_handle_request,
                                          [](const CommandCall& call, HandleRequest r) {
                                            return file_work(call.app, [r](MediaStore& s) -> Result<Json> {
                                              // Discarding an unknown handle is no error in the
                                              // store, so repeating the command also answers true.
                                              if (Status st = s.discard(r.handle); !st) return st;
                                              return Json{{"discarded", true}};
                                            });
                                          })},
      {"native_file_export", RunOn::Task, "",
       shell::with_request<HandleRequest>(read_handle_request,
                                          [](const CommandCall& call, HandleRequest r) {
                                            // Must not be wrapped in file_work: export_file calls
                                            // file_work itself, and a nested call would wait for
                                            // the mutex its own caller holds.
                                            return export_file(call.app, r.handle);
                                          })},
      {"native_file_prune_cache", RunOn::Task, "",
       shell::with_request<PruneRequest>(read_prune_request,
                                         [](const CommandCall& call, PruneRequest r) {
                                           // Shared for the same reason as a written piece: the
                                           // list of handles can be long.
                                           auto request = std::make_shared<PruneRequest>(std::move(r));
                                           return file_work(call.app, [request](MediaStore& s) {
                                             return answer(s.prune_cache(request->referenced_handles));
                                           });
                                         })},
      {"native_file_shared_list", RunOn::Task, "",
       shell::without_request([](const CommandCall&) -> Result<Json> { return Json::array(); })},
      {"native_file_shared_consume", RunOn::Task, "",
       shell::with_request<ShareRequest>(read_share_request,
                                         [](const CommandCall&, ShareRequest r) -> Result<Json> {
                                           // A malformed id gets its own error first; a
                                           // well-formed one always ends in the unsupported answer
                                           // below.
                                           if (!media_store::valid_handle(r.share_id)) {
                                             return fail("invalid_share_id");
                                           }
                                           // Files shared from other apps arrive only on the
                                           // mobile shells.
                                           return fail("native_recording_unsupported");
                                         })},
  };
}

}  // namespace orvane::native_media
