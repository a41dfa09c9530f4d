// The native file, folder and save dialogs.
//
// Feature modules reach them through AppHandle::dialogs(), never through
// GTK: the app shows GtkFileChooserNative on the main thread, while the
// headless host (orvane-cmd, the native tests) and the test app answer from
// the environment variable ORVANE_TEST_DIALOG: a path is what the user
// picked, "cancel" a cancelled dialog.
//
// Test builds (the scripted dialogs, and the test app's dialogs) write one
// line to stderr for every dialog asked for:
//   dialog: {"title":TITLE,"name":PROPOSED NAME or null,"folder":START FOLDER or null}
// with, for an open dialog that offers a filter, a last key
//   "filter":{"name":NAME,"extensions":[EXTENSION, ...]}
//
// Every call blocks its caller until the dialog is answered, so it is made
// from a command's task, never from the main thread, and never while a lock
// that other work needs is held.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"

namespace orvane::platform {

// A picked path, or nullopt when the user cancelled.
using DialogAnswer = Result<std::optional<std::string>>;

inline constexpr char kDialogUnavailable[] = "dialog_unavailable";
inline constexpr char kTestDialogVariable[] = "ORVANE_TEST_DIALOG";

// The one named filter an open dialog offers: files whose names end with a
// dot and one of the extensions (any letter case).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An existing file to open, offered through `filter` when one is given.
  virtual DialogAnswer pick_file(const std::string& title, const std::optional<FileFilter>& filter = std::nullopt) = 0;
  // An existing folder; a non-empty `start_folder` is where the dialog opens.
  virtual DialogAnswer pick_folder(const std::string& title, const std::string& start_folder = "") = 0;
  // A new file's path, `suggested_name` offered as its name; a non-empty
  // `start_folder` is where the dialog opens.
  virtual DialogAnswer save_file(const std::string& title, const std::string& suggested_name,
                                 const std::string& start_folder = "") = 0;
};

// Answers every dialog from ORVANE_TEST_DIALOG as it stands at the call:
// unset or empty fails with "dialog_unavailable".
class ScriptedDialogs final : public Dialogs {
 public:
  DialogAnswer pick_file(const std::string& title, const std::optional<FileFilter>& filter = std::nullopt) override;
  DialogAnswer pick_folder(const std::string& title, const std::string& start_folder = "") override;
  DialogAnswer save_file(const std::string& title, const std::string& suggested_name,
                         const std::string& start_folder = "") override;
};

// The scripted answer of ORVANE_TEST_DIALOG; nullopt when it is unset or empty.
std::optional<DialogAnswer> scripted_answer();

// Writes the stderr line of a dialog in a test build (empty `name` or
// `folder` shows as null).
void log_dialog(const std::string& title, const std::string& name, const std::string& folder,
                const std::optional<FileFilter>& filter = std::nullopt);

}  // namespace orvane::platform
