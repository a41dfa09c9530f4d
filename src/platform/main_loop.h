// Synchronous hand-over of work to the GLib main loop (the default main
// context), for system calls that must all run on one thread.
//
// The GTK app runs the loop on its main thread; orvane-cmd runs it on a
// thread of its own (LoopThread). A call from the thread that runs the loop
// runs at once; a call from any other thread waits until the loop has run
// it. While no loop runs (before it started, after it ended, in a host that
// has none) nothing is handed over: the call answers its fallback value at
// once, so no caller ever waits for a loop that will not come.
#pragma once

#include <functional>
#include <memory>

namespace orvane::platform::main_loop {

// The loop of the default main context runs (or stops) on this process's
// loop thread; the GTK shell calls these around its application run.
void mark_running();
// Wakes every waiting caller, which then answers its fallback; work handed
// over and not yet started never runs.
void mark_ended();
bool running();

// Runs `body` on the loop thread and answers its value, or `fallback`
// without running it when no loop runs.
template <typename T>
T run_sync(std::function<T()> body, T fallback);

// A thread running the default main context's loop, for hosts without a
// window. Ends the loop (mark_ended) and joins when destroyed.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The untyped core of run_sync: true when `body` ran.
bool run_sync_void(const std::function<void()>& body);

template <typename T>
T run_sync(std::function<T()> body, T fallback) {
  T value = fallback;
  bool ran = run_sync_void([&] { value = body(); });
  return ran ? value : fallback;
}

}  // namespace orvane::platform::main_loop
