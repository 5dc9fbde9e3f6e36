#pragma once
// The Value interface and the value kinds that flags store their text in.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace optrune {

struct Error {
  // What a caller that words its own message needs to tell apart.
  enum class Kind { Other, UnknownFlag, MissingValue };

  std::string message;
  Kind kind = Kind::Other;
  std::string flag;  // UnknownFlag and MissingValue: the flag as typed, dashes included, lowered
};

class Value {
 public:
  virtual ~Value() = default;
  // The kind's name, as "Flag %s was not a %s" prints it.
  virtual std::string Name() const = 0;
  // Parses and stores `text`; on error the stored value stays as it was.
  [[nodiscard]] virtual std::optional<Error> Set(std::string_view text) = 0;
};

// The library's own kinds. Each owns its storage in `value`, and the flag's typed
// constructors hand out pointers into it.

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
class BoolValue : public Value {
 public:
  bool value = false;

  std::string Name() const override { return "boolean"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// Any text, stored unchanged.
class StringValue : public Value {
 public:
  std::string value;

  std::string Name() const override { return "string"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// "key=value", else "key,value", else "key:value", split at the first separator.
class StringMapValue : public Value {
 public:
  std::map<std::string, std::string> value;

  std::string Name() const override { return "string-string pair"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// Any text, appended.
class StringArrayValue : public Value {
 public:
  std::vector<std::string> value;

  std::string Name() const override { return "string"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// A base-10 integer with an optional sign, stored as T when it lies within [min, max].
template <typename T>
class SignedNumber : public Value {
 public:
  T value = 0;
  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;

 protected:
  SignedNumber(int64_t min, int64_t max) : min_(min), max_(max) {}

 private:
  int64_t min_;
  int64_t max_;
};

// Digits only, stored as T when the number is at most max.
template <typename T>
class UnsignedNumber : public Value {
 public:
  T value = 0;
  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;

 protected:
  explicit UnsignedNumber(uint64_t max) : max_(max) {}

 private:
  uint64_t max_;
};

extern template class SignedNumber<int8_t>;
extern template class SignedNumber<int16_t>;
extern template class SignedNumber<int32_t>;
extern template class SignedNumber<int64_t>;
extern template class UnsignedNumber<uint8_t>;
extern template class UnsignedNumber<uint16_t>;
extern template class UnsignedNumber<uint32_t>;
extern template class UnsignedNumber<uint64_t>;

// 64 bits of storage, 32 bits of accepted range.
class IntValue : public SignedNumber<int64_t> {
 public:
  IntValue() : SignedNumber(INT32_MIN, INT32_MAX) {}

  std::string Name() const override { return "integer"; }
};

// 64 bits of storage, 32 bits of accepted range.
class UintValue : public UnsignedNumber<uint64_t> {
 public:
  UintValue() : UnsignedNumber(UINT32_MAX) {}

  std::string Name() const override { return "unsigned integer"; }
};

class Int8Value : public SignedNumber<int8_t> {
 public:
  Int8Value() : SignedNumber(INT8_MIN, INT8_MAX) {}

  std::string Name() const override { return "8-bit integer"; }
};

class Uint8Value : public UnsignedNumber<uint8_t> {
 public:
  Uint8Value() : UnsignedNumber(UINT8_MAX) {}

  std::string Name() const override { return "unsigned 8-bit integer"; }
};

class ByteValue : public UnsignedNumber<uint8_t> {
 public:
  ByteValue() : UnsignedNumber(UINT8_MAX) {}

  std::string Name() const override { return "rune (unsigned 8-bit integer)"; }
};

class Int16Value : public SignedNumber<int16_t> {
 public:
  Int16Value() : SignedNumber(INT16_MIN, INT16_MAX) {}

  std::string Name() const override { return "16-bit integer"; }
};

class Uint16Value : public UnsignedNumber<uint16_t> {
 public:
  Uint16Value() : UnsignedNumber(UINT16_MAX) {}

  std::string Name() const override { return "unsigned 16-bit integer"; }
};

class Int32Value : public SignedNumber<int32_t> {
 public:
  Int32Value() : SignedNumber(INT32_MIN, INT32_MAX) {}

  std::string Name() const override { return "32-bit integer"; }
};

// A character code given as a decimal number, not as a character.
class RuneValue : public SignedNumber<int32_t> {
 public:
  RuneValue() : SignedNumber(INT32_MIN, INT32_MAX) {}

  std::string Name() const override { return "rune (signed 32-bit integer)"; }
};

class Uint32Value : public UnsignedNumber<uint32_t> {
 public:
  Uint32Value() : UnsignedNumber(UINT32_MAX) {}

  std::string Name() const override { return "unsigned 32-bit integer"; }
};

class Int64Value : public SignedNumber<int64_t> {
 public:
  Int64Value() : SignedNumber(INT64_MIN, INT64_MAX) {}

  std::string Name() const override { return "64-bit integer"; }
};

class Uint64Value : public UnsignedNumber<uint64_t> {
 public:
  Uint64Value() : UnsignedNumber(UINT64_MAX) {}

  std::string Name() const override { return "unsigned 64-bit integer"; }
};

// Appends one signed 64-bit integer per accepted text.
class IntArrayValue : public Value {
 public:
  std::vector<int64_t> value;

  std::string Name() const override { return "integer"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// Appends one signed 64-bit integer per accepted text.
class Int64ArrayValue : public Value {
 public:
  std::vector<int64_t> value;

  std::string Name() const override { return "64-bit integer"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// Decimal notation or inf/infinity/nan, rounded to the nearest float; beyond its range fails.
class Float32Value : public Value {
 public:
  float value = 0;

  std::string Name() const override { return "32-bit float"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

// Decimal notation or inf/infinity/nan; beyond the double range fails.
class Float64Value : public Value {
 public:
  double value = 0;

  std::string Name() const override { return "64-bit float"; }

  [[nodiscard]] std::optional<Error> Set(std::string_view text) override;
};

}  // namespace optrune
