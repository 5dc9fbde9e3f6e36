/*
 * Deletes a pack's file when no record is kept.
 */
#include "app/recorder.h"

#include <filesystem>
#include <system_error>

namespace corvane {

Result NullRecorder::RemovePackFile(Root, const std::string& path, bool missingOk) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still gets removed.
  if (missingOk && !std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    return std::nullopt;
  }
  return RemoveFile(path);
}

}  // namespace corvane
