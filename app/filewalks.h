#pragma once
// The install, update and remove walks over a pack's file tree: each entry becomes fetches,
// extractions and removals, and each failure one console line.

#include "app/fetcher.h"
#include "app/files.h"
#include "app/recorder.h"

#include <string>

namespace corvane {

// Where a walk runs: the side it installs for, the tree it visits, and who hears what lands,
// fails and goes.
struct WalkContext {
  corvane::Side side = corvane::Side::Client;
  Root root = Root::Files;
  Recorder& recorder;
};

// Puts the tree `entry` onto disk at `path`, its root named `name` in the lines; reports
// every failure as a log line and goes on. Returns when every fetch and extraction of the
// tree is done.
void Install(const FileEntry& entry,
             const std::string& path,
             const std::string& name,
             const WalkContext& context,
             Fetcher& fetcher);

// Brings the installed tree at `path` in line with `published`, whose root lies at
// `newpath`; reports as Install does, and returns when everything it started is done.
void Update(const FileEntry& installed,
            const FileEntry& published,
            const std::string& path,
            const std::string& newpath,
            const std::string& name,
            const WalkContext& context,
            Fetcher& fetcher);

// Takes the installed tree at `path` off the disk; it downloads nothing.
void Remove(const FileEntry& installed,
            const std::string& path,
            const std::string& name,
            const WalkContext& context);

}  // namespace corvane
