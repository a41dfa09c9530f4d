/*
 * Runs posted jobs on worker threads that share one queue, guarded by mutex_ together with the
 * stop flag. post wakes one worker per job, while shutdown sets the flag, wakes them all and joins
 * them. Once set, the flag is not cleared.
 */
#include "shell/task_pool.h"

#include <pthread.h>

namespace orvane::shell {

TaskPool::TaskPool(std::string name, unsigned threads) : name_(std::move(name)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { worker(); });
    // Linux takes at most 15 characters plus the terminator and refuses a longer name.
    pthread_setname_np(threads_.back().native_handle(), name_.substr(0, 15).c_str());
  }
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // Dropped jobs are destroyed outside the lock: that breaks their promises,
  // and whatever wakes from that may post here again.
  dropped.clear();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

void TaskPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void TaskPool::worker() {
  for (;;) {
    // Declared outside the locked block, so the job runs and is destroyed without the mutex and
    // may itself post here.
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace orvane::shell
