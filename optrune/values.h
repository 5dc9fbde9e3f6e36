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
  std::string message;
};

class Value {
 public:
  virtual ~Value() = default;
  // The kind's name, as "Flag %s was not a %s" prints it.
  virtual std::string Name() const = 0;
  // Parses and stores `text`; on error the stored value stays as it was.
  virtual std::optional<Error> Set(std::string_view text) = 0;
};

// The library's own kinds. Each owns its storage in `value`, and the flag's typed
// constructors hand out pointers into it.

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
class boolValue : public Value {
 public:
  bool value = false;

  std::string Name() const override { return "boolean"; }

  std::optional<Error> Set(std::string_view text) override;
};

// Any text, stored unchanged.
class stringValue : public Value {
 public:
  std::string value;

  std::string Name() const override { return "string"; }

  std::optional<Error> Set(std::string_view text) override;
};

// "key=value", else "key,value", else "key:value", split at the first separator.
class ssMapValue : public Value {
 public:
  std::map<std::string, std::string> value;

  std::string Name() const override { return "string-string pair"; }

  std::optional<Error> Set(std::string_view text) override;
};

// Any text, appended.
class stringArrayValue : public Value {
 public:
  std::vector<std::string> value;

  std::string Name() const override { return "string"; }

  std::optional<Error> Set(std::string_view text) override;
};

// A base-10 integer with an optional sign, stored as T when it lies within [min, max].
template <typename T>
class signedNumber : public Value {
 public:
  T value = 0;
  std::optional<Error> Set(std::string_view text) override;

 protected:
  signedNumber(int64_t min, int64_t max) : min_(min), max_(max) {}

 private:
  int64_t min_;
  int64_t max_;
};

// Digits only, stored as T when the number is at most max.
template <typename T>
class unsignedNumber : public Value {
 public:
  T value = 0;
  std::optional<Error> Set(std::string_view text) override;

 protected:
  explicit unsignedNumber(uint64_t max) : max_(max) {}

 private:
  uint64_t max_;
};

extern template class signedNumber<int8_t>;
extern template class signedNumber<int16_t>;
extern template class signedNumber<int32_t>;
extern template class signedNumber<int64_t>;
extern template class unsignedNumber<uint8_t>;
extern template class unsignedNumber<uint16_t>;
extern template class unsignedNumber<uint32_t>;
extern template class unsignedNumber<uint64_t>;

// 64 bits of storage, 32 bits of accepted range.
class intValue : public signedNumber<int64_t> {
 public:
  intValue() : signedNumber(INT32_MIN, INT32_MAX) {}

  std::string Name() const override { return "integer"; }
};

// 64 bits of storage, 32 bits of accepted range.
class uintValue : public unsignedNumber<uint64_t> {
 public:
  uintValue() : unsignedNumber(UINT32_MAX) {}

  std::string Name() const override { return "unsigned integer"; }
};

class int8Value : public signedNumber<int8_t> {
 public:
  int8Value() : signedNumber(INT8_MIN, INT8_MAX) {}

  std::string Name() const override { return "8-bit integer"; }
};

class uint8Value : public unsignedNumber<uint8_t> {
 public:
  uint8Value() : unsignedNumber(UINT8_MAX) {}

  std::string Name() const override { return "unsigned 8-bit integer"; }
};

class byteValue : public unsignedNumber<uint8_t> {
 public:
  byteValue() : unsignedNumber(UINT8_MAX) {}

  std::string Name() const override { return "rune (unsigned 8-bit integer)"; }
};

class int16Value : public signedNumber<int16_t> {
 public:
  int16Value() : signedNumber(INT16_MIN, INT16_MAX) {}

  std::string Name() const override { return "16-bit integer"; }
};

class uint16Value : public unsignedNumber<uint16_t> {
 public:
  uint16Value() : unsignedNumber(UINT16_MAX) {}

  std::string Name() const override { return "unsigned 16-bit integer"; }
};

class int32Value : public signedNumber<int32_t> {
 public:
  int32Value() : signedNumber(INT32_MIN, INT32_MAX) {}

  std::string Name() const override { return "32-bit integer"; }
};

// A character code given as a decimal number, not as a character.
class runeValue : public signedNumber<int32_t> {
 public:
  runeValue() : signedNumber(INT32_MIN, INT32_MAX) {}

  std::string Name() const override { return "rune (signed 32-bit integer)"; }
};

class uint32Value : public unsignedNumber<uint32_t> {
 public:
  uint32Value() : unsignedNumber(UINT32_MAX) {}

  std::string Name() const override { return "unsigned 32-bit integer"; }
};

class int64Value : public signedNumber<int64_t> {
 public:
  int64Value() : signedNumber(INT64_MIN, INT64_MAX) {}

  std::string Name() const override { return "64-bit integer"; }
};

class uint64Value : public unsignedNumber<uint64_t> {
 public:
  uint64Value() : unsignedNumber(UINT64_MAX) {}

  std::string Name() const override { return "unsigned 64-bit integer"; }
};

// Appends one signed 64-bit integer per accepted text.
class intArrayValue : public Value {
 public:
  std::vector<int64_t> value;

  std::string Name() const override { return "integer"; }

  std::optional<Error> Set(std::string_view text) override;
};

// Appends one signed 64-bit integer per accepted text.
class int64ArrayValue : public Value {
 public:
  std::vector<int64_t> value;

  std::string Name() const override { return "64-bit integer"; }

  std::optional<Error> Set(std::string_view text) override;
};

// Decimal notation or inf/infinity/nan, rounded to the nearest float; beyond its range fails.
class float32Value : public Value {
 public:
  float value = 0;

  std::string Name() const override { return "32-bit float"; }

  std::optional<Error> Set(std::string_view text) override;
};

// Decimal notation or inf/infinity/nan; beyond the double range fails.
class float64Value : public Value {
 public:
  double value = 0;

  std::string Name() const override { return "64-bit float"; }

  std::optional<Error> Set(std::string_view text) override;
};

}  // namespace optrune
