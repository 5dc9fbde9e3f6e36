/*
 * Carries text and paths between the program's UTF-8 and the UTF-16 of Windows calls. SystemPath
 * checks the encoding, has Windows complete a path that is not absolute, and hands the result to
 * ExtendedLengthPath as UTF-8. SystemErrorText turns an error code into UTF-8 words.
 */
#include "app/wide.h"
#include "app/winsys.h"

#include <fmt/format.h>

#include <windows.h>

#include <vector>

namespace corvane {

namespace {

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

// Rooted at a drive (C:\) or at a server or device (\\server, \\?\).
bool isAbsolute(std::string_view path) {
  // The size test comes first so that the indexing stays in bounds; "C:a" fails at path[2] and
  // counts as relative.
  const bool drive = path.size() >= 3
                     && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))
                     && path[1] == ':' && isSeparator(path[2]);
  return drive || (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]));
}

}  // namespace

std::optional<std::wstring> WideText(std::string_view utf8) {
  std::optional<std::u16string> text = Utf16(utf8);
  if (!text) {
    return std::nullopt;
  }
  // wchar_t is 16 bits on Windows, so each unit carries over unchanged, surrogate pairs included.
  return std::wstring(text->begin(), text->end());
}

std::string NarrowText(std::wstring_view text) {
  return Utf8(std::u16string(text.begin(), text.end()));
}

std::optional<std::wstring> SystemPath(std::string_view path) {
  if (path.empty()) {
    return std::nullopt;
  }
  std::optional<std::wstring> wide = WideText(path);
  if (!wide) {
    return std::nullopt;
  }
  if (isAbsolute(path)) {
    return WideText(ExtendedLengthPath(path));
  }
  // Not absolute: the system resolves it against the working folder (a drive-relative "C:a"
  // and a rooted "\a" included), and the result gets the extended form.
  const DWORD size = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return std::nullopt;
  }
  std::vector<wchar_t> full(size);
  const DWORD length = ::GetFullPathNameW(wide->c_str(), size, full.data(), nullptr);
  // The first call's size counts the terminating NUL, a successful second call's length does not:
  // "C:\a" gives 5, then 4. A length of `size` or more means the working folder changed in between
  // and the buffer was too small.
  if (length == 0 || length >= size) {
    return std::nullopt;
  }
  return WideText(ExtendedLengthPath(NarrowText(std::wstring_view(full.data(), length))));
}

std::string SystemErrorText(unsigned long code) {
  // Stays null when FormatMessageW fails, which LocalFree accepts.
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  ::LocalFree(buffer);
  while (!text.empty()
         && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.'
             || text.back() == L' ')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("Windows error {}", code) : NarrowText(text);
}

}  // namespace corvane
