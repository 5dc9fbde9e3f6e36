#pragma once
// File entries: the record of a pack's file tree, its side and path rules, and the install,
// update and remove walks over it.

#include "app/digest.h"
#include "app/error.h"
#include "app/transfers.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

class RecordRun;

// The side a pack is installed for: a game client or a dedicated server.
enum class Side { Client, Server };

// "client" or "server".
std::string_view SideName(Side side);

// The two trees a pack lands files in: the install folder and the launcher version folder.
enum class Root { Files, MclVersion };

inline constexpr std::array<Root, 2> kRoots = {Root::Files, Root::MclVersion};

// "files" or "mcl-version": the tree's key in the definition and its folder in a backup.
std::string_view RootName(Root root);

// The keys from a tree's root down to one entry; the root itself has none.
using EntryKeys = std::vector<std::string>;

// The checks of an entry's download, kept apart from the entry: most entries carry none and
// then cost a pointer, which counts in a tree of a hundred thousand entries.
class EntryChecks {
 public:
  EntryChecks() = default;
  EntryChecks(Expect expect);  // NOLINT(google-explicit-constructor): FileEntry{.Checks = {...}}
  EntryChecks(const EntryChecks& other);
  EntryChecks& operator=(const EntryChecks& other);
  EntryChecks(EntryChecks&&) noexcept = default;
  EntryChecks& operator=(EntryChecks&&) noexcept = default;
  ~EntryChecks() = default;

  // The checks; all empty when there are none.
  const Expect& Get() const;

  // The checks to change, made empty first when there were none.
  Expect& Edit();

  void Clear() { expect_.reset(); }

  friend bool operator==(const EntryChecks& a, const EntryChecks& b) { return a.Get() == b.Get(); }

 private:
  std::unique_ptr<Expect> expect_;
};

struct FileEntry {
  std::string Type;  // "file", "directory" or "zip-archive"; anything else does nothing
  std::string FileName;
  std::string Version;
  std::string Side;  // "client", "server", "both", or empty for both
  std::string URL;
  // What a "file" or "zip-archive" download must be: hex digits as given, either case, and
  // the size in bytes. Empty ones check nothing.
  EntryChecks Checks;
  std::map<std::string, FileEntry> Children;

  // Whether the entry is of a type that downloads, and so carries the checks above.
  bool Downloads() const { return Type == "file" || Type == "zip-archive"; }

  // The checks its download must pass.
  const Expect& Expected() const { return Checks.Get(); }

  // A copy of the entry's own fields, with no children.
  FileEntry WithoutChildren() const;

  // Whether the entry applies to the current side.
  bool checkSide(corvane::Side side) const;

  // The entry's target path below its parent's `path`, sitting under key `name`; nothing
  // when the result would leave the parent's folder, or, built for Windows, when it names
  // what Windows cannot hold.
  std::optional<std::string> path(std::string_view parentPath, std::string_view name) const;

  // Why path() refuses the entry under key `name`, as the end of an error line.
  std::string refusal(std::string_view name) const;

  // Puts the tree onto disk at `path`; reports every failure as a log line and goes on.
  // Returns when every transfer and extraction of the tree is done. With a `run`, what lands
  // and fails is told to it as the tree `root`.
  void Install(const std::string& path,
               const std::string& name,
               corvane::Side side,
               const TransferSettings& settings,
               RecordRun* run = nullptr,
               Root root = Root::Files) const;

  // Brings the installed tree (this) in line with `newEntry`.
  void Update(const FileEntry& newEntry,
              const std::string& path,
              const std::string& newpath,
              const std::string& name,
              corvane::Side side,
              const TransferSettings& settings,
              RecordRun* run = nullptr,
              Root root = Root::Files) const;

  // Takes the installed tree off the disk.
  void Remove(const std::string& path,
              const std::string& name,
              corvane::Side side,
              RecordRun* run = nullptr,
              Root root = Root::Files) const;
};

// Appends the entry's JSON form: keys "type", "filename", "version", "side", "url", "sha1",
// "sha256", "sha512", "size", "children" in that order, empty ones (but "type") left out,
// children in byte order. The checks are written for "file" and "zip-archive" entries only.
void AppendFileEntryJson(std::string& out, const FileEntry& entry);

}  // namespace corvane
