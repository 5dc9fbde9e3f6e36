#pragma once
// File entries: the record of a pack's file tree, its side and path rules, and the install,
// update and remove walks over it.

#include "app/digest.h"
#include "app/error.h"
#include "app/transfers.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The side a pack is installed for: a game client or a dedicated server.
enum class Side { Client, Server };

// "client" or "server".
std::string_view SideName(Side side);

struct FileEntry {
  std::string Type;  // "file", "directory" or "zip-archive"; anything else does nothing
  std::string FileName;
  std::string Version;
  std::string Side;  // "client", "server", "both", or empty for both
  std::string URL;
  // What a "file" or "zip-archive" download must be: hex digits as given, either case, and
  // the size in bytes. Empty ones check nothing.
  std::string Sha1;
  std::string Sha256;
  std::string Sha512;
  std::optional<uint64_t> Size;
  std::map<std::string, FileEntry> Children;

  // Whether the entry is of a type that downloads, and so carries the checks above.
  bool Downloads() const { return Type == "file" || Type == "zip-archive"; }

  // The checks its download must pass.
  Expect Expected() const { return Expect{Sha1, Sha256, Sha512, Size}; }

  // Whether the entry applies to the current side.
  bool checkSide(corvane::Side side) const;

  // The entry's target path below its parent's `path`, sitting under key `name`; nothing
  // when the result would leave the parent's folder.
  std::optional<std::string> path(std::string_view parentPath, std::string_view name) const;

  // Puts the tree onto disk at `path`; reports every failure as a log line and goes on.
  // Returns when every transfer and extraction of the tree is done.
  void Install(const std::string& path,
               const std::string& name,
               corvane::Side side,
               const TransferSettings& settings) const;

  // Brings the installed tree (this) in line with `newEntry`.
  void Update(const FileEntry& newEntry,
              const std::string& path,
              const std::string& newpath,
              const std::string& name,
              corvane::Side side,
              const TransferSettings& settings) const;

  // Takes the installed tree off the disk.
  void Remove(const std::string& path, const std::string& name, corvane::Side side) const;

  // The walks' recursive steps, sharing one transfer component.
  void installWith(Transfers& transfers,
                   const std::string& path,
                   const std::string& name,
                   corvane::Side side) const;
  void updateWith(Transfers& transfers,
                  const FileEntry& newEntry,
                  const std::string& path,
                  const std::string& newpath,
                  const std::string& name,
                  corvane::Side side) const;
};

// Appends the entry's JSON form: keys "type", "filename", "version", "side", "url", "sha1",
// "sha256", "sha512", "size", "children" in that order, empty ones (but "type") left out,
// children in byte order. The checks are written for "file" and "zip-archive" entries only.
void AppendFileEntryJson(std::string& out, const FileEntry& entry);

}  // namespace corvane
