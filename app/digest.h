#pragma once
// Checksums of files on disk.

#include "app/error.h"

#include <string>

namespace corvane {

// The SHA-1 of the file at `path` as 40 lower-case hex digits, read in chunks. On failure
// `hex` is left as it was.
[[nodiscard]] Result Sha1File(const std::string& path, std::string& hex);

}  // namespace corvane
