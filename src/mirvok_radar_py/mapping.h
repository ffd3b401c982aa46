// The grid and section functions: `_grid(volumes, options)` and `_section(volume, options)` read
// their options as JSON text and return dicts of NumPy arrays that own the result buffers.
#pragma once

#include <Python.h>

namespace mirvok_radar_py::mapping {

PyObject* py_section(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_grid(PyObject* module, PyObject* args, PyObject* kwargs);

// Adds _section and _grid to the module. False with a Python error set.
bool register_functions(PyObject* module);

}  // namespace mirvok_radar_py::mapping
