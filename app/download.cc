#include "app/download.h"

#include "app/http.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/progress.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// Whether two transfers write or remove the same path, or one inside the other's folder.
bool overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      if (IsWithin(x, y) || IsWithin(y, x)) {
        return true;
      }
    }
  }
  return false;
}

constexpr mode_t kDownloadMode = 0666;
constexpr int kMaxJobs = 64;
// Completions unzip and rename; a few threads keep one slow extraction from holding up the
// others.
constexpr int kMaxWorkers = 4;
// Bodies that have arrived and wait for their `done`, per job, before no more transfers start:
// each holds an open file.
constexpr size_t kBacklogPerJob = 4;
constexpr int kPollMs = 100;

struct CurlMultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;

struct CurlShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};

using CurlShare = std::unique_ptr<CURLSH, CurlShareFree>;

// Appends each chunk of a body to the still uncommitted `body`.
BodySink sinkInto(AtomicFile& body) {
  return [&body](std::string_view chunk) { return body.Write(chunk); };
}

// Opens the temporary file for `dest` and streams `url` into it, leaving it uncommitted; on
// failure nothing of it remains.
Result fetchInto(const std::string& url,
                 const std::string& dest,
                 const HttpSettings& http,
                 AtomicFile& body) {
  if (Result err = body.Open(dest, kDownloadMode)) {
    return err;
  }
  HttpRequest request(url, sinkInto(body), http);
  Result err = request.Prepare();
  if (!err) {
    err = request.Finish(curl_easy_perform(request.Easy()));
  }
  if (err) {
    body.Discard();
  }
  return err;
}

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size()
         && std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
              return a == std::tolower(static_cast<unsigned char>(b));
            });
}

}  // namespace

Result downloadFile(const std::string& url, const std::string& saveTo, const HttpSettings& http) {
  AtomicFile body;
  if (Result err = fetchInto(url, saveTo, http, body)) {
    return err;
  }
  return body.Commit();
}

// With one job, Fetch runs the transfer and its `done` on the walk's thread. With more, a
// loop thread drives one curl multi handle: it starts queued transfers while fewer than
// `jobs` run, streams their bodies into their files, and hands each finished body to a small
// pool of workers that run the `done`s.
struct Transfers::Impl {
  struct Job {
    Job(std::string url, std::string dest, Done done, std::vector<std::string> alsoTouches)
        : url(std::move(url)), dest(std::move(dest)), done(std::move(done)) {
      touches = std::move(alsoTouches);
      touches.push_back(this->dest);
    }

    std::string url;
    std::string dest;
    Done done;
    AtomicFile body;
    std::unique_ptr<HttpRequest> request;  // while the transfer runs
    Result error;
    std::vector<std::string> touches;  // what the transfer and its `done` write or remove
    // Under `mu`: the earlier unfinished Fetches this one waits for, and the later ones that
    // wait for it.
    size_t waitingFor = 0;
    std::vector<Job*> followers;
  };

  explicit Impl(const TransferSettings& settings);
  ~Impl();

  void fetch(std::unique_ptr<Job> job);
  void runNow(Job& job);
  void waitForAll();
  void settle(const std::string& path);

  void loop();
  Result begin(Job& job);
  void complete(std::unique_ptr<Job> job);
  void work();
  void runDone(Job& job);
  void finish(std::unique_ptr<Job> job);

  const int jobs;
  const HttpSettings http;
  const size_t maxStarted;
  std::unique_ptr<Progress> progress;
  CurlShare share;  // the connections kept between the transfers of one job
  CurlMulti multi;

  std::mutex mu;
  std::condition_variable finishedCv;    // a Fetch has finished
  std::condition_variable completionCv;  // a body waits for its `done`, or stopping
  std::deque<std::unique_ptr<Job>> queued;
  std::deque<std::unique_ptr<Job>> completions;
  std::vector<Job*> active;                             // every unfinished Fetch, in the order made
  std::unordered_map<Job*, std::unique_ptr<Job>> held;  // waiting for earlier ones
  size_t unfinished = 0;                                // made and not yet finished
  size_t started = 0;                                   // started and not yet finished
  bool stopping = false;

