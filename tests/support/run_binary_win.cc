// The child process of RunProgram on Windows: CreateProcessW with an absolute program name, a
// command line quoted for the C runtime's parser, a Unicode environment block, and the three
// standard streams through pipes that only the child inherits, each served by a thread.
#include "app/winsys.h"
#include "tests/support/child.h"

#include <windows.h>

#include <cwchar>
#include <functional>
#include <memory>
#include <thread>

namespace corvane::testing_support {

namespace {

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
};

using UniqueHandle = std::unique_ptr<void, HandleClose>;

std::wstring wide(const std::string& text) {
  return WideText(text).value_or(std::wstring());
}

// `arg` as the C runtime's parser reads it back: quoted when it holds a blank or a quote or
// is empty, with the backslashes before a quote or the closing quote doubled.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// A pipe with both ends inheritable; the caller takes the inheritance from its own end.
bool makePipe(UniqueHandle& read, UniqueHandle& write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) {
    return false;
  }
  read.reset(r);
  write.reset(w);
  return true;
}

// Reads `from` to its end into `sink`, calling `more` (when set) after each piece.
void drain(HANDLE from, std::string& sink, const std::function<void()>& more = {}) {
  char buf[65536];
  DWORD got = 0;
  while (::ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0) {
    sink.append(buf, got);
    if (more) {
      more();
    }
  }
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) {
    return out;
  }
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // Entries such as "=C:=C:\dir" keep each drive's working folder; the child needs none.
    if (entry[0] != L'=') {
      out.push_back(NarrowText(entry));
    }
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

RunResult RunChild(const std::string& binary,
                   const std::vector<std::string>& args,
                   const std::vector<std::string>& env,
                   const RunOptions& options) {
  RunResult result;
  UniqueHandle inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    return result;
  }
  // The test's ends stay out of every child.
  for (HANDLE h : {inWrite.get(), outRead.get(), errRead.get()}) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }

  const std::wstring program = wide(binary);
  std::wstring commandLine = quoted(program);
  for (const std::string& arg : args) {
    commandLine += L' ';
    commandLine += quoted(wide(arg));
  }
  std::wstring block;
  for (const std::string& entry : env) {
    block += wide(entry);
    block += L'\0';
  }
  block += L'\0';

  // Only the three pipe ends are inherited, so a child started by another test thread at the
  // same time holds none of them open.
  HANDLE inherited[] = {inRead.get(), outWrite.get(), errWrite.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> listBuffer(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    return result;
  }
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              sizeof inherited, nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inRead.get();
  startup.StartupInfo.hStdOutput = outWrite.get();
  startup.StartupInfo.hStdError = errWrite.get();
  startup.lpAttributeList = list;
  const std::wstring cwd = wide(options.cwd);
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  const bool interrupting = static_cast<bool>(options.interruptWhen);
  if (interrupting) {
    // A Ctrl-Break goes to a process group on the console: the child gets one of its own, so
    // that the event reaches it and not this test.
    // A process without a console gets a hidden one; with one, this fails and changes nothing.
    ::AllocConsole();
    flags |= CREATE_NEW_PROCESS_GROUP;
  }
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, block.data(), cwd.empty() ? nullptr : cwd.c_str(),
                                        &startup.StartupInfo, &process);
  ::DeleteProcThreadAttributeList(list);
  if (!started) {
    return result;
  }
  UniqueHandle child(process.hProcess);
  UniqueHandle thread(process.hThread);
  inRead.reset();
  outWrite.reset();
  errWrite.reset();

  bool killed = false;
  std::thread watchdog([&] {
    if (::WaitForSingleObject(child.get(), 2 * 60 * 1000) != WAIT_OBJECT_0) {
      killed = true;
      ::TerminateProcess(child.get(), 1);
    }
  });
  std::thread writer([&] {
    DWORD put = 0;
    size_t written = 0;
    while (written < options.input.size()
           && ::WriteFile(inWrite.get(), options.input.data() + written,
                          static_cast<DWORD>(options.input.size() - written), &put, nullptr)) {
      written += put;
    }
    // A terminal's input stays open while the program runs.
    if (interrupting) {
      ::WaitForSingleObject(child.get(), INFINITE);
    }
    inWrite.reset();
  });
  std::thread errReader([&] { drain(errRead.get(), result.err); });
  bool sent = false;
  drain(outRead.get(), result.out, [&] {
    if (interrupting && !sent && options.interruptWhen(result.out)) {
      sent = true;
      ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, process.dwProcessId);
    }
  });
  errReader.join();
  writer.join();
  watchdog.join();

  DWORD code = 0;
  ::WaitForSingleObject(child.get(), INFINITE);
  if (!killed && ::GetExitCodeProcess(child.get(), &code)) {
    result.status = static_cast<int>(code);
  }
  return result;
}

}  // namespace corvane::testing_support
