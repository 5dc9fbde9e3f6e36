/*
 * Checks how flag values turn text into stored data, at two levels. The first tests call Set
 * directly on value objects, covering which texts each kind accepts, the limits of its range, and
 * that a refused text changes nothing. The later ones go through Flag and Set, to check how
 * defaults and repeated arguments combine: lists grow, and maps gain or replace keys. Stored
 * values are mostly compared as fmt prints them, which lets one table cover unrelated types.
 */
#include "optrune/flagset.h"
#include "optrune/values.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace optrune {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// One kind under test: how to make it and how to print what it stores.
struct Kind {
  // A factory instead of a single object, so that each text can start from a fresh value.
  std::function<std::unique_ptr<Value>()> make;
  // Takes the base type, so it must be given a value made by the same Kind.
  std::function<std::string(const Value&)> show;
};

template <typename K>
Kind kind() {
  // The static_cast below is unchecked: show is valid only for an object whose real type is K.
  // Printing the list kinds as "[1]" relies on fmt/ranges.h.
  return {[] { return std::make_unique<K>(); },
          [](const Value& v) { return fmt::format("{}", static_cast<const K&>(v).value); }};
}

// The integer kinds read plain decimal only: leading zeros are fine ("007" is 7), but prefixes,
// spaces and underscores are not, and unsigned kinds refuse a sign even in "-0". For floats, too
// large is an error while too small becomes 0: as a 32-bit float "1e39" is refused and "1e-60"
// stored as 0. "16777217" is 2^24 + 1, which a 32-bit float cannot hold, so it rounds to 16777216.
TEST(ValueKinds, AcceptAndReject) {
  const struct {
    // What Name() must return. It is not unique: a list shares the name of its scalar kind,
    // although the "integer" list takes 2147483648, which the scalar refuses.
    std::string name;
    Kind kind;
    std::vector<std::pair<std::string, std::string>> accepts;  // text, stored value printed
    std::vector<std::string> rejects;
  } cases[] = {
      {"boolean",
       kind<BoolValue>(),
       {{"1", "true"},
        {"0", "false"},
        {"t", "true"},
        {"T", "true"},
        {"TRUE", "true"},
        {"True", "true"},
        {"f", "false"},
        {"F", "false"},
        {"FALSE", "false"},
        {"False", "false"}},
       {"", "yes", "tRUE", "fAlse", " true", "2"}},
      {"string", kind<StringValue>(), {{"Any Text", "Any Text"}, {"", ""}}, {}},
      {"integer",
       kind<IntValue>(),
       {{"2147483647", "2147483647"},
        {"-2147483648", "-2147483648"},
        {"+7", "7"},
        {"007", "7"},
        {"-0", "0"}},
       {"2147483648", "-2147483649", "0x10", "010x", " 1", "1 ", "", "+", "-", "+-1", "1_000",
        "1.0", "1e3", "٣"}},
      {"unsigned integer",
       kind<UintValue>(),
       {{"4294967295", "4294967295"}, {"0", "0"}, {"0004", "4"}},
       {"-1", "+1", "-0", "4294967296", "0x10", " 1", ""}},
      {"8-bit integer",
       kind<Int8Value>(),
       {{"127", "127"}, {"-128", "-128"}},
       {"128", "-129", "0x10", " 1"}},
      {"unsigned 8-bit integer",
       kind<Uint8Value>(),
       {{"255", "255"}, {"0", "0"}},
       {"256", "-1", "0x10", "1 "}},
      {"rune (unsigned 8-bit integer)", kind<ByteValue>(), {{"255", "255"}}, {"256", "a", "0x10"}},
      {"16-bit integer",
       kind<Int16Value>(),
       {{"32767", "32767"}, {"-32768", "-32768"}},
       {"32768", "-32769", "0x10"}},
      {"unsigned 16-bit integer",
       kind<Uint16Value>(),
       {{"65535", "65535"}},
       {"65536", "-1", "0x10"}},
      {"32-bit integer",
       kind<Int32Value>(),
       {{"2147483647", "2147483647"}, {"-2147483648", "-2147483648"}},
       {"2147483648", "-2147483649", "0x10"}},
      {"rune (signed 32-bit integer)",
       kind<RuneValue>(),
       {{"65", "65"}, {"-1", "-1"}},
       {"A", "2147483648", "0x10"}},
      {"unsigned 32-bit integer",
       kind<Uint32Value>(),
       {{"4294967295", "4294967295"}},
       {"4294967296", "-1", "0x10"}},
      {"64-bit integer",
       kind<Int64Value>(),
       {{"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"}},
       {"9223372036854775808", "-9223372036854775809", "0x10", " 1"}},
      {"unsigned 64-bit integer",
       kind<Uint64Value>(),
       {{"18446744073709551615", "18446744073709551615"}},
       {"18446744073709551616", "99999999999999999999999", "-1", "0x10"}},
      {"integer",
       kind<IntArrayValue>(),
       {{"2147483648", "[2147483648]"}, {"-9223372036854775808", "[-9223372036854775808]"}},
       {"9223372036854775808", "0x10", " 1", ""}},
      {"64-bit integer",
       kind<Int64ArrayValue>(),
       {{"9223372036854775807", "[9223372036854775807]"}},
       {"9223372036854775808", "0x10", "1 "}},
      {"32-bit float",
       kind<Float32Value>(),
       {{"1e38", "1e+38"},
        {"-1E38", "-1e+38"},
        {"3.4028235e38", "3.4028235e+38"},
        {"16777217", "16777216"},
        {"0.1", "0.1"},
        {"+.5", "0.5"},
        {"5.", "5"},
        {"1e-3", "0.001"},
        {"1e-60", "0"},
        {"-Inf", "-inf"},
        {"+infinity", "inf"},
        {"INFINITY", "inf"},
        {"NaN", "nan"}},
       {"1e39", "-1e39", "3.5e38", "0x1p3", "0x10", " 1", "1 ", "", ".", "e5", "1e", "1e+", "-nan",
        "nan(1)", "infinit", "1,5", "1_0"}},
      {"64-bit float",
       kind<Float64Value>(),
       {{"1e39", "1e+39"},
        {"16777217", "16777217"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"-Infinity", "-inf"},
        {"nAn", "nan"},
        {"1e-400", "0"}},
       {"1e309", "-1e309", "0x1p3", "-nan", " 1", "1.5f"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kind.make()->Name(), c.name);
    for (const auto& [text, want] : c.accepts) {
      SCOPED_TRACE("accepts \"" + text + "\"");
      // A shared value would not do here, because list kinds append and a second text would print
      // two elements.
      auto value = c.kind.make();
      EXPECT_FALSE(value->Set(text));
      EXPECT_EQ(c.kind.show(*value), want);
    }
    for (const std::string& text : c.rejects) {
      SCOPED_TRACE("rejects \"" + text + "\"");
      auto value = c.kind.make();
      // Guards accepts[0] on the next line.
      ASSERT_FALSE(c.accepts.empty());
      // Stores a good value first, so that a refused text can be seen to leave it alone. For the
      // boolean kind, "1" stores true, "yes" is refused, and the value must still print as true.
      ASSERT_FALSE(value->Set(c.accepts[0].first));
      const std::string before = c.kind.show(*value);
      EXPECT_TRUE(value->Set(text));
      EXPECT_EQ(c.kind.show(*value), before);
    }
  }
}

// An equals sign is preferred, then a comma, then a colon, wherever they stand: "a:b=c" splits at
// "=" and "a,b:c" at ",". Of several equal signs the first one counts. Spaces are kept, and either
// side may be empty.
TEST(StringMapValue, SplitsAtThePreferredSeparator) {
  const struct {
    std::string text, key, value;
  } cases[] = {
      {"a=b", "a", "b"},     {"a,b", "a", "b"},     {"a:b", "a", "b"},
      {"a:b=c", "a:b", "c"}, {"a,b:c", "a", "b:c"}, {"a=b=c", "a", "b=c"},
      {"a=", "a", ""},       {"=b", "", "b"},       {" A = B ", " A ", " B "},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StringMapValue value;
    EXPECT_FALSE(value.Set(c.text));
    EXPECT_THAT(value.value, ElementsAre(Pair(c.key, c.value)));
  }
}

// The second "a" replaces the first instead of adding an entry, and the failed Set leaves both
// keys as they were.
TEST(StringMapValue, ReplacesAKeyAndRejectsTextWithoutSeparator) {
  StringMapValue value;
  ASSERT_FALSE(value.Set("a=1"));
  ASSERT_FALSE(value.Set("b=2"));
  ASSERT_FALSE(value.Set("a=3"));

  const auto err = value.Set("ab");

  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "No pair separator found");
  EXPECT_THAT(value.value, ElementsAre(Pair("a", "3"), Pair("b", "2")));
}

