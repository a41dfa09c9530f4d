// The native-media command tables, one per group of commands: the file
// handles, the pickers with drag-and-drop and image saving, and the
// recording sources. Joined with the other modules' tables in commands.cpp.
#pragma once

#include <nlohmann/json.hpp>

#include "shell/dispatcher.h"

namespace orvane::native_media {

shell::CommandTable file_command_table();
shell::CommandTable pick_command_table();
shell::CommandTable source_command_table();

// A record built with its keys in order, as the shell's JSON value.
shell::Json plain(const nlohmann::ordered_json& value);

}  // namespace orvane::native_media
