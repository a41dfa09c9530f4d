/*
 * Keeps one process-wide hook and asks it at each named point whether the step should fail. The
 * mutex guards the slot, not the hook's run. Without a hook the answer is false.
 */
#include "common/test_points.h"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace orvane::test_points {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const Hook>& hook_slot() {
  static std::shared_ptr<const Hook> slot;
  return slot;
}

}  // namespace

void install(Hook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

bool reached(std::string_view point) {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(hook_mutex());
    // The copy keeps the hook alive while it runs unlocked, so it may itself call reached or
    // install.
    hook = hook_slot();
  }
  return hook && (*hook)(point);
}

void install_from_environment() {
  const char* crash = std::getenv("ORVANE_TEST_CRASH_AT");
  const char* fail = std::getenv("ORVANE_TEST_FAIL_AT");
  if ((!crash || !*crash) && (!fail || !*fail)) return;
  std::string crash_at = crash ? crash : "";
  std::string fail_at = fail ? fail : "";
  install([crash_at, fail_at](std::string_view point) {
    // SIGKILL cannot be caught, so a point named in both variables kills rather than fails.
    if (!crash_at.empty() && point == crash_at) ::raise(SIGKILL);
    return !fail_at.empty() && point == fail_at;
  });
}

}  // namespace orvane::test_points
