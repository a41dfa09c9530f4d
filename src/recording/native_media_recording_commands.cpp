// The recording commands: each checks its request, builds the recorder's
// method request afresh from the fields it checked (never the page's own
// object) and awaits the recorder, whose steps run on the blocking pool
// under the recorder's mutex. The photo pick's dialog and conversion run
// without it. The recording shortcut belongs to the mobile shells.
#include <optional>
#include <string>

#include "common/uuid.h"
#include "media/native_media.h"
#include "media/native_media_requests.h"
#include "recording/recorder.h"
#include "recording/recording_commands.h"

namespace orvane::native_media {

namespace {

using shell::CommandCall;
using shell::RunOn;

constexpr char kInvalidId[] = "invalid_recording_id";
constexpr char kUnsupported[] = "native_recording_unsupported";

Result<Json> fail(std::string code) { return Result<Json>::Error(std::move(code)); }

// Recording, photo and shortcut ids all answer to the media store's own handle rule, so an id
// accepted here can also name the files the recorder keeps.
bool canonical(const std::string& id) { return media_store::valid_handle(id); }

// Always unsupported: the recording shortcut exists in the mobile shells only.
Result<Json> mobile(shell::AppHandle&, const std::string&, const Json&) { return fail(kUnsupported); }

// Without a request the id is made here; with one, the page's own id is used and has to pass the
// check. The answer carries that id and nothing else, so a start is the same to the recorder
// whichever side chose it.
Result<Json> recording_start_payload(const std::optional<RecordingRequest>& request) {
  const std::string id = request ? request->recording_id : uuid::new_v4();
  if (!canonical(id)) return fail(kInvalidId);
  // A shortcut id is refused in either form, and the recording id is judged first. A valid
  // recording id with a well-formed shortcut id answers native_recording_unsupported, with a
  // malformed one recording_shortcut_expired; with a bad recording id both answer
  // invalid_recording_id.
  if (request && request->shortcut_request_id) {
    return fail(canonical(*request->shortcut_request_id) ? kUnsupported : "recording_shortcut_expired");
  }
  return Json{{"recordingId", id}};
}

// Makes a table entry for a command that takes no fields. The handler owns its copy of the method
// name, because it is called long after this function has returned, and hands the recorder an
// empty object.
shell::NativeCommand no_request(std::string name, std::string method) {
  return {std::move(name), RunOn::Task, "",
          shell::without_request([method = std::move(method)](const CommandCall& call) {
            return recording_command(call.app, method, Json::object());
          })};
}

// Makes a table entry for a command that needs only a recording id. The id is checked before the
// recorder is called, so a malformed one never waits for the blocking pool or the recorder's
// mutex.
shell::NativeCommand by_id(std::string name, std::string method) {
  return {std::move(name), RunOn::Task, "",
          shell::with_request<RecordingRequest>(
              read_recording_request,
              [method = std::move(method)](const CommandCall& call, RecordingRequest r) -> Result<Json> {
                if (!canonical(r.recording_id)) return fail(kInvalidId);
                return recording_command(call.app, method, Json{{"recordingId", r.recording_id}});
              })};
}

}  // namespace

// The common way into the recorder for the commands above and below; only the photo pick and the
// shortcut pair go round it.
Result<Json> recording_command(shell::AppHandle& app, const std::string& method, const Json& request) {
  return recorder::call(app, method, request);
}

shell::CommandTable recording_command_table() {
  return {
      {"native_recording_start", RunOn::Task, "",
       shell::with_optional_request<RecordingRequest>(
           read_recording_request,
           [](const CommandCall& call, std::optional<RecordingRequest> r) -> Result<Json> {
             // The payload is either the checked id or the error to show, so a refused start
             // reserves nothing in the recorder.
             auto payload = recording_start_payload(r);
             if (!payload) return payload;
             return recording_command(call.app, "startRecording", *payload);
           })},
      no_request("native_recording_pause", "pauseRecording"),
      no_request("native_recording_resume", "resumeRecording"),
      no_request("native_recording_stop", "stopRecording"),
      no_request("native_recording_status", "recordingStatus"),
      no_request("native_recording_list", "listRecordings"),
      by_id("native_recording_cancel", "cancelRecording"),
      by_id("native_recording_discard", "discardRecording"),
      by_id("native_recording_photos", "recordingPhotos"),
      by_id("native_recording_photo_capture", "captureRecordingPhoto"),
      {"native_recording_photo_discard", RunOn::Task, "",
       shell::with_request<PhotoRequest>(read_photo_request,
                                         [](const CommandCall& call, PhotoRequest r) -> Result<Json> {
                                           // Either id being malformed gives the same code, so the
                                           // page cannot tell from it which of the two was wrong.
                                           // Whether the photo belongs to the recording is settled
                                           // later, in the recorder, against the photo's manifest.
                                           if (!canonical(r.recording_id) || !canonical(r.photo_id)) {
                                             return fail("invalid_recording_photo");
                                           }
                                           return recording_command(
                                               call.app, "discardRecordingPhoto",
                                               Json{{"photoId", r.photo_id}, {"recordingId", r.recording_id}});
                                         })},
      {"native_recording_photo_pick", RunOn::Task, "",
       shell::with_request<RecordingRequest>(read_recording_request,
                                             [](const CommandCall& call, RecordingRequest r) -> Result<Json> {
                                               if (!canonical(r.recording_id)) return fail(kInvalidId);
                                               // Calls pick_photo directly, because a pick is
                                               // several recorder steps with a dialog between them
                                               // and the recorder's method dispatch runs each
                                               // method as a single step.
                                               return recorder::pick_photo(call.app, r.recording_id);
                                             })},
      {"native_recording_shortcut_peek", RunOn::Task, "",
       shell::without_request([](const CommandCall& call) {
         return mobile(call.app, "peekRecordingShortcut", Json::object());
       })},
      {"native_recording_shortcut_ack", RunOn::Task, "",
       shell::with_any_request([](const CommandCall& call, const Json& request) {
         // The request is taken in any shape and goes unread: the answer is the same for every
         // acknowledgement.
         return mobile(call.app, "ackRecordingShortcut", request);
       })},
  };
}

}  // namespace orvane::native_media