  std::thread loopThread;
  std::vector<std::thread> workers;
};

Transfers::Impl::Impl(const TransferSettings& settings)
    : jobs(std::clamp(settings.jobs, 1, kMaxJobs)),
      http(settings.http),
      maxStarted(kBacklogPerJob * static_cast<size_t>(this->jobs)),
      progress(Progress::OnTerminal()) {
  // Read before any thread creates a file: reading it sets the mask for a moment.
  (void)ProcessUmask();
  // curl's global set-up, done before any thread of ours uses curl; it lasts until exit.
  static const CurlGlobal curlGlobal;

  if (this->jobs == 1) {
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return;
  }
  multi.reset(curl_multi_init());
  if (multi) {
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, long{this->jobs});
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, long{this->jobs});
  }
  loopThread = std::thread([this] { loop(); });
  const int workerCount = std::clamp(this->jobs, 2, kMaxWorkers);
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

void Transfers::Impl::fetch(std::unique_ptr<Job> job) {
  if (progress) {
    progress->AddFile();
  }
  if (jobs == 1) {
    runNow(*job);
    return;
  }
  {
    std::lock_guard lock(mu);
    ++unfinished;
    Job* added = job.get();
    for (Job* earlier : active) {
      if (overlaps(earlier->touches, added->touches)) {
        earlier->followers.push_back(added);
        ++added->waitingFor;
      }
    }
    active.push_back(added);
    if (added->waitingFor > 0) {
      held.emplace(added, std::move(job));
    } else {
      queued.push_back(std::move(job));
    }
  }
  curl_multi_wakeup(multi.get());
}

void Transfers::Impl::runNow(Job& job) {
  job.error = job.body.Open(job.dest, kDownloadMode);
  if (!job.error) {
    HttpRequest request(
        job.url,
        [this, &job](std::string_view chunk) -> Result {
          if (progress) {
            progress->AddBytes(chunk.size());
            progress->Tick();
          }
          return job.body.Write(chunk);
        },
        http);
    job.error = request.Prepare();
    if (!job.error) {
      if (share) {
        curl_easy_setopt(request.Easy(), CURLOPT_SHARE, share.get());
      }
      job.error = request.Finish(curl_easy_perform(request.Easy()));
    }
  }
  if (job.error) {
    job.body.Discard();
  }
  runDone(job);
  job.body.Discard();
  if (progress) {
    progress->FileDone();
    progress->Tick();
  }
}

void Transfers::Impl::settle(const std::string& path) {
  const std::vector<std::string> touched{path};
  std::unique_lock lock(mu);
  finishedCv.wait(lock, [&] {
    return std::none_of(active.begin(), active.end(),
                        [&](const Job* job) { return overlaps(job->touches, touched); });
  });
}

void Transfers::Impl::waitForAll() {
  std::unique_lock lock(mu);
  finishedCv.wait(lock, [this] { return unfinished == 0; });
}

