#include "app/transfers.h"

#include "app/arrival.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/log.h"
#include "app/pool.h"
#include "app/ranges.h"
#include "app/transfer_order.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// Completions unzip and rename; a few tasks on the pool keep one slow extraction from holding
// up the others.
constexpr size_t kMaxRunners = 4;
// Bodies that have arrived and wait for their `done`, per job, before no more transfers start:
// each holds an open file.
constexpr size_t kBacklogPerJob = 4;
constexpr int kPollMs = 100;
// Unfinished jobs beyond the running ones that the walk may queue before its Fetch waits: it
// stays this far ahead of the transfers, so the first bytes flow at once and memory does not
// grow with the pack, and yet far enough that an archive late in a pack of a few hundred
// files starts early. A queued job holds no file and no curl handle.
constexpr size_t kAheadPerJob = 4;
constexpr size_t kAheadFixed = 1024;
// Ready jobs per slot whose request is made, by the walk's thread, so that the loop thread
// only runs transfers; a bound on the curl handles held ready.
constexpr size_t kPreparedPerJob = 2;
// Jobs that finish before a walk held back by the bound on unfinished jobs goes on.
constexpr size_t kRefill = 64;
// The bytes of a body that wait in memory before it gets a file.
constexpr size_t kHeldBody = 64 << 10;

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
// bodies into their files, reaps finished transfers, abandons stalled ones); a few tasks on
// the process's thread pool run the `done`s.
struct Transfers::Impl {
  using Id = TransferOrder::Id;

  enum class State {
    Waiting,     // for earlier jobs that touch its paths
    Ready,       // in a ready queue (or being prepared by the walk), for a free slot
    Running,     // its transfer is in the multi handle; the loop thread owns it
    Backoff,     // between attempts, holding no slot; the loop thread owns it
    Completing,  // its body waits for or is in its `done`; a worker owns it
  };

  struct Job {
    Id id = 0;
    std::string url;
    std::string dest;
    Expect expect;
    Done done;
    ArchiveDone archiveDone;           // instead of `done`, for an archive that may unpack early
    std::vector<std::string> touches;  // what the transfer and its `done` write or remove
    State state = State::Waiting;
    // Among ready jobs, one with more work after it starts first.
    bool unpacks = false;
    TempFile temp = TempFile::Named;  // what the body is written into
    uint64_t size = 0;                // expected; 0 when unknown
    // Under `mu`: how many earlier jobs this one still waits for, and the later ones that wait
    // for it.
    size_t waitingFor = 0;
    std::vector<Id> followers;
    // Owned by whoever the state names.
    bool prepared = false;  // its request is made, or `error` says why not
    AtomicFile body;
    std::unique_ptr<Download> download;
    std::chrono::steady_clock::time_point retryAt;  // in Backoff: when the next attempt starts
    bool verify = false;  // its whole body has arrived; a worker checks it before its `done`
    // Its checks are left to its `archiveDone`'s verdict, which runs them while the archive
    // stages its members; once they ran, `retryIn` tells when a mismatch is fetched again.
    bool verdictPending = false;
    std::optional<double> retryIn;
    // An archive that unpacks while its ranges arrive: which bytes are in, the thread that
    // fetches them meanwhile, and how that fetch and the body's checks ended, for the verdict.
    std::unique_ptr<BodyArrival> arrival;
    std::thread ranging;
    Download::Outcome rangedOutcome;
    Result error;
    // Whether its expected size went to the progress line (at Fetch for a declared size, else
    // on the loop thread), and how many bytes of the body the line counts (the loop thread's).
    bool sized = false;
    uint64_t counted = 0;
    std::string held;  // the body's first bytes, until it has a file
  };

  // Moves the job on, under `mu`. The state names who owns the job, so a move from another
  // state than the one the mover owns is a fault of the engine.
  static void moveTo(Job& job, [[maybe_unused]] State from, State to) {
    assert(job.state == from);
    job.state = to;
  }

