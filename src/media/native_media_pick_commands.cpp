// Files brought into the media store from outside (a picked file, a picked
// folder packed as a ZIP archive, dropped files and folders) and an image
// saved out of it. No dialog is open while the store's mutex is held.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/test_points.h"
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
constexpr char kMainWindow[] = "main";
constexpr char kPackProgressEvent[] = "orvane-folder-pack-progress";
constexpr char kPackCancelled[] = "folder_cancelled";
constexpr auto kPackProgressEvery = std::chrono::milliseconds(100);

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

// Folder picks whose packing the page may cancel, by the id it gave them;
// listed while the pick runs, with whether a cancel was asked.
struct Packs {
  std::mutex mutex;
  std::map<std::string, bool> cancelled;
};

Packs& packs() {
  static Packs p;
  return p;
}

class PackWatch {
 public:
  explicit PackWatch(std::string id) : id_(std::move(id)) {
    std::lock_guard lock(packs().mutex);
    owner_ = packs().cancelled.emplace(id_, false).second;
  }
  ~PackWatch() {
    std::lock_guard lock(packs().mutex);
    if (owner_) packs().cancelled.erase(id_);
  }
  PackWatch(const PackWatch&) = delete;
  PackWatch& operator=(const PackWatch&) = delete;
  const std::string& id() const { return id_; }
  bool cancelled() const {
    std::lock_guard lock(packs().mutex);
    auto it = packs().cancelled.find(id_);
    return it != packs().cancelled.end() && it->second;
  }

 private:
  std::string id_;
  bool owner_ = false;
};

bool cancel_pack(const std::string& id) {
  std::lock_guard lock(packs().mutex);
  auto it = packs().cancelled.find(id);
  if (it == packs().cancelled.end()) return false;
  it->second = true;
  return true;
}

// Tells the page how far packing got (at most every 100 ms, and at the
// end) and stops it once cancelled.
folder_transfer::desktop::Progress pack_progress(shell::AppHandle& app,
                                                 std::shared_ptr<const PackWatch> watch) {
  using Clock = std::chrono::steady_clock;
  auto last = std::make_shared<std::optional<Clock::time_point>>();
  auto held = std::make_shared<bool>(false);
  return [&app, watch, last, held](std::uint64_t copied, std::uint64_t total) {
    const auto now = Clock::now();
    auto tell = [&] {
      *last = now;
      try {
        app.events().emit_to(kMainWindow, kPackProgressEvent,
                             Json{{"id", watch->id()}, {"loaded", copied}, {"total", total}});
      } catch (...) {
        // A page that is gone is not told; the packing goes on.
      }
    };
    if (!*last || copied == total || now - **last >= kPackProgressEvery) tell();
    // The test app can hold the packing half way until it is cancelled, so
    // a test sees it running (for ten minutes at most, so that an app whose
    // test failed can still quit).
    if (!*held && total > 0 && copied * 2 >= total && test_points::reached("folder_pick.half_way")) {
      *held = true;
      tell();
      const auto until = Clock::now() + std::chrono::minutes(10);
      while (!watch->cancelled() && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return !watch->cancelled();
  };
}

Result<Json> pick_folder(shell::AppHandle& app, std::optional<PackRequest> request) {
  // Known before the dialog opens, so a cancel is never lost.
  std::shared_ptr<const PackWatch> watch;
  if (request) watch = std::make_shared<const PackWatch>(request->pack_id);
  platform::DialogAnswer chosen = app.dialogs().pick_folder(kPickFolderTitle);
  if (!chosen) return chosen.status();
  if (!chosen->has_value()) return Json(nullptr);
  const std::string path = **chosen;
  folder_transfer::desktop::Progress progress;
  if (watch) progress = pack_progress(app, watch);
  return source_work(app, [path, watch, progress](MediaStore store) -> Result<Json> {
    auto plan = folder_transfer::desktop::prepare(path, store.root());
    if (!plan) return plan.status();
    if (watch && watch->cancelled()) return fail(kPackCancelled);
    auto source = folder_transfer::desktop::import(store, *plan, progress);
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
  platform::DialogAnswer chosen = choose_new_file(app, kSaveImageTitle, checked->get<std::string>());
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
       shell::with_optional_request<PackRequest>(
           read_pack_request,
           [](const CommandCall& call, std::optional<PackRequest> r) { return pick_folder(call.app, std::move(r)); })},
      {"native_folder_pack_cancel", RunOn::Task, kWindowNotAllowed,
       shell::with_request<PackRequest>(read_pack_request,
                                        [](const CommandCall&, PackRequest r) -> Result<Json> {
                                          return Json(cancel_pack(r.pack_id));
                                        })},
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
