/*
 * Builds a flag as a chain of calls and gives it a typed value. The typed methods go through
 * install and Custom, which swaps the value in and applies the stored default, so Default may come
 * before or after the type in the chain. The pointer they return leads into the value object
 * itself, so what setValue stores later is seen through it.
 */
#include "optrune/flags.h"

#include <utility>

namespace optrune {

namespace {

// Installs a new value of Kind on the flag and returns a pointer to its storage.
template <typename Kind>
auto* install(Flag& flag) {
  auto kind = std::make_unique<Kind>();
  // Taken before the move below empties kind; the object itself stays where it is, so the pointer
  // remains good.
  auto* storage = &kind->value;
  flag.Custom(std::move(kind));
  return storage;
}

}  // namespace

// A flag that is given no type holds a string. default_ is still empty here, so the call below
// changes nothing.
Flag::Flag() : Value(std::make_unique<StringValue>()) {
  activateDefaultValue();
}

Flag& Flag::LongKey(std::string key) {
  longKeys_.push_back(std::move(key));
  return *this;
}

Flag& Flag::ShortKey(std::string key) {
  shortKeys_.push_back(std::move(key));
  return *this;
}

Flag& Flag::Usage(std::string text) {
  usage_ = std::move(text);
  return *this;
}

Flag& Flag::Default(std::string text) {
  default_ = std::move(text);
  activateDefaultValue();
  return *this;
}

void Flag::Custom(std::unique_ptr<optrune::Value> val) {
  // With Int() followed by String(), the integer moves to replaced_ and its pointer can still be
  // read, but setValue now reaches only the string.
  if (Value) {
    replaced_.push_back(std::move(Value));
  }
  Value = std::move(val);
  activateDefaultValue();
}

bool* Flag::Bool() {
  return install<BoolValue>(*this);
}

std::string* Flag::String() {
  return install<StringValue>(*this);
}

std::map<std::string, std::string>* Flag::StringMap() {
  return install<StringMapValue>(*this);
}

std::vector<std::string>* Flag::StringArray() {
  return install<StringArrayValue>(*this);
}

std::vector<int64_t>* Flag::IntArray() {
  return install<IntArrayValue>(*this);
}

std::vector<int64_t>* Flag::Int64Array() {
  return install<Int64ArrayValue>(*this);
}

int64_t* Flag::Int() {
  return install<IntValue>(*this);
}

uint64_t* Flag::Uint() {
  return install<UintValue>(*this);
}

int8_t* Flag::Int8() {
  return install<Int8Value>(*this);
}

uint8_t* Flag::Uint8() {
  return install<Uint8Value>(*this);
}

uint8_t* Flag::Byte() {
  return install<ByteValue>(*this);
}

int16_t* Flag::Int16() {
  return install<Int16Value>(*this);
}

uint16_t* Flag::Uint16() {
  return install<Uint16Value>(*this);
}

int32_t* Flag::Int32() {
  return install<Int32Value>(*this);
}

int32_t* Flag::Rune() {
  return install<RuneValue>(*this);
}

uint32_t* Flag::Uint32() {
  return install<Uint32Value>(*this);
}

int64_t* Flag::Int64() {
  return install<Int64Value>(*this);
}

uint64_t* Flag::Uint64() {
  return install<Uint64Value>(*this);
}

float* Flag::Float32() {
  return install<Float32Value>(*this);
}

double* Flag::Float64() {
  return install<Float64Value>(*this);
}

std::optional<Error> Flag::setValue(std::string_view val) {
  return Value->Set(val);
}

void Flag::activateDefaultValue() {
  // An empty text counts as no default: Default("5") followed by Default("") leaves the value as
  // the 5 set it.
  if (default_.empty() || !Value) {
    return;
  }
  // A default the kind rejects is ignored: the value keeps what it held.
  (void)Value->Set(default_);
}

}  // namespace optrune
