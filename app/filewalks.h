#pragma once
// The install, update and remove walks over a pack's file tree: each entry becomes fetches,
// extractions and removals, and each failure one console line.

#include "app/fetcher.h"
#include "app/files.h"
#include "app/recorder.h"

#include <cstdint>
#include <string>

namespace corvane {

// Where a walk runs: the side it installs for, the tree it visits, and who hears what lands,
// fails and goes.
struct WalkContext {
  corvane::Side side = corvane::Side::Client;
  Root root = Root::Files;
  Recorder& recorder;
};

// What a walk did with the entries it had to fetch or remove.
struct WalkTally {
  uint64_t entries = 0;   // the entries it fetched or removed, or tried to
  uint64_t failed = 0;    // of those, the ones with a failure line
  uint64_t unparsed = 0;  // entries left as they were because a version did not parse

  WalkTally& operator+=(const WalkTally& other) {
    entries += other.entries;
    failed += other.failed;
    unparsed += other.unparsed;
    return *this;
  }
};

// Puts the tree `entry` onto disk at `path`, its root named `name` in the lines; reports
// every failure as a log line and goes on. Returns when every fetch and extraction of the
// tree is done.
WalkTally Install(const FileEntry& entry,
                  const std::string& path,
                  const std::string& name,
                  const WalkContext& context,
                  Fetcher& fetcher);

// Brings the installed tree at `path` in line with `published`, whose root lies at
// `newpath`; reports as Install does, and returns when everything it started is done.
WalkTally Update(const FileEntry& installed,
                 const FileEntry& published,
                 const std::string& path,
                 const std::string& newpath,
                 const std::string& name,
                 const WalkContext& context,
                 Fetcher& fetcher);

// Takes the installed tree at `path` off the disk; it downloads nothing.
WalkTally Remove(const FileEntry& installed,
                 const std::string& path,
                 const std::string& name,
                 const WalkContext& context);

}  // namespace corvane
