/*
 * Turns option text into typed values and back, behind the Value interface. A factory builds an
 * object holding the default, and Set then replaces v_, the same field that place() points to, so
 * a caller holding that pointer sees the new value. Set assigns only once the text has been
 * accepted. Each ZeroString is a fixed text that has to match what String prints for the type's
 * zero.
 */
#include "flags/values.hpp"

#include "flags/parse_float.hpp"
#include "flags/parse_uint.hpp"

namespace tileproxy::flags {
namespace {

class uintValue final : public TypedValue<uint64_t> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return std::to_string(v_); }
  std::optional<std::string> Set(std::string_view text) override {
    UintResult r = ParseUint(text);
    switch (r.error) {
      case UintError::Syntax: return "parse error";
      case UintError::Range: return "value out of range";
      case UintError::None: break;
    }
    // On an error r.value holds 0 or UINT64_MAX, so assigning before the switch would overwrite
    // the default.
    v_ = r.value;
    return std::nullopt;
  }
  std::string ZeroString() const override { return "0"; }
};

class boolValue final : public TypedValue<bool> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return v_ ? "true" : "false"; }
  std::optional<std::string> Set(std::string_view text) override {
    // Matching is exact: "tRUE", "yes" and an empty text are in neither list and end in the parse
    // error.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (text == t) {
        v_ = true;
        return std::nullopt;
      }
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (text == f) {
        v_ = false;
        return std::nullopt;
      }
    }
    return "parse error";
  }
  std::string ZeroString() const override { return "false"; }
  bool IsBoolFlag() const override { return true; }
};

class stringValue final : public TypedValue<std::string> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return v_; }
  std::optional<std::string> Set(std::string_view text) override {
    // Copies the characters, so the value does not depend on how long the caller's buffer lives.
    v_ = std::string(text);
    return std::nullopt;
  }
  std::string ZeroString() const override { return ""; }
};

class floatValue final : public TypedValue<double> {
 public:
  using TypedValue::TypedValue;
  std::string String() const override { return FormatFloat(v_); }
  std::optional<std::string> Set(std::string_view text) override {
    FloatResult r = ParseFloat(text);
    switch (r.error) {
      case FloatError::Syntax: return "parse error";
      case FloatError::Range: return "value out of range";
      case FloatError::None: break;
    }
    // An infinity gets here only when the text spells one; a number too large has already returned
    // as a range error.
    v_ = r.value;
    return std::nullopt;
  }
  std::string ZeroString() const override { return "0"; }
};

}  // namespace

std::unique_ptr<TypedValue<uint64_t>> NewUintValue(uint64_t def) { return std::make_unique<uintValue>(def); }
std::unique_ptr<TypedValue<bool>> NewBoolValue(bool def) { return std::make_unique<boolValue>(def); }
std::unique_ptr<TypedValue<std::string>> NewStringValue(std::string def) {
  return std::make_unique<stringValue>(std::move(def));
}
std::unique_ptr<TypedValue<double>> NewFloatValue(double def) { return std::make_unique<floatValue>(def); }

}  // namespace tileproxy::flags
