#pragma once
// The transfer engine that the file tree walks hand their downloads to: the job list, the
// ordering of jobs by the paths they touch, and the curl multi loop that runs them.

#include "app/digest.h"
#include "app/error.h"
#include "app/fetcher.h"
#include "app/fs.h"
#include "app/http.h"
#include "app/transfer_progress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr int kMaxTransferJobs = 64;

// How a walk's transfers run: how many at once (1 to kMaxTransferJobs) and the requests'
// settings.
struct TransferSettings {
  int jobs = 16;
  // Whether a large body from a server that answers ranges comes as several ranges at once.
  bool ranges = true;
  // Whether an archive that comes in ranges is unpacked while they arrive. Unset, it is where
  // the process's pool has threads to spare for it (four or more): on fewer cores the
  // download and the unpacking only take turns on them.
  std::optional<bool> unpackArriving;
  HttpSettings http;
};

// Runs the downloads of one walk, up to `jobs` at once over reused connections (HTTP/2
// streams where the server offers them); with one job each Fetch runs to its end, `done`
// included, before it returns. Each Fetch streams `url` into a temporary file beside
// `dest` (an AtomicFile for `dest`, mode 0666), then calls `done` with the transfer's error
// or nothing, and the still uncommitted file: `done` commits it, reads its TempPath, or lets
// it go (it is discarded afterwards).
//
// `done` may run on another thread than the walk's, so it touches only its own entry's paths
// and reports through the console. It must not call Fetch, Settle or Wait on the Transfers
// that runs it: each of those waits for jobs that include its own. An exception thrown from
// `done` ends at the engine, which logs it as the download's failure.
class Transfers : public Fetcher {
 public:
  // `progress` hears of the transfers when given; it outlives the Transfers.
  explicit Transfers(const TransferSettings& settings, TransferProgress* progress = nullptr);
  ~Transfers() override;  // waits for everything started
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // `alsoTouches` names what `done` writes or removes besides `dest` (a folder it unpacks
  // into, an old file it replaces). A Fetch that touches a path of an unfinished earlier one
  // (the same path, or one inside the other) starts once that one's `done` has run, so the
  // two land in the order they were made, as one after the other would. With 4 × jobs + 1024
  // Fetches unfinished, Fetch first waits for a batch of them to finish.
  //
  // The body must pass `expect` (its digests and size) before `done` gets it; a transfer that
  // fails in passing is tried again as the settings say, waiting without holding a slot.
  // `after` and the expected size only order the start among ready transfers.
  void Fetch(std::string url,
             std::string dest,
             Done done,
             std::vector<std::string> alsoTouches = {},
             Expect expect = {},
             AfterDownload after = AfterDownload::Save) override;

  // Fetch for an archive that `done` unpacks: a body that has its file goes to `done` before
  // its checks are finished, which `verdict` runs while the members stage. A mismatch that is
  // tried again runs `done` once more with the next body.
  void FetchArchive(std::string url,
                    std::string dest,
                    ArchiveDone done,
                    std::vector<std::string> alsoTouches,
                    Expect expect) override;

  // Tells the progress display how many Fetches the walk will make, counted before the first.
  void ExpectFiles(uint64_t count) override;

  // Shows on the progress display that the archive `name` has `done` of its `total` members
  // unpacked; done == total ends it. Any thread, a `done` included.
  void Unpacking(std::string_view name, uint64_t done, uint64_t total) override;

  // Returns when no unfinished Fetch touches `path` or anything inside or above it, so the
  // caller may remove it in the walk's order.
  void Settle(const std::string& path) override;

  // Returns when every Fetch made so far has finished, its `done` included: whatever is made
  // after it, transfers and the caller's own work alike, comes after all of them.
  void Wait() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane
