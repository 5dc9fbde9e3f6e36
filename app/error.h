#pragma once
// The error value that every layer returns: a message that carries its cause.

#include <fmt/format.h>

#include <optional>
#include <string>

namespace corvane {

struct Error {
  enum class Kind {
    Other,
    NotFound,  // the server answered 404
    InUse,     // another program holds the file open (InUseError)
  };

  std::string message;  // what failed, with the path or URL and the library's reason
  Kind kind = Kind::Other;
};

// An operation that can fail returns one of these: nothing on success.
using Result = std::optional<Error>;

}  // namespace corvane

// An error prints as its message, so "{}" in a log line shows it.
template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  auto format(const corvane::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
