// Module start-up: the module definition and its execution step, which fills the module with its
// constants, exception types, classes and functions in a fixed order, listing each in __all__.
#include <Python.h>

#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/mapping.h"
#include "mirvok_radar_py/fetch.h"
#include "mirvok_radar_py/merge.h"
#include "mirvok_radar_py/module.h"
#include "mirvok_radar_py/processing.h"
#include "mirvok_radar_py/pyref.h"
#include "mirvok_radar_py/source.h"
#include "mirvok_radar_py/tree.h"
#include "mirvok_radar_py/volume.h"
#include "mirvok_radar_py/write.h"

namespace mirvok_radar_py {

// A null `value` is a failure whose exception is already set, so callers can pass the result of a
// constructor straight in without checking it.
bool add_attribute(PyObject* module, const char* name, PyRef value) {
  if (!value) return false;
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` is forgiven, and its exception has to be cleared before more Python
    // calls are made. Another error from the lookup is passed up.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    // The module and `all` now share one list, so the append below shows in the module without
    // setting the attribute again.
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  PyRef name_obj = PyRef::steal(PyUnicode_FromString(name));
  // The name is appended without looking for an earlier entry, so adding the same name twice would
  // list it twice.
  if (!name_obj || PyList_Append(all.get(), name_obj.get()) < 0) return false;
  return PyObject_SetAttrString(module, name, value.get()) == 0;
}

// The module's name is fetched so that it becomes the function's `__module__`. The function object
// keeps the `def` pointer rather than a copy, hence the need for static storage.
bool add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  // The second argument makes the module the `self` that the handlers receive as their first
  // parameter.
  return add_attribute(module, def->ml_name, PyRef::steal(PyCFunction_NewEx(def, module, module_name.get())));
}

namespace {

// The table holds one pointer type whatever the handler's signature. The flags tell the
// interpreter the real one: METH_VARARGS | METH_KEYWORDS is called with self, a tuple and a dict
// or null.
#define FUNCTION(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
// Python reads the first line of each text, closed by "--" and a blank line, as the signature
// shown by `inspect`; what follows becomes `__doc__`. Changing a handler's keywords or defaults
// means changing this line too, as nothing links the two. The order here is the order in
// `__all__`.
PyMethodDef FUNCTIONS[] = {
    {"_dump", FUNCTION(volume::py_dump), METH_VARARGS | METH_KEYWORDS,
     "_dump(source, *, data=False, rays=False, station=None, all_stations=False)\n--\n\n"
     "Every decoded value of `source` as JSON text: what\n"
     "`mirvok-radar dump --json` prints (internal; use `mirvok_radar.dump`)."},
    {"read", FUNCTION(source::py_read), METH_VARARGS | METH_KEYWORDS,
     "read(source, *, station=None, volume=0)\n--\n\n"
     "Decode one volume of a radar file (a path or the file's bytes).\n\n"
     "The format is detected from the contents. `station` picks a JMA station\n"
     "(JMA id or station number); `volume` picks one volume of an input that\n"
     "holds several (a mobile-radar ZIP archive)."},
    {"read_all", FUNCTION(source::py_read_all), METH_VARARGS | METH_KEYWORDS,
     "read_all(source, *, station=None, all_stations=False)\n--\n\n"
     "Decode every volume of a radar file: each member of a mobile-radar ZIP\n"
     "archive, each station of a JMA tar with `all_stations=True`, otherwise\n"
     "the one volume."},
    {"merge", FUNCTION(merge::py_merge), METH_VARARGS | METH_KEYWORDS,
     "merge(volumes)\n--\n\n"
     "Merge the parts of one scan (split ODIM products, DWD sweep files, ...)\n"
     "into one volume. The first part is the base; later parts add fields to\n"
     "sweeps at the same angle and add the other sweeps. The parts are copied."},
    {"split_scan_cycles", FUNCTION(merge::py_split_scan_cycles), METH_VARARGS | METH_KEYWORDS,
     "split_scan_cycles(volume)\n--\n\n"
     "One volume per scan cycle of `volume`, in the order the cycles were\n"
     "collected, each with its sweeps in collection order. A Level II file holds\n"
     "one volume scan and the Level II writer refuses sweeps of more than one\n"
     "cycle, while JMA's 10-minute tars hold two 5-minute cycles. A sweep begins\n"
     "a new cycle when it collects a cut (mode, fixed angle, gates and fields)\n"
     "the cycle already collected, when it starts more than four minutes after\n"
     "the cycle's other sweeps ended, or (Level II) when it begins a volume scan.\n"
     "A volume of one cycle comes back as one volume with its format\n"
     "metadata; the volume is copied."},
    {"sniff", FUNCTION(source::py_sniff), METH_VARARGS | METH_KEYWORDS,
     "sniff(data)\n--\n\n"
     "The format of a radar file's bytes, from its first bytes: `\"dorade\"`,\n"
     "`\"odim_h5\"`, `\"cfradial\"` (classic netCDF), `\"cfradial_netcdf4\"` (netCDF-4\n"
     "CfRadial 1), `\"cfradial2\"` (netCDF-4 CfRadial 2 / FM301), `\"jma_grib2_tar\"`,\n"
     "`\"nexrad_level3\"` or `\"nexrad_level2\"`, the router's fallback, also for\n"
     "bytes it does not recognise."},
};

