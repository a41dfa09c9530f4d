/*
 * Turns the JSON value of a native-media command into a typed record before the command's handler
 * runs. Each reader fills a default-built record through a `RecordReader`, which is given the
 * record's name and field count and collects the first problem, and `finish` then yields either
 * the record or that problem. Creating and pack requests add checks of their own. The readers
 * share no state, and whether a handle or id exists is left to the handlers.
 */
#include "media/native_media_requests.h"

#include <utility>

#include "common/uuid.h"

namespace orvane::native_media {

namespace {

// `purpose`: null (absent), "chunk" or "download"; nothing else.
std::optional<std::string> read_purpose(const Json& v, std::optional<media_store::CachePurpose>& out) {
  // Null counts as absent, so the array form can fill the fourth place without choosing a purpose.
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return shell::invalid_type(v, "a cache purpose (\"chunk\" or \"download\")");
  const auto& text = v.get_ref<const std::string&>();
  if (text == "chunk") {
    out = media_store::CachePurpose::Chunk;
  } else if (text == "download") {
    out = media_store::CachePurpose::Download;
  } else {
    return "unknown variant `" + shell::shown_name(text) + "`, expected `chunk` or `download`";
  }
  return std::nullopt;
}

}  // namespace

Result<HandleRequest> read_handle_request(Json& v) {
  HandleRequest r;
  shell::RecordReader reader(v, "HandleRequest", 1);
  reader.field("handle", r.handle);
  return finish(reader, std::move(r));
}

Result<WriteRequest> read_write_request(Json& v) {
  WriteRequest r;
  // The taking reader empties the Base64 text out of `v`, so `v` must not be read for it
  // afterwards.
  auto reader = shell::RecordReader::taking(v, "WriteRequest", 3);
  reader.field("handle", r.handle).field("offset", r.offset).field("dataBase64", r.data_base64);
  return finish(reader, std::move(r));
}

Result<CreateRequest> read_create_request(Json& v) {
  CreateRequest r;
  shell::RecordReader reader(v, "CreateRequest", 4);
  reader.field("name", r.name).field("mime", r.mime).field("byteLength", r.byte_length);
  // The reader's own problem is returned first, because the code below inspects the shape of `v`
  // directly.
  if (!reader.ok()) return reader.status();
  // The array form names all four fields, the last one possibly null.
  const Json* purpose = nullptr;
  if (v.is_object()) {
    auto it = v.find("purpose");
    // An object without the key leaves the pointer null, and `r.purpose` stays absent.
    if (it != v.end()) purpose = &*it;
  } else if (v.size() == 4) {
    purpose = &v[3];
  } else {
    // A three-element array such as ["a", "b", 5] ends here with "invalid length 3", even though
    // the purpose may be null.
    return Status::Error("invalid length " + std::to_string(v.size()) +
                         ", expected struct CreateRequest with 4 elements");
  }
  if (purpose) {
    if (auto err = read_purpose(*purpose, r.purpose)) return Status::Error(*err);
  }
  return r;
}

Result<PruneRequest> read_prune_request(Json& v) {
  PruneRequest r;
  shell::RecordReader reader(v, "PruneRequest", 1);
  // In the array form the list is itself the single element: [["a", "b"]] names two handles.
  reader.field("referencedHandles", r.referenced_handles);
  return finish(reader, std::move(r));
}

Result<RecordingRequest> read_recording_request(Json& v) {
  RecordingRequest r;
  shell::RecordReader reader(v, "RecordingRequest", 2);
  reader.field("recordingId", r.recording_id).optional("shortcutRequestId", r.shortcut_request_id);
  return finish(reader, std::move(r));
}

Result<PhotoRequest> read_photo_request(Json& v) {
  PhotoRequest r;
  shell::RecordReader reader(v, "PhotoRequest", 2);
  reader.field("recordingId", r.recording_id).field("photoId", r.photo_id);
  return finish(reader, std::move(r));
}

Result<SourceAddRequest> read_source_add_request(Json& v) {
  SourceAddRequest r;
  shell::RecordReader reader(v, "SourceAddRequest", 1);
  reader.field("kind", r.kind);
  return finish(reader, std::move(r));
}

Result<SourceRequest> read_source_request(Json& v) {
  SourceRequest r;
  shell::RecordReader reader(v, "SourceRequest", 1);
  reader.field("sourceId", r.source_id);
  return finish(reader, std::move(r));
}

Result<SourceImportRequest> read_source_import_request(Json& v) {
  SourceImportRequest r;
  shell::RecordReader reader(v, "SourceImportRequest", 2);
  reader.field("sourceId", r.source_id).field("itemId", r.item_id);
  return finish(reader, std::move(r));
}

Result<ShareRequest> read_share_request(Json& v) {
  ShareRequest r;
  shell::RecordReader reader(v, "ShareRequest", 1);
  reader.field("shareId", r.share_id);
  return finish(reader, std::move(r));
}

Result<PackRequest> read_pack_request(Json& v) {
  PackRequest r;
  shell::RecordReader reader(v, "PackRequest", 1);
  reader.field("packId", r.pack_id);
  // Checked only when the field was read; otherwise a missing id would be reported as a malformed
  // UUID.
  if (reader.ok() && !uuid::is_canonical(r.pack_id)) return Status::Error("packId must be a UUID");
  return finish(reader, std::move(r));
}

Result<ReadRequest> read_read_request(Json& v) {
  ReadRequest r;
  shell::RecordReader reader(v, "ReadRequest", 3);
  // The call order is the array order. Offset and length are both unsigned integers, so swapping
  // the calls would misread ["h", 0, 4096] without any error.
  reader.field("handle", r.handle).field("offset", r.offset).field("length", r.length);
  return finish(reader, std::move(r));
}

Result<drop_ingest::DropRequest> read_drop_request(Json& v) {
  drop_ingest::DropRequest r;
  shell::RecordReader reader(v, "DropRequest", 1);
  reader.field("dropId", r.drop_id);
  return finish(reader, std::move(r));
}

}  // namespace orvane::native_media
