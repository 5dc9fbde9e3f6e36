/*
 * Compares the files an install record names with what is on disk and with the saved definition,
 * then works out what a repair has to install again. VerifyPack loads the record, checks its rows
 * root by root, and adds a finding for each file that fails while counting the rest as intact.
 * TreesToRepair takes those findings and drops the entries that own them from copies of the saved
 * trees. The owner keys carried by each finding link the two steps, so both need the same saved
 * definition.
 */
#include "app/verify.h"

#include "app/authoring.h"
#include "app/digest.h"
#include "app/fs.h"
#include "app/paths.h"
#include "app/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace corvane {

namespace {

// The entry at `keys` below `root`; nullptr when the tree has none there.
const FileEntry* entryAt(const FileEntry& root, const EntryKeys& keys) {
  // With no keys the root itself is the result. The pointer leads into the caller's tree, so it is
  // good only while that tree stays unchanged.
  const FileEntry* entry = &root;
  for (const std::string& key : keys) {
    auto it = entry->Children.find(key);
    if (it == entry->Children.end()) {
      return nullptr;
    }
    entry = &it->second;
  }
  return entry;
}

// What differs between the file at `path` and the checks of the "file" entry that landed
// it; nothing when it passes them. Digests are read only with Hashing::Full.
std::optional<std::string> againstDefinition(const std::string& path,
                                             const FileStamp& onDisk,
                                             const Expect& expect,
                                             Hashing hashing) {
  // The size comes from the stamp already taken, so a wrong one is reported without opening the
  // file.
  if (expect.size && *expect.size != onDisk.size) {
    return fmt::format("{} bytes where the definition says {}", onDisk.size, *expect.size);
  }
  if (hashing != Hashing::Full) {
    return std::nullopt;
  }
  // Only the first digest the definition gives is checked, in this order: with both a Sha256 and a
  // Sha1, the Sha1 is not compared.
  for (DigestKind kind : {DigestKind::Sha256, DigestKind::Sha512, DigestKind::Sha1}) {
    const std::string& want = expect.Digest(kind);
    if (want.empty()) {
      continue;
    }
    Hasher hasher(kind);
    Result err = ReadFileChunks(path, [&](std::string_view chunk) { return hasher.Update(chunk); });
    std::string got;
    if (!err) {
      err = hasher.Finish(got);
    }
    // A read failure becomes the text of this file's finding, so it does not stop the check of the
    // other files.
    if (err) {
      return fmt::format("cannot be read: {}", err->message);
    }
    // The definition may write its digest in capitals, so "AB12" is compared as "ab12". The cast
    // to unsigned char keeps tolower defined for negative chars.
    std::string lower = want;
    for (char& c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (got != lower) {
      return fmt::format("its {} differs from the definition's", DigestName(kind));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result VerifyPack(const std::string& installPath,
                  const std::string& versionPath,
                  const Corvel& saved,
                  Hashing hashing,
                  Verified& out) {
  InstallRecord record;
  if (Result err = LoadRecord(JoinPath({installPath, kRecordFolder}), record)) {
    return err;
  }
  // Without this, a pack with no record would give no rows and so no findings, which reads like an
  // intact pack.
  if (!record.exists) {
    return Error{fmt::format("{} has no install record to compare with", installPath)};
  }
  for (Root root : kRoots) {
    const bool files = root == Root::Files;
    const std::string& folder = files ? installPath : versionPath;
    const FileEntry& tree = files ? saved.Files : saved.MCLVersion;
    const auto& rows = record.Rows(root);
    std::vector<std::pair<const std::string*, const RecordRow*>> order;
    for (const auto& [rel, row] : rows) {
      order.emplace_back(&rel, &row);
    }
    // Each call below writes only slot `i`, so the outcome does not depend on the order of the
    // calls, and the findings keep the order of the rows.
    std::vector<std::optional<FileFinding>> found(order.size());
    ForEachIndex(order.size(), [&](size_t i) {
      const std::string& rel = *order[i].first;
      const RecordRow& row = *order[i].second;
      const std::string path = JoinPath({folder, rel});
      const std::string shown = files ? rel : path;
      if (!IsWithin(folder, path)) {
        // Not a file of the pack's folder: a damaged record does not send the check elsewhere.
        found[i] =
            FileFinding{FileFinding::State::Damaged, shown,
                        "the install record places it outside the pack's folder", root, row.owner};
        return;
      }
      const std::optional<FileStamp> onDisk = StatStamp(path);
      if (!onDisk) {
        found[i] = FileFinding{FileFinding::State::Missing, shown};
        found[i]->root = root;
        found[i]->owner = row.owner;
        return;
      }
      const bool sameStamp = onDisk->size == row.stamp.size && onDisk->mtimeNs == row.stamp.mtimeNs;
      // A different stamp alone is no finding: a file that was only touched or copied back still
      // passes when its bytes hash to the recorded value. A file that cannot be hashed counts as
      // different.
      if (!sameStamp) {
        ContentHash hash;
        const bool sameBytes = !HashFile(path, hash) && hash == row.stamp.hash;
        if (!sameBytes) {
          // With a recorded time of 2000, different bytes dated 2500 are Changed, while those
          // dated 2000 or 1500 are Damaged.
          found[i] = onDisk->mtimeNs > row.stamp.mtimeNs
                         ? FileFinding{FileFinding::State::Changed, shown}
                         : FileFinding{FileFinding::State::Damaged, shown,
                                       "its bytes differ from those that landed"};
          found[i]->root = root;
          found[i]->owner = row.owner;
          return;
        }
      }
      // Reached only by files that match the record. Those owned by another type of entry, such as
      // an archive, have no digest of their own to compare and count as intact.
      const FileEntry* entry = entryAt(tree, row.owner);
      if (entry != nullptr && entry->Type == "file") {
        if (std::optional<std::string> why =
                againstDefinition(path, *onDisk, entry->Expected(), hashing)) {
          found[i] = FileFinding{FileFinding::State::Damaged, shown, *why, root, row.owner};
        }
      }
    });
    for (std::optional<FileFinding>& f : found) {
      if (f) {
        out.findings.push_back(std::move(*f));
      } else {
        ++out.intact;
      }
    }
  }
  return std::nullopt;
}

std::array<FileEntry, 2> TreesToRepair(const Corvel& saved,
                                       const Verified& verified,
                                       PlayersFiles players,
                                       std::vector<std::string>& kept) {
  // The entries are dropped from copies, so lookups in `saved` still find every owner.
  std::array<FileEntry, 2> trees = {saved.Files, saved.MCLVersion};
  // An archive goes again as a whole: one with a member the player changed is kept whole
  // unless the player's files are to be replaced.
  std::array<std::vector<EntryKeys>, 2> keep;
  // This pass must finish before any entry is dropped: a missing member of an archive may be
  // listed before the changed member that keeps the archive.
  for (const FileFinding& f : verified.findings) {
    const FileEntry* entry =
        entryAt(f.root == Root::Files ? saved.Files : saved.MCLVersion, f.owner);
    if (f.state == FileFinding::State::Changed && players == PlayersFiles::Keep && entry != nullptr
        && entry->Type == "zip-archive") {
      keep[static_cast<size_t>(f.root)].push_back(f.owner);
    }
  }
  for (const FileFinding& f : verified.findings) {
    const auto& keeping = keep[static_cast<size_t>(f.root)];
    // A changed file adds nothing to `kept` by itself; the archive's name is added below only when
    // another of its members is missing or damaged.
    if (f.state == FileFinding::State::Changed && players == PlayersFiles::Keep) {
      continue;
    }
    if (std::find(keeping.begin(), keeping.end(), f.owner) != keeping.end()) {
      const std::string name = f.owner.empty() ? std::string(RootName(f.root)) : f.owner.back();
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) {
        kept.push_back(name);
      }
      continue;
    }
    // Several findings can share one owner, so the same keys may be dropped more than once.
    DropEntry(trees[static_cast<size_t>(f.root)], f.owner);
  }
  return trees;
}

}  // namespace corvane
