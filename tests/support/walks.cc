/*
 * Builds file entries from plain strings and runs the program's Install and Update on them. The
 * builders all go through Entry, and Checked then adds the digest and size of a body. The walks
 * that take settings create a Transfers for the one call and pass it to the walks that take a
 * Fetcher, so no engine is shared between calls.
 */
#include "tests/support/walks.h"

#include "app/digest.h"
#include "app/filewalks.h"
#include "app/recorder.h"

#include <gtest/gtest.h>

#include <utility>

namespace corvane::testing_support {

FileEntry Entry(std::string type,
                std::string url,
                std::string version,
                std::string fileName,
                std::string side) {
  // Designated initializers must follow the order of the fields, which is not that of the
  // parameters. Fields not named keep their defaults.
  return FileEntry{.Type = std::move(type),
                   .FileName = std::move(fileName),
                   .Version = std::move(version),
                   .Side = std::move(side),
                   .URL = std::move(url)};
}

FileEntry File(std::string url, std::string version, std::string fileName, std::string side) {
  return Entry("file", std::move(url), std::move(version), std::move(fileName), std::move(side));
}

FileEntry Zip(std::string url, std::string version, std::string fileName, std::string side) {
  return Entry("zip-archive", std::move(url), std::move(version), std::move(fileName),
               std::move(side));
}

FileEntry Dir(std::map<std::string, FileEntry> children, std::string fileName, std::string side) {
  FileEntry e = Entry("directory", "", "", std::move(fileName), std::move(side));
  e.Children = std::move(children);
  return e;
}

// Works on its own copy, so the caller's entry stays as it was unless moved in.
FileEntry Checked(FileEntry entry, std::string_view body) {
  Hasher hasher(DigestKind::Sha256);
  std::string hex;
  // Both calls return true on failure, and Finish is skipped once Update has failed. The test is
  // then marked failed, but an entry is still returned.
  if (hasher.Update(body) || hasher.Finish(hex)) {
    ADD_FAILURE() << "sha256 failed";
  }
  entry.Checks.Edit().sha256 = hex;
  entry.Checks.Edit().size = body.size();
  return entry;
}

// Goes through the program's own writer, so a test sees what it really writes; text that is not
// valid JSON makes parse throw.
nlohmann::json EntryJson(const FileEntry& entry) {
  std::string text;
  AppendFileEntryJson(text, entry);
  return nlohmann::json::parse(text);
}

void InstallTree(const FileEntry& entry, const std::string& path, Fetcher& fetcher, Side side) {
  NullRecorder none;
  Install(entry, path, "", {.side = side, .root = Root::Files, .recorder = none}, fetcher);
}

void UpdateTree(const FileEntry& installed,
                const FileEntry& published,
                const std::string& path,
                Fetcher& fetcher,
                Side side) {
  NullRecorder none;
  // The same folder is given for both path arguments.
  Update(installed, published, path, path, "",
         {.side = side, .root = Root::Files, .recorder = none}, fetcher);
}

void InstallTree(const FileEntry& entry,
                 const std::string& path,
                 const TransferSettings& settings,
                 Side side) {
  Transfers transfers(settings);
  // Passing the engine picks the Fetcher overload, so this is no recursion.
  InstallTree(entry, path, transfers, side);
}

void UpdateTree(const FileEntry& installed,
                const FileEntry& published,
                const std::string& path,
                const TransferSettings& settings,
                Side side) {
  Transfers transfers(settings);
  UpdateTree(installed, published, path, transfers, side);
}

}  // namespace corvane::testing_support
