// Which input the recorder records: the sound server's default source, the
// one the desktop's sound settings show as the input, never an output's
// monitor. The list of inputs is read from a running device monitor: only
// then does the sound server say which of them is its default.
#pragma once

#include <gst/gst.h>

namespace orvane::platform::audio {

struct InputSource {
  bool found = false;             // an input that is not a monitor exists
  GstElement* element = nullptr;  // new and floating; null when it could not be made
};

// The source element, named `name`, of the default input. While the
// default is a microphone, the element names no device, so the sound server
// routes it as it routes every recording: to its default source, and to a
// new default when the user picks another. A monitor chosen as the default
// is passed over for the first other input the server lists.
InputSource make_input_source(const char* name);

}  // namespace orvane::platform::audio