// Runs when the import system executes the module. It returns 0, or -1 with an exception set,
// which makes the import fail.
int exec_module(PyObject* module) {
  if (!add_attribute(module, "__version__", PyRef::steal(PyUnicode_FromString("0.1.0")))) return -1;
  // Py_True is an existing shared object, so it is wrapped as borrowed; stealing it would give
  // away a reference this code does not own.
  if (!add_attribute(module, "NET", PyRef::borrow(Py_True))) return -1;
  struct ErrorEntry {
    const char* name;
    errors::ErrorType type;
  };
  // Each Python name is paired with the error type that the C++ code raises by, so that `except`
  // clauses on these attributes match the exceptions thrown here.
  for (const ErrorEntry& e : {ErrorEntry{"DecodeError", errors::ErrorType::Decode},
                              ErrorEntry{"UnavailableError", errors::ErrorType::Unavailable},
                              ErrorEntry{"UnrepresentableError", errors::ErrorType::Unrepresentable},
                              ErrorEntry{"FetchError", errors::ErrorType::Fetch}}) {
    if (!add_attribute(module, e.name, PyRef::borrow(errors::type_object(e.type)))) return -1;
  }
  PyObject* volume_class = volume::class_object();
  // The null check comes first because `borrow` is meant for an existing object, and a failed
  // class already has its exception set.
  if (volume_class == nullptr || !add_attribute(module, "Volume", PyRef::borrow(volume_class))) return -1;
  // _dump is in FUNCTIONS; _products, _process, _render, _cli, _section and _grid follow sniff.
  for (PyMethodDef& def : FUNCTIONS) {
    if (!add_function(module, &def)) return -1;
  }
  // These steps append to the same `__all__`, so their order decides the order of names there. The
  // first failure ends the import.
  if (!processing::register_functions(module)) return -1;
  if (!mapping::register_functions(module)) return -1;
  if (!tree::register_functions(module)) return -1;
  if (!write::register_functions(module)) return -1;
  if (!fetch::register_functions(module)) return -1;
  return 0;
}

// The exec slot makes this a multi-phase initialisation: the interpreter creates the module, then
// calls `exec_module` on it. The zero entry ends the list.
PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 means no per-module state; multi-phase initialisation does not accept a negative
// one. The method table is left null because `exec_module` adds the functions itself, which also
// gets them into `__all__`.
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

// The import system looks this symbol up by name: "PyInit_" followed by the module name "_native",
// so the two must change together. Default visibility keeps it exported even when the library is
// built with hidden symbols. It returns the definition, not a finished module; the exec slot fills
// the module afterwards.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(&mirvok_radar_py::NATIVE_MODULE);
}