// The default stays as the first element; arguments add to it and do not replace it. Long and
// short forms feed the same list in the order given.
TEST(FlagKinds, ListsFollowTheDefaultInCommandLineOrder) {
  Set set = New({"--list", "b", "-lC", "--list=D", "-n", "2", "--num=-3"});
  auto* list = set.Make().LongKey("list").ShortKey("l").Default("a").StringArray();
  auto* nums = set.Make().LongKey("num").ShortKey("n").Default("1").IntArray();

  EXPECT_FALSE(set.Parse());
  EXPECT_THAT(*list, ElementsAre("a", "b", "C", "D"));
  EXPECT_THAT(*nums, ElementsAre(1, 2, -3));
}

// "--env=Path=X" is cut twice: the parser takes the first "=" as the end of the key, and the map
// splits the remaining "Path=X" at the next one.
TEST(FlagKinds, MapKeepsTheCaseOfInlineAndNextArgumentPairs) {
  Set set = New({"--env=Path=X", "--ENV", "Home=Y", "-eLang:De"});
  auto* env = set.Make().LongKey("env").ShortKey("e").StringMap();

  EXPECT_FALSE(set.Parse());
  EXPECT_THAT(*env, UnorderedElementsAre(Pair("Path", "X"), Pair("Home", "Y"), Pair("Lang", "De")));
}

