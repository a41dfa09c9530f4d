/*
 * Carries the process from its arguments to the event loop. Options are read first, then configure
 * fills the builder, and only then does a helper thread build the application context. Its result
 * comes back through a ContextJob on run's own stack, which is read after the join and so needs no
 * lock. Options that do not parse end with status 2, a failed start with 101.
 */
#include "lib.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "configure.h"
#include "update/release_identity.h"
#include "shell/builder.h"
#include "shell/config.h"
#include "platform/executable.h"
#include "update/updater.h"
#ifdef ORVANE_TEST_BUILD
#include "update/updater_test_hooks.h"
#include "platform/audio_recorder.h"
#include "common/test_points.h"
#include "shell/test_commands.h"
#endif

namespace orvane::lib {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// An empty `result` means the thread ended without an answer, which run treats as a failure like
// an error.
struct ContextJob {
  std::optional<Result<shell::ApplicationContext>> result;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
#ifdef ORVANE_TEST_BUILD
  if (const char* fail = std::getenv("ORVANE_TEST_FAIL_CONTEXT")) {
    job->result = Result<shell::ApplicationContext>::Error(fail);
    return nullptr;
  }
#endif
  job->result = shell::build_context();
  return nullptr;
}

// std::exit does not unwind the stack, so run's locals, the builder among them, are not destroyed
// on this path.
[[noreturn]] void fail_start(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::exit(101);
}

}  // namespace

int run(int argc, char** argv) {
  release_identity::keep_linked();

  // Taken before an update can move the executable: the relaunch runs this
  // path, which then holds the new version.
  (void)platform::executable_path();
  shell::RunOptions options;
  options.relaunch_argv.assign(argv, argv + argc);
  if (!shell::parse_run_options(argc, argv, options)) return 2;

  shell::Builder builder;
  if (Status s = configure(builder); !s) {
    fail_start(("error while running Orvane: " + s.code()).c_str());
  }
#ifdef ORVANE_TEST_BUILD
  // The test hooks, only in the test app.
  platform::updater::enable_test_hooks(platform::updater::test_hooks_from_environment());
  test_points::install_from_environment();
  platform::audio::enable_test_hooks(platform::audio::test_hooks_from_environment());
  // Must follow configure: the wrapper is given the handler and drag hooks that configure put in
  // the builder.
  builder.command_handler =
      shell::with_test_commands(builder.command_handler, builder.window_drag_hook, builder.webview_drag_hook);
  // The text is copied into the lambda because setup runs after this block has ended.
  if (const char* code = std::getenv("ORVANE_TEST_FAIL_SETUP")) {
    std::string failure = code;
    builder.plugin(shell::Plugin{"test-failure", [failure](shell::AppHandle&) { return Status::Error(failure); }, {}});
  }
#endif

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  // pthread calls return the error number instead of setting errno, hence strerror(err) below.
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::fflush(stderr);
    return 101;
  }
  pthread_setname_np(thread, "orvane-context");
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "application context: %s\n", job.result ? job.result->code().c_str() : "no result");
    fail_start("the generated application context failed during its creation");
  }
  return shell::run_application(std::move(builder), std::move(job.result->value()), std::move(options), argc, argv);
}

}  // namespace orvane::lib
