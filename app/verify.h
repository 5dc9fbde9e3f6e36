#pragma once
// The check of an installed pack against its install record and its saved copy, made without
// the network: which of the files the pack landed are missing, changed by the player, or no
// longer the bytes that landed or that the definition names; and what a repair installs again.

#include "app/error.h"
#include "app/files.h"
#include "app/packs.h"

#include <array>
#include <string>
#include <vector>

namespace corvane {

enum class Hashing {
  Stamps,  // a file whose size and time are the record's counts as it landed
  Full,    // every file with a digest in the definition is hashed with it too
};

struct FileFinding {
  enum class State {
    Missing,
    Changed,  // differs from what landed and is newer: the player's edit
    Damaged,  // differs from what landed or from the definition, and is not newer
  };

  State state = State::Missing;
  std::string path;  // below the install folder, or absolute for the launcher version's files
  std::string why;   // for Damaged: what differs
  Root root = Root::Files;
  EntryKeys owner;  // the entry that landed it
};

struct Verified {
  size_t intact = 0;
  std::vector<FileFinding> findings;  // in the record's path order
};

// Checks every file the record in `installPath` names: the "files" tree's below
// `installPath`, the "mcl-version" tree's below `versionPath`. Sizes and digests come from
// `saved`, the pack's saved copy. An error when the record cannot be read or there is none.
[[nodiscard]] Result VerifyPack(const std::string& installPath,
                                const std::string& versionPath,
                                const Corvel& saved,
                                Hashing hashing,
                                Verified& out);

enum class PlayersFiles { Keep, Replace };

// The installed trees (by Root) that an update to `saved` repairs from: `saved`'s trees
// without the entries that landed a missing or damaged file, and with `players` Replace those
// that landed a changed one too. An archive with a changed member stays when the player's files
// are kept; its entry's name goes to `kept`.
std::array<FileEntry, 2> TreesToRepair(const Corvel& saved,
                                       const Verified& verified,
                                       PlayersFiles players,
                                       std::vector<std::string>& kept);

}  // namespace corvane