// The first default is given before the constructor and the others after it, yet all three arrive
// in call order.
TEST(FlagKinds, EachDefaultAppendsToAList) {
  Flag flag;
  auto* list = flag.Default("a").StringArray();
  flag.Default("b");
  flag.Default("c");
  EXPECT_THAT(*list, ElementsAre("a", "b", "c"));
}

template <typename T>
std::function<std::string()> reader(T* storage) {
  // Captures the pointer and not the value, so each call prints what is stored at that moment. The
  // flag that owns the storage must still be alive then.
  return [storage] { return fmt::format("{}", *storage); };
}

// The default lands the same whether it comes before or after the typed constructor, and a
// text the kind rejects leaves the initial value.
TEST(FlagKinds, DefaultBeforeOrAfterTheConstructorAgree) {
  const struct {
    std::string text;
    // Picks the typed constructor for the flag and returns a reader for its storage.
    std::function<std::function<std::string()>(Flag&)> build;
    std::string want;
  } cases[] = {
      {"client", [](Flag& f) { return reader(f.String()); }, "client"},
      {"true", [](Flag& f) { return reader(f.Bool()); }, "true"},
      {"maybe", [](Flag& f) { return reader(f.Bool()); }, "false"},
      {"-5", [](Flag& f) { return reader(f.Int()); }, "-5"},
      {"abc", [](Flag& f) { return reader(f.Int()); }, "0"},
      {"300", [](Flag& f) { return reader(f.Uint8()); }, "0"},
      {"2.5", [](Flag& f) { return reader(f.Float32()); }, "2.5"},
      {"a", [](Flag& f) { return reader(f.StringArray()); }, "[\"a\"]"},
      {"k=v", [](Flag& f) { return reader(f.StringMap()); }, "{\"k\": \"v\"}"},
      {"kv", [](Flag& f) { return reader(f.StringMap()); }, "{}"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Flag before;
    before.Default(c.text);
    // The trailing call reads at once, as the default was already set.
    EXPECT_EQ(c.build(before)(), c.want);

    Flag after;
    // The reader is taken before the default is set and called after it; it sees the new value
    // because it holds a pointer.
    const auto read = c.build(after);
    after.Default(c.text);
    EXPECT_EQ(read(), c.want);
  }
}

}  // namespace
}  // namespace optrune
