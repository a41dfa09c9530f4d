// A fixed set of worker threads running queued jobs in FIFO order.
// The shell owns two: the async pool for command bodies and the blocking pool
// for disk work. Jobs still queued when the pool stops are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::shell {

class TaskPool {
 public:
  TaskPool(std::string name, unsigned threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Posting to a stopped pool drops the job.
  void post(std::function<void()> job);

  // Drops queued jobs and joins the workers once running jobs end. The pool
  // object stays valid, so jobs of other pools may still post to it. A host
  // stops the pool whose jobs wait on another pool first: command bodies wait
  // on disk jobs, so the async pool stops before the blocking one.
  void shutdown();

 private:
  void worker();
  std::string name_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::shell
