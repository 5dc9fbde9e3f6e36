#pragma once
// A file's last-write time to the precision its system keeps, for fixtures that edit a file
// and put its time back (std::filesystem built with mingw keeps whole seconds only).

#include <cstdint>
#include <string>

namespace corvane::testing_support {

// The last-write time of `path` in nanoseconds since 1970.
int64_t WriteTimeNs(const std::string& path);

// Sets the last-write time of `path`.
void SetWriteTimeNs(const std::string& path, int64_t ns);

}  // namespace corvane::testing_support
