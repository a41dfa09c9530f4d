#include "shell/drop_intake.h"

#include <mutex>

namespace orvane::shell {

namespace {

std::mutex& intake_mutex() {
  static std::mutex mutex;
  return mutex;
}

DropIntake& current_intake() {
  static DropIntake intake;
  return intake;
}

}  // namespace

void set_drop_intake(DropIntake intake) {
  std::lock_guard lock(intake_mutex());
  current_intake() = std::move(intake);
}

void deliver_drag_event(AppHandle& app, const std::string& label, const std::string& source,
                        const DragEvent& event) {
  DropIntake intake;
  {
    std::lock_guard lock(intake_mutex());
    intake = current_intake();
  }
  // Called outside the lock so the intake may replace itself.
  if (intake) intake(app, label, source, event);
}

}  // namespace orvane::shell
