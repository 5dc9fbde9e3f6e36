#include "app/transfers.h"

#include "app/fs.h"
#include "app/http.h"
#include "app/log.h"
#include "app/progress.h"
#include "app/transfer_order.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

namespace {

constexpr mode_t kDownloadMode = 0666;
constexpr int kMaxJobs = 64;
// Completions unzip and rename; a few threads keep one slow extraction from holding up the
// others.
constexpr int kMaxWorkers = 4;
// Bodies that have arrived and wait for their `done`, per job, before no more transfers start:
// each holds an open file.
constexpr size_t kBacklogPerJob = 4;
constexpr int kPollMs = 100;
// Unfinished jobs beyond the running ones that the walk may queue before its Fetch waits: it
// stays this far ahead of the transfers, so the first bytes flow at once and memory does not
// grow with the pack.
constexpr size_t kAheadPerJob = 4;
constexpr size_t kAheadFixed = 64;

struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size()
         && std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
              return a == std::tolower(static_cast<unsigned char>(b));
            });
}

}  // namespace

// Every unfinished Fetch is one Job in `jobs`, which owns it from Fetch until its `done` has
// run; its state says who may touch its transfer. The walk's thread adds jobs; one loop
// thread drives the curl multi handle (starts ready jobs while a slot is free, streams their
// bodies into their files, reaps finished transfers, abandons stalled ones); a small pool of
// workers runs the `done`s.
struct Transfers::Impl {
  using Id = TransferOrder::Id;

  enum class State {
    Waiting,     // for earlier jobs that touch its paths
    Ready,       // in the ready queue, for a free slot
    Running,     // its transfer is in the multi handle; the loop thread owns it
    Completing,  // its body waits for or is in its `done`; a worker owns it
  };

  struct Job {
    Id id = 0;
    std::string url;
    std::string dest;
    Done done;
    std::vector<std::string> touches;  // what the transfer and its `done` write or remove
    State state = State::Waiting;
    int priority = 0;  // among ready jobs, a higher one starts first
    // Under `mu`: how many earlier jobs this one still waits for, and the later ones that wait
    // for it.
    size_t waitingFor = 0;
    std::vector<Id> followers;
    // Owned by whoever the state names.
    AtomicFile body;
    std::unique_ptr<HttpRequest> request;
    Result error;
    bool sized = false;  // the loop thread: its expected size went to the progress line
  };

  // The ready queue's order: the highest priority first, then the earliest made.
  struct StartsLater {
    bool operator()(const Job* a, const Job* b) const {
      if (a->priority != b->priority) {
        return a->priority < b->priority;
      }
      return a->id > b->id;
    }
  };

  explicit Impl(const TransferSettings& settings);
  ~Impl();

  void fetch(std::string url, std::string dest, Done done, std::vector<std::string> alsoTouches);
  void settle(const std::string& path);
  void waitForAll();

  // The loop thread.
  void loop();
  bool takeReady(std::vector<Job*>& starting);
  void start(Job& job);
  Result begin(Job& job);
  void reportSize(Job& job);
  bool reap();
  bool abandonStalled();
  void complete(Job& job, Result error);

  // The workers.
  void work();
  void runDone(Job& job);
  void finish(Job& job);

  const int slots;
  const HttpSettings http;
  const size_t maxStarted;
  const size_t maxUnfinished;
  std::unique_ptr<Progress> progress;
  CurlMulti multi;
  std::vector<Job*> running;  // the loop thread's

  std::mutex mu;
  std::condition_variable finishedCv;    // a job has finished
  std::condition_variable completionCv;  // a body waits for its `done`, or stopping
  std::unordered_map<Id, std::unique_ptr<Job>> jobs;
  TransferOrder order;
  std::priority_queue<Job*, std::vector<Job*>, StartsLater> ready;
  std::deque<Job*> completing;
  Id nextId = 0;
  size_t started = 0;  // started and not yet finished
  bool stopping = false;

  std::thread loopThread;
  std::vector<std::thread> workers;
};

Transfers::Impl::Impl(const TransferSettings& settings)
    : slots(std::clamp(settings.jobs, 1, kMaxJobs)),
      http(settings.http),
      maxStarted(kBacklogPerJob * static_cast<size_t>(slots)),
      maxUnfinished(kAheadPerJob * static_cast<size_t>(slots) + kAheadFixed),
      progress(Progress::OnTerminal()) {
  // Read before any thread creates a file: reading it sets the mask for a moment.
  (void)ProcessUmask();
  multi.reset(curl_multi_init());
  if (!multi) {
    // Every Fetch fails at once; there is no loop to run.
    return;
  }
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, long{slots});
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, long{slots});
  loopThread = std::thread([this] { loop(); });
  const int workerCount = slots == 1 ? 1 : std::clamp(slots, 2, kMaxWorkers);
  for (int i = 0; i < workerCount; ++i) {
    workers.emplace_back([this] { work(); });
  }
}

