#include "shell/drop_intake.h"

#include <memory>
#include <mutex>

namespace orvane::shell {

namespace {

// Managed state of the application.
struct DropIntakeSlot {
  std::mutex mutex;
  DropIntake intake;
};

}  // namespace

void set_drop_intake(AppHandle& app, DropIntake intake) {
  std::shared_ptr<DropIntakeSlot> slot = app.state_or_make<DropIntakeSlot>();
  std::lock_guard lock(slot->mutex);
  slot->intake = std::move(intake);
}

void deliver_drag_event(AppHandle& app, const std::string& label, const std::string& source,
                        const DragEvent& event) {
  std::shared_ptr<DropIntakeSlot> slot = app.state<DropIntakeSlot>();
  if (!slot) return;
  DropIntake intake;
  {
    std::lock_guard lock(slot->mutex);
    intake = slot->intake;
  }
  // Called outside the lock so the intake may replace itself.
  if (intake) intake(app, label, source, event);
}

}  // namespace orvane::shell
