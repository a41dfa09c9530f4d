#include "shell/gtk/file_dialogs.h"

#include <future>
#include <memory>

#include "common/glib_ptr.h"

namespace orvane::shell::gtk {

namespace {

struct Pending {
  std::promise<platform::DialogAnswer> answer;
  GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    glib::Object<GFile> file{gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))};
    if (file) {
      glib::Text path{g_file_get_path(file.get())};
      // A location without a local path (a remote share) cannot be used.
      if (!path) {
        pending->answer.set_value(platform::DialogAnswer::Error(platform::kDialogUnavailable));
        gtk_native_dialog_destroy(dialog);
        g_object_unref(dialog);
        return;
      }
      picked = std::string(path.get());
    }
  }
  pending->answer.set_value(platform::DialogAnswer(std::move(picked)));
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

}  // namespace

platform::DialogAnswer FileDialogs::show(GtkFileChooserAction action, const std::string& title,
                                         const std::string& suggested_name) {
  if (scripted_) {
    if (auto answer = platform::scripted_answer()) return *answer;
  }
  if (g_main_context_is_owner(g_main_context_default())) {
    // Waiting here would stall the loop that has to show the dialog.
    return platform::DialogAnswer::Error(platform::kDialogUnavailable);
  }
  auto* pending = new Pending();
  std::future<platform::DialogAnswer> done = pending->answer.get_future();
  struct Open {
    FileDialogs* self;
    Pending* pending;
    GtkFileChooserAction action;
    std::string title, suggested_name;
  };
  auto* open = new Open{this, pending, action, title, suggested_name};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Open> open(static_cast<Open*>(data));
        GtkWindow* parent = open->self->parent_ ? open->self->parent_() : nullptr;
        const bool save = open->action == GTK_FILE_CHOOSER_ACTION_SAVE;
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            open->title.c_str(), parent, open->action, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        if (save && !open->suggested_name.empty()) {
          gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), open->suggested_name.c_str());
        }
        open->pending->dialog = dialog;
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), open->pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        return G_SOURCE_REMOVE;
      },
      open, nullptr);
  return done.get();
}

platform::DialogAnswer FileDialogs::pick_file(const std::string& title) {
  return show(GTK_FILE_CHOOSER_ACTION_OPEN, title, "");
}

platform::DialogAnswer FileDialogs::pick_folder(const std::string& title) {
  return show(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
}

platform::DialogAnswer FileDialogs::save_file(const std::string& title, const std::string& suggested_name) {
  return show(GTK_FILE_CHOOSER_ACTION_SAVE, title, suggested_name);
}

}  // namespace orvane::shell::gtk
