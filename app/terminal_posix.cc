// The terminal queries on POSIX systems.
#include "app/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace corvane {

namespace {

int fdOf(StdStream stream) {
  return stream == StdStream::Output ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(StdStream stream) {
  return ::isatty(fdOf(stream)) == 1;
}

std::optional<int> TerminalColumns(StdStream stream) {
  struct winsize size {};

  if (::ioctl(fdOf(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return std::nullopt;
}

void WriteUnbuffered(StdStream stream, std::string_view bytes) {
  (void)!::write(fdOf(stream), bytes.data(), bytes.size());
}

// A POSIX terminal takes the bytes as they come.
bool PrepareConsole() {
  return true;
}

}  // namespace corvane
