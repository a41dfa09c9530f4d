/*
 * Answers dialogs without showing a window: each method writes its request to stderr, then turns
 * the current value of one environment variable into the answer. No state is kept between calls,
 * so a changed variable counts from the next dialog on. The log line comes first, so a dialog is
 * recorded even when its answer is an error.
 */
#include "platform/dialogs.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvane::platform {

std::optional<DialogAnswer> scripted_answer() {
  const char* value = std::getenv(kTestDialogVariable);
  if (!value || !*value) return std::nullopt;
  const std::string text = value;
  // A cancelled dialog is a success that holds no path, unlike the outer nullopt above, which
  // means that no answer was scripted.
  if (text == "cancel") return DialogAnswer(std::optional<std::string>());
  return DialogAnswer(std::optional<std::string>(text));
}

void log_dialog(const std::string& title, const std::string& name, const std::string& folder,
                const std::optional<FileFilter>& filter) {
  // The ordered variant keeps the keys as inserted; plain json would sort them by name.
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["title"] = title;
  line["name"] = name.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(name);
  line["folder"] = folder.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(folder);
  if (filter) line["filter"] = {{"name", filter->name}, {"extensions", filter->extensions}};
  // With the replace handler, a name that is not valid UTF-8 gets replacement characters; the
  // default handler would throw.
  const std::string text =
      "dialog: " + line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  // One write, so lines of dialogs on several threads do not mix.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

namespace {

DialogAnswer scripted_or_unavailable() {
  if (auto answer = scripted_answer()) return *answer;
  return DialogAnswer::Error(kDialogUnavailable);
}

}  // namespace

DialogAnswer ScriptedDialogs::pick_file(const std::string& title, const std::optional<FileFilter>& filter) {
  log_dialog(title, "", "", filter);
  return scripted_or_unavailable();
}
DialogAnswer ScriptedDialogs::pick_folder(const std::string& title, const std::string& start_folder) {
  log_dialog(title, "", start_folder);
  return scripted_or_unavailable();
}
DialogAnswer ScriptedDialogs::save_file(const std::string& title, const std::string& suggested_name,
                                        const std::string& start_folder) {
  log_dialog(title, suggested_name, start_folder);
  return scripted_or_unavailable();
}

}  // namespace orvane::platform
