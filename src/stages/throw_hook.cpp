// Records the thrower's frames on every C++ throw. The executable's own
// definition of the runtime's throw entry point takes precedence over the C++
// runtime's for every caller in the process, the runtime's own internal throws
// included; after recording, it hands over to the runtime's definition.
// Kept apart from the symbol lookup: this file must not see <cxxabi.h>, whose
// declaration of the entry point differs in its parameter types.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <unwind.h>

#include "stages/stack_trace.hpp"

namespace tileproxy::http {
namespace {

struct ThrowRecord {
  const void* object = nullptr;  // the thrown object, to recognise it when caught
  StackTrace trace;
};
thread_local ThrowRecord lastThrow;

struct Walk {
  StackTrace* trace;
  size_t skip;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* arg) {
  Walk& w = *static_cast<Walk*>(arg);
  if (w.skip > 0) {
    --w.skip;
    return _URC_NO_REASON;
  }
  uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0 || w.trace->size >= StackTrace::kMaxFrames) return _URC_END_OF_STACK;
  w.trace->frames[w.trace->size++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// skip counts the frames above the caller of record (record itself included).
[[gnu::noinline]] void record(StackTrace& trace, size_t skip) {
  trace.size = 0;
  Walk w{&trace, skip};
  _Unwind_Backtrace(onFrame, &w);
}

// The address of the object held by the exception being handled.
const void* currentExceptionObject() {
#if defined(__GLIBCXX__)
  std::exception_ptr p = std::current_exception();
  static_assert(sizeof(p) == sizeof(void*), "libstdc++ keeps the thrown object's address in exception_ptr");
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
  return object;
#else
  return nullptr;
#endif
}

}  // namespace

StackTrace CaptureTrace() {
  StackTrace trace;
  record(trace, 2);  // record and this function
  return trace;
}

StackTrace CurrentExceptionTrace() {
  const void* object = currentExceptionObject();
  if (object != nullptr && object == lastThrow.object) return lastThrow.trace;
  StackTrace trace;
  record(trace, 2);
  return trace;
}

}  // namespace tileproxy::http

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();
  auto& slot = tileproxy::http::lastThrow;
  slot.object = object;
  tileproxy::http::record(slot.trace, 2);  // record and this hook
  next(object, type, destructor);
  std::abort();  // the runtime's throw never returns
}
