// The FM301 tree of a volume handed to Python: field buffers moved into NumPy arrays, ray
// reordering and gate placement described rather than applied.
#pragma once

#include <Python.h>

#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py::tree {

// Volume._tree(*, flavor="xradar", first_dim="auto", passthrough="flavor").
PyObject* volume_tree(PyObject* self, PyObject* args, PyObject* kwargs);

// Adds _open_tree, then pyart_field_name, to the module. False with a Python error set.
bool register_functions(PyObject* module);

}  // namespace mirvok_radar_py::tree
