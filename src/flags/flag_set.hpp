// A command-line option parser in the classic flag-set style: options take one or
// two dashes and a value after "=" or in the next argument (a boolean option
// only after "="); parsing stops at the first non-option argument, a lone "-" or
// "--"; a bad command line or a help request (-h, -help) prints a message and
// the usage listing on standard error and ends the process with status 2.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flags/value.hpp"
#include "flags/values.hpp"

namespace tileproxy::flags {

class FlagSet {
 public:
  // program: the program's path as invoked, shown in "Usage of %s:".
  explicit FlagSet(std::string program);

  // Defines an unsigned integer option; the returned place holds its value and
  // stays valid as long as the FlagSet.
  // A name in `back quotes` inside usage names the value in the listing and
  // loses its quotes there; without one the listing names the value's type.
  uint64_t* Uint64(std::string name, uint64_t def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);

  // Defines an option over a value of the program's own. v must outlive the
  // FlagSet; its text now becomes the default text of the listing.
  void Var(Value& v, std::string name, std::string usage);

  // Parses argv[1..argc-1]. Returns only when parsing succeeded; a rejection
  // writes the message line and the usage listing, a help request the listing
  // alone, each on standard error, and then exits with status 2.
  void Parse(int argc, char** argv);

  struct Outcome {
    enum Kind { Ok, Help, Error } kind = Ok;
    std::string message;  // for Error: the message line, without line feed or usage
  };
  // The same parsing without output or exit, for tests.
  Outcome ParseArgs(const std::vector<std::string>& args);

  // The whole usage listing, header line included.
  std::string Usage() const;

  // Text placed after the "Usage of" line and after the option lines of the
  // listing; both empty unless set.
  void SetUsageFrame(std::string before, std::string after);

  // The arguments left after parsing stopped ("--" not included).
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::string valueWord;  // the type's word: "uint", "string", "float", "value"; "" for a boolean
    std::string defValue;   // the value's text when the option was defined
    bool quoteDefault = false;  // a text default is listed in quotes
    Value* value = nullptr;
    std::unique_ptr<Value> owned;  // set for the parser's own value types
  };

  void define(std::string name, std::string usage, std::string valueWord, Value* value,
              std::unique_ptr<Value> owned);
  // Defines an option over one of the parser's own value types; returns its place.
  template <typename T>
  T* defineOwned(std::string name, std::string usage, std::string valueWord, std::unique_ptr<TypedValue<T>> v);

  std::string program_;
  std::string usageBefore_, usageAfter_;
  std::map<std::string, Flag> flags_;  // ordered by name, as the listing wants
  std::vector<std::string> rest_;
};

// A usage text with every "%s" replaced by the program's name as invoked.
std::string WithProgram(std::string_view text, std::string_view program);

}  // namespace tileproxy::flags
