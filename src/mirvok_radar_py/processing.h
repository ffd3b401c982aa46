// The command line from Python (`_cli(args)` runs the whole tool in this process), and the
// processing and render functions over `Volume` objects.
#pragma once

#include <Python.h>

#include "mirvok_radar_cli/error.h"

namespace mirvok_radar_py::processing {

// _cli(args): parses and runs one command line (without the program name); returns the exit
// status. Raises only for arguments that are not a sequence of str or cannot be UTF-8.
PyObject* cli(PyObject* module, PyObject* args, PyObject* kwargs);

// Sets the Python exception of an application error and returns null: OSError for an I/O
// failure on a path, ValueError for a usage error, RuntimeError for everything else.
PyObject* error(mirvok_radar_cli::CliError error);

// _products(): the catalogue as compact JSON text.
PyObject* py_products(PyObject* module, PyObject* unused);
// _process(volume, options, previous=None, *, warn=False): (new Volume, report as compact JSON text);
// with warn, a run that makes nothing raises ValueError and each product not made warns.
PyObject* py_process(PyObject* module, PyObject* args, PyObject* kwargs);

// _render(volume, *, output=None, sweep=None, field=None, size=1024, range_fraction=94,
// dealias=False, palette=None): the image as a (size, size, 4) uint8 array.
PyObject* py_render(PyObject* module, PyObject* args, PyObject* kwargs);

// Adds the module functions of this group.
bool register_functions(PyObject* module);

}  // namespace mirvok_radar_py::processing
