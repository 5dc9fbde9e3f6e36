/*
 * Queues fetches in memory and completes them only when Settle or Wait is called. Fetch appends a
 * job to jobs_ and its callback to pending_; completeWhile picks ready jobs one at a time, and
 * complete turns the configured answer into a file and runs the callback. One mutex guards the
 * queue, the answers and the event log. It is released before a callback runs, so a callback can
 * fetch more or add notes.
 */
#include "tests/support/fake_fetcher.h"

#include "app/paths.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace corvane::testing_support {

namespace {

std::vector<std::string> touched(const FakeFetcher::Job& job) {
  std::vector<std::string> paths = job.alsoTouches;
  paths.push_back(job.dest);
  return paths;
}

// Overlap runs both ways: a folder conflicts with a path inside it, whichever of the two comes
// first.
bool overlaps(const std::string& a, const std::string& b) {
  return IsWithin(a, b) || IsWithin(b, a);
}

bool overlaps(const FakeFetcher::Job& a, const FakeFetcher::Job& b) {
  for (const std::string& x : touched(a)) {
    for (const std::string& y : touched(b)) {
      if (overlaps(x, y)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

void FakeFetcher::Serve(const std::string& url, std::string body) {
  std::lock_guard<std::mutex> hold(mutex_);
  bodies_[url] = std::move(body);
}

void FakeFetcher::Fail(const std::string& url, std::string message) {
  Fail(url, Error{std::move(message)});
}

void FakeFetcher::Fail(const std::string& url, Error error) {
  std::lock_guard<std::mutex> hold(mutex_);
  failures_[url] = std::move(error);
}

std::vector<std::string> FakeFetcher::Events() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return events_;
}

void FakeFetcher::Note(std::string event) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back(std::move(event));
}

std::vector<FakeFetcher::Job> FakeFetcher::Jobs() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return jobs_;
}

uint64_t FakeFetcher::ExpectedFiles() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return expected_;
}

void FakeFetcher::Fetch(std::string url,
                        std::string dest,
                        Done done,
                        std::vector<std::string> alsoTouches,
                        Expect expect,
                        AfterDownload after) {
  std::lock_guard<std::mutex> hold(mutex_);
  events_.push_back("fetch " + url);
  jobs_.push_back(Job{.url = std::move(url),
                      .dest = std::move(dest),
                      .alsoTouches = std::move(alsoTouches),
                      .expect = std::move(expect),
                      .after = after});
  // The job was just appended, so its index is the last one; an index stays valid when jobs_
  // grows.
  pending_.push_back(Pending{.index = jobs_.size() - 1, .done = std::move(done)});
}

void FakeFetcher::ExpectFiles(uint64_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  expected_ = count;
}

// Returns once no pending job touches an overlapping path. Unrelated ready jobs may complete
// first, since the pick is not limited to the wanted ones.
void FakeFetcher::Settle(const std::string& path) {
  Note("settle " + path);
  completeWhile([&path](const Job& job) {
    for (const std::string& p : touched(job)) {
      if (overlaps(p, path)) {
        return true;
      }
    }
    return false;
  });
}

void FakeFetcher::Wait() {
  Note("wait");
  completeWhile([](const Job&) { return true; });
}

void FakeFetcher::completeWhile(const std::function<bool(const Job&)>& wanted) {
  for (;;) {
    Pending next;
    Job job;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Asked again each round, because a callback may have queued more work.
      const bool left = std::any_of(pending_.begin(), pending_.end(),
                                    [&](const Pending& p) { return wanted(jobs_[p.index]); });
      if (!left) {
        return;
      }
      std::vector<size_t> readyAt;  // into pending_
      std::vector<const Job*> ready;
      for (size_t i = 0; i < pending_.size(); ++i) {
        const Job& candidate = jobs_[pending_[i].index];
        // A job waits for every earlier pending job whose paths overlap its own. If the second
        // overlaps the first and the third overlaps neither, readyAt is {0, 2}, and a pick of 1
        // completes pending_[2]. The first pending job is never held, so ready is never empty
        // here.
        const bool held =
            std::any_of(pending_.begin(), pending_.begin() + i,
                        [&](const Pending& p) { return overlaps(jobs_[p.index], candidate); });
        if (!held) {
          readyAt.push_back(i);
          ready.push_back(&candidate);
        }
      }
      // The chooser runs with the mutex held, so it must not call the fetcher's locking methods,
      // and it must not keep the pointers into jobs_.
      const size_t pick = chooser_ ? chooser_(ready) : 0;
      const size_t at = readyAt.at(pick);
      next = std::move(pending_[at]);
      pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
      // Copied, since a callback that fetches can reallocate jobs_.
      job = jobs_[next.index];
    }
    if (thread_ == Thread::Worker) {
      std::thread worker([&] { complete(job, next.done); });
      worker.join();
    } else {
      complete(job, next.done);
    }
    Note("done " + job.url);
  }
}

void FakeFetcher::complete(const Job& job, Done& done) {
  Result error;
  std::string body;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A failure wins over a body set for the same URL.
    if (const auto failure = failures_.find(job.url); failure != failures_.end()) {
      error = failure->second;
    } else if (const auto found = bodies_.find(job.url); found != bodies_.end()) {
      body = found->second;
    } else {
      error = Error{"GET " + job.url + ": not found"};
    }
  }
  AtomicFile file;
  if (!error) {
    const TempFile temp = job.after == AfterDownload::Land ? TempFile::Unnamed : TempFile::Named;
    error = file.Open(job.dest, 0666, LinkPolicy::Replace, temp);
  }
  if (!error) {
    error = file.Write(body);
  }
  // A failed write leaves the file open; it is dropped before the callback gets the error.
  if (error && file.IsOpen()) {
    file.Discard();
  }
  done(std::move(error), file);
}

}  // namespace corvane::testing_support
