#include "app/files.h"

namespace corvane {

bool FileEntry::checkSide(std::string_view) const {
  return false;
}

std::optional<std::string> FileEntry::path(std::string_view, std::string_view) const {
  return std::nullopt;
}

void AppendFileEntryJson(std::string&, const FileEntry&) {}

}  // namespace corvane
