#include "flags/flag_set.hpp"

#include <cstdlib>
#include <string_view>

#include "console/console.hpp"
#include "flags/parse_uint.hpp"
#include "flags/quote.hpp"

namespace tileproxy::flags {
namespace {

class uintValue final : public Value {
 public:
  explicit uintValue(uint64_t v) : v_(v) {}
  std::string String() const override { return std::to_string(v_); }
  std::optional<std::string> Set(std::string_view text) override {
    UintResult r = ParseUint(text);
    switch (r.error) {
      case UintError::Syntax: return "parse error";
      case UintError::Range: return "value out of range";
      case UintError::None: break;
    }
    v_ = r.value;
    return std::nullopt;
  }
  std::string ZeroString() const override { return "0"; }
  uint64_t* place() { return &v_; }

 private:
  uint64_t v_;
};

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
  f.defValue = value->String();
  f.value = value;
  f.owned = std::move(owned);
  flags_.emplace(std::move(name), std::move(f));
}

uint64_t* FlagSet::Uint64(std::string name, uint64_t def, std::string usage) {
  auto v = std::make_unique<uintValue>(def);
  uint64_t* place = v->place();
  Value* raw = v.get();
  define(std::move(name), std::move(usage), "uint", raw, std::move(v));
  return place;
}

void FlagSet::Var(Value& v, std::string name, std::string usage) {
  define(std::move(name), std::move(usage), "value", &v, nullptr);
}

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
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return {Outcome::Help, {}};
      return {Outcome::Error, "flag provided but not defined: -" + std::string(name)};
    }
    if (!hasValue) {
      if (i == args.size()) return {Outcome::Error, "flag needs an argument: -" + std::string(name)};
      value = args[i++];  // taken whatever it starts with, a dash included
    }
    if (auto err = it->second.value->Set(value)) {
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
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.valueWord.empty()) line += " " + f.valueWord;
    // A short line keeps its help on the same line, as a tab stop allows.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : f.usage) {
      if (c == '\n')
        line += "\n    \t";
      else
        line.push_back(c);
    }
    if (f.defValue != f.value->ZeroString()) line += " (default " + f.defValue + ")";
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace tileproxy::flags
