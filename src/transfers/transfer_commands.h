// The native-media command table of the upload and download queues.
#pragma once

#include <string>

#include "shell/dispatcher.h"

namespace orvane::native_media {

shell::CommandTable transfer_command_table();

// Reads the media root through file_work, then calls the upload (download)
// queue's entry point with `method` and `request` on the blocking pool and
// answers its result unchanged.
Result<shell::Json> upload_command(shell::AppHandle& app, std::string method, shell::Json request);
Result<shell::Json> download_command(shell::AppHandle& app, std::string method,
                                     shell::Json request);

}  // namespace orvane::native_media