Transfers::Impl::~Impl() {
  waitForAll();
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  completionCv.notify_all();
  if (multi) {
    curl_multi_wakeup(multi.get());
  }
  if (loopThread.joinable()) {
    loopThread.join();
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
}

void Transfers::Impl::fetch(std::string url,
                            std::string dest,
                            Done done,
                            std::vector<std::string> alsoTouches) {
  if (progress) {
    progress->AddFile();
  }
  auto job = std::make_unique<Job>();
  job->url = std::move(url);
  job->dest = std::move(dest);
  job->done = std::move(done);
  job->touches = std::move(alsoTouches);
  job->touches.push_back(job->dest);
  if (!multi) {
    job->error = Error{"GET " + job->url + ": could not create a curl multi handle"};
    runDone(*job);
    if (progress) {
      progress->FileDone();
    }
    return;
  }

  std::unique_lock lock(mu);
  // Every unfinished job waits only for earlier ones, so the earliest always moves on and
  // this wait ends.
  finishedCv.wait(lock, [this] { return jobs.size() < maxUnfinished; });
  Job& added = *job;
  added.id = nextId++;
  for (Id earlier : order.Add(added.id, added.touches)) {
    jobs.at(earlier)->followers.push_back(added.id);
    ++added.waitingFor;
  }
  jobs.emplace(added.id, std::move(job));
  if (added.waitingFor == 0) {
    added.state = State::Ready;
    ready.push(&added);
  }
  lock.unlock();
  curl_multi_wakeup(multi.get());

  if (slots == 1) {
    // One job runs each Fetch to its end before the walk goes on.
    lock.lock();
    finishedCv.wait(lock, [&] { return jobs.empty(); });
  }
}

void Transfers::Impl::settle(const std::string& path) {
  std::unique_lock lock(mu);
  // Only the walk adds jobs, and it waits here: the jobs to wait for are known now.
  const std::vector<Id> touching = order.Touching(path);
  finishedCv.wait(lock, [&] {
    return std::none_of(touching.begin(), touching.end(), [&](Id id) { return jobs.contains(id); });
  });
}

void Transfers::Impl::waitForAll() {
  std::unique_lock lock(mu);
  finishedCv.wait(lock, [this] { return jobs.empty(); });
}

void Transfers::Impl::loop() {
  for (;;) {
    std::vector<Job*> starting;
    if (!takeReady(starting)) {
      return;
    }
    for (Job* job : starting) {
      start(*job);
    }
    bool slotFreed = reap();
    slotFreed = abandonStalled() || slotFreed;
    if (progress) {
      progress->Tick();
    }
    // A freed slot goes to the next ready transfer at once, not at the next socket event.
    if (!slotFreed) {
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
  }
}

// Moves the ready jobs that fit into free slots to `starting`; false once stopping with
// nothing left to run.
bool Transfers::Impl::takeReady(std::vector<Job*>& starting) {
  std::lock_guard lock(mu);
  while (!ready.empty() && running.size() + starting.size() < static_cast<size_t>(slots)
         && started < maxStarted) {
    Job* job = ready.top();
    ready.pop();
    job->state = State::Running;
    starting.push_back(job);
    ++started;
  }
  return !(stopping && running.empty() && starting.empty() && ready.empty());
}

void Transfers::Impl::start(Job& job) {
  if (Result err = begin(job)) {
    job.request.reset();
    complete(job, std::move(err));
    return;
  }
  running.push_back(&job);
}

// Tells the progress line the size the response announced, once per job, when it has one.
void Transfers::Impl::reportSize(Job& job) {
  if (job.sized || !job.request) {
    return;
  }
  job.sized = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(job.request->Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length)
          == CURLE_OK
      && length >= 0) {
    progress->AddExpectedBytes(static_cast<uint64_t>(length));
  }
}

// Opens the job's file and adds its transfer to the multi handle.
Result Transfers::Impl::begin(Job& job) {
  if (Result err = job.body.Open(job.dest, kDownloadMode)) {
    return err;
  }
  job.request = std::make_unique<HttpRequest>(
      job.url,
      [this, &job](std::string_view chunk) {
        if (progress) {
          reportSize(job);
          progress->AddBytes(chunk.size());
        }
        return job.body.Write(chunk);
      },
      http);
  if (Result err = job.request->Prepare()) {
    return err;
  }
  CURL* easy = job.request->Easy();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
  // Over TLS a connection learns at its handshake whether it multiplexes, and waiting for that
  // beats opening another one. Plain http stays on HTTP/1.1, where waiting would mean waiting
  // for the first response.
  if (isHttps(job.url)) {
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  if (CURLMcode code = curl_multi_add_handle(multi.get(), easy); code != CURLM_OK) {
    return Error{"GET " + job.url + ": " + curl_multi_strerror(code)};
  }
  return std::nullopt;
}

// Lets curl move the running transfers on and completes those that ended; true when any did.
bool Transfers::Impl::reap() {
  int stillRunning = 0;
  curl_multi_perform(multi.get(), &stillRunning);
  bool reaped = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Job* job = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &job);
    curl_multi_remove_handle(multi.get(), easy);
    std::erase(running, job);
    complete(*job, job->request->Finish(code));
    reaped = true;
  }
  return reaped;
}

