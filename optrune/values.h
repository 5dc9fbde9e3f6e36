#pragma once
// The Value interface and the value kinds that flags store their text in.

#include <optional>
#include <string>
#include <string_view>

namespace optrune {

struct Error {
  std::string message;
};

class Value {
 public:
  virtual ~Value() = default;
  // The kind's name, as "Flag %s was not a %s" prints it.
  virtual std::string Name() const = 0;
  // Parses and stores `text`; on error the stored value stays as it was.
  virtual std::optional<Error> Set(std::string_view text) = 0;
};

}  // namespace optrune
