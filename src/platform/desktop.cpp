/*
 * Opens folders, reveals items in the file manager, and reads or sets the default application of a
 * MIME type. open_folder() and reveal_item() first look for a replacement function in a static
 * slot and otherwise use GIO or a D-Bus call. Both slots share one mutex, held only while a slot
 * is copied or set. Application ids pass in and out without their .desktop suffix, which is added
 * again for each lookup.
 */
#include "platform/desktop.h"

#include <gio/gio.h>
#include <gio/gdesktopappinfo.h>
#include <stdlib.h>

#include <mutex>

#include "common/glib_ptr.h"
#include "platform/font_aliases.h"

namespace orvane::platform {

namespace {

// Built on first use, so it is ready even for a caller that runs during static initialisation.
std::mutex& opener_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to the slot itself, so opener_mutex() must be held while it is read or
// set.
std::function<Status(const std::string&)>& opener_slot() {
  static std::function<Status(const std::string&)> slot;
  return slot;
}

// Ok means that a handler was launched, not that the folder is already on screen.
Status gio_open_folder(const std::string& path) {
  glib::Object<GFile> file{g_file_new_for_path(path.c_str())};
  glib::Text uri{g_file_get_uri(file.get())};
  glib::ErrorSlot error;
  glib::Object<GAppLaunchContext> context{font_aliases::launch_context()};
  if (!uri || !g_app_info_launch_default_for_uri(uri.get(), context.get(), error.out())) {
    return Status::Error(std::string("desktop_open_failed: ") + error.message("no handler"));
  }
  return Status::Ok();
}

std::function<Status(const std::string&)>& revealer_slot() {
  static std::function<Status(const std::string&)> slot;
  return slot;
}

// Blocks the calling thread until the file manager replies or the call times out. realpath makes
// the path absolute, resolves links and fails for a missing file, so the URI names an item that
// existed at that moment.
Status dbus_reveal(const std::string& path) {
  glib::Owned<char, ::free> real{::realpath(path.c_str(), nullptr)};
  if (!real) return Status::Error("desktop_reveal_failed: no such file");
  glib::Object<GFile> file{g_file_new_for_path(real.get())};
  glib::Text uri{g_file_get_uri(file.get())};
  if (!uri) return Status::Error("desktop_reveal_failed: no URI");
  glib::ErrorSlot error;
  glib::Object<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out())};
  if (!bus) return Status::Error(std::string("desktop_reveal_failed: ") + error.message("no session bus"));
  const gchar* uris[] = {uri.get(), nullptr};
  // The arguments are the list of URIs and an empty startup id. The call consumes the floating
  // GVariant, so only the reply needs an unref; the -1 selects the default D-Bus timeout.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
  if (!reply) return Status::Error(std::string("desktop_reveal_failed: ") + error.message("no file manager"));
  g_variant_unref(reply);
  return Status::Ok();
}

}  // namespace

// Calls a copy after the lock is released, so a slow revealer blocks nobody and may itself call
// set_item_revealer().
Status reveal_item(const std::string& path) {
  std::function<Status(const std::string&)> revealer;
  {
    std::lock_guard lock(opener_mutex());
    revealer = revealer_slot();
  }
  return revealer ? revealer(path) : dbus_reveal(path);
}

// An empty function brings back the D-Bus call. A reveal already under way keeps the copy it took.
void set_item_revealer(std::function<Status(const std::string&)> revealer) {
  std::lock_guard lock(opener_mutex());
  revealer_slot() = std::move(revealer);
}

std::optional<std::string> default_app_id(const std::string& mime_type) {
  glib::Object<GAppInfo> info{g_app_info_get_default_for_type(mime_type.c_str(), FALSE)};
  if (!info) return std::nullopt;
  const char* id = g_app_info_get_id(info.get());
  if (!id) return std::nullopt;
  std::string text = id;
  constexpr std::string_view suffix = ".desktop";
  // "editor.desktop" has 14 characters and loses 8, leaving "editor". A bare ".desktop" is kept,
  // so the id never becomes empty here.
  if (text.size() > suffix.size() && text.ends_with(suffix)) text.resize(text.size() - suffix.size());
  return text;
}

// An Exec line of "/opt/My App/run" %U, with the path in quotes, gives /opt/My App/run: only the
// first word counts, and field codes such as %U stay behind as later arguments. A missing entry,
// an unparsable line or a program that is not found gives nullopt.
std::optional<std::string> desktop_entry_program(const std::string& desktop_id) {
  glib::Object<GDesktopAppInfo> info{g_desktop_app_info_new((desktop_id + ".desktop").c_str())};
  if (!info) return std::nullopt;
  // The program as the entry's Exec line names it, found on PATH when bare.
  // The line is unquoted as the desktop does when it launches the entry:
  // GLib's own executable of an entry keeps the quotes of a quoted path.
  glib::Text exec{g_desktop_app_info_get_string(info.get(), "Exec")};
  if (!exec) return std::nullopt;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return std::nullopt;
  glib::Owned<gchar*, g_strfreev> args{argv};
  if (!args || !args.get()[0]) return std::nullopt;
  glib::Text found{g_find_program_in_path(args.get()[0])};
  if (!found) return std::nullopt;
  // Links are resolved, so entries that reach one program through different links give the same
  // path.
  glib::Owned<char, ::free> real{::realpath(found.get(), nullptr)};
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// Takes the id in the form default_app_id() returns: "editor" loads editor.desktop, which must
// already be installed.
Status set_default_app(const std::string& desktop_id, const std::string& mime_type) {
  glib::Object<GDesktopAppInfo> info{g_desktop_app_info_new((desktop_id + ".desktop").c_str())};
  if (!info) return Status::Error("desktop_default_failed: no desktop entry");
  glib::ErrorSlot error;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), mime_type.c_str(), error.out())) {
    return Status::Error(std::string("desktop_default_failed: ") + error.message("refused"));
  }
  return Status::Ok();
}

Status open_folder(const std::string& path) {
  std::function<Status(const std::string&)> opener;
  {
    std::lock_guard lock(opener_mutex());
    opener = opener_slot();
  }
  return opener ? opener(path) : gio_open_folder(path);
}

// An empty function brings back the GIO launch; an open_folder() call that has already copied the
// old opener still uses it.
void set_folder_opener(std::function<Status(const std::string&)> opener) {
  std::lock_guard lock(opener_mutex());
  opener_slot() = std::move(opener);
}

}  // namespace orvane::platform
