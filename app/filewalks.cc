#include "app/download.h"
#include "app/files.h"

namespace corvane {

void FileEntry::Install(const std::string&, const std::string&, const std::string&) const {}

void FileEntry::Update(const FileEntry&,
                       const std::string&,
                       const std::string&,
                       const std::string&,
                       const std::string&) const {}

void FileEntry::Remove(const std::string&, const std::string&, const std::string&) const {}

void FileEntry::installWith(Transfers&,
                            const std::string&,
                            const std::string&,
                            const std::string&) const {}

void FileEntry::updateWith(Transfers&,
                           const FileEntry&,
                           const std::string&,
                           const std::string&,
                           const std::string&,
                           const std::string&) const {}

}  // namespace corvane
