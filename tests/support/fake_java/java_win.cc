// A stand-in for java.exe in the Windows end-to-end tests: it writes its working folder and
// then each argument as the C runtime parsed them, one a line in UTF-8, to the file that
// FAKE_JAVA_LOG names, and exits with status 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) {
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* log = ::_wgetenv(L"FAKE_JAVA_LOG");
  if (log == nullptr) {
    return 2;
  }
  wchar_t cwd[32768];
  if (::GetCurrentDirectoryW(32768, cwd) == 0) {
    return 3;
  }
  std::string text = utf8(cwd) + "\n";
  for (int i = 0; i < argc; ++i) {
    text += utf8(argv[i]) + "\n";
  }
  FILE* out = ::_wfopen(log, L"wb");
  if (out == nullptr) {
    return 4;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && written ? 0 : 5;
}
