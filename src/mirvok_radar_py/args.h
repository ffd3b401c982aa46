// Conversions of Python arguments shared by the module functions: exact types, the binding
// layer's messages, and the note that names the parameter being converted.
#pragma once

#include <Python.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace mirvok_radar_py::volume {
struct PyVolume;
}

namespace mirvok_radar_py::args {

// Passes `ok` through; when false, adds the note "while processing '{name}'" to the pending
// exception (where the interpreter has exception notes).
bool noted(bool ok, const char* name);

// The name of the object's type ("?" when it cannot be had).
[[nodiscard]] std::string type_name(PyObject* object);

// Sets TypeError and returns false.
bool type_error(const std::string& message);

// Exactly a `str`; anything else is the TypeError "argument must be str, not {type}".
bool str_arg(PyObject* object, std::string& out);
// Exactly a `str` holding JSON (the options of `_process`, `_section` and `_grid`); a dict or
// any other object is the TypeError "argument '{name}' must be JSON text (a str such as
// json.dumps({name})), not {type}".
bool json_text_arg(PyObject* object, std::string& out, const char* name);
// The same, `fallback` when absent (null).
bool str_arg(PyObject* object, std::string& out, const char* fallback);
// A `str`, or absent or None.
bool opt_str_arg(PyObject* object, std::optional<std::string>& out);
// Exactly a `bool`, `fallback` when absent (null).
bool bool_arg(PyObject* object, bool& out, bool fallback);

// The record of a `Volume` instance (TypeError for anything else, None included).
bool volume_arg(PyObject* object, const volume::PyVolume*& out);

// A file-system path: str or os.PathLike giving str. `text` is UTF-8 (surrogates escaped),
// `native` the bytes the file system sees.
struct PathArg {
  PyObject* object = nullptr;  // borrowed: the caller's argument
  std::string text;
  std::filesystem::path native;
};
bool path_arg(PyObject* object, PathArg& out);
// The same, left empty when absent or None.
bool opt_path_arg(PyObject* object, std::optional<std::filesystem::path>& out);

// An integer (through __index__, so not a float or str) within lo..hi; OverflowError "out of
// range integral type conversion attempted" outside, or `overflow_message` when one is given.
// `fallback` when absent (null).
bool int_arg(PyObject* object, int64_t lo, int64_t hi, int64_t& out, int64_t fallback,
             const char* overflow_message = nullptr);

}  // namespace mirvok_radar_py::args
