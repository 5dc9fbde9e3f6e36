#include "optrune/values.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <system_error>

namespace optrune {

namespace {

Error syntaxError(std::string_view text) {
  return Error{fmt::format("parsing \"{}\": invalid syntax", text)};
}

Error rangeError(std::string_view text) {
  return Error{fmt::format("parsing \"{}\": value out of range", text)};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool allDigits(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    if (!isDigit(c)) {
      return false;
    }
  }
  return true;
}

// Base 10 with an optional sign; from_chars alone would also take what follows a number and
// knows no "+".
[[nodiscard]] std::optional<Error> parseSigned(std::string_view text,
                                               int64_t min,
                                               int64_t max,
                                               int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!allDigits(digits)) {
    return syntaxError(text);
  }
  // from_chars takes the "-" but not the "+".
  const char* first = negative ? digits.data() - 1 : digits.data();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(first, digits.data() + digits.size(), n, 10);
  if (ec == std::errc::result_out_of_range || n < min || n > max) {
    return rangeError(text);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return syntaxError(text);
  }
  out = n;
  return std::nullopt;
}

[[nodiscard]] std::optional<Error> parseUnsigned(std::string_view text,
                                                 uint64_t max,
                                                 uint64_t& out) {
  if (!allDigits(text)) {
    return syntaxError(text);
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (ec == std::errc::result_out_of_range || n > max) {
    return rangeError(text);
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return syntaxError(text);
  }
  out = n;
  return std::nullopt;
}

bool equalsFolded(std::string_view text, std::string_view lowerWord) {
  if (text.size() != lowerWord.size()) {
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != lowerWord[i]) {
      return false;
    }
  }
  return true;
}

enum class FloatText { Invalid, Number, Infinity, NaN };

// The accepted grammar: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits], or
// [sign] inf / infinity, or nan, the words in any case. strtod takes more (hex, blanks,
// "nan(...)"), so it only runs on text that passed this.
FloatText classifyFloat(std::string_view text) {
  std::string_view rest = text;
  bool signedText = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    signedText = true;
    rest.remove_prefix(1);
  }
  if (equalsFolded(rest, "inf") || equalsFolded(rest, "infinity")) {
    return FloatText::Infinity;
  }
  if (equalsFolded(rest, "nan")) {
    return signedText ? FloatText::Invalid : FloatText::NaN;
  }
  size_t i = 0;
  size_t mantissaDigits = 0;
  while (i < rest.size() && isDigit(rest[i])) {
    ++i;
    ++mantissaDigits;
  }
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && isDigit(rest[i])) {
      ++i;
      ++mantissaDigits;
    }
  }
  if (mantissaDigits == 0) {
    return FloatText::Invalid;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
      ++i;
    }
    size_t exponentDigits = 0;
    while (i < rest.size() && isDigit(rest[i])) {
      ++i;
      ++exponentDigits;
    }
    if (exponentDigits == 0) {
      return FloatText::Invalid;
    }
  }
  return i == rest.size() ? FloatText::Number : FloatText::Invalid;
}

// Whether a number in the grammar above (no sign, no word) lies above 1 in magnitude, from
// the place of its first non-zero digit and its exponent. Asked only of numbers outside a
// kind's range, which lie far above 1 or far below it.
bool aboveOne(std::string_view text) {
  int64_t place = 0;  // the decimal exponent of the first non-zero digit, plus one
  bool seen = false;
  bool fraction = false;
  size_t i = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
    } else if (!seen && text[i] != '0') {
      seen = true;
    } else if (!seen && fraction) {
      --place;
    }
    if (seen && !fraction && text[i] != '.') {
      ++place;
    }
  }
  int64_t exponent = 0;
  bool negative = false;
  if (i < text.size()) {
    ++i;
    if (text[i] == '+' || text[i] == '-') {
      negative = text[i] == '-';
      ++i;
    }
    for (; i < text.size() && exponent < 1'000'000; ++i) {
      exponent = exponent * 10 + (text[i] - '0');
    }
  }
  return place + (negative ? -exponent : exponent) > 0;
}

// Parses into F with std::from_chars, which reads the same text whatever the locale; an
// overflow to infinity is a range error, an underflow towards zero is not and gives zero.
template <typename F>
[[nodiscard]] std::optional<Error> parseFloat(std::string_view text, F& out) {
  const FloatText kind = classifyFloat(text);
  if (kind == FloatText::Invalid) {
    return syntaxError(text);
  }
  const bool negative = text[0] == '-';
  // from_chars takes a minus sign but no plus sign.
  const std::string_view digits = text[0] == '+' || negative ? text.substr(1) : text;
  F f = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f);
  if (end != digits.data() + digits.size()) {
    return syntaxError(text);
  }
  if (ec == std::errc::result_out_of_range) {
    if (aboveOne(digits)) {
      return rangeError(text);
    }
    f = 0;
  } else if (ec != std::errc()) {
    return syntaxError(text);
  }
  out = negative ? -f : f;
  return std::nullopt;
}

}  // namespace

std::optional<Error> BoolValue::Set(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true"
      || text == "True") {
    value = true;
    return std::nullopt;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false"
      || text == "False") {
    value = false;
    return std::nullopt;
  }
  return syntaxError(text);
}

std::optional<Error> StringValue::Set(std::string_view text) {
  value = std::string(text);
  return std::nullopt;
}

std::optional<Error> StringMapValue::Set(std::string_view text) {
  // Preference goes by this order, not by position: in "a:b=c" the separator is "=".
  size_t at = std::string_view::npos;
  for (char separator : {'=', ',', ':'}) {
    at = text.find(separator);
    if (at != std::string_view::npos) {
      break;
    }
  }
  if (at == std::string_view::npos) {
    return Error{"No pair separator found"};
  }
  value[std::string(text.substr(0, at))] = std::string(text.substr(at + 1));
  return std::nullopt;
}

std::optional<Error> StringArrayValue::Set(std::string_view text) {
  value.emplace_back(text);
  return std::nullopt;
}

template <typename T>
std::optional<Error> SignedNumber<T>::Set(std::string_view text) {
  int64_t n = 0;
  if (auto err = parseSigned(text, min_, max_, n)) {
    return err;
  }
  value = static_cast<T>(n);
  return std::nullopt;
}

template <typename T>
std::optional<Error> UnsignedNumber<T>::Set(std::string_view text) {
  uint64_t n = 0;
  if (auto err = parseUnsigned(text, max_, n)) {
    return err;
  }
  value = static_cast<T>(n);
  return std::nullopt;
}

template class SignedNumber<int8_t>;
template class SignedNumber<int16_t>;
template class SignedNumber<int32_t>;
template class SignedNumber<int64_t>;
template class UnsignedNumber<uint8_t>;
template class UnsignedNumber<uint16_t>;
template class UnsignedNumber<uint32_t>;
template class UnsignedNumber<uint64_t>;

std::optional<Error> IntArrayValue::Set(std::string_view text) {
  int64_t n = 0;
  if (auto err = parseSigned(text, INT64_MIN, INT64_MAX, n)) {
    return err;
  }
  value.push_back(n);
  return std::nullopt;
}

std::optional<Error> Int64ArrayValue::Set(std::string_view text) {
  int64_t n = 0;
  if (auto err = parseSigned(text, INT64_MIN, INT64_MAX, n)) {
    return err;
  }
  value.push_back(n);
  return std::nullopt;
}

std::optional<Error> Float32Value::Set(std::string_view text) {
  return parseFloat<float>(text, value);
}

std::optional<Error> Float64Value::Set(std::string_view text) {
  return parseFloat<double>(text, value);
}

}  // namespace optrune
