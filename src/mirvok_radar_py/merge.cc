/*
 * Checks Volume objects coming from Python, clones their contents, and hands the clones to the
 * model's merge and split operations with the interpreter lock released. Because those operations
 * consume clones, the caller's objects stay unchanged. The results are wrapped as new Volume
 * objects once the lock is held again.
 */
#include "mirvok_radar_py/merge.h"

#include <vector>

#include "mirvok_radar_core/model/cycles.h"
#include "mirvok_radar_core/model/merge.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/pyref.h"
#include "mirvok_radar_py/volume.h"

namespace mirvok_radar_py::merge {
namespace {

using mirvok_radar_core::model::Volume;
using volume::PyVolume;

// Returns null so that callers can return the call itself.
PyObject* not_volumes() {
  PyErr_SetString(PyExc_TypeError, "argument 'volumes' must be a sequence of mirvok_radar.Volume objects");
  return nullptr;
}

}  // namespace

PyObject* py_merge(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volumes", nullptr};
  PyObject* volumes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:merge", const_cast<char**>(keywords), &volumes)) return nullptr;
  if (PyUnicode_Check(volumes) || !PySequence_Check(volumes)) return not_volumes();
  std::vector<Volume> parts;
  const Py_ssize_t hint = PySequence_Size(volumes);
  // The length is only a hint for reserving room, so a failure to give one is cleared and the
  // iteration decides.
  if (hint < 0) {
    PyErr_Clear();
  } else {
    parts.reserve(static_cast<size_t>(hint));
  }
  PyRef it = PyRef::steal(PyObject_GetIter(volumes));
  if (!it) return nullptr;
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    const PyVolume* record = volume::record_of(item.get());
    if (record == nullptr) return not_volumes();
    // The clone lets `item` be released at once, and lets the merge consume its input without the
    // lock.
    parts.push_back(record->volume.clone());
  }
  // A null from PyIter_Next may be an error as well as the end. This comes before the empty check
  // so that an iterator failing at once keeps its own exception.
  if (PyErr_Occurred()) return nullptr;
  if (parts.empty()) {
    PyErr_SetString(PyExc_ValueError, "merge needs at least one volume");
    return nullptr;
  }
  auto merged = without_gil([&] { return mirvok_radar_core::model::merge_volumes(std::move(parts)); });
  if (!merged) return errors::raise(errors::ErrorType::Decode, merged.error().message().c_str());
  // The merged volume starts with empty format metadata and no label; those of the parts are not
  // carried over.
  return PyVolume::into_bound_py_any({std::move(merged->first), {}, std::nullopt}).release();
}

PyObject* py_split_scan_cycles(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", nullptr};
  PyObject* obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:split_scan_cycles", const_cast<char**>(keywords), &obj)) {
    return nullptr;
  }
  const PyVolume* record = volume::record_of(obj);
  if (record == nullptr) {
    PyErr_SetString(PyExc_TypeError, "argument 'volume' must be a mirvok_radar.Volume");
    return nullptr;
  }
  // Volume, metadata and label are all copied while the lock is held, so the unlocked split does
  // not depend on the Python object.
  Volume copy = record->volume.clone();
  auto metadata = record->format_metadata;
  const auto label = record->label;
  std::vector<Volume> parts =
      without_gil([&] { return mirvok_radar_core::model::split_scan_cycles(std::move(copy)); });
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  // Metadata is kept only when the split gives a single part. With two parts, each gets empty
  // metadata, while the label goes to both.
  const bool whole = parts.size() == 1;
  for (Volume& part : parts) {
    PyRef v = PyVolume::into_bound_py_any(
        {std::move(part), whole ? metadata : mirvok_radar_io::FormatMetadata{}, label});
    if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

}  // namespace mirvok_radar_py::merge
