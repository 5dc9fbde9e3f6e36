#pragma once
// The check of a definition without installing it: its syntax, keys, types, versions and
// paths, and with --online what the servers say of its URLs.

#include "app/http.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct Finding {
  enum class Level { Error, Warning };

  Level level = Level::Error;
  std::string text;

  friend bool operator==(const Finding&, const Finding&) = default;
};

// A URL of a file or archive entry, with the size the entry gives.
struct EntryUrl {
  std::string where;  // "files.children.mods.children.jei"
  std::string url;
  std::optional<uint64_t> size;
};

// The findings of a definition document, in document order, and the URLs of its file and
// archive entries.
std::vector<Finding> CheckDefinitionText(std::string_view text, std::vector<EntryUrl>& urls);

// The findings of asking every URL: those that fail, and lengths that differ from the size.
std::vector<Finding> CheckUrls(const std::vector<EntryUrl>& urls, const HttpSettings& http);

// The number of single-character insertions, deletions and substitutions from `a` to `b`.
size_t EditDistance(std::string_view a, std::string_view b);

// The first of `names` fewest edits from `typed`, when that is at most two edits away: the
// name a misspelling most likely meant.
std::optional<std::string_view> NearestName(std::string_view typed,
                                            std::span<const std::string_view> names);

// Checks the definition file or URL `source`, one line per finding and a last line that
// counts them; returns 1 when there are errors, 0 otherwise.
int CheckDefinition(const std::string& source, bool online, const HttpSettings& http);

}  // namespace corvane
