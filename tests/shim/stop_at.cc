// Loaded with LD_PRELOAD into a run under test: right after the run first removes an entry
// named $CORVANE_TEST_STOP_AT, or renames a file onto that name, the process stops itself
// (SIGSTOP), so that the test acts while the run stands at that point and lets it go on with
// SIGCONT.

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

bool stopped = false;

// Stops the process the first time `path` is named as the variable says.
void stopAt(const char* path) {
  const char* name = std::getenv("CORVANE_TEST_STOP_AT");
  const char* slash = std::strrchr(path, '/');
  if (!stopped && name != nullptr && std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0) {
    stopped = true;
    ::raise(SIGSTOP);
  }
}

}  // namespace

extern "C" int unlinkat(int dirFd, const char* path, int flags) {
  using Unlinkat = int (*)(int, const char*, int);
  static const auto real = reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
  const int result = real(dirFd, path, flags);
  if (result == 0) {
    stopAt(path);
  }
  return result;
}

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(::dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  if (result == 0) {
    stopAt(to);
  }
  return result;
}
