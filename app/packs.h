#pragma once
// The pack definition record Corvel and its JSON document: decoding, encoding, the local copy,
// and the check of the record's version range against a program version.

#include "app/error.h"
#include "app/files.h"
#include "app/version.h"

#include <nlohmann/json.hpp>

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct Corvel {
  std::string Name;
  std::string SimpleName;
  std::string UpdateURL;
  std::string Author;
  std::string Version;
  std::string ForgeVer;
  std::string CorvaneMin;
  std::string CorvaneMax;
  nlohmann::json ProfileArgs;  // an object, or null when the definition had none
  FileEntry MCLVersion;
  FileEntry Files;

  // Writes the compact JSON document to `path` through a temporary file; on failure the
  // previous copy stays whole.
  [[nodiscard]] Result Save(const std::string& path) const;
};

// Decodes a definition document into `out` (which the caller provides empty).
[[nodiscard]] Result DecodeCorvel(std::string_view text, Corvel& out);
[[nodiscard]] Result DecodeCorvel(std::istream& in, Corvel& out);

// Decodes one file entry's JSON form (AppendFileEntryJson writes it) by the rules of a
// definition's trees, checks and digests included; `out` is left as it was on failure.
[[nodiscard]] Result DecodeFileEntry(std::string_view text, FileEntry& out);

// The compact JSON document that Save writes.
std::string EncodeCorvel(const Corvel& corvel);

// Save of `meta` with the file trees `files` and `mclVersion` in place of its own.
[[nodiscard]] Result SaveCorvel(const Corvel& meta,
                                const FileEntry& files,
                                const FileEntry& mclVersion,
                                const std::string& path);

// The warnings that `own`, a program version, earns against the pack's
// "corvane-version-maximum" and "corvane-version-minimum", in that order; none when it lies
// within them. A bound that does not parse earns its own warning and is still compared by
// the levels it read.
std::vector<std::string> VersionRangeWarnings(const Corvel& corvel, const corvane::Version& own);

}  // namespace corvane
