#include "platform/audio_input.h"

#include <string_view>

namespace orvane::platform::audio {

namespace {

struct Traits {
  bool monitor = false;
  bool is_default = false;
};

Traits describe(GstDevice* device) {
  Traits input;
  GstStructure* props = gst_device_get_properties(device);
  if (!props) return input;
  const gchar* device_class = gst_structure_get_string(props, "device.class");
  input.monitor = device_class && std::string_view(device_class) == "monitor";
  gboolean is_default = FALSE;
  if (gst_structure_get_boolean(props, "is-default", &is_default)) input.is_default = is_default;
  gst_structure_free(props);
  return input;
}

// True when the device's element is the sound server's own source, which
// follows the server's default when it names no device.
bool from_sound_server(GstDevice* device) {
  GstElement* probe = gst_device_create_element(device, nullptr);
  if (!probe) return false;
  GstElementFactory* factory = gst_element_get_factory(probe);
  const bool pulse = factory && std::string_view(GST_OBJECT_NAME(factory)) == "pulsesrc";
  gst_object_unref(gst_object_ref_sink(probe));
  return pulse;
}

}  // namespace

InputSource make_input_source(const char* name) {
  GstDeviceMonitor* monitor = gst_device_monitor_new();
  gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
  // Started, the providers ask the server for its defaults; a monitor that
  // cannot start still lists what its providers probe.
  const bool started = gst_device_monitor_start(monitor);
  GList* devices = gst_device_monitor_get_devices(monitor);
  GstDevice* first = nullptr;
  GstDevice* chosen_default = nullptr;
  for (GList* item = devices; item; item = item->next) {
    auto* device = GST_DEVICE(item->data);
    const Traits input = describe(device);
    if (input.monitor) continue;
    if (!first) first = device;
    if (input.is_default && !chosen_default) chosen_default = device;
  }
  InputSource source;
  source.found = first != nullptr;
  if (chosen_default && from_sound_server(chosen_default)) {
    source.element = gst_element_factory_make("pulsesrc", name);
  } else if (chosen_default) {
    source.element = gst_device_create_element(chosen_default, name);
  } else if (first) {
    source.element = gst_device_create_element(first, name);
  }
  g_list_free_full(devices, gst_object_unref);
  if (started) gst_device_monitor_stop(monitor);
  gst_object_unref(monitor);
  return source;
}

}  // namespace orvane::platform::audio
