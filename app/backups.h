#pragma once
// Backups of the player's files in <install>/.corvane/backups: the run's stamp, where each
// file goes, and the move that puts it there.

#include "app/error.h"
#include "app/files.h"

#include <chrono>
#include <string>
#include <string_view>

namespace corvane {

// The backup folder's name for a run started at `when`: UTC as YYYYMMDDTHHMMSSZ.
std::string BackupStamp(std::chrono::system_clock::time_point when);

// <recordDir>/backups/<stamp>/<root>/<relPath>.
std::string BackupPath(std::string_view recordDir,
                       std::string_view stamp,
                       Root root,
                       std::string_view relPath);

// Moves the file `from` to `to`, creating its folders: a rename, or a copy (mode and times
// kept) and a removal where the two lie on different file systems. A file already at `to`
// is kept; the new one then gets a numbered name beside it, returned in `landedAt`. Folders
// on the way from `within` down to `to` that are links are refused, never followed.
[[nodiscard]] Result MoveToBackup(const std::string& from,
                                  const std::string& within,
                                  const std::string& to,
                                  std::string& landedAt);

}  // namespace corvane
