/*
 * Turns a list of command-line words into flag values and positional arguments. Parse walks the
 * words once, left to right: a word with a leading dash goes to flagFound, which has getFlag look
 * up the name and handleFlag store a value, while a plain word becomes positional. A flag that
 * still lacks its value is remembered in a PendingFlag local to Parse, and the next word fills it.
 * Failures pass through err, which either hands the error back or ends the process.
 */
#include "optrune/flagset.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <typeinfo>
#include <utility>

namespace optrune {

namespace {

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares the exact dynamic type, so a class derived from BoolValue would not count.
bool isBoolFlag(const Flag& flag) {
  if (!flag.Value) {
    return false;
  }
  const Value& value = *flag.Value;
  return typeid(value) == typeid(BoolValue);
}

}  // namespace

Set::Set(std::vector<std::string> args) : InputArgs(std::move(args)) {}

Set New(std::vector<std::string> args) {
  return Set(std::move(args));
}

Flag& Set::Make() {
  // Each flag has its own heap allocation, so the returned reference stays valid when the vector
  // grows.
  flags_.push_back(std::make_unique<Flag>());
  return *flags_.back();
}

std::string Set::Arg(long i) const {
  if (i < 0 || i >= NArg()) {
    return "";
  }
  return args_[static_cast<size_t>(i)];
}

std::optional<Error> Set::Parse() {
  bool endOfFlags = false;
  PendingFlag pending;
  for (size_t i = 0; i < InputArgs.size(); ++i) {
    const std::string arg = InputArgs[i];
    if (endOfFlags) {
      args_.push_back(arg);
      continue;
    }
    // Checked before the pending flag, so "--" never becomes a value once it ends the flags.
    if (arg == "--" && DoubleLineEscape) {
      if (pending.flag != nullptr) {
        return missingValue(pending);
      }
      endOfFlags = true;
      continue;
    }
    if (pending.flag != nullptr) {
      // Cleared before use, so a flag takes one word only. That word is taken whole even with a
      // dash: if p needs a value, "-p -x" stores "-x" in it.
      Flag* flag = std::exchange(pending.flag, nullptr);
      if (flag->setValue(arg)) {
        return notA(pending.key, *flag);
      }
      continue;
    }
    // A lone "-" fails the size test and is positional.
    if (arg.size() > 1 && arg[0] == '-') {
      if (auto e = flagFound(std::string_view(arg).substr(1), pending)) {
        return e;
      }
      continue;
    }
    args_.push_back(arg);
  }
  if (pending.flag != nullptr) {
    return missingValue(pending);
  }
  return std::nullopt;
}

std::optional<Error> Set::err(Error error) const {
  if (ExitOnError) {
    std::cerr << error.message << '\n' << std::flush;
    std::exit(1);
  }
  return error;
}

std::optional<Error> Set::err(std::string message) const {
  return err(Error{std::move(message)});
}

std::optional<Error> Set::missingValue(const PendingFlag& pending) const {
  return err(Error{fmt::format("Option {} needs a value", pending.typed), Error::Kind::MissingValue,
                   pending.typed});
}

std::optional<Error> Set::notA(const std::string& key, const Flag& flag) const {
  const std::string name = flag.Value ? flag.Value->Name() : "";
  return err(fmt::format("Flag {} was not a {}", key, name));
}

std::optional<Error> Set::flagFound(std::string_view word, PendingFlag& pending) {
  std::string current(word);
  // Only the first word may carry an "=" part: a rest comes from the name before it.
  while (true) {
    // For "-abc" with boolean a and b, the passes see "abc", "bc" and "c"; if c takes a value, it
    // is left pending. Both views point into current, which is replaced only after their last use.
    std::string_view name = current;
    std::string_view inlineValue;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Lookup found = getFlag(name);
    std::string more;
    if (auto e = handleFlag(found, inlineValue, pending, more)) {
      return e;
    }
    if (more.empty()) {
      return std::nullopt;
    }
    current = std::move(more);
  }
}

std::optional<Error> Set::handleFlag(const Lookup& found,
                                     std::string_view inlineValue,
                                     PendingFlag& pending,
                                     std::string& more) {
  if (found.flag == nullptr) {
    return err(
        Error{fmt::format("Unknown flag: {}", found.key), Error::Kind::UnknownFlag, found.typed});
  }
  Flag& flag = *found.flag;
  // An empty inline value counts as none, so "--name=" is handled like "--name".
  if (!inlineValue.empty() && found.rest.empty()) {
    if (flag.setValue(inlineValue)) {
      return notA(found.key, flag);
    }
    return std::nullopt;
  }
  // Tested before the rest is used as a value: "-vx" with a boolean v sets it and goes on to x,
  // while "-p80" stores "80" in a p that takes a value.
  if (isBoolFlag(flag)) {
    if (flag.setValue("true")) {
      return notA(found.key, flag);
    }
    more = found.rest;
    return std::nullopt;
  }
  if (!found.rest.empty()) {
    if (flag.setValue(found.rest)) {
      return notA(found.key, flag);
    }
    return std::nullopt;
  }
  pending = PendingFlag{&flag, found.key, found.typed};
  return std::nullopt;
}

Set::Lookup Set::getFlag(std::string_view name) const {
  Lookup found;
  if (!name.empty() && name[0] == '-') {
    found.key = ToLower(name.substr(1));
    // The name still has one dash here: "--Name" arrives as "-Name" and gives the key "name" and
    // typed "--name".
    found.typed = "-" + ToLower(name);
    // When two flags share a key, the one registered first wins.
    for (const auto& flag : flags_) {
      for (const std::string& key : flag->longKeys_) {
        if (key == found.key) {
          found.flag = flag.get();
          return found;
        }
      }
    }
    return found;
  }
  if (name.empty()) {
    return found;
  }
  found.key = std::string(1, lowerAscii(name[0]));
  found.typed = "-" + found.key;
  found.rest = std::string(name.substr(1));
  for (const auto& flag : flags_) {
    for (const std::string& key : flag->shortKeys_) {
      if (key == found.key) {
        found.flag = flag.get();
        return found;
      }
    }
  }
  return found;
}

}  // namespace optrune
