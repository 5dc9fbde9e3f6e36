#pragma once
// Zip extraction.

#include "app/contenthash.h"
#include "app/error.h"
#include "app/fs.h"
#include "app/stop.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

class BodyArrival;

// Runs for each member file just before it lands at its destination, with its size, time and
// the hash of its bytes and whether it replaces a file there; an error from it stops the
// extraction at that member.
using MemberLanding =
    std::function<Result(const std::string& dest, const FileStamp& stamp, bool replacing)>;

struct UnzipOptions {
  // Threads that inflate members; 0 picks one per core, at most 8. With 1 each member is
  // inflated straight into its destination's temporary file, one after another.
  unsigned threads = 0;
  // Stored and deflated members are read raw and inflated and checked here: up to a few
  // MiB in one libdeflate call, larger ones through zlib's stream; an archive of only such
  // members has its directory read here too, not by libzip. Off, libzip reads the directory
  // and every member goes through its own stream. The results are the same; the switch is
  // there to compare.
  bool fastInflate = true;
  // When set, every member lands through it, one after another in central-directory order.
  MemberLanding landing;
  // Called on the caller's thread after each member, folders included, with how many are
  // done and how many the archive holds; a progress display shows them.
  std::function<void(uint64_t done, uint64_t total)> onMember;
  // Called on an inflating thread as file members are staged ahead of their commit, with how
  // many are staged (always fewer than the total) and how many the archive holds; a progress
  // display shows the larger of this and onMember's count, so a slow unpack shows it moving.
  std::function<void(uint64_t staged, uint64_t total)> onStaged;
  // When set, nothing lands before it returns nothing: the extraction calls it once, on the
  // caller's thread, before the first member is committed, while members stage meanwhile. An
  // error from it ends the extraction with that error, nothing committed and nothing staged
  // left behind.
  std::function<Result()> approve;
  // Set while the archive's file is still being written by its download: each member is read
  // once its bytes are in, from the directory at the end of the file first. A member whose
  // bytes never come fails. Fewer threads inflate then, so the cores left serve the other
  // downloads. With `approve` set, or an archive libzip must read, the extraction waits for
  // the whole file first. Must outlive the extraction.
  const BodyArrival* arriving = nullptr;
  // Once it stops, no member lands any more and the extraction ends with an error.
  StopToken stop;
  // Names at the target's top that no member may take or lie beneath (any case of ASCII
  // letters): the program's own files, when the target is the install folder.
  std::vector<std::string> reserved;
};

// Unpacks the zip file `archive` into the folder `target`, members committed in
// central-directory order. A member whose destination leaves `target`, a member that
// inflates past the size its entry declares and a damaged member stop the extraction with an
// error that names it; members committed before a failure stay, nothing after it lands. An
// archive whose declared sizes do not fit the free space of the target's file system, or add
// up to the shape of a zip bomb, fails before anything is unpacked. A stopped extraction
// fails with "interrupted", the members committed before it kept.
[[nodiscard]] Result unzip(const std::string& archive, const std::string& target);
[[nodiscard]] Result unzip(const std::string& archive,
                           const std::string& target,
                           const UnzipOptions& options);

}  // namespace corvane
