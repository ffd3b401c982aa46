// The module's four exception types and the process-wide numpy module cell.
#pragma once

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

}  // namespace mirvok_radar_py::errors
