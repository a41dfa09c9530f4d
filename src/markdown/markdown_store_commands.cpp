// The Markdown store's commands. Each body runs as a task on the async pool
// and hands its disk work to one store job (markdown_store::work) on the
// blocking pool; "choose" shows its dialog from the task, outside any job.
// Every command may be called from any window.
#include "markdown/markdown_store_commands.h"

#include <optional>
#include <string>

#include "markdown/markdown_store.h"

namespace orvane::markdown_store {

namespace {

// Turns the JSON arguments of the native_markdown commands into typed requests and passes them to
// the store. For each command a reader fills a request struct, with_request joins that reader to a
// handler, and the handler passes the values on. Scan, read, write, rename and trash become one
// store job each, while config and reveal_note receive the app handle and take it from there.
// Paths, hashes and sizes are not judged here, and nothing is kept between calls.
struct ConfigRequest {
  std::string action;
};
struct RootRequest {
  std::string root_id;
  // Absent and empty mean different things to Store::scan, so the optional is passed on as it
  // came; defaulting it to "" would change the shape of the answer.
  std::optional<std::string> known_listing;
};
struct ReadRequest {
  std::string root_id;
  std::string path;
  std::optional<std::string> expected_version;
};
struct WriteRequest {
  std::string root_id;
  std::string path;
  std::string body;
  // Optional here, while rename and trash require their hash: a write may come without one, and
  // the store then receives nullopt rather than an empty string.
  std::optional<std::string> expected_hash;
};
struct RenameRequest {
  std::string root_id;
  std::string path;
  std::string expected_hash;
  std::string new_path;
};
struct TrashRequest {
  std::string root_id;
  std::string path;
  std::string expected_hash;
};

struct RevealNoteRequest {
  std::string note_id;
};

Result<ConfigRequest> read_config(Json& v) {
  ConfigRequest r;
  shell::RecordReader reader(v, "ConfigRequest", 1);
  reader.field("action", r.action);
  return finish(reader, std::move(r));
}

Result<RootRequest> read_root(Json& v) {
  RootRequest r;
  // The number matches the count of fields read below, the optional one included, as it does in
  // the other readers; keep the two in step when adding a field.
  shell::RecordReader reader(v, "RootRequest", 2);
  reader.field("rootId", r.root_id).optional("knownListing", r.known_listing);
  return finish(reader, std::move(r));
}

Result<ReadRequest> read_read(Json& v) {
  ReadRequest r;
  shell::RecordReader reader(v, "ReadRequest", 3);
  reader.field("rootId", r.root_id).field("path", r.path).optional("expectedVersion", r.expected_version);
  return finish(reader, std::move(r));
}

// Afterwards `v` no longer holds the body, so nothing may read the request JSON again once this
// has run.
Result<WriteRequest> read_write(Json& v) {
  WriteRequest r;
  // The body can be megabytes: moved out of the request, not copied.
  auto reader = shell::RecordReader::taking(v, "WriteRequest", 4);
  reader.field("rootId", r.root_id)
      .field("path", r.path)
      .field("body", r.body)
      .optional("expectedHash", r.expected_hash);
  return finish(reader, std::move(r));
}

Result<RenameRequest> read_rename(Json& v) {
  RenameRequest r;
  shell::RecordReader reader(v, "RenameRequest", 4);
  // The list repeats the four keys read below, so a new field has to be added in both places. Only
  // this reader and read_reveal carry such a list.
  reader.deny_unknown_fields({"rootId", "path", "expectedHash", "newPath"})
      .field("rootId", r.root_id)
      .field("path", r.path)
      .field("expectedHash", r.expected_hash)
      .field("newPath", r.new_path);
  return finish(reader, std::move(r));
}

Result<TrashRequest> read_trash(Json& v) {
  TrashRequest r;
  shell::RecordReader reader(v, "TrashRequest", 3);
  reader.field("rootId", r.root_id).field("path", r.path).field("expectedHash", r.expected_hash);
  return finish(reader, std::move(r));
}

Result<RevealNoteRequest> read_reveal(Json& v) {
  RevealNoteRequest r;
  shell::RecordReader reader(v, "RevealNoteRequest", 1);
  reader.deny_unknown_fields({"noteId"}).field("noteId", r.note_id);
  return finish(reader, std::move(r));
}

}  // namespace

shell::CommandTable command_table() {
  using shell::CommandCall;
  using shell::RunOn;
  return {
      {"native_markdown_config", RunOn::Task, "",
       shell::with_request<ConfigRequest>(read_config,
                                          [](const CommandCall& call, ConfigRequest r) {
                                            // Not wrapped in work(): a job holds the store mutex
                                            // and the file lock, and a dialog opened inside one
                                            // would block other store jobs until the user
                                            // answered.
                                            return config_command(call.app, r.action);
                                          })},
      {"native_markdown_scan", RunOn::Task, "",
       shell::with_request<RootRequest>(read_root,
                                        [](const CommandCall& call, RootRequest r) {
                                          // The job owns a copy of the request. Store methods take
                                          // string views of the ids and paths, so those strings
                                          // must live until the call returns.
                                          return work(call.app, [r](Store& s) {
                                            return s.scan(r.root_id, r.known_listing);
                                          });
                                        })},
      {"native_markdown_read", RunOn::Task, "",
       shell::with_request<ReadRequest>(read_read,
                                        [](const CommandCall& call, ReadRequest r) {
                                          return work(call.app, [r](Store& s) {
                                            return s.read(r.root_id, r.path, r.expected_version);
                                          });
                                        })},
      {"native_markdown_write", RunOn::Task, "",
       shell::with_request<WriteRequest>(read_write,
                                         [](const CommandCall& call, WriteRequest r) {
                                           // Job is a std::function, and copying one copies its
                                           // captures. With the request behind a shared pointer
                                           // such a copy costs a pointer, not another body of up
                                           // to 2 MiB.
                                           auto request = std::make_shared<WriteRequest>(std::move(r));
                                           return work(call.app, [request](Store& s) {
                                             return s.write(request->root_id, request->path, request->body,
                                                            request->expected_hash);
                                           });
                                         })},
      {"native_markdown_rename", RunOn::Task, "",
       shell::with_request<RenameRequest>(read_rename,
                                          [](const CommandCall& call, RenameRequest r) {
                                            return work(call.app, [r](Store& s) {
                                              // The hash comes before the new path. All four
                                              // arguments are strings, so a swapped pair would
                                              // still compile.
                                              return s.rename(r.root_id, r.path, r.expected_hash, r.new_path);
                                            });
                                          })},
      {"native_markdown_trash", RunOn::Task, "",
       shell::with_request<TrashRequest>(read_trash,
                                         [](const CommandCall& call, TrashRequest r) {
                                           return work(call.app, [r](Store& s) {
                                             return s.trash(r.root_id, r.path, r.expected_hash);
                                           });
                                         })},
      {"native_markdown_reveal_note", RunOn::Task, "",
       shell::with_request<RevealNoteRequest>(read_reveal,
                                              [](const CommandCall& call, RevealNoteRequest r) {
                                                // Called outside any job because reveal_note runs
                                                // store jobs itself; from within one it would wait
                                                // for the mutex its own caller holds.
                                                return reveal_note(call.app, r.note_id);
                                              })},
  };
}

}  // namespace orvane::markdown_store
