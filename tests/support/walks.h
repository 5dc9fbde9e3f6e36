#pragma once
// Entries for tests, built the way definitions write them, and the walks run without a
// record, each on an engine of its own.

#include "app/fetcher.h"
#include "app/files.h"
#include "app/transfers.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

namespace corvane::testing_support {

FileEntry Entry(std::string type,
                std::string url,
                std::string version,
                std::string fileName = "",
                std::string side = "");

FileEntry File(std::string url,
               std::string version,
               std::string fileName = "",
               std::string side = "");

FileEntry Zip(std::string url,
              std::string version,
              std::string fileName = "",
              std::string side = "");

FileEntry Dir(std::map<std::string, FileEntry> children,
              std::string fileName = "",
              std::string side = "");

// The entry with the sha256 and size of `body`, as a pack author publishes them.
FileEntry Checked(FileEntry entry, std::string_view body);

// The entry's JSON form, as a definition holds it.
nlohmann::json EntryJson(const FileEntry& entry);

// The walks with no record, the root named "".
void InstallTree(const FileEntry& entry,
                 const std::string& path,
                 Fetcher& fetcher,
                 Side side = Side::Client);
void UpdateTree(const FileEntry& installed,
                const FileEntry& published,
                const std::string& path,
                Fetcher& fetcher,
                Side side = Side::Client);

// The same, each on an engine of its own with `settings`.
void InstallTree(const FileEntry& entry,
                 const std::string& path,
                 const TransferSettings& settings,
                 Side side = Side::Client);
void UpdateTree(const FileEntry& installed,
                const FileEntry& published,
                const std::string& path,
                const TransferSettings& settings,
                Side side = Side::Client);

}  // namespace corvane::testing_support
