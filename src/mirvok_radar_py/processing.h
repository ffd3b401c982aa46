// The command line from Python: `_cli(args)` runs the whole tool in this process.
#pragma once

#include <Python.h>

namespace mirvok_radar_py::processing {

// _cli(args): parses and runs one command line (without the program name); returns the exit
// status. Raises only for arguments that are not a sequence of str or cannot be UTF-8.
PyObject* cli(PyObject* module, PyObject* args, PyObject* kwargs);

// Adds the module functions of this group.
bool register_functions(PyObject* module);

}  // namespace mirvok_radar_py::processing
