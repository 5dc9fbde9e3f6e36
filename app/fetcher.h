#pragma once
// What the file tree walks need of a download engine: fetches that complete on their own,
// the waits that keep the walk's order, and the progress line's figures.

#include "app/digest.h"
#include "app/error.h"
#include "app/fs.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class BodyArrival;

// What follows a transfer's download. Among the transfers ready to start, those with the most
// work after them go first: archives to unpack before files to save, then the larger expected
// body before the smaller. Only the start order changes; what waits for an earlier job still
// waits.
enum class AfterDownload {
  Save,    // `done` commits the body or reads it at its TempPath
  Land,    // `done` only commits the body or lets it go: it may have no name until then
  Unpack,  // an archive that `done` unpacks from its TempPath
};

// Runs a walk's downloads. Each Fetch streams `url` into a temporary file beside `dest` (an
// AtomicFile for `dest`, mode 0666), then calls `done` with the transfer's error or nothing,
// and the still uncommitted file: `done` commits it, reads its TempPath, or lets it go (it is
// discarded afterwards).
//
// `done` may run on another thread than the walk's, so it touches only its own entry's paths
// and reports through the console. It must not call Fetch, Settle or Wait on the fetcher that
// runs it: each of those waits for jobs that include its own.
class Fetcher {
 public:
  using Done = std::function<void(Result error, AtomicFile& body)>;

  // What an archive's completion learns of its body's checks, which may still be finishing
  // while it begins to unpack.
  class Verdict {
   public:
    virtual ~Verdict() = default;

    // Waits for the body's digests and size: nothing when they match, else the mismatch. The
    // completion commits nothing before it has returned nothing.
    [[nodiscard]] virtual Result Wait() = 0;

    // After Wait's error: the body is fetched again and the completion runs once more then,
    // so this run of it tells nothing of the failure.
    virtual bool Retried() const = 0;

    // A large body may still be arriving when the completion begins: its ranges are written
    // at their places meanwhile, and this says which bytes are in. Its file is the
    // completion's to remove only once Wait has returned, which waits for the last range.
    virtual const BodyArrival* Arriving() const { return nullptr; }
  };

  using ArchiveDone = std::function<void(Result error, AtomicFile& body, Verdict& verdict)>;

  virtual ~Fetcher() = default;

  // `alsoTouches` names what `done` writes or removes besides `dest` (a folder it unpacks
  // into, an old file it replaces). A Fetch that touches a path of an unfinished earlier one
  // (the same path, or one inside the other) completes after that one's `done` has run, so
  // the two land in the order they were made. The body must pass `expect` (its digests and
  // size) before `done` gets it. `after` and the expected size only order the start among
  // ready transfers.
  virtual void Fetch(std::string url,
                     std::string dest,
                     Done done,
                     std::vector<std::string> alsoTouches,
                     Expect expect,
                     AfterDownload after) = 0;

  // Fetch for an archive that `done` unpacks (AfterDownload::Unpack): `done` may get the body
  // before its checks are finished, and stages its members meanwhile; it commits nothing
  // before `verdict.Wait()` has returned nothing, and `done` with an error gets a verdict that
  // has none. This one checks the body first, as Fetch does.
  virtual void FetchArchive(std::string url,
                            std::string dest,
                            ArchiveDone done,
                            std::vector<std::string> alsoTouches,
                            Expect expect);

  // Tells the progress line how many Fetches the walk will make, counted before the first.
  virtual void ExpectFiles(uint64_t count) = 0;

  // Shows on the progress line that the archive `name` has `done` of its `total` members
  // unpacked; done == total ends it. Any thread, a `done` included.
  virtual void Unpacking(std::string_view name, uint64_t done, uint64_t total) = 0;

  // Returns when no unfinished Fetch touches `path` or anything inside or above it, so the
  // caller may remove it in the walk's order.
  virtual void Settle(const std::string& path) = 0;

  // Returns when every Fetch made so far has finished, its `done` included: whatever is made
  // after it, transfers and the caller's own work alike, comes after all of them.
  virtual void Wait() = 0;
};

}  // namespace corvane