  // The ready queues' order: archives first, then the larger expected body, then the earliest
  // made.
  struct StartsLater {
    bool operator()(const Job* a, const Job* b) const {
      if (a->unpacks != b->unpacks) {
        return b->unpacks;
      }
      if (a->size != b->size) {
        return a->size < b->size;
      }
      return a->id > b->id;
    }
  };

  Impl(const TransferSettings& settings, TransferProgress* progress);
  ~Impl();

  bool prepareAhead(std::unique_lock<std::mutex>& lock);
  // What the walk's thread waits for, so that a finished job wakes it only when its wait may
  // be over: room below the bound on unfinished jobs, or particular jobs (or all) finished.
  enum class WalkWait { Nothing, Room, Jobs };
  template <typename Until>
  void waitPreparing(std::unique_lock<std::mutex>& lock, WalkWait kind, Until until);
  void fetch(std::string url,
             std::string dest,
             Done done,
             ArchiveDone archiveDone,
             std::vector<std::string> alsoTouches,
             Expect expect,
             AfterDownload after);
  void settle(const std::string& path);
  void waitForAll();

  // The loop thread.
  void loop();
  bool takeReady(std::vector<Job*>& starting);
  std::vector<Job*> takeDueRetries();
  void start(Job& job);
  [[nodiscard]] Result prepare(Job& job);
  [[nodiscard]] Result keep(Job& job, std::string_view chunk);
  [[nodiscard]] Result keepAt(Job& job, uint64_t offset, std::string_view chunk);
  [[nodiscard]] Result landHeld(Job& job);
  [[nodiscard]] Result makeRequest(Job& job);
  [[nodiscard]] Result begin(Job& job);
  void reportSize(Job& job);
  [[nodiscard]] Result add(Job& job);
  [[nodiscard]] Result attempt(Job& job);
  void ended(Job& job, CURLcode code);
  bool reap();
  bool abandonStalled();
  void abandonAll();
  int pollTimeoutMs() const;
  void complete(Job& job, Result error, bool verify = false);

  // The tasks on the pool that run completions until none waits.
  void runCompletions();
  bool verified(Job& job);
  bool arriving(Job& job, size_t extra);
  void retryLater(Job& job, double seconds);
  void runDone(Job& job);
  class JobVerdict;
  void finish(Job& job);

  const int slots;
  const HttpSettings http;
  const bool ranges;
  const bool unpackArriving;  // an archive in ranges unpacks as they arrive
  // The slots that the extra connections of bodies fetched in ranges hold, besides the one
  // slot of their job: no other transfer starts in them meanwhile.
  std::atomic<size_t> borrowed{0};
  const size_t maxStarted;
  const size_t maxUnfinished;
  const size_t maxPrepared;
  TransferProgress* const progress;  // may be null
  CurlMulti multi;
  std::vector<Job*> running;  // the loop thread's
  std::vector<Job*> backoff;  // the loop thread's, waiting for their next attempt

  std::mutex mu;
  std::condition_variable finishedCv;      // the walk's wait may be over
  WalkWait walkWaits = WalkWait::Nothing;  // under `mu`
  std::unordered_map<Id, std::unique_ptr<Job>> jobs;
  TransferOrder order;
  // Ready jobs in two queues: those prepared and those not yet.
  std::priority_queue<Job*, std::vector<Job*>, StartsLater> ready;
  std::priority_queue<Job*, std::vector<Job*>, StartsLater> unprepared;
  std::deque<Job*> completing;
  size_t runners = 0;  // under `mu`: tasks on the pool taking from `completing`
  const size_t maxRunners;
  std::vector<Job*> requeued;  // a worker found a mismatch: to the loop's backoff
  Id nextId = 0;
  size_t started = 0;  // started and not yet finished
  bool stopping = false;

  std::thread loopThread;
  TaskGate runnerGate;
};

