#include "optrune/flagset.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <typeinfo>
#include <utility>

namespace optrune {

namespace {

bool inRange(char32_t c, char32_t first, char32_t last) {
  return c >= first && c <= last;
}

// Pairs where the upper-case letter sits at an even (or odd) code point and its lower case
// right after it.
bool upperOfPair(char32_t c, char32_t first, char32_t last) {
  return inRange(c, first, last) && (c - first) % 2 == 0;
}

// Lower case for ASCII, Latin, Greek, Cyrillic, Armenian and the fullwidth forms; it does
// not depend on the process locale.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) {
    return inRange(c, 'A', 'Z') ? c + 32 : c;
  }
  if (inRange(c, 0xC0, 0xDE) && c != 0xD7) {
    return c + 32;
  }
  switch (c) {
  case 0x130:
    return 'i';
  case 0x178:
    return 0xFF;
  case 0x1C4:
  case 0x1C5:
    return 0x1C6;
  case 0x1C7:
  case 0x1C8:
    return 0x1C9;
  case 0x1CA:
  case 0x1CB:
    return 0x1CC;
  case 0x1F1:
  case 0x1F2:
    return 0x1F3;
  case 0x1F4:
    return 0x1F5;
  case 0x386:
    return 0x3AC;
  case 0x38C:
    return 0x3CC;
  case 0x3F4:
    return 0x3B8;
  case 0x4C0:
    return 0x4CF;
  case 0x1E9E:
    return 0xDF;
  case 0x2126:
    return 0x3C9;
  case 0x212A:
    return 'k';
  case 0x212B:
    return 0xE5;
  default:
    break;
  }
  if (upperOfPair(c, 0x100, 0x12F) || upperOfPair(c, 0x132, 0x137) || upperOfPair(c, 0x139, 0x148)
      || upperOfPair(c, 0x14A, 0x177) || upperOfPair(c, 0x179, 0x17E)
      || upperOfPair(c, 0x1CD, 0x1DC) || upperOfPair(c, 0x1DE, 0x1EF)
      || upperOfPair(c, 0x1F8, 0x21F) || upperOfPair(c, 0x222, 0x233)
      || upperOfPair(c, 0x246, 0x24F) || upperOfPair(c, 0x3D8, 0x3EF)
      || upperOfPair(c, 0x460, 0x481) || upperOfPair(c, 0x48A, 0x4BF)
      || upperOfPair(c, 0x4C1, 0x4CE) || upperOfPair(c, 0x4D0, 0x52F)
      || upperOfPair(c, 0x1E00, 0x1E95) || upperOfPair(c, 0x1EA0, 0x1EFF)) {
    return c + 1;
  }
  if (inRange(c, 0x388, 0x38A)) {
    return c + 37;
  }
  if (inRange(c, 0x38E, 0x38F)) {
    return c + 63;
  }
  if (inRange(c, 0x391, 0x3AB) && c != 0x3A2) {
    return c + 32;
  }
  if (inRange(c, 0x400, 0x40F)) {
    return c + 80;
  }
  if (inRange(c, 0x410, 0x42F)) {
    return c + 32;
  }
  if (inRange(c, 0x531, 0x556)) {
    return c + 48;
  }
  if (inRange(c, 0x2160, 0x216F)) {
    return c + 16;
  }
  if (inRange(c, 0x24B6, 0x24CF)) {
    return c + 26;
  }
  if (inRange(c, 0xFF21, 0xFF3A)) {
    return c + 32;
  }
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at the front of `text` into `c` and returns its
// length, or 0 for a byte that does not start one.
size_t decodeUtf8(std::string_view text, char32_t& c) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || inRange(c, 0xD800, 0xDFFF)) {
    return 0;
  }
  return length;
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isBoolFlag(const Flag& flag) {
  return flag.Value && typeid(*flag.Value) == typeid(boolValue);
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const size_t length = decodeUtf8(text, c);
    if (length == 0) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    appendUtf8(out, lowerRune(c));
    text.remove_prefix(length);
  }
  return out;
}

Set::Set(std::vector<std::string> args) : InputArgs(std::move(args)) {}

Set New(std::vector<std::string> args) {
  return Set(std::move(args));
}

Flag& Set::Make() {
  flags.push_back(std::make_unique<Flag>());
  return *flags.back();
}

std::string Set::Arg(long i) const {
  if (i < 0 || i >= NArg()) {
    return "";
  }
  return args[static_cast<size_t>(i)];
}

std::optional<Error> Set::Parse() {
  bool endOfFlags = false;
  pendingFlag pending;
  for (size_t i = 0; i < InputArgs.size(); ++i) {
    const std::string arg = InputArgs[i];
    if (endOfFlags) {
      args.push_back(arg);
      continue;
    }
    // Checked before the pending flag, so "--" never becomes a value once it ends the flags.
    if (arg == "--" && DoubleLineEscape) {
      endOfFlags = true;
      continue;
    }
    if (pending.flag != nullptr) {
      Flag* flag = std::exchange(pending.flag, nullptr);
      if (flag->setValue(arg)) {
        return notA(pending.key, *flag);
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      if (auto e = flagFound(std::string_view(arg).substr(1), pending)) {
        return e;
      }
      continue;
    }
    args.push_back(arg);
  }
  return std::nullopt;
}

std::optional<Error> Set::err(std::string message) const {
  if (ExitOnError) {
    std::cerr << message << '\n' << std::flush;
    std::exit(1);
  }
  return Error{std::move(message)};
}

std::optional<Error> Set::notA(const std::string& key, const Flag& flag) const {
  const std::string name = flag.Value ? flag.Value->Name() : "";
  return err(fmt::format("Flag {} was not a {}", key, name));
}

std::optional<Error> Set::flagFound(std::string_view word, pendingFlag& pending) {
  std::string current(word);
  // Only the first word may carry an "=" part: a rest comes from the name before it.
  while (true) {
    std::string_view name = current;
    std::string_view inlineValue;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const lookup found = getFlag(name);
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

std::optional<Error> Set::handleFlag(const lookup& found,
                                     std::string_view inlineValue,
                                     pendingFlag& pending,
                                     std::string& more) {
  if (found.flag == nullptr) {
    return err(fmt::format("Unknown flag: {}", found.key));
  }
  Flag& flag = *found.flag;
  if (!inlineValue.empty() && found.rest.empty()) {
    if (flag.setValue(inlineValue)) {
      return notA(found.key, flag);
    }
    return std::nullopt;
  }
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
  pending = pendingFlag{&flag, found.key};
  return std::nullopt;
}

Set::lookup Set::getFlag(std::string_view name) const {
  lookup found;
  if (!name.empty() && name[0] == '-') {
    found.key = ToLower(name.substr(1));
    for (const auto& flag : flags) {
      for (const std::string& key : flag->longKeys) {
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
  found.rest = std::string(name.substr(1));
  for (const auto& flag : flags) {
    for (const std::string& key : flag->shortKeys) {
      if (key == found.key) {
        found.flag = flag.get();
        return found;
      }
    }
  }
  return found;
}

}  // namespace optrune
