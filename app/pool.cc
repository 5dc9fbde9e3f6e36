/*
 * Runs queued tasks on a fixed set of threads, taking them in the order they came. Both ways of
 * queueing start the workers if needed and push under one lock, then wake one worker. A guarded
 * task shares the gate's state by shared_ptr, so it can still sit in the queue after its gate is
 * gone.
 */
#include "app/pool.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace corvane {

namespace {

constexpr unsigned kMinThreads = 2;
constexpr unsigned kMaxThreads = 16;
constexpr size_t kQueuedPerThread = 64;

}  // namespace

ThreadPool::ThreadPool(unsigned threads, size_t capacity)
    : threads_(std::max(threads, 1u)), capacity_(capacity) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

ThreadPool& ThreadPool::Shared() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp then gives two threads.
  static ThreadPool pool(std::clamp(std::thread::hardware_concurrency(), kMinThreads, kMaxThreads),
                         kQueuedPerThread * kMaxThreads);
  return pool;
}

bool ThreadPool::TrySubmit(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (tasks_.size() >= capacity_) {
      return false;
    }
    start();
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void ThreadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    start();
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void ThreadPool::start() {
  while (workers_.size() < threads_) {
    workers_.emplace_back([this] { work(); });
  }
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // An empty queue here means the pool is stopping; while tasks remain, workers keep running
      // them.
      if (tasks_.empty()) {
        return;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

std::function<void()> TaskGate::Guard(std::function<void()> body) {
  return [state = state_, body = std::move(body)] {
    {
      std::lock_guard lock(state->mu);
      if (state->closed) {
        return;
      }
      ++state->running;
    }
    body();
    std::lock_guard lock(state->mu);
    --state->running;
    state->idle.notify_all();
  };
}

// Calling this from inside a guarded body would wait forever, since that body's count drops only
// after it returns.
void TaskGate::Close() {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

}  // namespace corvane
