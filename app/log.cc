#include "app/log.h"

#include "app/interrupt.h"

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

// Clears the progress line, then writes `text` whole, under the console's lock. A failed
// write loses the text; the caller goes on either way.
void writeLocked(Console& c, std::string_view text) {
  if (c.beforeLine) {
    c.beforeLine();
  }
  c.out->write(text.data(), static_cast<std::streamsize>(text.size()));
  c.out->flush();
  c.out->clear();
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
  writeLocked(c, line);
}

std::string AskLine(std::string_view prompt) {
  Console& c = console();
  std::lock_guard lock(c.mu);
  writeLocked(c, std::string(prompt) + ' ');

  // Standard input is read a byte at a time, so answers piped in ahead reach each question
  // in turn, and the wait ends at the first Ctrl-C.
  if (c.in == &std::cin) {
    return ReadInputLine();
  }
  std::string answer;
  if (std::getline(*c.in, answer) && !c.in->eof()) {
    answer.push_back('\n');
  }
  return answer;
}

bool IsYes(std::string_view answer) {
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

bool Confirm(Answer preset, std::string_view prompt) {
  if (preset == Answer::Ask) {
    return IsYes(AskLine(prompt));
  }
  // The question and the option's answer stay in the output, as if typed.
  Console& c = console();
  std::string line(prompt);
  line.append(preset == Answer::Yes ? " y\n" : " n\n");
  std::lock_guard lock(c.mu);
  writeLocked(c, line);
  return preset == Answer::Yes;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char byte) { out += fmt::format("\\x{:02x}", byte); };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      escape(byte);
      continue;
    }
    if (byte < 0x80) {
      out.push_back(text[i]);
      continue;
    }
    // A whole UTF-8 sequence passes unless it encodes a C1 character; a byte outside any
    // sequence passes unless a terminal would read it as C1.
    size_t length = byte >= 0xf0 && byte < 0xf5 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
    if (byte >= 0xf5) {
      length = 0;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      if ((next & 0xc0) != 0x80) {
        length = 0;
        break;
      }
    }
    if (length == 0) {
      if (byte <= 0x9f) {
        escape(byte);
      } else {
        out.push_back(text[i]);
      }
      continue;
    }
    if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      escape(byte);
      escape(static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, length));
    }
    i += length - 1;
  }
  return out;
}

int FailureLines() {
  return console().failures.load();
}

}  // namespace corvane
