// The parser's own value types: unsigned integer, boolean, text and
// floating-point number, each read and written as Go's flag package does.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "flags/value.hpp"

namespace tileproxy::flags {

// Each owns its value; place() gives the program a pointer that lives as long
// as the value object.
template <typename T>
class TypedValue : public Value {
 public:
  explicit TypedValue(T v) : v_(std::move(v)) {}
  T* place() { return &v_; }

 protected:
  T v_;
};

std::unique_ptr<TypedValue<uint64_t>> NewUintValue(uint64_t def);
std::unique_ptr<TypedValue<bool>> NewBoolValue(bool def);
std::unique_ptr<TypedValue<std::string>> NewStringValue(std::string def);
std::unique_ptr<TypedValue<double>> NewFloatValue(double def);

}  // namespace tileproxy::flags
