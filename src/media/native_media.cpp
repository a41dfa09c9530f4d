#include "media/native_media.h"

#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/test_points.h"
#include "shell/task_pool.h"

namespace orvane::native_media {

namespace {

Result<Json> fail(std::string code) { return Result<Json>::Error(std::move(code)); }

std::string job_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(kJobFailed) + ": " + e.what();
  } catch (...) {
    return kJobFailed;
  }
}

// Lets a test break the mutex the way an unexpected exception would.
void maybe_throw_for_testing() {
  if (test_points::reached("native_media.operation_throws")) {
    throw std::runtime_error("operation ended abnormally");
  }
}

// Posts `job` to the blocking pool and waits for its answer; `on_failure`
// maps an exception that escaped the job (or a dropped job) to the answer.
template <typename Job, typename OnFailure>
Result<Json> on_blocking_pool(shell::AppHandle& app, Job job, OnFailure on_failure) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> done = answer->get_future();
  app.blocking_pool().post([answer, job = std::move(job), on_failure]() mutable {
    try {
      answer->set_value(job());
    } catch (...) {
      answer->set_value(on_failure(std::current_exception()));
    }
  });
  try {
    return done.get();
  } catch (...) {
    // The pool dropped the job (it was shutting down).
    return on_failure(std::current_exception());
  }
}

}  // namespace

Result<Json> file_work(shell::AppHandle& app, FileOperation operation) {
  std::shared_ptr<MediaState> state = app.state<MediaState>();
  if (!state) return fail(kFileLockFailed);
  return on_blocking_pool(
      app,
      [state, operation = std::move(operation)]() -> Result<Json> {
        std::unique_lock lock(state->mutex);
        if (state->broken) return fail(kFileLockFailed);
        try {
          maybe_throw_for_testing();
          return operation(state->store);
        } catch (...) {
          // The store may be half-way through a change: nothing else of
          // this process touches it again.
          state->broken = true;
          throw;
        }
      },
      [](const std::exception_ptr& e) { return fail(job_failure_text(e)); });
}

Result<Json> source_work(shell::AppHandle& app, SourceOperation operation) {
  std::shared_ptr<MediaState> state = app.state<MediaState>();
  if (!state) return fail(kFileLockFailed);
  return on_blocking_pool(
      app,
      [state, operation = std::move(operation)]() -> Result<Json> {
        std::optional<media_store::MediaStore> copy;
        {
          std::unique_lock lock(state->mutex);
          if (state->broken) return fail(kFileLockFailed);
          copy.emplace(state->store);
        }
        return operation(std::move(*copy));
      },
      [](const std::exception_ptr&) { return fail(kSourceUnavailable); });
}

}  // namespace orvane::native_media