Transfers::Impl::Impl(const TransferSettings& settings, TransferProgress* progress)
    : slots(std::clamp(settings.jobs, 1, kMaxTransferJobs)),
      http(settings.http),
      ranges(settings.ranges),
      unpackArriving(settings.unpackArriving.value_or(ThreadPool::Shared().Threads() >= 4)),
      maxStarted(kBacklogPerJob * static_cast<size_t>(slots)),
      maxUnfinished(kAheadPerJob * static_cast<size_t>(slots) + kAheadFixed),
      maxPrepared(kPreparedPerJob * static_cast<size_t>(slots)),
      progress(progress),
      maxRunners(std::min(static_cast<size_t>(slots), kMaxRunners)) {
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
}

Transfers::Impl::~Impl() {
  waitForAll();
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  if (multi) {
    curl_multi_wakeup(multi.get());
  }
  if (loopThread.joinable()) {
    loopThread.join();
  }
  runnerGate.Close();
}

void Transfers::Impl::fetch(std::string url,
                            std::string dest,
                            Done done,
                            ArchiveDone archiveDone,
                            std::vector<std::string> alsoTouches,
                            Expect expect,
                            AfterDownload after) {
  if (progress) {
    progress->AddFile();
  }
  auto job = std::make_unique<Job>();
  job->url = std::move(url);
  job->dest = std::move(dest);
  job->unpacks = after == AfterDownload::Unpack;
  job->temp = after == AfterDownload::Land ? TempFile::Unnamed : TempFile::Named;
  job->size = expect.size.value_or(0);
  job->expect = std::move(expect);
  job->done = std::move(done);
  job->archiveDone = std::move(archiveDone);
  job->touches = std::move(alsoTouches);
  job->touches.push_back(job->dest);
  if (progress && job->expect.size) {
    // A declared size counts from the start, before any response announces one.
    progress->AddExpectedBytes(*job->expect.size);
    job->sized = true;
  }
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
  waitPreparing(lock, WalkWait::Room, [this] { return jobs.size() < maxUnfinished; });
  Job& added = *job;
  added.id = nextId++;
  for (Id earlier : order.Add(added.id, added.touches)) {
    jobs.at(earlier)->followers.push_back(added.id);
    ++added.waitingFor;
  }
  jobs.emplace(added.id, std::move(job));
  // With jobs queued the loop thread is busy and notices a freed slot by itself; with none it
  // may be waiting for events.
  const bool loopMayIdle = ready.empty() && unprepared.empty();
  if (added.waitingFor == 0) {
    moveTo(added, State::Waiting, State::Ready);
    unprepared.push(&added);
  }
  prepareAhead(lock);
  lock.unlock();
  if (loopMayIdle) {
    curl_multi_wakeup(multi.get());
  }

  if (slots == 1) {
    // One job runs each Fetch to its end before the walk goes on.
    lock.lock();
    waitPreparing(lock, WalkWait::Jobs, [this] { return jobs.empty(); });
  }
}

// Prepares the ready jobs that start next on the calling thread, the walk's, until
// `maxPrepared` wait for a slot; true when it prepared any. The job being prepared is in
// neither queue, so nothing else touches it.
bool Transfers::Impl::prepareAhead(std::unique_lock<std::mutex>& lock) {
  bool preparedAny = false;
  while (ready.size() < maxPrepared && !unprepared.empty()) {
    Job* job = unprepared.top();
    unprepared.pop();
    lock.unlock();
    job->error = prepare(*job);
    lock.lock();
    // The loop thread may have found both queues empty meanwhile and be waiting for events.
    const bool loopMayIdle = ready.empty() && unprepared.empty();
    ready.push(job);
    preparedAny = true;
    if (loopMayIdle) {
      lock.unlock();
      curl_multi_wakeup(multi.get());
      lock.lock();
    }
  }
  return preparedAny;
}

// Waits until `until()`, preparing ready jobs meanwhile, on the walk's thread.
template <typename Until>
void Transfers::Impl::waitPreparing(std::unique_lock<std::mutex>& lock,
                                    WalkWait kind,
                                    Until until) {
  while (!until()) {
    if (!prepareAhead(lock)) {
      walkWaits = kind;
      finishedCv.wait(lock);
      walkWaits = WalkWait::Nothing;
    }
  }
}

