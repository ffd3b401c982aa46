// Conversions of Python arguments shared by the module functions: exact types, the binding
// layer's messages, and the note that names the parameter being converted.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace mirvok_radar_py::args {

// Passes `ok` through; when false, adds the note "while processing '{name}'" to the pending
// exception (where the interpreter has exception notes).
bool noted(bool ok, const char* name);

// The name of the object's type ("?" when it cannot be had).
[[nodiscard]] std::string type_name(PyObject* object);

// Sets TypeError and returns false.
bool type_error(const std::string& message);

// Exactly a `str`.
bool str_arg(PyObject* object, std::string& out);
// The same, `fallback` when absent (null).
bool str_arg(PyObject* object, std::string& out, const char* fallback);
// A `str`, or absent or None.
bool opt_str_arg(PyObject* object, std::optional<std::string>& out);
// Exactly a `bool`, `fallback` when absent (null).
bool bool_arg(PyObject* object, bool& out, bool fallback);

}  // namespace mirvok_radar_py::args
