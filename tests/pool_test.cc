#include "app/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

// A task that holds its thread until the test lets it go.
class Hold {
 public:
  std::function<void()> Task() {
    return [this] {
      std::unique_lock lock(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    };
  }

  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }

  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
};

TEST(ThreadPool, TrySubmitRefusesPastTheQueuesBoundAndPostDoesNot) {
  Hold hold;
  std::atomic<int> ran = 0;
  {
    ThreadPool pool(1, 2);
    ASSERT_TRUE(pool.TrySubmit(hold.Task()));
    hold.WaitStarted();  // the one thread is taken: what follows waits in the queue
    EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
    EXPECT_TRUE(pool.TrySubmit([&] { ++ran; }));
    EXPECT_FALSE(pool.TrySubmit([&] { ++ran; }));
    pool.Post([&] { ++ran; });
    hold.Release();
  }  // the destructor runs what is queued
  EXPECT_EQ(ran, 3);
}

TEST(TaskGate, CloseWaitsForRunningBodiesAndSkipsThoseNotStarted) {
  Hold hold;
  std::atomic<bool> finished = false;
  std::atomic<bool> late = false;
  std::atomic<bool> closeReturned = false;
  ThreadPool pool(1, 4);
  TaskGate gate;
  pool.Post(gate.Guard([&] {
    hold.Task()();
    finished = true;
  }));
  pool.Post(gate.Guard([&] { late = true; }));
  hold.WaitStarted();
  std::thread closer([&] {
    gate.Close();
    closeReturned = true;
  });
  // A body guarded now is skipped once the gate is shut.
  for (bool ran = true; ran;) {
    ran = false;
    gate.Guard([&] { ran = true; })();
    std::this_thread::yield();
  }
  EXPECT_FALSE(closeReturned);  // the first body still runs
  hold.Release();
  closer.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace corvane
