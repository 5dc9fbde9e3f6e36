// The terminal queries on Windows, where a terminal is a console: its screen buffer's window
// gives the width, and it shows the program's UTF-8 text and colour codes once asked to.
#include "app/terminal.h"

#include <windows.h>

namespace corvane {

namespace {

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
  // The console takes the program's bytes as UTF-8 instead of the OEM code page.
  ::SetConsoleOutputCP(CP_UTF8);
  bool shown = true;
  for (const StdStream stream : {StdStream::Output, StdStream::Error}) {
    const HANDLE h = handleOf(stream);
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode)) {
      continue;  // a pipe or a file takes the codes as bytes
    }
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0
        && !::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
      // An older console prints the codes as text.
      shown = shown && stream != StdStream::Output;
    }
  }
  return shown;
}

}  // namespace corvane
