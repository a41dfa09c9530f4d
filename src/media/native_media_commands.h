// The native-media command tables, one per group of commands: the file
// handles, the pickers with drag-and-drop and image saving, the recording
// sources, the upload and download queues, and the recordings. Joined with the other
// modules' tables in commands.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "shell/dispatcher.h"

namespace orvane::native_media {

shell::CommandTable file_command_table();
shell::CommandTable pick_command_table();
shell::CommandTable source_command_table();
shell::CommandTable transfer_command_table();
shell::CommandTable recording_command_table();

// Runs a recorder method (recorder::call): the three-step start for
// "startRecording", one locked step for any other.
Result<shell::Json> recording_command(shell::AppHandle& app, const std::string& method,
                                      const shell::Json& request);

// Reads the media root through file_work, then calls the upload (download)
// queue's entry point with `method` and `request` on the blocking pool and
// answers its result unchanged.
Result<shell::Json> upload_command(shell::AppHandle& app, std::string method, shell::Json request);
Result<shell::Json> download_command(shell::AppHandle& app, std::string method,
                                     shell::Json request);

// A record built with its keys in order, as the shell's JSON value.
shell::Json plain(const nlohmann::ordered_json& value);

}  // namespace orvane::native_media
