#pragma once
// The pack author's actions: a definition written for the files of a folder, and a
// definition file brought up to date with the bytes its entries point at. Also the options
// of the authors' and admins' actions.

#include "app/transfers.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// The options of new, refresh, check, verify, repair and list --json, as given.
struct AuthorOptions {
  std::string baseUrl;              // new: where the folder's files are published
  std::string name;                 // new: the pack's name; the folder's name when empty
  std::string simpleName;           // new: derived from the name when empty
  std::vector<std::string> unpack;  // new: globs of the .zip files that are archives to unpack
  std::string from;                 // refresh: the folder the bytes come from
  bool check = false;               // refresh: report, write nothing
  bool online = false;              // check: ask every URL too
  bool json = false;                // list: one JSON document
  bool full = false;                // verify: hash every file with the definition's digest
  bool force = false;               // repair: replace the player's changed files too
};

// The options' storage on the default flag set, declared before it is parsed.
class AuthorFlags {
 public:
  AuthorFlags();

  AuthorOptions Read() const;

 private:
  std::string* baseUrl_;
  std::string* name_;
  std::string* simpleName_;
  std::vector<std::string>* unpack_;
  std::string* from_;
  bool* check_;
  bool* online_;
  bool* json_;
  bool* full_;
  bool* force_;
};

// `text` with every byte but letters, digits and "-._~" written as %XX.
std::string PercentEncode(std::string_view text);

// `text` with each %XX turned back into its byte; a "%" not followed by two hex digits stays.
std::string PercentDecode(std::string_view text);

// Whether `name` matches the glob `pattern`: "*" any run of characters, "?" any one.
bool GlobMatch(std::string_view pattern, std::string_view name);

// Runs `work(i)` for every i below `count` on up to eight threads; returns when all are done.
void ForEachIndex(size_t count, const std::function<void(size_t)>& work);

// Writes to standard output a definition for the files below `folder`, published at
// `options.baseUrl`. Nothing is written after a fatal line; returns the exit status.
int NewDefinition(const std::string& folder, const AuthorOptions& options);

// Writes "sha256" and "size" of every file and archive entry of the definition file at
// `path`, from the bytes below `options.from` or fetched from the entries' URLs, raising the
// version of each entry whose bytes changed; the file is replaced whole, only when its text
// changes. With `options.check` nothing is written and the status is 1 when something would
// change. Returns the exit status.
int RefreshDefinition(const std::string& path,
                      const AuthorOptions& options,
                      const TransferSettings& settings);

}  // namespace corvane
