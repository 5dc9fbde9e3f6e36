#include "optrune/flags.h"

#include <utility>

namespace optrune {

namespace {

// Installs a new value of Kind on the flag and returns a pointer to its storage.
template <typename Kind>
auto* install(Flag& flag) {
  auto kind = std::make_unique<Kind>();
  auto* storage = &kind->value;
  flag.Custom(std::move(kind));
  return storage;
}

}  // namespace

Flag::Flag() : Value(std::make_unique<stringValue>()) {
  activateDefaultValue();
}

Flag& Flag::LongKey(std::string key) {
  longKeys.push_back(std::move(key));
  return *this;
}

Flag& Flag::ShortKey(std::string key) {
  shortKeys.push_back(std::move(key));
  return *this;
}

Flag& Flag::Usage(std::string text) {
  usage = std::move(text);
  return *this;
}

Flag& Flag::Default(std::string text) {
  defaul = std::move(text);
  activateDefaultValue();
  return *this;
}

void Flag::Custom(std::unique_ptr<optrune::Value> val) {
  if (Value) {
    replaced_.push_back(std::move(Value));
  }
  Value = std::move(val);
  activateDefaultValue();
}

bool* Flag::Bool() {
  return install<boolValue>(*this);
}

std::string* Flag::String() {
  return install<stringValue>(*this);
}

std::map<std::string, std::string>* Flag::StringMap() {
  return install<ssMapValue>(*this);
}

std::vector<std::string>* Flag::StringArray() {
  return install<stringArrayValue>(*this);
}

std::vector<int64_t>* Flag::IntArray() {
  return install<intArrayValue>(*this);
}

std::vector<int64_t>* Flag::Int64Array() {
  return install<int64ArrayValue>(*this);
}

int64_t* Flag::Int() {
  return install<intValue>(*this);
}

uint64_t* Flag::Uint() {
  return install<uintValue>(*this);
}

int8_t* Flag::Int8() {
  return install<int8Value>(*this);
}

uint8_t* Flag::Uint8() {
  return install<uint8Value>(*this);
}

uint8_t* Flag::Byte() {
  return install<byteValue>(*this);
}

int16_t* Flag::Int16() {
  return install<int16Value>(*this);
}

uint16_t* Flag::Uint16() {
  return install<uint16Value>(*this);
}

int32_t* Flag::Int32() {
  return install<int32Value>(*this);
}

int32_t* Flag::Rune() {
  return install<runeValue>(*this);
}

uint32_t* Flag::Uint32() {
  return install<uint32Value>(*this);
}

int64_t* Flag::Int64() {
  return install<int64Value>(*this);
}

uint64_t* Flag::Uint64() {
  return install<uint64Value>(*this);
}

float* Flag::Float32() {
  return install<float32Value>(*this);
}

double* Flag::Float64() {
  return install<float64Value>(*this);
}

std::optional<Error> Flag::setValue(std::string_view val) {
  return Value->Set(val);
}

void Flag::activateDefaultValue() {
  if (defaul.empty() || !Value) {
    return;
  }
  // A default the kind rejects is ignored: the value keeps what it held.
  (void)Value->Set(defaul);
}

}  // namespace optrune
