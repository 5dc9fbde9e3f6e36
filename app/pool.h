#pragma once
// The process's one pool of worker threads, sized once from the core count: the transfer
// engine's completions, the digests' hashing and unzip's staging all run on it, so several
// archives unpacking at once share the cores instead of each starting threads of its own.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class ThreadPool {
 public:
  // `threads` workers (at least one) and a queue of at most `capacity` tasks for TrySubmit.
  ThreadPool(unsigned threads, size_t capacity);
  ~ThreadPool();  // runs what is queued, then joins its threads
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process's pool: one thread per core, at least 2 and at most 16; its threads start
  // with the first task.
  static ThreadPool& Shared();

  unsigned Threads() const { return threads_; }

  // Queues `task` unless `capacity` tasks wait already; false then, and the task is the
  // caller's to run.
  [[nodiscard]] bool TrySubmit(std::function<void()> task);

  // Queues `task` whatever waits: for owners that bound how many tasks they have at once.
  void Post(std::function<void()> task);

 private:
  void start();  // under mu_
  void work();

  const unsigned threads_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// Tasks of one owner on a pool, which must not outlive it: Close() keeps tasks that have not
// started from ever running their body and waits for those that run.
class TaskGate {
 public:
  // Wraps `body` so that it runs only while the gate is open.
  std::function<void()> Guard(std::function<void()> body);

  // Shuts the gate and returns once no guarded body runs.
  void Close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable idle;
    bool closed = false;
    size_t running = 0;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane
