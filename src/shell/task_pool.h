// A fixed set of worker threads running queued jobs in FIFO order.
// The shell owns two: the async pool for command bodies and the blocking pool
// for disk work. Jobs still queued when the pool is destroyed are dropped.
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

  void post(std::function<void()> job);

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
