#include "mirvok_radar_py/errors.h"

#include <exception>
#include <new>

#include <array>

namespace mirvok_radar_py::errors {
namespace {

struct TypeSpec {
  const char* qualified_name;
  const char* doc;
};

constexpr std::array<TypeSpec, 4> TYPE_SPECS = {{
    {"mirvok_radar.DecodeError", "The input is not a radar file this package decodes, or it is damaged."},
    {"mirvok_radar.UnavailableError", "This build has no writer for the format, or no polling-directory publisher."},
    {"mirvok_radar.UnrepresentableError", "The output format cannot represent something in the volume."},
    {"mirvok_radar.FetchError", "A download or a remote listing failed."},
}};

// Each cell holds one strong reference for the life of the process. Cells are only read and
// written with the interpreter lock held; creating a type does not release it, so a check and
// set under the lock happens once.
std::array<PyObject*, 4> TYPE_CELLS{};
PyObject* NUMPY = nullptr;

PyObject* base_of(ErrorType which) {
  switch (which) {
    case ErrorType::Decode:
    case ErrorType::Unrepresentable:
      return PyExc_ValueError;
    case ErrorType::Unavailable:
      return PyExc_NotImplementedError;
    case ErrorType::Fetch:
      return PyExc_OSError;
  }
  return PyExc_Exception;
}

}  // namespace

PyObject* type_object(ErrorType which) {
  const auto i = static_cast<size_t>(which);
  if (TYPE_CELLS[i] != nullptr) return TYPE_CELLS[i];
  PyObject* base = base_of(which);
  Py_INCREF(base);
  PyObject* type = PyErr_NewExceptionWithDoc(TYPE_SPECS[i].qualified_name, TYPE_SPECS[i].doc, base, nullptr);
  Py_DECREF(base);
  if (type == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return nullptr;
  }
  TYPE_CELLS[i] = type;
  return type;
}

PyObject* raise(ErrorType which, const char* message_utf8) {
  PyObject* type = type_object(which);
  if (type != nullptr) PyErr_SetString(type, message_utf8);
  return nullptr;
}

PyObject* numpy() {
  if (NUMPY != nullptr) return NUMPY;
  PyObject* name = PyUnicode_FromString("numpy");
  if (name == nullptr) return nullptr;
  PyObject* module = PyImport_Import(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  // The import may release the lock; another thread may have filled the cell meanwhile.
  if (NUMPY != nullptr) {
    Py_DECREF(module);
    return NUMPY;
  }
  NUMPY = module;
  return NUMPY;
}

void set_from_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected native exception");
  }
}

}  // namespace mirvok_radar_py::errors
