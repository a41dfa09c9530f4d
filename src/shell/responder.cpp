#include "shell/api.h"

namespace orvane::shell {

void Responder::answer(Result<Json> result) const {
  if (!state_) return;
  Fn fn;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;  // a call answers exactly once
    state_->answered = true;
    fn = std::move(state_->fn);
  }
  if (fn) fn(std::move(result));
}

}  // namespace orvane::shell
