// Where the window's and the web view's drag-and-drop events go.
//
// The drag hooks (dispatcher.h) hand every event here; the media work
// installs the real intake at start-up. Until one is installed, events are
// dropped. Called on the main thread, one event at a time. The intake is
// state of the application (held through its AppHandle), not of the process.
#pragma once

#include <functional>
#include <string>

#include "shell/api.h"

namespace orvane::shell {

using DropIntake = std::function<void(AppHandle& app, const std::string& label,
                                      const std::string& source, const DragEvent& event)>;

// Replaces the application's intake; an empty function restores "drop
// everything".
void set_drop_intake(AppHandle& app, DropIntake intake);

// Hands one event to the application's intake, if any.
void deliver_drag_event(AppHandle& app, const std::string& label, const std::string& source,
                        const DragEvent& event);

}  // namespace orvane::shell
