// The native-media command tables of the recording folder: the recording
// sources and the recordings. They reach the media folder through
// media/native_media.h and the recorder through recording/recorder.h.
#pragma once

#include <string>

#include "shell/dispatcher.h"

namespace orvane::native_media {

shell::CommandTable source_command_table();
shell::CommandTable recording_command_table();

// Runs a recorder method (recorder::call): the three-step start for
// "startRecording", one locked step for any other.
Result<shell::Json> recording_command(shell::AppHandle& app, const std::string& method,
                                      const shell::Json& request);

}  // namespace orvane::native_media
