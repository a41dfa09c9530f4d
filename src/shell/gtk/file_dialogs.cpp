/*
 * Shows native file choosers for callers on other threads and makes each call wait for its answer.
 * show() registers a Pending, queues a callback on the default main context and blocks on a
 * future; the callback builds the dialog there, and on_response turns the user's choice into the
 * answer that wakes the caller. cancel_pending() can give that answer instead, and whichever comes
 * first counts. The three public methods differ only in the action and texts they pass to show().
 */
#include "shell/gtk/file_dialogs.h"

#include <memory>

#include "common/glib_ptr.h"

namespace orvane::shell::gtk {

// One dialog's answer, given once: by the user, or as a cancel when the
// app ends first (so no command task waits for ever).
struct FileDialogs::Pending {
  // Makes testing and setting `answered` one step, since a response on the main thread and
  // cancel_pending() on another may arrive together.
  std::mutex mutex;
  bool answered = false;
  std::promise<platform::DialogAnswer> answer;

  // Later answers are dropped, because a second set_value would throw std::future_error. If
  // cancel_pending() has answered and the user then picks a file, that path goes nowhere.
  void give(platform::DialogAnswer value) {
    std::lock_guard lock(mutex);
    if (answered) return;
    answered = true;
    answer.set_value(std::move(value));
  }
};

namespace {

// What the queued callback needs, held by value: a cancel can wake show() and let its caller's
// strings go before the callback has run. The parent function is copied too, so the callback never
// touches the FileDialogs object.
struct Open {
  std::function<GtkWindow*()> parent;
  std::shared_ptr<FileDialogs::Pending> pending;
  GtkFileChooserAction action;
  std::string title, suggested_name, start_folder;
  std::optional<platform::FileFilter> filter;
};

// Takes over the heap-allocated shared_ptr made when the signal was connected and frees it on
// return. That pointer keeps the Pending alive even if a cancel has already let show() return.
void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<std::shared_ptr<FileDialogs::Pending>> pending(
      static_cast<std::shared_ptr<FileDialogs::Pending>*>(data));
  // Starts as a cancel, an answer without a path; only GTK_RESPONSE_ACCEPT replaces it.
  platform::DialogAnswer answer{std::optional<std::string>()};
  if (response == GTK_RESPONSE_ACCEPT) {
    glib::Object<GFile> file{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))};
    glib::Text path{file ? g_file_get_path(file.get()) : nullptr};
    // A location without a local path (a remote share) cannot be used.
    answer = path ? platform::DialogAnswer(std::optional<std::string>(path.get()))
                  : platform::DialogAnswer::Error(platform::kDialogUnavailable);
  }
  (*pending)->give(std::move(answer));
  // A native dialog belongs to the code that created it, not to GTK, so after closing it the
  // reference from gtk_file_chooser_native_new has to be dropped here.
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

}  // namespace

void FileDialogs::cancel_pending() {
  // Held while give() takes the Pending's own mutex. give() takes no other lock, so the order is
  // always this one first. Expired entries belong to finished dialogs and are skipped.
  std::lock_guard lock(mutex_);
  for (auto& weak : pending_) {
    if (auto pending = weak.lock()) pending->give(platform::DialogAnswer(std::optional<std::string>()));
  }
}

platform::DialogAnswer FileDialogs::show(GtkFileChooserAction action, const std::string& title,
                                         const std::string& suggested_name,
                                         const std::string& start_folder,
                                         const std::optional<platform::FileFilter>& filter) {
  if (scripted_) {
    platform::log_dialog(title, suggested_name, start_folder, filter);
    if (auto answer = platform::scripted_answer()) return *answer;
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    // Waiting here would stall the loop that has to show the dialog.
    return platform::DialogAnswer::Error(platform::kDialogUnavailable);
  }
  auto pending = std::make_shared<Pending>();
  std::future<platform::DialogAnswer> done = pending->answer.get_future();
  {
    // Registered before the callback is queued, so a cancel finds the call even while its dialog
    // is not yet built. Clearing out expired entries here keeps the list from growing with every
    // dialog.
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [](const std::weak_ptr<Pending>& w) { return w.expired(); });
    pending_.push_back(pending);
  }
  // Ownership passes through GLib as a plain pointer; the callback puts it back into a unique_ptr
  // first thing.
  auto* open = new Open{parent_, pending, action, title, suggested_name, start_folder, filter};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Open> open(static_cast<Open*>(data));
        GtkWindow* parent = open->parent ? open->parent() : nullptr;
        GtkFileChooserNative* dialog =
            gtk_file_chooser_native_new(open->title.c_str(), parent, open->action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (open->action == GTK_FILE_CHOOSER_ACTION_SAVE && !open->suggested_name.empty()) {
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), open->suggested_name.c_str());
        }
        if (!open->start_folder.empty()) {
          glib::Object<GFile> folder{g_file_new_for_path(open->start_folder.c_str())};
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.get(), nullptr);
        }
        if (open->filter) {
          GtkFileFilter* only = gtk_file_filter_new();
          gtk_file_filter_set_name(only, open->filter->name.c_str());
          for (const std::string& extension : open->filter->extensions) {
            gtk_file_filter_add_suffix(only, extension.c_str());  // any letter case
          }
          gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), only);
          // The chooser holds its own reference to the filter, so ours is given up.
          g_object_unref(only);
        }
        // A new copy on the heap, because `open` and the pointer in it are gone when this callback
        // returns, long before the user answers.
        g_signal_connect(dialog, "response", G_CALLBACK(on_response),
                         new std::shared_ptr<FileDialogs::Pending>(open->pending));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return G_SOURCE_REMOVE;
      },
      open, nullptr);
  return done.get();
}

platform::DialogAnswer FileDialogs::pick_file(const std::string& title,
                                              const std::optional<platform::FileFilter>& filter) {
  return show(GTK_FILE_CHOOSER_ACTION_OPEN, title, "", "", filter);
}

platform::DialogAnswer FileDialogs::pick_folder(const std::string& title, const std::string& start_folder) {
  return show(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "", start_folder);
}

platform::DialogAnswer FileDialogs::save_file(const std::string& title, const std::string& suggested_name,
                                              const std::string& start_folder) {
  return show(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name, start_folder);
}

}  // namespace orvane::shell::gtk
