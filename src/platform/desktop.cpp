#include "platform/desktop.h"

#include <gio/gio.h>

#include <mutex>

#include "common/glib_ptr.h"

namespace orvane::platform {

namespace {

std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}

std::function<Status(const std::string&)>& opener_slot() {
  static std::function<Status(const std::string&)> slot;
  return slot;
}

Status gio_open_folder(const std::string& path) {
  glib::Object<GFile> file{g_file_new_for_path(path.c_str())};
  glib::Text uri{g_file_get_uri(file.get())};
  glib::ErrorSlot error;
  if (!uri || !g_app_info_launch_default_for_uri(uri.get(), nullptr, error.out())) {
    return Status::Error(std::string("desktop_open_failed: ") + error.message("no handler"));
  }
  return Status::Ok();
}

}  // namespace

Status open_folder(const std::string& path) {
  std::function<Status(const std::string&)> opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = opener_slot();
  }
  return opener ? opener(path) : gio_open_folder(path);
}

void set_folder_opener(std::function<Status(const std::string&)> opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

}  // namespace orvane::platform
