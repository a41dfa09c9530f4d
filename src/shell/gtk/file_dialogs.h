// The native dialogs of the app: GtkFileChooserNative (GTK 4.8 has no
// GtkFileDialog), always shown on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dialogs.h"

namespace orvane::shell::gtk {

class FileDialogs final : public platform::Dialogs {
 public:
  // `parent` is read on the main thread when a dialog opens (it may be
  // null). With `scripted`, ORVANE_TEST_DIALOG answers instead of a dialog
  // whenever it is set (the test app).
  FileDialogs(std::function<GtkWindow*()> parent, bool scripted)
      : parent_(std::move(parent)), scripted_(scripted) {}
  // Dialogs still open answer as cancelled (also on destruction), so no
  // command task waits for a dialog of a loop that no longer runs.
  void cancel_pending();
  ~FileDialogs() override { cancel_pending(); }

  struct Pending;

  platform::DialogAnswer pick_file(const std::string& title,
                                   const std::optional<platform::FileFilter>& filter = std::nullopt) override;
  platform::DialogAnswer pick_folder(const std::string& title, const std::string& start_folder = "") override;
  platform::DialogAnswer save_file(const std::string& title, const std::string& suggested_name,
                                   const std::string& start_folder = "") override;

 private:
  platform::DialogAnswer show(GtkFileChooserAction action, const std::string& title,
                              const std::string& suggested_name, const std::string& start_folder = "",
                              const std::optional<platform::FileFilter>& filter = std::nullopt);
  std::function<GtkWindow*()> parent_;
  bool scripted_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<Pending>> pending_;
};

}  // namespace orvane::shell::gtk
