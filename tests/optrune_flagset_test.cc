/*
 * Drives the flag parser from argument lists to stored values, positional arguments and errors.
 * Each test builds a set with New, registers flags through Make and a typed constructor that
 * returns a pointer to the storage, calls Parse, and then reads through those pointers. Flags must
 * therefore be registered before Parse, and the set kept while its results are read. The last
 * tests cover the process-wide default set and the Unicode lower-casing of keys.
 */
#include "optrune/defaults.h"
#include "optrune/flagset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace optrune {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The program's four options on a set of their own.
struct ProgramFlags {
  // The set is declared first, so it exists before the body registers flags on it and keeps the
  // returned pointers.
  explicit ProgramFlags(std::vector<std::string> args) : set(New(std::move(args))) {
    path = set.Make().LongKey("path").ShortKey("p").String();
    minecraft = set.Make().LongKey("minecraft").ShortKey("m").String();
    help = set.Make().LongKey("help").ShortKey("h").Bool();
    side = set.Make().LongKey("side").ShortKey("s").Default("client").String();
  }

  Set set;
  std::string* path;
  std::string* minecraft;
  bool* help;
  std::string* side;
};

// A case names only the fields that differ from an untouched run. In a group of short flags, the
// first one that takes a value swallows the rest: "-hms" sets help and gives minecraft "s". In
// "-hp=x" the key does not stand alone, so "=x" is dropped and path takes the next argument, "y".
// In "-pa=b" the "=b" goes too, leaving "a" as the value.
TEST(SetParse, Cases) {
  const struct {
    std::vector<std::string> args;
    // Copied to DoubleLineEscape. When true, a bare "--" makes everything after it positional;
    // when false, it is an unknown flag with an empty name. A flag still waiting for its value
    // meets "--" differently in the two modes: it takes it as the value when false and reports a
    // missing value when true.
    bool escape = false;
    std::string err = "";  // empty when parsing succeeds
    std::string path = "";
    std::string minecraft = "";
    bool help = false;
    // Matches the default registered in ProgramFlags, so each case that leaves it alone also
    // checks that the default survives parsing.
    std::string side = "client";
    std::vector<std::string> positional = {};
  } cases[] = {
      {.args = {"install", "http://x/A"}, .positional = {"install", "http://x/A"}},
      {.args = {"-h", "x", "-p", "y", "z"}, .path = "y", .help = true, .positional = {"x", "z"}},
      // Only the names are matched case-insensitively; every value keeps its case.
      {.args = {"--path=/Home/A"}, .path = "/Home/A"},
      {.args = {"--PATH=/Home/A"}, .path = "/Home/A"},
      {.args = {"--path", "/Home/A"}, .path = "/Home/A"},
      {.args = {"-p/Home/A"}, .path = "/Home/A"},
      {.args = {"-P/Home/A"}, .path = "/Home/A"},
      {.args = {"--Side=Server"}, .side = "Server"},
      {.args = {"--HELP"}, .help = true},
      {.args = {"-H"}, .help = true},
      {.args = {"-hp", "x"}, .path = "x", .help = true},
      {.args = {"-hP", "X"}, .path = "X", .help = true},
      {.args = {"-hpX"}, .path = "X", .help = true},
      {.args = {"-hms"}, .minecraft = "s", .help = true},
      {.args = {"-h", "--help=false"}},
      {.args = {"-h=F"}},
      {.args = {"--help=TRUE"}, .help = true},
      {.args = {"--help="}, .help = true},
      {.args = {"--help=maybe"}, .err = "Flag help was not a boolean"},
      {.args = {"--help=tRUE"}, .err = "Flag help was not a boolean"},
      // An empty inline value leaves the flag waiting for the next argument.
      {.args = {"--path=", "x"}, .path = "x"},
      {.args = {"-p=", "x"}, .path = "x"},
      // The "=" part counts only when the key stands alone in its word.
      {.args = {"-p=x"}, .path = "x"},
      {.args = {"-pa=b"}, .path = "a"},
      {.args = {"-hp=x", "y"}, .path = "y", .help = true},
      // A value taken from the next argument is never a flag.
      {.args = {"-p", "-m"}, .path = "-m"},
      {.args = {"-p", "--"}, .path = "--"},
      // A value flag with nothing after it is an error, not its default.
      {.args = {"-s"}, .err = "Option -s needs a value"},
      {.args = {"x", "--PATH"}, .err = "Option --path needs a value", .positional = {"x"}},
      {.args = {"-hp"}, .err = "Option -p needs a value", .help = true},
      {.args = {"-", ""}, .positional = {"-", ""}},
      {.args = {"--"}, .err = "Unknown flag: "},
      {.args = {"-5"}, .err = "Unknown flag: 5"},
      {.args = {"---x"}, .err = "Unknown flag: -x"},
      {.args = {"--NoSuch=Value"}, .err = "Unknown flag: nosuch"},
      {.args = {"-Z"}, .err = "Unknown flag: z"},
      {.args = {"-zh"}, .err = "Unknown flag: z"},
      {.args = {"-hz"}, .err = "Unknown flag: z", .help = true},
      // The first error stops parsing: later arguments are neither applied nor collected.
      {.args = {"a", "-p", "x", "--nope", "-h", "b"},
       .err = "Unknown flag: nope",
       .path = "x",
       .positional = {"a"}},
      {.args = {"a", "--", "-h", "b"}, .escape = true, .positional = {"a", "-h", "b"}},
      {.args = {"--", "-5", "--"}, .escape = true, .positional = {"-5", "--"}},
      {.args = {"-p", "--", "x"}, .escape = true, .err = "Option -p needs a value"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new set for each case, since positional arguments pile up across parses.
    ProgramFlags flags(c.args);
    flags.set.DoubleLineEscape = c.escape;
    const auto err = flags.set.Parse();
    // The stored values below are compared even after an error, because what was parsed before the
    // failure stays: "-hz" fails on z with help already true.
    EXPECT_EQ(err ? err->message : "", c.err);
    EXPECT_EQ(*flags.path, c.path);
    EXPECT_EQ(*flags.minecraft, c.minecraft);
    EXPECT_EQ(*flags.help, c.help);
    EXPECT_EQ(*flags.side, c.side);
    EXPECT_THAT(flags.set.Args(), ElementsAreArray(c.positional));
    EXPECT_EQ(flags.set.NArg(), static_cast<long>(c.positional.size()));
  }
}

// The flag field keeps the dashes that the message leaves out, but it is lower-cased and loses any
// "=value": "---x=1" gives "---x". A bad letter inside a group is reported alone, so "-hz" gives
// "-z". A rejected value has kind Other and no flag.
TEST(SetParse, ErrorsNameTheFlagAsTyped) {
  const struct {
    std::vector<std::string> args;
    Error::Kind kind;
    std::string flag;
  } cases[] = {
      {{"--Versoin"}, Error::Kind::UnknownFlag, "--versoin"},
      {{"---x=1"}, Error::Kind::UnknownFlag, "---x"},
      {{"-hz"}, Error::Kind::UnknownFlag, "-z"},
      {{"-m"}, Error::Kind::MissingValue, "-m"},
      {{"--minecraft"}, Error::Kind::MissingValue, "--minecraft"},
      {{"--help=maybe"}, Error::Kind::Other, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ProgramFlags flags(c.args);
    const auto err = flags.set.Parse();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_EQ(err->flag, c.flag);
  }
}

// Keys are lowered beyond ASCII while values keep their capitals. The unknown key comes last on
// purpose of order: parsing stops at the first error, so the three values before it are already
// stored.
TEST(SetParse, LowersLongKeysBeyondAscii) {
  Set set = New({"--GRÖSSE=Ä", "--ΑΛΦΑ", "Β", "--ПУТЬ=Ж", "--ÉTÉ"});
  auto* size = set.Make().LongKey("grösse").String();
  auto* alpha = set.Make().LongKey("αλφα").String();
  auto* path = set.Make().LongKey("путь").String();

  const auto err = set.Parse();

  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Unknown flag: été");
  EXPECT_EQ(*size, "Ä");
  EXPECT_EQ(*alpha, "Β");
  EXPECT_EQ(*path, "Ж");
}

// Both arguments reach the first flag, where "2" replaces "1"; the second flag keeps its empty
// initial value.
TEST(SetParse, FirstRegisteredFlagWinsASharedKey) {
  Set set = New({"-x", "1", "--both", "2"});
  auto* first = set.Make().LongKey("both").ShortKey("x").String();
  auto* second = set.Make().LongKey("both").ShortKey("x").String();

  EXPECT_FALSE(set.Parse());
  EXPECT_EQ(*first, "2");
  EXPECT_EQ(*second, "");
}

// Only the typed key is lowered, not the registered one: "--Path" is looked up as "path", which
// differs from "Path". Long and short keys must be registered in lower case to be reachable.
TEST(SetParse, KeysRegisteredInUpperCaseNeverMatch) {
  for (const std::string arg : {"--Path", "--path", "-P"}) {
    SCOPED_TRACE(arg);
    Set set = New({arg, "x"});
    set.Make().LongKey("Path").ShortKey("P").String();
    EXPECT_TRUE(set.Parse());
  }
}

// Parse does not clear the positional list, so parsing the same input twice doubles it.
TEST(SetParse, SecondParseAppendsPositionalArguments) {
  Set set = New({"a", "b"});
  EXPECT_FALSE(set.Parse());
  EXPECT_FALSE(set.Parse());
  EXPECT_THAT(set.Args(), ElementsAre("a", "b", "a", "b"));
}

// The message names the key that was used, n or number, and then the kind's own name. The default
// of 3 shows that a rejected text does not overwrite what was stored.
TEST(SetParse, ReportsTheKindOfARejectedValue) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-n", "x"}, "Flag n was not a integer"},
      {{"--number=1.5"}, "Flag number was not a integer"},
      {{"-N7x"}, "Flag n was not a integer"},
      {{"-b256"}, "Flag b was not a unsigned 8-bit integer"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Set set = New(c.args);
    auto* number = set.Make().LongKey("number").ShortKey("n").Default("3").Int();
    set.Make().ShortKey("b").Uint8();
    const auto err = set.Parse();
    EXPECT_EQ(err ? err->message : "", c.want);
    EXPECT_EQ(*number, 3);
  }
}

TEST(SetParse, CustomValueReceivesTheText) {
  struct Recorder : Value {
    // Points outside the object because the flag takes ownership of the Recorder, leaving the test
    // no handle to it.
    std::vector<std::string>* seen;

    explicit Recorder(std::vector<std::string>* s) : seen(s) {}

    std::string Name() const override { return "recorder"; }

    // An empty optional means the text was accepted.
    std::optional<Error> Set(std::string_view text) override {
      seen->emplace_back(text);
      return std::nullopt;
    }
  };

  // Declared before the set, so it is destroyed after the flag that writes to it.
  std::vector<std::string> seen;
  Set set = New({"-r", "Two", "--rec=Three"});
  // The default was given before the value existed, so it is passed on when Custom attaches one,
  // which puts "one" ahead of the command-line texts.
  set.Make().LongKey("rec").ShortKey("r").Default("one").Custom(std::make_unique<Recorder>(&seen));

  EXPECT_FALSE(set.Parse());
  EXPECT_THAT(seen, ElementsAre("one", "Two", "Three"));
}

// Index 2 is the first past the end; a negative index also gives an empty string instead of
// failing.
TEST(SetArg, OutsideTheListIsEmpty) {
  Set set = New({"a", "b"});
  ASSERT_FALSE(set.Parse());
  EXPECT_EQ(set.Arg(0), "a");
  EXPECT_EQ(set.Arg(1), "b");
  EXPECT_EQ(set.Arg(2), "");
  EXPECT_EQ(set.Arg(5), "");
  EXPECT_EQ(set.Arg(-1), "");
}

TEST(SetParseDeathTest, ExitOnErrorPrintsAndExits) {
  Set set = New({"--Nope"});
  set.ExitOnError = true;
  // The statement runs in a child process, so the exit does not end the test program; the pattern
  // is matched against the child's standard error.
  EXPECT_EXIT((void)set.Parse(), testing::ExitedWithCode(1), "^Unknown flag: nope\n$");
}

TEST(DefaultSet, HoldsTheProcessArgumentsWithoutTheProgram) {
  const char* argv[] = {"/usr/bin/corvane", "-m", "/mc", "install", "http://h/p.json", nullptr};
  // The count of 5 leaves out the closing null, and the first entry, the program path, is dropped
  // from InputArgs.
  SetProcessArgs(5, argv);
  EXPECT_EQ(DefaultSet().InputArgs,
            (std::vector<std::string>{"-m", "/mc", "install", "http://h/p.json"}));
  EXPECT_FALSE(DefaultSet().DoubleLineEscape);
  EXPECT_FALSE(DefaultSet().ExitOnError);
}

}  // namespace
}  // namespace optrune

namespace optrune {
namespace {

// Each code point maps to one code point, whatever its neighbours: a final Σ becomes σ, not ς, and
// İ becomes a plain i. The byte ff is not valid UTF-8; it passes unchanged and the B after it is
// still lowered. That literal is split because B is a hex digit and would otherwise join the \xff
// escape.
TEST(ToLower, FollowsUnicodesSimpleMapping) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"SERVER", "server"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΣΑΣ", "σασ"},
      {"ДОМ", "дом"},
      {"Ɓ", "ɓ"},
      {"Ⴀ", "ⴀ"},
      {"𐐀", "𐐨"},
      {"İ", "i"},
      {"\u212A", "k"},
      {"Ǆǅ", "ǆǆ"},
      {"ß", "ß"},
      {"a\xff"
       "B",
       "a\xff"
       "b"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

}  // namespace
}  // namespace optrune
