// merge and split_scan_cycles from Python: the model operations on copies of Volume objects,
// run with the interpreter lock released.
#pragma once

#include <Python.h>

namespace mirvok_radar_py::merge {

PyObject* py_merge(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_split_scan_cycles(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace mirvok_radar_py::merge
