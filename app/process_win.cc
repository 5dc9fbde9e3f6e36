#include "app/process.h"
#include "app/wide.h"

#include <windows.h>

#include <cwctype>
#include <optional>
#include <string_view>

namespace corvane {

namespace {

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
};

using UniqueHandle = std::unique_ptr<void, HandleClose>;

struct AttributeListFree {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    ::HeapFree(::GetProcessHeap(), 0, list);
  }
};

using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListFree>;

std::wstring wide(std::string_view utf8) {
  std::optional<std::u16string> text = Utf16(utf8);
  return text ? std::wstring(text->begin(), text->end()) : std::wstring();
}

std::string narrow(std::wstring_view text) {
  return Utf8(std::u16string(text.begin(), text.end()));
}

// The system's words for a Windows error code.
std::string errorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 ? std::wstring(buffer, length) : std::wstring();
  ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("Windows error {}", code) : narrow(text);
}

bool isAbsolute(std::wstring_view path) {
  const bool drive = path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':'
                     && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/')
                   && (path[1] == L'\\' || path[1] == L'/');
  return drive || unc;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program `command` names, as Windows would find it but safer: a name with no folder is
// looked up only in the absolute entries of PATH (the child's folder is the install folder,
// where a pack may have put a program, and CreateProcessW would search the working folder and
// this program's own first); a name with no extension gets each of PATHEXT's, of which only
// .exe and .com count, since CreateProcessW starts a batch file through cmd.exe, whose
// command-line rules are not the ones the arguments are quoted for.
std::optional<std::wstring> findProgram(const std::wstring& command) {
  std::vector<std::wstring> extensions;
  const size_t slash = command.find_last_of(L"\\/");
  const std::wstring_view name = slash == std::wstring::npos
                                     ? std::wstring_view(command)
                                     : std::wstring_view(command).substr(slash + 1);
  if (name.find(L'.') == std::wstring_view::npos) {
    const wchar_t* pathext = ::_wgetenv(L"PATHEXT");
    std::wstring_view list = pathext != nullptr ? pathext : L".COM;.EXE;.BAT;.CMD";
    while (!list.empty()) {
      const size_t semicolon = list.find(L';');
      std::wstring extension(list.substr(0, semicolon));
      list =
          semicolon == std::wstring_view::npos ? std::wstring_view() : list.substr(semicolon + 1);
      for (wchar_t& c : extension) {
        c = static_cast<wchar_t>(std::towlower(c));
      }
      if (extension == L".exe" || extension == L".com") {
        extensions.push_back(extension);
      }
    }
  } else {
    extensions.push_back(L"");
  }
  const auto tryIn = [&](const std::wstring& base) -> std::optional<std::wstring> {
    for (const std::wstring& extension : extensions) {
      if (isFile(base + extension)) {
        return base + extension;
      }
    }
    return std::nullopt;
  };
  if (command.find_first_of(L"\\/") != std::wstring::npos) {
    return isAbsolute(command) ? tryIn(command) : std::nullopt;
  }
  const wchar_t* path = ::_wgetenv(L"PATH");
  std::wstring_view entries = path != nullptr ? path : L"";
  while (!entries.empty()) {
    const size_t semicolon = entries.find(L';');
    std::wstring entry(entries.substr(0, semicolon));
    entries =
        semicolon == std::wstring_view::npos ? std::wstring_view() : entries.substr(semicolon + 1);
    // PATH entries may be quoted when they hold a semicolon-free folder with spaces.
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!isAbsolute(entry)) {
      continue;
    }
    if (entry.back() != L'\\' && entry.back() != L'/') {
      entry += L'\\';
    }
    if (std::optional<std::wstring> found = tryIn(entry + command)) {
      return found;
    }
  }
  return std::nullopt;
}

// Appends `arg` as the C runtime's argument parser reads it back: plain when it holds no
// blank or quote, else in quotes, with each quote and the backslashes before it escaped and
// the backslashes before the closing quote doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) {
    line += L' ';
  }
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

UniqueHandle openNul(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));
}

// The file `path`, created or emptied, as an inheritable handle for a child's output.
UniqueHandle openOutput(const std::string& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(::CreateFileW(wide(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A second inheritable handle on the same open file, so that output and errors share its
// position.
UniqueHandle duplicate(HANDLE handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return UniqueHandle(INVALID_HANDLE_VALUE);
  }
  return UniqueHandle(copy);
}

}  // namespace

Result RunProcess(const std::vector<std::string>& argv,
                  const std::string& dir,
                  const std::string& output) {
  if (argv.empty()) {
    return Error{"no command to run"};
  }
  const std::string& command = argv.front();
  const std::wstring folder = wide(dir);
  const DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return Error{fmt::format("working folder {}: {}", dir, errorText(::GetLastError()))};
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error{fmt::format("working folder {}: {}", dir, errorText(ERROR_DIRECTORY))};
  }

  const std::optional<std::wstring> program = findProgram(wide(command));
  if (!program) {
    return Error{fmt::format("{}: not found on the search path", command)};
  }
  std::wstring line;
  appendQuoted(line, *program);
  for (size_t i = 1; i < argv.size(); ++i) {
    appendQuoted(line, wide(argv[i]));
  }

  UniqueHandle in = openNul(GENERIC_READ);
  UniqueHandle out = output.empty() ? openNul(GENERIC_WRITE) : openOutput(output);
  UniqueHandle err = output.empty() ? openNul(GENERIC_WRITE) : duplicate(out.get());
  if (in.get() == INVALID_HANDLE_VALUE || out.get() == INVALID_HANDLE_VALUE
      || err.get() == INVALID_HANDLE_VALUE) {
    return Error{fmt::format("{}: opening {}: {}", command, output.empty() ? "NUL" : output,
                             errorText(::GetLastError()))};
  }
  // The child inherits these three handles and no other: not the lock file's, nor a file
  // being written.
  HANDLE inherited[] = {in.get(), out.get(), err.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  AttributeList list(
      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size)));
  if (!list || !::InitializeProcThreadAttributeList(list.get(), 1, 0, &size)
      || !::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                      sizeof(inherited), nullptr, nullptr)) {
    return Error{fmt::format("{}: {}", command, errorText(::GetLastError()))};
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  startup.lpAttributeList = list.get();
  PROCESS_INFORMATION info{};
  // The application name is the absolute program found above, so CreateProcessW does not
  // search for it; the command line is the child's own writable copy.
  if (!::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, folder.c_str(),
                        &startup.StartupInfo, &info)) {
    return Error{fmt::format("{}: {}", command, errorText(::GetLastError()))};
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Error{fmt::format("waiting for {}: {}", command, errorText(::GetLastError()))};
  }
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.get(), &status)) {
    return Error{fmt::format("waiting for {}: {}", command, errorText(::GetLastError()))};
  }
  if (status != 0) {
    return Error{fmt::format("{} exited with status {}", command, status)};
  }
  return std::nullopt;
}

// Every build for this system runs on Windows, whatever its version.
std::string OperatingSystemName() {
  return "Windows";
}

}  // namespace corvane
