#include "platform/main_loop.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvane::platform::main_loop {

namespace {

enum class JobState { Pending, Running, Done, Abandoned };

struct Job {
  std::function<void()> body;
  JobState state = JobState::Pending;
};

std::mutex g_mutex;  // guards g_running and every job's state
std::condition_variable g_changed;
bool g_running = false;

gboolean run_job(gpointer data) {
  auto* held = static_cast<std::shared_ptr<Job>*>(data);
  std::shared_ptr<Job> job = *held;
  {
    std::lock_guard lock(g_mutex);
    if (job->state != JobState::Pending) return G_SOURCE_REMOVE;
    job->state = JobState::Running;
  }
  job->body();
  {
    std::lock_guard lock(g_mutex);
    job->state = JobState::Done;
  }
  g_changed.notify_all();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

}  // namespace

void mark_running() {
  std::lock_guard lock(g_mutex);
  g_running = true;
}

void mark_ended() {
  {
    std::lock_guard lock(g_mutex);
    g_running = false;
  }
  g_changed.notify_all();
}

bool running() {
  std::lock_guard lock(g_mutex);
  return g_running;
}

bool run_sync_void(const std::function<void()>& body) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_is_owner(context)) {
    body();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->body = body;
  {
    std::unique_lock lock(g_mutex);
    if (!g_running) return false;
    // An idle source, never g_main_context_invoke: that one runs the body on
    // the calling thread whenever it can take the context itself.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_job, new std::shared_ptr<Job>(job), free_job);
    g_source_attach(source, context);
    g_source_unref(source);
    g_changed.wait(lock, [&] {
      return job->state == JobState::Done || (job->state == JobState::Pending && !g_running);
    });
    if (job->state == JobState::Done) return true;
    job->state = JobState::Abandoned;
    return false;
  }
}

struct LoopThread::Impl {
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Its own iteration loop rather than a GMainLoop: a g_main_loop_quit that
// came before g_main_loop_run would be lost, and the join would wait for ever.
LoopThread::LoopThread() : impl_(std::make_unique<Impl>()) {
  std::mutex started_mutex;
  std::condition_variable started;
  bool owner = false;
  impl_->thread = std::thread([this, &started_mutex, &started, &owner] {
    GMainContext* context = g_main_context_default();
    g_main_context_acquire(context);
    {
      // Told under the lock: the constructor's wait can only return after
      // it, and the condition variable lives on the constructor's stack.
      std::lock_guard lock(started_mutex);
      owner = true;
      started.notify_all();
    }
    while (!impl_->stop.load()) g_main_context_iteration(context, TRUE);
    g_main_context_release(context);
  });
  std::unique_lock lock(started_mutex);
  started.wait(lock, [&] { return owner; });
  mark_running();
}

LoopThread::~LoopThread() {
  mark_ended();
  impl_->stop.store(true);
  g_main_context_wakeup(g_main_context_default());
  impl_->thread.join();
}

}  // namespace orvane::platform::main_loop
