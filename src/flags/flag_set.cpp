/*
 * Defines command-line options, parses arguments against them and writes the usage listing. Each
 * option is an entry in a name-ordered map that points to a Value, which turns text into the
 * stored result. The typed definers create a Value owned by the entry, while Var points to one
 * owned by the caller; both go through define. ParseArgs does the parsing and reports an Outcome,
 * and Parse adds the output and the exit. Options must be defined before parsing, or their names
 * are refused as unknown.
 */
#include "flags/flag_set.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "console/console.hpp"
#include "flags/quote.hpp"

namespace tileproxy::flags {
namespace {

// The first `quoted` word of a usage text names the value; the listing shows
// the text without those two quotes. Without a pair, the type's own word.
std::pair<std::string, std::string> unquoteUsage(const std::string& usage, const std::string& typeWord) {
  // "write to `file` now" gives the word "file" and the text "write to file now". A single back
  // quote without a partner stays in the text as it is.
  size_t open = usage.find('`');
  if (open != std::string::npos) {
    size_t close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string word = usage.substr(open + 1, close - open - 1);
      return {word, usage.substr(0, open) + word + usage.substr(close + 1)};
    }
  }
  return {typeWord, usage};
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::define(std::string name, std::string usage, std::string valueWord, Value* value,
                     std::unique_ptr<Value> owned) {
  if (flags_.count(name) != 0) {
    // Defining an option twice is a fault in the program itself, not in its input.
    console::Err("flag redefined: " + name + "\n");
    std::abort();
  }
  Flag f;
  f.usage = std::move(usage);
  f.valueWord = std::move(valueWord);
  // Taken now, before parsing can change the value, so the listing shows the default even after
  // options were set.
  f.defValue = value->String();
  f.value = value;
  f.owned = std::move(owned);
  flags_.emplace(std::move(name), std::move(f));
}

template <typename T>
T* FlagSet::defineOwned(std::string name, std::string usage, std::string valueWord,
                        std::unique_ptr<TypedValue<T>> v) {
  // Both pointers are read before v is moved away. They stay good afterwards because only the
  // ownership moves, not the object.
  T* place = v->place();
  Value* raw = v.get();
  define(std::move(name), std::move(usage), std::move(valueWord), raw, std::move(v));
  return place;
}

uint64_t* FlagSet::Uint64(std::string name, uint64_t def, std::string usage) {
  return defineOwned(std::move(name), std::move(usage), "uint", NewUintValue(def));
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  return defineOwned(std::move(name), std::move(usage), "", NewBoolValue(def));
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  // name is copied here, not moved, because the next line looks the new entry up by it.
  std::string* place = defineOwned(name, std::move(usage), "string", NewStringValue(std::move(def)));
  flags_.at(name).quoteDefault = true;
  return place;
}

double* FlagSet::Float64(std::string name, double def, std::string usage) {
  return defineOwned(std::move(name), std::move(usage), "float", NewFloatValue(def));
}

// Usage inserts both texts as they are, so each must bring its own line feeds.
void FlagSet::SetUsageFrame(std::string before, std::string after) {
  usageBefore_ = std::move(before);
  usageAfter_ = std::move(after);
}

void FlagSet::Var(Value& v, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), v.IsBoolFlag() ? "" : "value", &v, nullptr);
}

// Options are set as they are met: one given twice is set twice, and values set before an error
// keep their new state. The leftover arguments are replaced only when the outcome is Ok.
FlagSet::Outcome FlagSet::ParseArgs(const std::vector<std::string>& args) {
  size_t i = 0;
  auto stopAt = [&](size_t next) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return Outcome{Outcome::Ok, {}};
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return stopAt(i);
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) return stopAt(i + 1);  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::Error, "bad flag syntax: " + arg};
    ++i;

    bool hasValue = false;
    std::string_view value;
    // Only the first "=" splits: "-o=a=b" gives the name "o" and the value "a=b". "-o=" counts as
    // having a value, an empty one, so the next argument is not taken.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      // Reached only when the lookup fails, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") return {Outcome::Help, {}};
      return {Outcome::Error, "flag provided but not defined: -" + std::string(name)};
    }
    Value& v = *it->second.value;
    if (v.IsBoolFlag()) {
      // The next argument is never taken as a boolean's value: in "-v false" the word "false" is a
      // non-option argument and ends the parsing.
      if (!hasValue) {
        if (auto err = v.Set("true")) return {Outcome::Error, "invalid boolean flag " + std::string(name) + ": " + *err};
      } else if (auto err = v.Set(value)) {
        return {Outcome::Error,
                "invalid boolean value " + Quote(value) + " for -" + std::string(name) + ": " + *err};
      }
      continue;
    }
    if (!hasValue) {
      if (i == args.size()) return {Outcome::Error, "flag needs an argument: -" + std::string(name)};
      value = args[i++];  // taken whatever it starts with, a dash included
    }
    if (auto err = v.Set(value)) {
      return {Outcome::Error, "invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " + *err};
    }
  }
  return stopAt(i);
}

void FlagSet::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Outcome out = ParseArgs(args);
  if (out.kind == Outcome::Ok) return;
  if (out.kind == Outcome::Error) console::Err(out.message + "\n");
  console::Err(Usage());
  std::exit(2);
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n" + usageBefore_;
  for (const auto& [name, f] : flags_) {
    auto [word, usage] = unquoteUsage(f.usage, f.valueWord);
    // The indent and dash take three characters, so only a one-letter name without a value word
    // fits the limit of four below.
    std::string line = "  -" + name;
    if (!word.empty()) line += " " + word;
    // A short line keeps its help on the same line, as a tab stop allows.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line.push_back(c);
    }
    // A default that equals the type's zero text is not listed.
    if (f.defValue != f.value->ZeroString())
      line += " (default " + (f.quoteDefault ? Quote(f.defValue) : f.defValue) + ")";
    out += line;
    out += '\n';
  }
  return out + usageAfter_;
}

// A single pass: the inserted program name is not scanned again, and a "%" without a following "s"
// is copied unchanged.
std::string WithProgram(std::string_view text, std::string_view program) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += program;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tileproxy::flags
