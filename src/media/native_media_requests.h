// The request records of the native-media commands, read from the value
// under `request` as an object (keys matched exactly, others ignored) or as
// an array of the fields in declared order. Reading checks shape and type
// only; what a value means is for the command and the store to judge.
//
// Integer fields take whole non-negative numbers only (1.0, 1.5 and -1 are
// refused). An optional field that is missing or null is absent. Arrays
// hold exactly the record's fields, except a RecordingRequest's, which may
// leave out its optional second one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "media/drop_ingest.h"
#include "media/media_store.h"
#include "shell/request_reader.h"

namespace orvane::native_media {

using Json = shell::Json;

struct HandleRequest {
  std::string handle;
};
struct WriteRequest {
  std::string handle;
  std::uint64_t offset = 0;
  std::string data_base64;
};
struct CreateRequest {
  std::string name;
  std::string mime;
  std::uint64_t byte_length = 0;
  std::optional<media_store::CachePurpose> purpose;
};
struct PruneRequest {
  std::vector<std::string> referenced_handles;
};
struct RecordingRequest {
  std::string recording_id;
  std::optional<std::string> shortcut_request_id;
};
struct PhotoRequest {
  std::string recording_id;
  std::string photo_id;
};
struct SourceAddRequest {
  std::string kind;
};
struct SourceRequest {
  std::string source_id;
};
struct SourceImportRequest {
  std::string source_id;
  std::string item_id;
};
struct ShareRequest {
  std::string share_id;
};
// The page's id of a folder pick, so it can follow and cancel the packing.
struct PackRequest {
  std::string pack_id;
};
struct ReadRequest {
  std::string handle;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Each yields the record, or the reading problem (the shell wraps it into
// its argument text naming `request` and the command).
Result<HandleRequest> read_handle_request(Json& v);
// Moves the Base64 text out of `v` (a piece is up to 11 MB).
Result<WriteRequest> read_write_request(Json& v);
Result<CreateRequest> read_create_request(Json& v);
Result<PruneRequest> read_prune_request(Json& v);
Result<RecordingRequest> read_recording_request(Json& v);
Result<PhotoRequest> read_photo_request(Json& v);
Result<SourceAddRequest> read_source_add_request(Json& v);
Result<SourceRequest> read_source_request(Json& v);
Result<SourceImportRequest> read_source_import_request(Json& v);
Result<ShareRequest> read_share_request(Json& v);
// `packId` must be a UUID.
Result<PackRequest> read_pack_request(Json& v);
Result<ReadRequest> read_read_request(Json& v);
Result<drop_ingest::DropRequest> read_drop_request(Json& v);

}  // namespace orvane::native_media
