// The fetching functions of the module: the NEXRAD Level II and Level III archives, the Level II
// real-time chunk store, GR2Analyst polling servers, the built-in NEXRAD site table and the
// international providers, as thin wrappers over the data-access layer that return plain
// Python values.
#pragma once

#include <Python.h>

#include <string>

#include "mirvok_radar_data/settings.h"

namespace mirvok_radar_py::fetch {

// A UTC instant as "%Y-%m-%dT%H:%M:%S" with a fraction of 3, 6 or 9 digits only when it is not
// zero (the fewest that show it exactly), then "Z".
[[nodiscard]] std::string iso(mirvok_radar_data::UtcTime t);

// Adds the fifteen functions to the module in order, and the private `_set_data_access` hook
// (not listed in __all__) through which the tests point the data access at local servers.
// False with a Python error set.
bool register_functions(PyObject* module);

}  // namespace mirvok_radar_py::fetch