void Transfers::Impl::settle(const std::string& path) {
  std::unique_lock lock(mu);
  // Only the walk adds jobs, and it waits here: the jobs to wait for are known now.
  const std::vector<Id> touching = order.Touching(path);
  waitPreparing(lock, WalkWait::Jobs, [&] {
    return std::none_of(touching.begin(), touching.end(), [&](Id id) { return jobs.contains(id); });
  });
}

void Transfers::Impl::waitForAll() {
  std::unique_lock lock(mu);
  waitPreparing(lock, WalkWait::Jobs, [this] { return jobs.empty(); });
}

void Transfers::Impl::loop() {
  for (;;) {
    // A retry that is due goes before jobs that have not started yet.
    std::vector<Job*> starting = takeDueRetries();
    const size_t retrying = starting.size();
    if (!takeReady(starting)) {
      return;
    }
    // An interrupted run starts nothing more and abandons what is under way or waiting for
    // its next attempt; the walks give the abandoned no line of their own.
    const bool interrupted = http.stop.Stopped();
    for (size_t i = 0; i < starting.size(); ++i) {
      if (interrupted) {
        complete(*starting[i], Error{"GET " + starting[i]->url + ": interrupted"});
      } else if (i < retrying) {
        if (Result err = attempt(*starting[i])) {
          complete(*starting[i], std::move(err));
        } else {
          running.push_back(starting[i]);
        }
      } else {
        start(*starting[i]);
      }
    }
    if (interrupted) {
      abandonAll();
    }
    bool slotFreed = reap();
    slotFreed = abandonStalled() || slotFreed;
    if (progress) {
      progress->Tick();
    }
    // A freed slot goes to the next ready transfer at once, not at the next socket event.
    if (!slotFreed) {
      curl_multi_poll(multi.get(), nullptr, 0, pollTimeoutMs(), nullptr);
    }
  }
}

// Moves the ready jobs that fit into free slots to `starting`, the first in the ready queues'
// order first whether prepared or not; false once stopping with nothing left to run.
bool Transfers::Impl::takeReady(std::vector<Job*>& starting) {
  bool walkMayPrepare = false;
  bool more = true;
  {
    std::lock_guard lock(mu);
    while (running.size() + starting.size() + borrowed.load() < static_cast<size_t>(slots)
           && started < maxStarted) {
      const bool fromReady =
          !ready.empty() && (unprepared.empty() || !StartsLater{}(ready.top(), unprepared.top()));
      auto& queue = fromReady ? ready : unprepared;
      if (queue.empty()) {
        break;
      }
      Job* job = queue.top();
      queue.pop();
      moveTo(*job, State::Ready, State::Running);
      starting.push_back(job);
      ++started;
    }
    // Half the prepared jobs gone: the walk, when it waits, prepares the next ones.
    walkMayPrepare = !starting.empty() && ready.size() <= maxPrepared / 2 && !unprepared.empty();
    more = !(stopping && running.empty() && starting.empty() && ready.empty() && unprepared.empty()
             && backoff.empty() && requeued.empty());
  }
  if (walkMayPrepare) {
    finishedCv.notify_all();
  }
  return more;
}

// Takes the jobs whose wait has passed from `backoff`, as many as there are free slots.
std::vector<Transfers::Impl::Job*> Transfers::Impl::takeDueRetries() {
  {
    std::lock_guard lock(mu);
    backoff.insert(backoff.end(), requeued.begin(), requeued.end());
    requeued.clear();
  }
  std::vector<Job*> due;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = backoff.begin(); it != backoff.end();) {
    if ((*it)->retryAt <= now
        && running.size() + due.size() + borrowed.load() < static_cast<size_t>(slots)) {
      due.push_back(*it);
      it = backoff.erase(it);
    } else {
      ++it;
    }
  }
  if (!due.empty()) {
    std::lock_guard lock(mu);
    for (Job* job : due) {
      moveTo(*job, State::Backoff, State::Running);
    }
  }
  return due;
}

