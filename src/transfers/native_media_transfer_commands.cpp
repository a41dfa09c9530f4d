// The upload and download queues of the media folder. The commands are thin:
// each hands a fixed method name and the page's raw request to the queue's
// entry point and answers its result unchanged. The store's mutex is held
// only to copy the media root; the queues order their own writes with their
// lock files, so no mutex of this plugin is held while a queue works.
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "media/native_media.h"
#include "shell/task_pool.h"
#include "transfers/native_download.h"
#include "transfers/native_upload.h"
#include "transfers/transfer_commands.h"

namespace orvane::native_media {

namespace {

using shell::CommandCall;
using shell::RunOn;

using QueueEntry = Result<Json> (*)(const std::string&, std::string_view, const Json&);

Result<Json> queue_command(shell::AppHandle& app, QueueEntry entry, const char* job_failed_code,
                           std::string method, Json request) {
  Result<Json> root =
      file_work(app, [](media_store::MediaStore& s) -> Result<Json> { return Json(s.root()); });
  if (!root) return root;
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> done = answer->get_future();
  app.blocking_pool().post([answer, entry, job_failed_code, root = root.value().get<std::string>(),
                            method = std::move(method), request = std::move(request)]() {
    try {
      answer->set_value(entry(root, method, request));
    } catch (...) {
      answer->set_value(Result<Json>::Error(job_failed_code));
    }
  });
  try {
    return done.get();
  } catch (...) {
    // The pool dropped the job (it was shutting down).
    return Result<Json>::Error(job_failed_code);
  }
}

shell::NativeCommand with_input(std::string name, bool upload, std::string method) {
  return {std::move(name), RunOn::Task, "",
          shell::with_any_request(
              [upload, method = std::move(method)](const CommandCall& call, const Json& request) {
                return upload ? upload_command(call.app, method, request)
                              : download_command(call.app, method, request);
              })};
}

// The list methods take no input: an empty object, whatever the page sent.
shell::NativeCommand listing(std::string name, bool upload, std::string method) {
  return {std::move(name), RunOn::Task, "",
          shell::without_request([upload, method = std::move(method)](const CommandCall& call) {
            return upload ? upload_command(call.app, method, Json::object())
                          : download_command(call.app, method, Json::object());
          })};
}

}  // namespace

Result<Json> upload_command(shell::AppHandle& app, std::string method, Json request) {
  return queue_command(app, &native_upload::call, "native_upload_storage_failed", std::move(method),
                       std::move(request));
}

Result<Json> download_command(shell::AppHandle& app, std::string method, Json request) {
  return queue_command(app, &native_download::call, "native_download_storage_failed",
                       std::move(method), std::move(request));
}

shell::CommandTable transfer_command_table() {
  return {
      with_input("native_upload_enqueue", true, "enqueueUpload"),
      listing("native_upload_list", true, "listUploads"),
      with_input("native_upload_pause", true, "pauseUpload"),
      with_input("native_upload_resume", true, "resumeUpload"),
      with_input("native_upload_cancel", true, "cancelUpload"),
      with_input("native_upload_ack", true, "acknowledgeUpload"),
      with_input("native_upload_set_scope", true, "setUploadScope"),
      with_input("native_download_enqueue", false, "enqueueDownload"),
      listing("native_download_list", false, "listDownloads"),
      with_input("native_download_pause", false, "pauseDownload"),
      with_input("native_download_resume", false, "resumeDownload"),
      with_input("native_download_cancel", false, "cancelDownload"),
      with_input("native_download_ack", false, "acknowledgeDownload"),
      with_input("native_download_set_scope", false, "setDownloadScope"),
  };
}

}  // namespace orvane::native_media
