// Loaded with LD_PRELOAD into a run under test: right after the run's first removal of an
// entry named $CORVANE_TEST_STOP_AT, the process stops itself (SIGSTOP), so that the test
// acts while the run stands at that point and lets it go on with SIGCONT.

#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

bool stopped = false;

bool named(const char* path, const char* name) {
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

}  // namespace

extern "C" int unlinkat(int dirFd, const char* path, int flags) {
  using Unlinkat = int (*)(int, const char*, int);
  static const auto real = reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
  const int result = real(dirFd, path, flags);
  const char* name = std::getenv("CORVANE_TEST_STOP_AT");
  if (result == 0 && !stopped && name != nullptr && named(path, name)) {
    stopped = true;
    ::raise(SIGSTOP);
  }
  return result;
}