// How long the loop may sleep in curl_multi_poll: until the first retry is due, at most
// kPollMs. With every slot taken a due retry waits for a transfer to end, which wakes the
// poll anyway.
int Transfers::Impl::pollTimeoutMs() const {
  int timeout = kPollMs;
  if (running.size() >= static_cast<size_t>(slots)) {
    return timeout;
  }
  const auto now = std::chrono::steady_clock::now();
  for (const Job* job : backoff) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(job->retryAt - now).count() + 1;
    timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
  }
  return timeout;
}

void Transfers::Impl::start(Job& job) {
  if (Result err = begin(job)) {
    complete(job, std::move(err));
    return;
  }
  running.push_back(&job);
}

// Tells the progress line the size the first response with a body announced, once per job,
// unless the entry declared its size. A resumed attempt's answer is only the missing part,
// and comes after a first body has already been sized.
void Transfers::Impl::reportSize(Job& job) {
  if (job.sized || !job.download || !job.download->Easy()) {
    return;
  }
  job.sized = true;
  curl_off_t length = -1;
  if (curl_easy_getinfo(job.download->Easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length)
          == CURLE_OK
      && length >= 0) {
    progress->AddExpectedBytes(static_cast<uint64_t>(length));
  }
}

// Makes the job's download and its first attempt's request.
Result Transfers::Impl::prepare(Job& job) {
  job.prepared = true;
  job.download = std::make_unique<Download>(
      job.url, std::move(job.expect),
      BodyTarget{.write =
                     [this, &job](std::string_view chunk) {
                       if (progress) {
                         reportSize(job);
                         progress->AddBytes(chunk.size());
                         job.counted += chunk.size();
                       }
                       return keep(job, chunk);
                     },
                 // A body that starts again takes back the bytes it had counted, so the
                 // line counts each byte of it once however many attempts it takes.
                 .restart =
                     [this, &job] {
                       if (progress) {
                         progress->DropBytes(job.counted);
                         job.counted = 0;
                       }
                       job.body.Discard();
                       job.held.clear();
                       return Result();
                     },
                 // A body in ranges: on the completion thread that fetches them.
                 .writeAt = [this, &job](uint64_t offset, std::string_view chunk) -> Result {
                   if (progress) {
                     progress->AddBytes(chunk.size());
                     job.counted += chunk.size();
                   }
                   Result err = keepAt(job, offset, chunk);
                   if (!err && job.arrival) {
                     job.arrival->Written(offset, chunk.size());
                   }
                   return err;
                 },
                 .readBack = [&job](uint64_t offset, char* out, size_t n,
                                    size_t& got) { return job.body.ReadAt(offset, out, n, got); },
                 .inOrder =
                     [&job](std::string_view chunk) {
                       job.body.HashInOrder(chunk);
                       return Result();
                     }},
      http);
  if (ranges) {
    job.download->AllowRanges(std::min(slots, kMaxRanges));
    if (job.archiveDone && unpackArriving) {
      job.download->DirectoryFirst();
    }
  }
  return makeRequest(job);
}

// Takes a chunk of the job's body, on the loop thread. The first kHeldBody bytes wait in
// memory: a failed request, most often a 404, then costs no file, and a small body gets its
// file from a completion worker (landHeld) rather than from the loop thread. A larger body
// gets its file here and streams into it.
Result Transfers::Impl::keep(Job& job, std::string_view chunk) {
  // A stopped run ends the transfers that are writing.
  if (http.stop.Stopped()) {
    return Error{"write " + job.dest + ": interrupted"};
  }
  if (!job.body.IsOpen()) {
    if (job.held.size() + chunk.size() <= kHeldBody) {
      job.held.append(chunk);
      return std::nullopt;
    }
    if (Result err = landHeld(job)) {
      return err;
    }
  }
  return job.body.Write(chunk);
}

