// The native-media command tables of the media folder: the file handles, and
// the pickers with drag-and-drop and image saving. The recording sources and
// the recordings have theirs in recording/recording_commands.h, the upload
// and download queues in transfers/transfer_commands.h; all are joined with
// the other modules' tables in commands.cpp.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/dialogs.h"
#include "shell/dispatcher.h"

namespace orvane::native_media {

shell::CommandTable file_command_table();
shell::CommandTable pick_command_table();

// A record built with its keys in order, as the shell's JSON value.
shell::Json plain(const nlohmann::ordered_json& value);

// The path of a new file from the save dialog, `name` offered. An export
// never replaces a file, so a name that is taken (the dialog may have asked
// whether to replace it) is not taken: the dialog opens once more in that
// folder, says the name is taken and offers a free one. A taken name chosen
// again is answered as it is, and the export then refuses it.
platform::DialogAnswer choose_new_file(shell::AppHandle& app, const std::string& title, const std::string& name);

}  // namespace orvane::native_media
