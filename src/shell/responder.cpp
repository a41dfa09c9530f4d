/*
 * Delivers a call's answer once: answer and ok_json_text both pass claim first, and the one caller
 * that wins moves the callback out and runs it after the lock is released.
 */
#include "shell/api.h"

namespace orvane::shell {

bool Responder::claim() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->answered) return false;  // a call answers exactly once
  state_->answered = true;
  return true;
}

void Responder::answer(Result<Json> result) const {
  if (!claim()) return;
  Fn fn = std::move(state_->fn);
  state_->text_fn = nullptr;
  if (fn) fn(std::move(result));
}

void Responder::ok_json_text(std::string json_text) const {
  if (!claim()) return;
  TextFn text_fn = std::move(state_->text_fn);
  Fn fn = std::move(state_->fn);
  if (text_fn) {
    text_fn(std::move(json_text));
  } else if (fn) {
    // With exceptions off, bad text gives a discarded value, which is answered as an error.
    Json value = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
      fn(Result<Json>::Error("the answer is not JSON"));
    } else {
      fn(Result<Json>(std::move(value)));
    }
  }
}

}  // namespace orvane::shell