// Writes a chunk of a body that comes in ranges at its place; the first gives it its file.
Result Transfers::Impl::keepAt(Job& job, uint64_t offset, std::string_view chunk) {
  if (http.stop.Stopped()) {
    return Error{"write " + job.dest + ": interrupted"};
  }
  if (!job.body.IsOpen()) {
    if (Result err = landHeld(job)) {
      return err;
    }
  }
  return job.body.WriteAt(offset, chunk);
}

// Creates the temporary file for the job's body and writes what waited in memory.
Result Transfers::Impl::landHeld(Job& job) {
  Result err = job.body.Open(job.dest, kDownloadMode, LinkPolicy::Replace, job.temp);
  if (!err) {
    err = job.body.Write(job.held);
  }
  job.held.clear();
  job.held.shrink_to_fit();
  return err;
}

// Makes the request of the job's next attempt.
Result Transfers::Impl::makeRequest(Job& job) {
  if (Result err = job.download->Begin()) {
    return err;
  }
  CURL* easy = job.download->Easy();
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
  // Over TLS a connection learns at its handshake whether it multiplexes, and waiting for that
  // beats opening another one. Plain http stays on HTTP/1.1, where waiting would mean waiting
  // for the first response.
  if (isHttps(job.url)) {
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
  }
  return std::nullopt;
}

// Prepares the job unless the walk did, and adds its first attempt to the multi handle.
Result Transfers::Impl::begin(Job& job) {
  if (!job.prepared) {
    job.error = prepare(job);
  }
  if (job.error) {
    return std::move(job.error);
  }
  return add(job);
}

// Adds the job's next attempt to the multi handle.
Result Transfers::Impl::attempt(Job& job) {
  if (Result err = makeRequest(job)) {
    return err;
  }
  return add(job);
}

Result Transfers::Impl::add(Job& job) {
  if (CURLMcode code = curl_multi_add_handle(multi.get(), job.download->Easy()); code != CURLM_OK) {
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
    ended(*job, code);
    reaped = true;
  }
  return reaped;
}

// Abandons the running transfers that have received nothing for the stall time; true when
// any were. curl asks the same between its own calls, but only about once a second.
bool Transfers::Impl::abandonStalled() {
  std::vector<Job*> stalled;
  for (Job* job : running) {
    if (job->download->CheckStall()) {
      stalled.push_back(job);
    }
  }
  for (Job* job : stalled) {
    curl_multi_remove_handle(multi.get(), job->download->Easy());
    std::erase(running, job);
    ended(*job, CURLE_OK);
  }
  return !stalled.empty();
}

// Ends every running transfer and every one between attempts, each with an error.
void Transfers::Impl::abandonAll() {
  std::vector<Job*> ending = std::exchange(running, {});
  for (Job* job : ending) {
    curl_multi_remove_handle(multi.get(), job->download->Easy());
  }
  if (!backoff.empty()) {
    std::lock_guard lock(mu);
    for (Job* job : backoff) {
      moveTo(*job, State::Backoff, State::Running);
    }
  }
  ending.insert(ending.end(), backoff.begin(), backoff.end());
  backoff.clear();
  for (Job* job : ending) {
    complete(*job, Error{"GET " + job->url + ": interrupted"});
  }
}

// After an attempt that left the multi handle: the job waits for its next attempt, holding no
// slot, or its transfer has ended.
void Transfers::Impl::ended(Job& job, CURLcode code) {
  Download::Outcome outcome = job.download->End(code);
  if (!outcome.retryIn) {
    // Hashing a body's last bytes and comparing is left to the completions.
    complete(job, std::move(outcome.error), outcome.verify);
    return;
  }
  job.retryAt = std::chrono::steady_clock::now()
                + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(*outcome.retryIn));
  {
    std::lock_guard lock(mu);
    moveTo(job, State::Running, State::Backoff);
  }
  backoff.push_back(&job);
}

