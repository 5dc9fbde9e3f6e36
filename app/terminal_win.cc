// The terminal queries on Windows, where a terminal is a console: its screen buffer's window
// gives the width, and it shows the program's UTF-8 text and colour codes once asked to.
#include "app/terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace corvane {

namespace {

// What PrepareConsole changed, put back at exit: the console outlives the program.
UINT savedCodePage = 0;
std::vector<std::pair<HANDLE, DWORD>> savedModes;

void restoreConsole() {
  if (savedCodePage != 0) {
    ::SetConsoleOutputCP(savedCodePage);
  }
  for (const auto& [h, mode] : savedModes) {
    ::SetConsoleMode(h, mode);
  }
}

HANDLE handleOf(StdStream stream) {
  return ::GetStdHandle(stream == StdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(StdStream stream) {
  // _isatty also says yes for the NUL device; only a console has a console mode.
  DWORD mode = 0;
  return ::GetConsoleMode(handleOf(stream), &mode) != 0;
}

std::optional<int> TerminalColumns(StdStream stream) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(handleOf(stream), &info)) {
    return std::nullopt;
  }
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? std::optional<int>(columns) : std::nullopt;
}

void WriteUnbuffered(StdStream stream, std::string_view bytes) {
  DWORD written = 0;
  (void)::WriteFile(handleOf(stream), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr);
}

bool PrepareConsole() {
  static const bool shown = [] {
    // The C runtime's text mode would write each line feed as CR LF into pipes and files;
    // a console moves to the next line's start on a line feed alone.
    (void)::_setmode(_fileno(stdout), _O_BINARY);
    (void)::_setmode(_fileno(stderr), _O_BINARY);
    // The console takes the program's bytes as UTF-8 instead of the OEM code page.
    savedCodePage = ::GetConsoleOutputCP();
    ::SetConsoleOutputCP(CP_UTF8);
    bool colour = true;
    for (const StdStream stream : {StdStream::Output, StdStream::Error}) {
      const HANDLE h = handleOf(stream);
      DWORD mode = 0;
      if (!::GetConsoleMode(h, &mode)) {
        continue;  // a pipe or a file takes the codes as bytes
      }
      if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) {
        continue;
      }
      if (::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        savedModes.push_back({h, mode});
      } else if (stream == StdStream::Output) {
        colour = false;  // an older console prints the codes as text
      }
    }
    std::atexit(restoreConsole);
    return colour;
  }();
  return shown;
}

}  // namespace corvane
