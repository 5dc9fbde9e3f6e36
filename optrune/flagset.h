#pragma once
// Set: the registered flags, the parser, and the positional arguments it collects.

#include "optrune/flags.h"
#include "optrune/lower.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace optrune {

class Set {
 public:
  Set() = default;
  explicit Set(std::vector<std::string> args);

  std::vector<std::string> InputArgs;
  bool DoubleLineEscape = false;
  bool ExitOnError = false;

  // Creates a flag with a string value and no keys, owned by the set.
  Flag& Make();

  // Parses InputArgs into the flags and the positional arguments; stops at the first error.
  // A flag that takes a value but is the last argument, or stands before the "--" that ends
  // the flags, is an error ("Option -p needs a value"): it never silently keeps its default.
  [[nodiscard]] std::optional<Error> Parse();

  const std::vector<std::string>& Args() const { return args_; }

  // Positional argument i, or "" outside the list.
  std::string Arg(long i) const;

  long NArg() const { return static_cast<long>(args_.size()); }

 private:
  // A flag found by its key; `rest` is what follows a short key in the same word; `typed` is
  // the key with the dashes it was written with.
  struct Lookup {
    Flag* flag = nullptr;
    std::string key;
    std::string rest;
    std::string typed;
  };

  // A flag that waits for the next argument as its value.
  struct PendingFlag {
    Flag* flag = nullptr;
    std::string key;
    std::string typed;
  };

  // Returns `error` as the error, or with ExitOnError prints it and ends the process.
  [[nodiscard]] std::optional<Error> err(Error error) const;
  [[nodiscard]] std::optional<Error> err(std::string message) const;
  [[nodiscard]] std::optional<Error> missingValue(const PendingFlag& pending) const;
  [[nodiscard]] std::optional<Error> notA(const std::string& key, const Flag& flag) const;
  // Resolves one flag word (the argument without its first "-"), applying values at once or
  // leaving a flag in `pending`.
  [[nodiscard]] std::optional<Error> flagFound(std::string_view word, PendingFlag& pending);
  // Applies one looked-up key; `more` receives the rest still to resolve after a boolean.
  [[nodiscard]] std::optional<Error> handleFlag(const Lookup& found,
                                                std::string_view inlineValue,
                                                PendingFlag& pending,
                                                std::string& more);
  Lookup getFlag(std::string_view name) const;

  std::vector<std::string> args_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The set over `args`, with both switches off.
Set New(std::vector<std::string> args);

}  // namespace optrune
