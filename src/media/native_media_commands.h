// The native-media command tables of the media folder: the file handles, and
// the pickers with drag-and-drop and image saving. The recording sources and
// the recordings have theirs in recording/recording_commands.h, the upload
// and download queues in transfers/transfer_commands.h; all are joined with
// the other modules' tables in commands.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "shell/dispatcher.h"

namespace orvane::native_media {

shell::CommandTable file_command_table();
shell::CommandTable pick_command_table();

// A record built with its keys in order, as the shell's JSON value.
shell::Json plain(const nlohmann::ordered_json& value);

}  // namespace orvane::native_media