// Abandons the running transfers that have received nothing for the stall time; true when
// any were. curl asks the same between its own calls, but only about once a second.
bool Transfers::Impl::abandonStalled() {
  std::vector<Job*> stalled;
  for (Job* job : running) {
    if (job->request->CheckStall()) {
      stalled.push_back(job);
    }
  }
  for (Job* job : stalled) {
    curl_multi_remove_handle(multi.get(), job->request->Easy());
    std::erase(running, job);
    complete(*job, job->request->Finish(CURLE_OK));
  }
  return !stalled.empty();
}

// Hands a job whose transfer has ended to the workers.
void Transfers::Impl::complete(Job& job, Result error) {
  job.request.reset();
  job.error = std::move(error);
  if (job.error) {
    job.body.Discard();
  }
  {
    std::lock_guard lock(mu);
    job.state = State::Completing;
    completing.push_back(&job);
  }
  completionCv.notify_one();
}

void Transfers::Impl::work() {
  for (;;) {
    Job* job = nullptr;
    {
      std::unique_lock lock(mu);
      completionCv.wait(lock, [this] { return stopping || !completing.empty(); });
      if (completing.empty()) {
        return;
      }
      job = completing.front();
      completing.pop_front();
    }
    runDone(*job);
    finish(*job);
  }
}

// Runs the job's `done`, then lets its body go. The walk's own `done`s log each failure; one
// that throws still gets its line here, so the failure counts.
void Transfers::Impl::runDone(Job& job) {
  if (job.done) {
    try {
      job.done(std::move(job.error), job.body);
    } catch (const std::exception& e) {
      Errorf("Failed to download {0}: {1}", job.url, e.what());
    } catch (...) {
      Errorf("Failed to download {0}: {1}", job.url, "unexpected failure in its completion");
    }
    job.done = nullptr;
  }
  job.body.Discard();
}

// Ends the job: the later jobs that waited only for it become ready, and it leaves the list.
void Transfers::Impl::finish(Job& job) {
  if (progress) {
    progress->FileDone();
  }
  {
    std::lock_guard lock(mu);
    order.Remove(job.id);
    for (Id id : job.followers) {
      Job& follower = *jobs.at(id);
      if (--follower.waitingFor == 0) {
        follower.state = State::Ready;
        ready.push(&follower);
      }
    }
    --started;
    jobs.erase(job.id);
  }
  finishedCv.notify_all();
  curl_multi_wakeup(multi.get());
}

Transfers::Transfers(const TransferSettings& settings) : impl_(std::make_unique<Impl>(settings)) {}

Transfers::~Transfers() = default;

void Transfers::Fetch(std::string url,
                      std::string dest,
                      Done done,
                      std::vector<std::string> alsoTouches) {
  impl_->fetch(std::move(url), std::move(dest), std::move(done), std::move(alsoTouches));
}

void Transfers::ExpectFiles(uint64_t count) {
  if (impl_->progress) {
    impl_->progress->SetTotal(count);
  }
}

void Transfers::Unpacking(std::string_view name, uint64_t done, uint64_t total) {
  if (impl_->progress) {
    impl_->progress->Unpacking(name, done, total);
    impl_->progress->Tick();
  }
}

void Transfers::Settle(const std::string& path) {
  impl_->settle(path);
}

void Transfers::Wait() {
  impl_->waitForAll();
  if (impl_->progress) {
    impl_->progress->Clear();
  }
}

}  // namespace corvane
