#include "platform/dialogs.h"

#include <cstdlib>

namespace orvane::platform {

std::optional<DialogAnswer> scripted_answer() {
  const char* value = std::getenv(kTestDialogVariable);
  if (!value || !*value) return std::nullopt;
  const std::string text = value;
  if (text == "cancel") return DialogAnswer(std::optional<std::string>());
  return DialogAnswer(std::optional<std::string>(text));
}

namespace {

DialogAnswer scripted_or_unavailable() {
  if (auto answer = scripted_answer()) return *answer;
  return DialogAnswer::Error(kDialogUnavailable);
}

}  // namespace

DialogAnswer ScriptedDialogs::pick_file(const std::string&) { return scripted_or_unavailable(); }
DialogAnswer ScriptedDialogs::pick_folder(const std::string&) { return scripted_or_unavailable(); }
DialogAnswer ScriptedDialogs::save_file(const std::string&, const std::string&) {
  return scripted_or_unavailable();
}

}  // namespace orvane::platform
