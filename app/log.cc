#include "app/log.h"

#include <atomic>
#include <iostream>
#include <mutex>

namespace corvane {

namespace {

struct Console {
  std::mutex mu;
  std::ostream* out = &std::cout;
  std::istream* in = &std::cin;
  std::function<void()> beforeLine;
  std::atomic<int> failures{0};
  std::atomic<bool> color{true};
};

Console& console() {
  static Console c;
  return c;
}

// The text without its escape sequences: each ESC "[", its parameters and its final letter.
std::string withoutEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) {
        ++i;
      }
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

void SetColor(bool on) {
  console().color = on;
}

void SetConsoleStreams(std::ostream* out, std::istream* in) {
  Console& c = console();
  std::lock_guard lock(c.mu);
  c.out = out != nullptr ? out : &std::cout;
  c.in = in != nullptr ? in : &std::cin;
}

void SetBeforeLineHook(std::function<void()> hook) {
  Console& c = console();
  std::lock_guard lock(c.mu);
  c.beforeLine = std::move(hook);
}

void WithConsoleLock(const std::function<void()>& fn) {
  Console& c = console();
  std::lock_guard lock(c.mu);
  fn();
}

void WriteLine(std::string_view prefix, std::string_view text) {
  Console& c = console();
  if (prefix == kErrorPrefix || prefix == kFatalPrefix) {
    c.failures++;
  }
  std::string line;
  if (c.color) {
    line.reserve(prefix.size() + text.size() + kNewline.size());
    line.append(prefix).append(text).append(kNewline);
  } else {
    // Only the console's own codes go; a message's text is written as it is.
    line.append(withoutEscapes(prefix)).append(text).append(withoutEscapes(kNewline));
  }

  std::lock_guard lock(c.mu);
  if (c.beforeLine) {
    c.beforeLine();
  }
  // A failed write loses the line; the caller goes on either way.
  c.out->write(line.data(), static_cast<std::streamsize>(line.size()));
  c.out->flush();
  c.out->clear();
}

std::string AskLine(std::string_view prompt) {
  Console& c = console();
  std::lock_guard lock(c.mu);
  if (c.beforeLine) {
    c.beforeLine();
  }
  c.out->write(prompt.data(), static_cast<std::streamsize>(prompt.size()));
  c.out->put(' ');
  c.out->flush();
  c.out->clear();

  // The one stream reader lives as long as the process, so answers piped in ahead reach
  // each question in turn.
  std::string answer;
  if (std::getline(*c.in, answer) && !c.in->eof()) {
    answer.push_back('\n');
  }
  return answer;
}

bool IsYes(std::string_view answer) {
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

int FailureLines() {
  return console().failures.load();
}

}  // namespace corvane