// Hands a job whose transfer has ended to the completions.
void Transfers::Impl::complete(Job& job, Result error, bool verify) {
  job.verify = verify;
  if (!verify) {
    job.download.reset();
  }
  job.error = std::move(error);
  if (job.error) {
    job.body.Discard();
    job.held.clear();
  }
  // An archive's ranges start now rather than once a completion task is free, so that the
  // slots they borrow are taken at once.
  if (verify && job.archiveDone && unpackArriving && job.download->RangesPending() && slots > 1) {
    (void)arriving(job, std::min(slots, kMaxRanges) - 1);
  }
  bool another = false;
  {
    std::lock_guard lock(mu);
    moveTo(job, State::Running, State::Completing);
    completing.push_back(&job);
    another = runners < maxRunners;
    runners += another ? 1 : 0;
  }
  if (another) {
    ThreadPool::Shared().Post(runnerGate.Guard([this] { runCompletions(); }));
  }
}

void Transfers::Impl::runCompletions() {
  for (;;) {
    Job* job = nullptr;
    {
      std::lock_guard lock(mu);
      if (completing.empty()) {
        --runners;
        return;
      }
      job = completing.front();
      completing.pop_front();
    }
    if (job->verify && !verified(*job)) {
      continue;
    }
    runDone(*job);
    if (const std::optional<double> retryIn = std::exchange(job->retryIn, std::nullopt)) {
      retryLater(*job, *retryIn);
      continue;
    }
    finish(*job);
  }
}

// Checks a whole body against what its Fetch expects; false when the job goes back to the
// loop to wait for another attempt. An archive's body that has its file gets its checks from
// its completion's verdict instead, so that its members stage while they finish.
bool Transfers::Impl::verified(Job& job) {
  job.verify = false;
  if (job.arrival) {
    return true;  // its ranges are arriving; its completion unpacks them meanwhile
  }
  // A body that comes in ranges is fetched here, its extra connections counted as slots.
  const size_t extra = job.download->RangesPending() ? std::min(slots, kMaxRanges) - 1 : 0;
  borrowed += extra;
  std::optional<Download::Outcome> ranged = job.download->FetchRanged();
  borrowed -= extra;
  if (extra > 0) {
    curl_multi_wakeup(multi.get());
  }
  if (!ranged && job.archiveDone && job.body.IsOpen()) {
    job.verdictPending = true;
    return true;
  }
  Download::Outcome outcome = ranged ? std::move(*ranged) : job.download->Verify();
  if (outcome.retryIn) {
    retryLater(job, *outcome.retryIn);
    return false;
  }
  job.download.reset();
  job.error = std::move(outcome.error);
  if (!job.error && !job.body.IsOpen()) {
    job.error = landHeld(job);
  }
  if (job.error) {
    job.body.Discard();
    job.held.clear();
  }
  return true;
}

// Starts fetching the ranges of an archive's body on a thread of their own, so that its
// completion unpacks the members whose bytes are in meanwhile; the verdict waits for the
// fetch and the body's checks. The thread waits on the network alone and never on the pool,
// whose threads may be waiting for its bytes. False when no thread can be had: the ranges
// are then fetched by the completion task before the completion, as for any other body.
bool Transfers::Impl::arriving(Job& job, size_t extra) {
  if (!job.body.IsOpen()) {
    if (Result err = landHeld(job)) {
      job.download.reset();
      job.error = std::move(err);
      job.body.Discard();
      job.verify = false;
      return true;
    }
  }
  job.arrival = std::make_unique<BodyArrival>(job.download->RangedTotal());
  borrowed += extra;
  try {
    job.ranging = std::thread([this, &job, extra] {
      std::optional<Download::Outcome> ranged = job.download->FetchRanged();
      borrowed -= extra;
      curl_multi_wakeup(multi.get());
      job.rangedOutcome = ranged ? std::move(*ranged) : job.download->Verify();
      job.arrival->End();
    });
  } catch (const std::system_error&) {
    borrowed -= extra;
    job.arrival.reset();
    return false;
  }
  job.verdictPending = true;
  return true;
}

// Sends a job whose body failed its checks back to the loop, to be fetched again in `seconds`.
void Transfers::Impl::retryLater(Job& job, double seconds) {
  job.retryAt = std::chrono::steady_clock::now()
                + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds));
  {
    std::lock_guard lock(mu);
    moveTo(job, State::Completing, State::Backoff);
    requeued.push_back(&job);
  }
  curl_multi_wakeup(multi.get());
}

