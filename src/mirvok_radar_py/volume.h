// The Python `Volume` class: the record behind each instance (a decoded volume, its format
// metadata and label), its getters, len(), repr() and the methods that forward to the package.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io/router.h"
#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py::volume {

struct PyVolume {
  mirvok_radar_core::model::Volume volume;
  mirvok_radar_io::FormatMetadata format_metadata;
  std::optional<std::string> label;

  // A new Volume instance owning the record; null with a Python error set.
  static PyRef into_bound_py_any(PyVolume record);
};

// The class object (borrowed), created on first use; null with a Python error set.
PyObject* class_object();
// The record of a Volume instance; null (no error set) for any other object.
const PyVolume* record_of(PyObject* object);

// _dump(source, *, data=False, rays=False, station=None, all_stations=False): the dump document
// as compact JSON text, keys sorted.
PyObject* py_dump(PyObject* module, PyObject* args, PyObject* kwargs);

// RFC 3339 text with the offset "+00:00" and as few fraction digits (0, 3, 6, 9) as are exact.
std::string iso(const mirvok_radar_core::model::Instant& instant);
// datetime.datetime.fromisoformat(text).
PyRef datetime(const std::string& text);

}  // namespace mirvok_radar_py::volume
