#pragma once
// Sets an environment variable for the life of the object, then puts the old value back.

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane::testing_support {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(name, value.c_str());
  }

  ~ScopedEnv() { set(name_, old_ ? old_->c_str() : nullptr); }

  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Sets `name` to `value`, or removes it when `value` is null.
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    // An empty value removes a variable on Windows.
    ::_putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace corvane::testing_support
