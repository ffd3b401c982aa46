// The module's four exception types and the process-wide numpy module cell.
#pragma once

#include <type_traits>

#include <Python.h>

namespace mirvok_radar_py::errors {

enum class ErrorType { Decode, Unavailable, Unrepresentable, Fetch };

// The type object (borrowed), created on first use; null with a Python exception set when it
// cannot be created.
PyObject* type_object(ErrorType which);

// Sets the exception `which` with a UTF-8 message and returns null (for `return raise(...)`).
PyObject* raise(ErrorType which, const char* message_utf8);

// The numpy module (borrowed), imported on first need; null with the import error set.
PyObject* numpy();

// Sets MemoryError for an allocation failure and RuntimeError for any other exception that
// escaped native code; the caller holds the interpreter lock (GilRelease retakes it on unwind).
void set_from_exception() noexcept;

// Wraps a CPython entry point so that no C++ exception reaches the interpreter.
template <auto F>
struct Guard;
template <class R, class... A, R (*F)(A...)>
struct Guard<F> {
  static R call(A... a) noexcept {
    try {
      return F(a...);
    } catch (...) {
      set_from_exception();
      if constexpr (std::is_pointer_v<R>) {
        return nullptr;
      } else {
        return static_cast<R>(-1);
      }
    }
  }
};

}  // namespace mirvok_radar_py::errors
