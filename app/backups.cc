#include "app/backups.h"

#include "app/fs.h"
#include "app/paths.h"

#include <fmt/format.h>

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace corvane {

namespace {

constexpr FileMode kFolderMode = 0755;

std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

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
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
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
  for (int n = 1; ::access(dest.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    dest = fmt::format("{}.{}", to, n);
  }
  if (::rename(from.c_str(), dest.c_str()) != 0) {
    if (errno != EXDEV) {
      return Error{errnoText("move to backup", from)};
    }
    if (Result err = CopyFileWithMode(from, dest)) {
      return err;
    }
    if (::unlink(from.c_str()) != 0) {
      return Error{errnoText("remove", from)};
    }
  }
  landedAt = dest;
  return std::nullopt;
}

}  // namespace corvane
