/*
 * Pins the exact bytes the console functions write and what they hand back from input. Most tests
 * point the shared console streams at string streams, make a run of log or prompt calls, and
 * compare the whole captured text at the end, so order and spacing count as much as wording. The
 * yes/no and escaping tests need no console and call their functions directly on a table of cases.
 */
#include "app/log.h"

#include "app/error.h"

#include <gtest/gtest.h>

#include <sstream>

namespace corvane {
namespace {

// Routes the console to string streams for one test.
class ConsoleCapture {
 public:
  // Hands out the addresses of both members, so the object must stay in place and outlive the
  // console calls of its test.
  explicit ConsoleCapture(std::string input = "") : in_(std::move(input)) {
    SetConsoleStreams(&out_, &in_);
  }

  // Runs before the members are destroyed, so the console is not left pointing at dead streams.
  ~ConsoleCapture() { SetConsoleStreams(nullptr, nullptr); }

  std::string Output() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::istringstream in_;
};

// An info line has no opening colour yet still ends in the reset code, which comes before the
// newline. The numbered placeholders pick arguments by index: {2} is "Me" and {1} is "1.1".
TEST(Console, LineBytes) {
  ConsoleCapture console;
  Infof("Creating directory {}", "mods");
  Warnf("Failed to parse maximum supported Corvane version");
  Errorf("Failed to fetch corvel definition: {}", Error{"boom"});
  Fatalf("Updating {0} by {2} to v{1} ({3}-side)", "Pack", "1.1", "Me", "client");
  Infof("two\nlines");
  EXPECT_EQ(console.Output(),
            "[Info] Creating directory mods\x1b[0m\n"
            "\x1b[33m[Warning] Failed to parse maximum supported Corvane version\x1b[0m\n"
            "\x1b[31m[Error] Failed to fetch corvel definition: boom\x1b[0m\n"
            "\x1b[35m[Fatal] Updating Pack by Me to v1.1 (client-side)\x1b[0m\n"
            "[Info] two\nlines\x1b[0m\n");
}

TEST(Console, WithoutColorPrefixesStayAndEscapesGo) {
  ConsoleCapture console;
  // The colour setting is not part of the capture, so the test must turn it back on for the tests
  // that follow.
  SetColor(false);
  Infof("Creating directory {}", "mods");
  Warnf("careful");
  Errorf("bad");
  Fatalf("worse");
  SetColor(true);
  Warnf("coloured again");
  EXPECT_EQ(console.Output(),
            "[Info] Creating directory mods\n"
            "[Warning] careful\n"
            "[Error] bad\n"
            "[Fatal] worse\n"
            "\x1b[33m[Warning] coloured again\x1b[0m\n");
}

// The prompt gets one space appended even if it already ends in one, hence two after "v1.2 [y/N]".
// An empty result means the end of input, since a blank line would still carry its ending.
TEST(Console, InputfReturnsEachLineWithItsEnding) {
  ConsoleCapture console("y\r\nno\nlast");
  EXPECT_EQ(Inputf("Would you like to continue anyway [y/N]"), "y\r\n");
  EXPECT_EQ(Inputf("Would you like to install Forge v{} [y/N] ", "1.2"), "no\n");
  EXPECT_EQ(Inputf("Third"), "last");
  EXPECT_EQ(Inputf("At the end"), "");
  EXPECT_EQ(console.Output(),
            "Would you like to continue anyway [y/N] "
            "Would you like to install Forge v1.2 [y/N]  "
            "Third At the end ");
}

TEST(Console, IsYesLooksAtTheFirstCharacter) {
  const struct {
    std::string_view answer;
    bool yes;
  } cases[] = {{"y\n", true}, {"Yes\n", true}, {"Y", true},    {"n\n", false},
               {"\n", false}, {"", false},     {" y\n", false}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(IsYes(c.answer), c.yes);
  }
}

// Bytes c2 9b encode U+009B, a control, so both are escaped, while c2 a0 is U+00A0 and passes. In
// the cut sequence e2 stays and only 82 is escaped. The NUL case needs its explicit length, or the
// view would stop short of it.
TEST(EscapeControls, Cases) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"Nice\x1b]0;pwned\x07\x1b[2J", "Nice\\x1b]0;pwned\\x07\\x1b[2J"},
      {"a\nb\r\x7f", "a\\x0ab\\x0d\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {std::string_view("nul\0", 4), "nul\\x00"},
      // C1 in UTF-8, and as a lone byte; other characters pass whole.
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"\x9b"
       "31m",
       "\\x9b31m"},
      {"Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae \xc2\xa0",
       "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae \xc2\xa0"},
      {"cut \xe2\x82", "cut \xe2\\x82"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

// A newline in the format breaks the line, but one inside an argument becomes the text \x0a, so an
// argument cannot start what looks like a new log line.
TEST(Console, ArgumentsAreEscapedAndTheFormatIsNot) {
  ConsoleCapture console("\n");
  Infof("Installing {0} v{1}\n{2}", "Evil\x1b[2J", std::string("1\n[Info] ok"), 3);
  Errorf("{}", Error{"server said \x1b]0;x\x07"});
  (void)Inputf("Uninstall {} [y/N] ", "\x1b[31mRed");
  EXPECT_EQ(console.Output(),
            "[Info] Installing Evil\\x1b[2J v1\\x0a[Info] ok\n3\x1b[0m\n"
            "\x1b[31m[Error] server said \\x1b]0;x\\x07\x1b[0m\n"
            "Uninstall \\x1b[31mRed [y/N]  ");
}

TEST(Console, PresetAnswersReadNothing) {
  ConsoleCapture console("n\n");
  EXPECT_TRUE(Confirm(Answer::Yes, "Continue [y/N]"));
  EXPECT_FALSE(Confirm(Answer::No, "Forge [y/N] "));
  // The answer waiting on the input still goes to the question that asks.
  EXPECT_FALSE(Confirmf(Answer::Ask, "Sure {} [y/N]", "x"));
  // A preset answer is written after its prompt with a newline; an asked question gets neither.
  EXPECT_EQ(console.Output(), "Continue [y/N] y\nForge [y/N]  n\nSure x [y/N] ");
}

}  // namespace
}  // namespace corvane
