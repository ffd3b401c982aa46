// What the registration steps of the module share: adding one attribute or function.
#pragma once

#include <Python.h>

#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py {

// Appends `name` to the module's __all__ (created when absent) and sets the attribute. False
// with a Python exception set.
bool add_attribute(PyObject* module, const char* name, PyRef value);

// A built-in function bound to the module, added under its own name. `def` must be static.
bool add_function(PyObject* module, PyMethodDef* def);

}  // namespace mirvok_radar_py
