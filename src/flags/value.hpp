// The contract between the option parser and a value type of the program's own:
// the parser sets it from text, asks it for its text, and compares that with the
// text of the type's zero value to decide whether the usage listing shows a default.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tileproxy::flags {

class Value {
 public:
  virtual ~Value() = default;
  // The value's current text.
  virtual std::string String() const = 0;
  // Sets the value from text. Returns the error text, or nullopt on success;
  // a rejected text leaves the value as it was.
  virtual std::optional<std::string> Set(std::string_view text) = 0;
  // String() of a fresh zero value of the same type.
  virtual std::string ZeroString() const = 0;
  // A boolean option takes no separate argument: "-name" alone sets it from
  // "true", and only "-name=text" gives it another text.
  virtual bool IsBoolFlag() const { return false; }
};

}  // namespace tileproxy::flags
