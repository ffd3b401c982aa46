/*
 * Turns borrowed Python arguments into C++ values. The converters share one contract: true means
 * the argument was accepted, false means a Python exception is pending and the caller must stop.
 * Optional forms treat a null pointer as an absent argument and then hand present values to the
 * strict form. `noted` can wrap any of these results to add the parameter name to the pending
 * exception. The code calls the Python C API throughout, so the interpreter lock must be held.
 */
#include "mirvok_radar_py/args.h"

#include <fmt/format.h>

#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_py/pyref.h"
#include "mirvok_radar_py/volume.h"

namespace mirvok_radar_py::args {

bool noted(bool ok, const char* name) {
  if (ok) return true;
  // Fetch, normalise, add the note, restore: the exception keeps its type and message.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching also clears the pending exception, which must not be set while `add_note` is called.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    const std::string note = fmt::format("while processing '{}'", name);
    PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // Interpreters before 3.11 have no `add_note`; that failure is dropped so that it cannot
    // replace the original exception.
    if (!r) PyErr_Clear();
  }
  // Takes over the three references, so they are not released here.
  PyErr_Restore(type, value, traceback);
  return false;
}

std::string type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  const char* s = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (s == nullptr) {
    PyErr_Clear();
    return "?";
  }
  // The characters belong to `name`; they are copied into the returned string before it is
  // released.
  return s;
}

// Returning false lets a converter report and leave in one statement.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

bool str_arg(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) return type_error(fmt::format("argument must be str, not {}", type_name(object)));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(object, &n);
  // A str with lone surrogates has no UTF-8 form; the encoding error is already pending.
  if (s == nullptr) return false;
  // Copying by length keeps embedded null characters.
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool json_text_arg(PyObject* object, std::string& out, const char* name) {
  if (!PyUnicode_Check(object)) {
    return type_error(fmt::format("argument '{}' must be JSON text (a str such as json.dumps({})), not {}", name, name,
                                  type_name(object)));
  }
  return str_arg(object, out);
}

bool str_arg(PyObject* object, std::string& out, const char* fallback) {
  // Only null selects the fallback; None goes on to the strict check and is a TypeError.
  if (object == nullptr) {
    out = fallback;
    return true;
  }
  return str_arg(object, out);
}

bool opt_str_arg(PyObject* object, std::optional<std::string>& out) {
  // `out` is left as it was, so the caller should pass it in empty.
  if (object == nullptr || object == Py_None) return true;
  std::string s;
  if (!str_arg(object, s)) return false;
  out = std::move(s);
  return true;
}

bool bool_arg(PyObject* object, bool& out, bool fallback) {
  if (object == nullptr) {
    out = fallback;
    return true;
  }
  // Integers are refused, so 0 and 1 do not stand for False and True.
  if (!PyBool_Check(object)) return type_error(fmt::format("'{}' object cannot be converted to 'PyBool'", type_name(object)));
  out = object == Py_True;
  return true;
}

bool volume_arg(PyObject* object, const volume::PyVolume*& out) {
  out = volume::record_of(object);
  if (out != nullptr) return true;
  if (object == Py_None) return type_error("'None' is not an instance of 'Volume'");
  return type_error(fmt::format("'{}' object is not an instance of 'Volume'", type_name(object)));
}

bool path_arg(PyObject* object, PathArg& out) {
  // Accepts str, bytes or an object with `__fspath__`; bytes are turned away just below.
  PyRef fspath = PyRef::steal(PyOS_FSPath(object));
  if (!fspath) return false;
  if (!PyUnicode_Check(fspath.get())) return type_error("byte-string paths are not supported; pass a str or pathlib.Path");
  // Uses the file system encoding, which turns surrogates from undecodable file names back into
  // their original bytes.
  PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &n) < 0) return false;
  out.object = object;
  out.native = std::filesystem::path(std::string(data, static_cast<size_t>(n)));
  out.text = mirvok_radar_cli::open::path_text(out.native);
  return true;
}

bool opt_path_arg(PyObject* object, std::optional<std::filesystem::path>& out) {
  if (object == nullptr || object == Py_None) return true;
  PathArg path;
  if (!path_arg(object, path)) return false;
  out = std::move(path.native);
  return true;
}

bool int_arg(PyObject* object, int64_t lo, int64_t hi, int64_t& out, int64_t fallback, const char* overflow_message) {
  if (object == nullptr) {
    out = fallback;
    return true;
  }
  // A bool passes here, with True becoming 1.
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is both a valid result and the error marker, so only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) return false;
  // For 2**70 the call sets `overflow` without raising, so it is reported here like a value
  // outside lo..hi. The fallback is not range-checked.
  if (overflow != 0 || v < lo || v > hi) {
    PyErr_SetString(PyExc_OverflowError,
                    overflow_message != nullptr ? overflow_message : "out of range integral type conversion attempted");
    return false;
  }
  out = v;
  return true;
}

}  // namespace mirvok_radar_py::args