void Transfers::Impl::loop() {
  std::unordered_map<CURL*, std::unique_ptr<Job>> running;
  for (;;) {
    std::vector<std::unique_ptr<Job>> starting;
    {
      std::lock_guard lock(mu);
      while (!queued.empty() && running.size() + starting.size() < static_cast<size_t>(jobs)
             && started < maxStarted) {
        starting.push_back(std::move(queued.front()));
        queued.pop_front();
        ++started;
      }
      if (stopping && running.empty() && starting.empty() && queued.empty()) {
        return;
      }
    }
    for (std::unique_ptr<Job>& job : starting) {
      if (Result err = begin(*job)) {
        job->error = std::move(err);
        job->request.reset();
        job->body.Discard();
        complete(std::move(job));
        continue;
      }
      CURL* easy = job->request->Easy();
      running.emplace(easy, std::move(job));
    }

    int stillRunning = 0;
    curl_multi_perform(multi.get(), &stillRunning);
    bool slotFreed = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi.get(), easy);
      auto it = running.find(easy);
      if (it == running.end()) {
        continue;
      }
      std::unique_ptr<Job> job = std::move(it->second);
      running.erase(it);
      job->error = job->request->Finish(code);
      job->request.reset();
      if (job->error) {
        job->body.Discard();
      }
      complete(std::move(job));
      slotFreed = true;
    }
    if (progress) {
      progress->Tick();
    }
    // A freed slot goes to the next queued transfer at once, not at the next socket event.
    if (!slotFreed) {
      curl_multi_poll(multi.get(), nullptr, 0, kPollMs, nullptr);
    }
  }
}

// Opens the job's file and adds its transfer to the multi handle.
Result Transfers::Impl::begin(Job& job) {
  if (!multi) {
    return Error{"GET " + job.url + ": could not create a curl multi handle"};
  }
  if (Result err = job.body.Open(job.dest, kDownloadMode)) {
    return err;
  }
  job.request = std::make_unique<HttpRequest>(
      job.url,
      [this, &job](std::string_view chunk) {
        if (progress) {
          progress->AddBytes(chunk.size());
        }
        return job.body.Write(chunk);
      },
      http);
  if (Result err = job.request->Prepare()) {
    return err;
  }
  // Over TLS a connection learns at its handshake whether it multiplexes, and waiting for that
  // beats opening another one. Plain http stays on HTTP/1.1, where waiting would mean waiting
  // for the first response.
  if (isHttps(job.url)) {
    curl_easy_setopt(job.request->Easy(), CURLOPT_PIPEWAIT, 1L);
  }
  if (CURLMcode code = curl_multi_add_handle(multi.get(), job.request->Easy()); code != CURLM_OK) {
    return Error{"GET " + job.url + ": " + curl_multi_strerror(code)};
  }
  return std::nullopt;
}

void Transfers::Impl::complete(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mu);
    completions.push_back(std::move(job));
  }
  completionCv.notify_one();
}

void Transfers::Impl::work() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mu);
      completionCv.wait(lock, [this] { return stopping || !completions.empty(); });
      if (completions.empty()) {
        return;
      }
      job = std::move(completions.front());
      completions.pop_front();
    }
    runDone(*job);
    job->body.Discard();
    finish(std::move(job));
  }
}

void Transfers::Impl::runDone(Job& job) {
  if (!job.done) {
    return;
  }
  // A worker thread has no caller to pass an exception to; the entry's outcome is lost with it.
  try {
    job.done(std::move(job.error), job.body);
  } catch (...) {
  }
  job.done = nullptr;
}

// Counts the job as finished and lets the next Fetch to its destination start.
void Transfers::Impl::finish(std::unique_ptr<Job> job) {
  if (progress) {
    progress->FileDone();
  }
  {
    std::lock_guard lock(mu);
    active.erase(std::find(active.begin(), active.end(), job.get()));
    for (Job* follower : job->followers) {
      if (--follower->waitingFor == 0) {
        auto it = held.find(follower);
        queued.push_front(std::move(it->second));
        held.erase(it);
      }
    }
    --started;
    --unfinished;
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
  impl_->fetch(std::make_unique<Impl::Job>(std::move(url), std::move(dest), std::move(done),
                                           std::move(alsoTouches)));
}

void Transfers::Settle(const std::string& path) {
  impl_->settle(path);
}

void Transfers::Barrier() {
  impl_->waitForAll();
}

void Transfers::Wait() {
  impl_->waitForAll();
  if (impl_->progress) {
    impl_->progress->Clear();
  }
}

}  // namespace corvane
