#include "app/backups.h"

#include "app/fs.h"
#include "app/paths.h"

#include <fmt/format.h>

#include <chrono>

namespace corvane {

namespace {

constexpr FileMode kFolderMode = 0755;

// Fails when `within` or a folder below it on the way to `folder` is a link.
[[nodiscard]] Result refuseLinks(const std::string& within, const std::string& folder) {
  std::string at = CleanPath(within);
  const std::string clean = CleanPath(folder);
  if (!IsWithin(at, clean)) {
    return Error{fmt::format("{} is not inside {}", folder, within)};
  }
  std::string_view rest = std::string_view(clean).substr(at.size());
  for (;;) {
    if (IsLink(at)) {
      return Error{fmt::format("{} is a link", at)};
    }
    while (rest.starts_with('/')) {
      rest.remove_prefix(1);
    }
    if (rest.empty()) {
      return std::nullopt;
    }
    const size_t slash = rest.find('/');
    at = JoinPath({at, rest.substr(0, slash)});
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
}

}  // namespace

std::string BackupStamp(std::chrono::system_clock::time_point when) {
  // The system clock counts UTC, so the calendar of its days is UTC's.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(seconds - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string BackupPath(std::string_view recordDir,
                       std::string_view stamp,
                       Root root,
                       std::string_view relPath) {
  return JoinPath({recordDir, "backups", stamp, RootName(root), relPath});
}

Result MoveToBackup(const std::string& from,
                    const std::string& within,
                    const std::string& to,
                    std::string& landedAt) {
  if (Result err = refuseLinks(within, DirName(to))) {
    return err;
  }
  if (Result err = MakeDirs(DirName(to), kFolderMode)) {
    return err;
  }
  std::string dest = to;
  // An earlier copy of the same file in the same second keeps its name; a name that cannot be
  // looked up is left to the move to fail on.
  for (int n = 1; !LookUp(dest); ++n) {
    dest = fmt::format("{}.{}", to, n);
  }
  bool copied = false;
  if (Result err = MoveOnto(from, dest, &copied)) {
    return Error{fmt::format("move to backup {}: {}", from, err->message)};
  }
  // Across file systems the player's file was copied: it goes once its copy is whole.
  if (copied) {
    if (Result err = RemoveFileIfPresent(from)) {
      return Error{fmt::format("remove {}: {}", from, err->message)};
    }
  }
  landedAt = dest;
  return std::nullopt;
}

}  // namespace corvane