// The verdict an archive's completion waits for: the job's checks run on the completion's
// thread the first time it asks, and once more after it returns if it never did.
class Transfers::Impl::JobVerdict : public Fetcher::Verdict {
 public:
  explicit JobVerdict(Job& job) : job_(job) {}

  Result Wait() override {
    if (!job_.verdictPending) {
      return result_;
    }
    job_.verdictPending = false;
    Download::Outcome outcome;
    if (job_.ranging.joinable()) {
      job_.ranging.join();
      outcome = std::move(job_.rangedOutcome);
    } else {
      outcome = job_.download->Verify();
    }
    job_.retryIn = outcome.retryIn;
    if (outcome.retryIn) {
      // The retry's line tells the mismatch; nothing commits meanwhile.
      result_ = Error{"GET " + job_.url + ": its checks failed; it is fetched again"};
    } else {
      job_.download.reset();
      result_ = std::move(outcome.error);
    }
    return result_;
  }

  bool Retried() const override { return job_.retryIn.has_value(); }

  const BodyArrival* Arriving() const override { return job_.arrival.get(); }

 private:
  Job& job_;
  Result result_;
};

// Runs the job's `done`, then lets its body go. The walk's own `done`s log each failure; one
// that throws still gets its line here, so the failure counts. An archive whose verdict sends
// it back for another attempt keeps its `done` for then.
void Transfers::Impl::runDone(Job& job) {
  if (job.archiveDone) {
    JobVerdict verdict(job);
    try {
      job.archiveDone(std::move(job.error), job.body, verdict);
    } catch (const std::exception& e) {
      Errorf("Failed to download {0}: {1}", job.url, e.what());
    } catch (...) {
      Errorf("Failed to download {0}: {1}", job.url, "unexpected failure in its completion");
    }
    (void)verdict.Wait();
    job.arrival.reset();
    if (!job.retryIn) {
      job.archiveDone = nullptr;
    }
  }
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
  // The loop thread needs waking only when this lets a transfer start: it notices a freed slot
  // by itself.
  bool startable = false;
  bool walkMayGoOn = false;
  {
    std::lock_guard lock(mu);
    order.Remove(job.id);
    for (Id id : job.followers) {
      Job& follower = *jobs.at(id);
      if (--follower.waitingFor == 0) {
        moveTo(follower, State::Waiting, State::Ready);
        unprepared.push(&follower);
        startable = true;
      }
    }
    startable = startable || (started == maxStarted && !(ready.empty() && unprepared.empty()));
    --started;
    jobs.erase(job.id);
    // A walk held back by the bound wakes once a batch of jobs has finished, not for each:
    // every wake-up of another thread costs about as much as a small transfer.
    walkMayGoOn = walkWaits == WalkWait::Jobs
                  || (walkWaits == WalkWait::Room && jobs.size() + kRefill <= maxUnfinished);
  }
  if (walkMayGoOn) {
    finishedCv.notify_all();
  }
  if (startable) {
    curl_multi_wakeup(multi.get());
  }
}

Transfers::Transfers(const TransferSettings& settings, TransferProgress* progress)
    : impl_(std::make_unique<Impl>(settings, progress)) {}

Transfers::~Transfers() = default;

void Transfers::Fetch(std::string url,
                      std::string dest,
                      Done done,
                      std::vector<std::string> alsoTouches,
                      Expect expect,
                      AfterDownload after) {
  impl_->fetch(std::move(url), std::move(dest), std::move(done), nullptr, std::move(alsoTouches),
               std::move(expect), after);
}

void Transfers::FetchArchive(std::string url,
                             std::string dest,
                             ArchiveDone done,
                             std::vector<std::string> alsoTouches,
                             Expect expect) {
  impl_->fetch(std::move(url), std::move(dest), nullptr, std::move(done), std::move(alsoTouches),
               std::move(expect), AfterDownload::Unpack);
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
