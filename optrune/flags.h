#pragma once
// Flag: long and short keys bound to one typed value, declared as one builder chain.

#include "optrune/values.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace optrune {

class Set;

class Flag {
 public:
  Flag();

  Flag& LongKey(std::string key);
  Flag& ShortKey(std::string key);
  Flag& Usage(std::string usage);
  // Stores the default text and applies it at once; a text the kind rejects is ignored.
  Flag& Default(std::string text);

  // Installs a caller's value and applies the default.
  void Custom(std::unique_ptr<optrune::Value> val);

  // Each installs a new value of its kind, applies the default and returns its storage,
  // valid as long as the flag's set.
  bool* Bool();
  std::string* String();
  std::map<std::string, std::string>* StringMap();
  std::vector<std::string>* StringArray();
  std::vector<int64_t>* IntArray();
  std::vector<int64_t>* Int64Array();
  int64_t* Int();
  uint64_t* Uint();
  int8_t* Int8();
  uint8_t* Uint8();
  uint8_t* Byte();
  int16_t* Int16();
  uint16_t* Uint16();
  int32_t* Int32();
  int32_t* Rune();
  uint32_t* Uint32();
  int64_t* Int64();
  uint64_t* Uint64();
  float* Float32();
  double* Float64();

  std::unique_ptr<optrune::Value> Value;

 private:
  friend class Set;

  [[nodiscard]] std::optional<Error> setValue(std::string_view val);
  void activateDefaultValue();

  std::vector<std::string> longKeys_;
  std::vector<std::string> shortKeys_;
  std::string default_;
  std::string usage_;
  // Values replaced by a later constructor, kept so that the pointers handed out stay valid.
  std::vector<std::unique_ptr<optrune::Value>> replaced_;
};

}  // namespace optrune
