// Desktop integration: handing a folder or a file to the user's file
// manager, and the default application of a MIME type.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/status.h"

namespace orvane::platform {

// Asks the desktop (GIO's default handler for the folder's file: URI) to
// open `path`, without waiting for the program it starts. Fails with
// "desktop_open_failed: <reason>".
Status open_folder(const std::string& path);

// Replaces what open_folder does, for tests; an empty function restores
// the desktop's handler.
void set_folder_opener(std::function<Status(const std::string&)> opener);

// Selects the file `path` in a window of the user's file manager
// (org.freedesktop.FileManager1.ShowItems on the session bus, with the
// file: URI of its canonical path). Fails with
// "desktop_reveal_failed: <reason>".
Status reveal_item(const std::string& path);

// Replaces what reveal_item does, for tests; an empty function restores
// the file manager.
void set_item_revealer(std::function<Status(const std::string&)> revealer);

// The desktop id (without ".desktop") of the default application of
// `mime_type`, nullopt when there is none.
std::optional<std::string> default_app_id(const std::string& mime_type);

// The canonical path of the program that the desktop entry
// `<desktop_id>.desktop` of the XDG data folders runs; nullopt when there is
// no such entry or its program cannot be found.
std::optional<std::string> desktop_entry_program(const std::string& desktop_id);

// Makes the desktop entry `<desktop_id>.desktop` the default application
// of `mime_type` (the user's mimeapps.list). Fails with
// "desktop_default_failed: <reason>".
Status set_default_app(const std::string& desktop_id, const std::string& mime_type);

}  // namespace orvane::platform
