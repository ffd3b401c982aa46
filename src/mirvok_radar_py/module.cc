// Module start-up: the module definition and its execution step, which fills the module with its
// constants, exception types, classes and functions in a fixed order, listing each in __all__.
#include <Python.h>

#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py {
namespace {

// Appends `name` to the module's __all__ (created when absent) and sets the attribute. Steals
// `value`. Returns false with a Python exception set.
bool add_attribute(PyObject* module, const char* name, PyRef value) {
  if (!value) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all.get(), name_obj.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

int exec_module(PyObject* module) {
  if (!add_attribute(module, "__version__", PyRef::steal(PyUnicode_FromString("0.1.0")))) return -1;
  if (!add_attribute(module, "NET", PyRef::borrow(Py_True))) return -1;
  struct ErrorEntry {
    const char* name;
    errors::ErrorType type;
  };
  for (const ErrorEntry& e : {ErrorEntry{"DecodeError", errors::ErrorType::Decode},
                              ErrorEntry{"UnavailableError", errors::ErrorType::Unavailable},
                              ErrorEntry{"UnrepresentableError", errors::ErrorType::Unrepresentable},
                              ErrorEntry{"FetchError", errors::ErrorType::Fetch}}) {
    if (!add_attribute(module, e.name, PyRef::borrow(errors::type_object(e.type)))) return -1;
  }
  // The Volume class, the module functions and the registration steps of the tree export,
  // writing and fetching groups join here, in that order, as they are built.
  return 0;
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef NATIVE_MODULE = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "The `mirvok_radar._native` module.",
    0,
    nullptr,
    MODULE_SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace mirvok_radar_py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(&mirvok_radar_py::NATIVE_MODULE);
}
