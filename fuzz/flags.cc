/*
 * Builds an argument list from fuzz bytes and parses it twice, each time with a newly declared
 * set, so that no flag value carries over from one parse to the next. Each parse is flattened into
 * text holding the error, the flag values and the remaining arguments, and the two texts must be
 * equal. The values are read after a failed parse too, so what a failing parse leaves behind has
 * to be repeatable as well.
 */
#include "fuzz/targets.h"
#include "optrune/flagset.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::fuzz {

namespace {

// What one parse leaves behind, as text, so that two parses compare.
std::string parseOnce(const std::vector<std::string>& input, bool doubleLineEscape) {
  optrune::Set set(input);
  set.DoubleLineEscape = doubleLineEscape;
  // These pointers lead into values that belong to set, so everything is copied into the state
  // text before set goes out of scope.
  bool* help = set.Make().LongKey("help").ShortKey("h").Usage("the help page").Bool();
  std::string* side = set.Make().LongKey("side").ShortKey("s").Default("client").String();
  int64_t* count = set.Make().LongKey("count").ShortKey("c").Default("3").Int();
  uint8_t* small = set.Make().LongKey("small").Uint8();
  double* ratio = set.Make().LongKey("ratio").ShortKey("r").Float64();
  auto* pairs = set.Make().LongKey("define").ShortKey("d").StringMap();
  auto* names = set.Make().LongKey("name").ShortKey("n").StringArray();
  auto* numbers = set.Make().LongKey("number").IntArray();
  bool* verbose = set.Make().ShortKey("v").Bool();

  std::string state;
  if (auto err = set.Parse()) {
    state = "error: " + err->message + "\n";
  }
  // As text, two NaN ratios match, though as doubles they would compare unequal; small is promoted
  // to int and prints as a number, not as a character.
  state += std::to_string(*help) + *side + "|" + std::to_string(*count) + "|"
           + std::to_string(*small) + "|" + std::to_string(*ratio) + "|" + std::to_string(*verbose)
           + "\n";
  for (const auto& [key, value] : *pairs) {
    state += "define " + key + "=" + value + "\n";
  }
  for (const std::string& name : *names) {
    state += "name " + name + "\n";
  }
  for (int64_t number : *numbers) {
    state += "number " + std::to_string(number) + "\n";
  }
  for (const std::string& arg : set.Args()) {
    if (std::find(input.begin(), input.end(), arg) == input.end()) {
      throw std::logic_error("the parse returned an argument it was not given: " + arg);
    }
    state += "arg " + arg + "\n";
  }
  if (set.Arg(-1) != "" || set.Arg(set.NArg()) != "") {
    throw std::logic_error("an argument outside the list is not empty");
  }
  return state;
}

}  // namespace

int FuzzFlags(const uint8_t* data, size_t size) {
  // The option byte data[0] is read next, so empty input has to leave here.
  if (size == 0) {
    return 0;
  }
  // The first byte chooses whether "--" ends the flags; the rest are the arguments.
  const bool doubleLineEscape = (data[0] & 1) != 0;
  std::vector<std::string> input;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const char* end = text + size - 1;
  // Bytes a, NUL, NUL, b give the arguments "a", "" and "b"; a NUL at the very end adds no empty
  // argument, since text then equals end.
  while (text < end) {
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', end - text));
    const char* stop = nul != nullptr ? nul : end;
    input.emplace_back(text, stop);
    text = stop + 1;
  }
  if (parseOnce(input, doubleLineEscape) != parseOnce(input, doubleLineEscape)) {
    throw std::logic_error("two parses of the same arguments differ");
  }
  return 0;
}

}  // namespace corvane::fuzz
