#pragma once
// A fetcher that serves bodies from memory: its jobs wait until the walk settles or waits, and
// then complete in the order and on the thread the test chooses.

#include "app/fetcher.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing_support {

class FakeFetcher : public Fetcher {
 public:
  // Where a job's `done` runs.
  enum class Thread {
    Caller,  // the thread that settles, waits or completes
    Worker,  // a thread of its own, as the engine's completions do
  };

  // One Fetch as the walk made it.
  struct Job {
    std::string url;
    std::string dest;
    std::vector<std::string> alsoTouches;
    Expect expect;
    AfterDownload after = AfterDownload::Save;
  };

  // Picks which of the ready jobs completes next (an index into `ready`). A job is ready when
  // no earlier unfinished job touches a path it touches, as the engine keeps them.
  using Chooser = std::function<size_t(const std::vector<const Job*>& ready)>;

  // What `url` answers: a body, or a failure with `message`. Any other URL fails as not found.
  void Serve(const std::string& url, std::string body);
  void Fail(const std::string& url, std::string message);
  void Fail(const std::string& url, Error error);

  // The first ready job completes next unless the chooser says otherwise.
  void ChooseWith(Chooser chooser) { chooser_ = std::move(chooser); }

  // The latest ready job first: the reverse of the walk's order wherever that is allowed.
  static size_t Latest(const std::vector<const Job*>& ready) { return ready.size() - 1; }

  void CompleteOn(Thread thread) { thread_ = thread; }

  // What happened, in order: "fetch URL" as the walk fetches, "done URL" once its `done` has
  // run, "settle PATH" and "wait" as the walk asks, and the test's own Notes.
  std::vector<std::string> Events() const;
  void Note(std::string event);

  // Every Fetch made, in order.
  std::vector<Job> Jobs() const;

  // What the walk last told ExpectFiles.
  uint64_t ExpectedFiles() const;

  void Fetch(std::string url,
             std::string dest,
             Done done,
             std::vector<std::string> alsoTouches,
             Expect expect,
             AfterDownload after) override;
  void ExpectFiles(uint64_t count) override;

  void Unpacking(std::string_view, uint64_t, uint64_t) override {}

  void Settle(const std::string& path) override;
  void Wait() override;

 private:
  struct Pending {
    size_t index;  // into jobs_
    Done done;
  };

  // Completes ready jobs, as the chooser picks them, while `wanted` says one is left to do.
  void completeWhile(const std::function<bool(const Job&)>& wanted);
  void complete(const Job& job, Done& done);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, Error> failures_;
  std::vector<Job> jobs_;
  std::vector<Pending> pending_;
  std::vector<std::string> events_;
  uint64_t expected_ = 0;
  Chooser chooser_;
  Thread thread_ = Thread::Caller;
};

}  // namespace corvane::testing_support
