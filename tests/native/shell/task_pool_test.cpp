#include "shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "shell/headless_app.h"

namespace orvane::shell {
namespace {

// A job posted to a stopped pool is dropped: its promise breaks, so whoever
// waits on it wakes instead of waiting for ever.
TEST(TaskPool, PostAfterShutdownDropsTheJob) {
  TaskPool pool("test", 2);
  pool.shutdown();
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> done = answer->get_future();
  pool.post([answer] { answer->set_value(1); });
  answer.reset();
  EXPECT_THROW(done.get(), std::future_error);
  pool.shutdown();  // a second stop is harmless
}

// A shutdown waits for the job that is running.
TEST(TaskPool, ShutdownLetsTheRunningJobEnd) {
  TaskPool pool("test", 1);
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> ran_first{false};
  pool.post([&] {
    started.set_value();
    open.wait();
    ran_first = true;
  });
  started.get_future().wait();
  std::thread stopper([&] { pool.shutdown(); });
  gate.set_value();
  stopper.join();
  EXPECT_TRUE(ran_first);
}

// A command body still running when its host goes away posts a disk job and
// waits for it; the disk pool must still take it. (It used to be destroyed
// first, so the body posted into a destroyed pool and the process hung on
// quit.)
TEST(TaskPool, HostTeardownLetsARunningBodyFinishItsDiskJob) {
  auto app = std::make_unique<HeadlessApp>(AppPaths{});
  std::promise<void> started;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::promise<int> outcome;
  HeadlessApp* host = app.get();
  host->async_pool().post([&, host] {
    started.set_value();
    open.wait();
    auto answer = std::make_shared<std::promise<int>>();
    std::future<int> done = answer->get_future();
    host->blocking_pool().post([answer] { answer->set_value(7); });
    answer.reset();
    try {
      outcome.set_value(done.get());
    } catch (const std::future_error&) {
      outcome.set_value(-1);
    }
  });
  started.get_future().wait();
  std::thread teardown([&] { app.reset(); });
  // Give the teardown a moment to begin before the body goes on; the order
  // only matters for the old fault, the outcome is the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.set_value();
  teardown.join();
  EXPECT_EQ(outcome.get_future().get(), 7);
}

}  // namespace
}  // namespace orvane::shell
