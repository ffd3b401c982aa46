/*
 * Turns Volume objects and a JSON options text into dicts of NumPy arrays, using the command
 * line's own section and grid operations. Both entry points follow one path: check the arguments,
 * parse the options, compute with the interpreter lock released, then take the lock back and move
 * the result vectors into arrays. Python objects are therefore touched only before and after the
 * computation, never during it. A null return means that a Python exception is set.
 */
#include "mirvok_radar_py/mapping.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_cli/mapping/mapping.h"
#include "mirvok_radar_py/args.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/module.h"
#include "mirvok_radar_py/pyref.h"
#include "mirvok_radar_py/values.h"
#include "mirvok_radar_py/volume.h"

namespace mirvok_radar_py::mapping {

namespace cli_mapping = mirvok_radar_cli::mapping;
using args::noted;

namespace {

// Every failure of the options or of the operation is a ValueError with the error's text.
PyObject* value_error(const mirvok_radar_cli::CliError& error) {
  PyErr_SetString(PyExc_ValueError, error.text().c_str());
  return nullptr;
}

// An absent text becomes None, while an empty one stays an empty str. The bytes are decoded as
// UTF-8, so invalid text gives a null reference with the exception set.
PyRef text_or_none(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return PyRef::steal(PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size())));
}

// A null `value` counts as a failure whose exception is already set, which lets callers nest a
// constructor call in the argument. The dict takes its own reference.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The Volume items of a sequence (not a str), each kept referenced while the lock is released.
bool volumes_arg(PyObject* object, std::vector<PyRef>& held, std::vector<const mirvok_radar_core::model::Volume*>& out) {
  // A str passes the sequence check below, so it has to be refused first; otherwise its characters
  // would be taken as items.
  if (PyUnicode_Check(object)) return args::type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) {
    return args::type_error(fmt::format("'{}' object cannot be converted to 'Sequence'", args::type_name(object)));
  }
  // The size only reserves room, as the loop goes by the iterator, but an object whose length
  // fails is refused here with its own exception.
  const Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) return false;
  held.reserve(static_cast<size_t>(hint));
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    const volume::PyVolume* record = nullptr;
    if (!args::volume_arg(item.get(), record)) return false;
    // This is a pointer into the Python object, not a copy. It stays valid because the same item
    // goes into `held`, so both vectors must grow together.
    out.push_back(&record->volume);
    held.push_back(std::move(item));
  }
  // PyIter_Next returns null at the end and on an error alike; only the pending exception tells a
  // finished loop from a broken one.
  return !PyErr_Occurred();
}

// T and `type_num` are passed on independently and have to describe the same element type, such as
// double with NPY_FLOAT64. The vector is taken by value so that callers can move their buffer in.
template <class T>
PyRef vector_array(std::vector<T> values, int type_num) {
  return values::owned_array(std::move(values), type_num);
}

}  // namespace

PyObject* py_section(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "options", nullptr};
  PyObject* volume_obj = nullptr;
  PyObject* options_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_section", const_cast<char**>(keywords), &volume_obj, &options_obj)) {
    return nullptr;
  }
  const volume::PyVolume* volume = nullptr;
  std::string text;
  // The volume is checked before the options, so a call with both wrong reports the volume.
  if (!noted(args::volume_arg(volume_obj, volume), "volume") || !noted(args::json_text_arg(options_obj, text, "options"), "options")) {
    return nullptr;
  }
  auto options = cli_mapping::parse_section_options(text);
  if (!options) return value_error(options.error());
  // The lock is released here, so the lambda may touch C++ data only. The caller's argument tuple
  // or dict keeps the Volume object alive meanwhile.
  auto section = without_gil([&] { return cli_mapping::section(volume->volume, *options); });
  if (!section) return value_error(section.error());

  const auto [rows, columns] = section->shape;
  PyRef dict = PyRef::steal(PyDict_New());
  PyRef flat;
  // The chain stops at the first failure, whose exception is the one the caller sees. `flat` is a
  // named reference because `reshaped` gets a bare pointer to it. With a shape of (2, 3), six
  // values become 2 rows of 3 columns.
  if (!dict || !set_item(dict.get(), "field", text_or_none(section->field)) ||
      !set_item(dict.get(), "units", text_or_none(section->units)) ||
      !set_item(dict.get(), "height_m", vector_array(std::move(section->height_m), values::NPY_FLOAT32)) ||
      !set_item(dict.get(), "distance_m", vector_array(std::move(section->distance_m), values::NPY_FLOAT32)) ||
      !(flat = vector_array(std::move(section->values), values::NPY_FLOAT32)) ||
      !set_item(dict.get(), "values", values::reshaped(flat.get(), {rows, columns}))) {
    return nullptr;
  }
  return dict.release();
}

PyObject* py_grid(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volumes", "options", nullptr};
  PyObject* volumes_obj = nullptr;
  PyObject* options_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_grid", const_cast<char**>(keywords), &volumes_obj, &options_obj)) {
    return nullptr;
  }
  // Owns the references behind the bare pointers in `volumes`. It is declared outside the unlocked
  // step so that the references are dropped at the end of the function, when the lock is held
  // again.
  std::vector<PyRef> held;
  std::vector<const mirvok_radar_core::model::Volume*> volumes;
  std::string text;
  if (!noted(volumes_arg(volumes_obj, held, volumes), "volumes") || !noted(args::json_text_arg(options_obj, text, "options"), "options")) {
    return nullptr;
  }
  auto options = cli_mapping::parse_grid_options(text);
  if (!options) return value_error(options.error());
  // Carries the grid and its units out of the unlocked step together; `units[i]` belongs to
  // `grid.fields[i]`.
  struct Gridded {
    mirvok_radar_map::grid::CartesianGrid grid;
    std::vector<std::optional<std::string>> units;
  };
  auto result = without_gil([&]() -> mirvok_radar_base::Result<Gridded, mirvok_radar_cli::CliError> {
    MIRVOK_TRY_ASSIGN(auto grid, cli_mapping::grid(volumes, *options));
    // The units are worked out from the finished grid, so this has to come before the grid is
    // moved into the result.
    auto units = cli_mapping::grid_units(volumes, grid);
    return Gridded{std::move(grid), std::move(units)};
  });
  if (!result) return value_error(result.error());
  auto& g = result->grid;
  // The order is z, y, x, and all cubes below share it: a shape of (2, 3, 4) needs 24 values in
  // each field and in `roi_m`.
  const auto [nz, ny, nx] = g.shape;

  PyRef dict = PyRef::steal(PyDict_New());
  PyRef origin = PyRef::steal(Py_BuildValue("(ddd)", g.origin[0], g.origin[1], g.origin[2]));
  PyRef roi = vector_array(std::move(g.roi), values::NPY_FLOAT32);
  if (!dict || !set_item(dict.get(), "x_m", vector_array(std::move(g.x), values::NPY_FLOAT64)) ||
      !set_item(dict.get(), "y_m", vector_array(std::move(g.y), values::NPY_FLOAT64)) ||
      !set_item(dict.get(), "z_m", vector_array(std::move(g.z), values::NPY_FLOAT64)) ||
      !set_item(dict.get(), "origin", std::move(origin)) || !roi ||
      !set_item(dict.get(), "roi_m", values::reshaped(roi.get(), {nz, ny, nx}))) {
    return nullptr;
  }
  PyRef fields = PyRef::steal(PyDict_New());
  PyRef units = PyRef::steal(PyDict_New());
  if (!fields || !units) return nullptr;
  for (size_t i = 0; i < g.fields.size(); ++i) {
    auto& field = g.fields[i];
    const std::string_view name = field.name.as_str();
    // The length is passed along because a string_view does not promise a terminating zero.
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    PyRef unit = text_or_none(result->units[i]);
    PyRef flat = vector_array(std::move(field.values), values::NPY_FLOAT32);
    PyRef cube = values::reshaped(flat.get(), {nz, ny, nx});
    // Both dicts get the same keys, so a field's units can be looked up by its name. If two fields
    // had one name, the later would replace the earlier in both.
    if (!key || !unit || !cube || PyDict_SetItem(units.get(), key.get(), unit.get()) < 0 ||
        PyDict_SetItem(fields.get(), key.get(), cube.get()) < 0) {
      return nullptr;
    }
  }
  if (!set_item(dict.get(), "fields", std::move(fields)) || !set_item(dict.get(), "units", std::move(units))) return nullptr;
  return dict.release();
}

namespace {

// The cast goes by way of void (*)() because compilers warn about a direct cast between function
// types with different parameters.
#define FUNCTION(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
// Function objects keep a pointer to their entry, so the table has to live as long as the module.
// It needs no closing null entry, since it is walked with a range-based loop.
PyMethodDef FUNCTIONS[] = {
    {"_section", FUNCTION(py_section), METH_VARARGS | METH_KEYWORDS, "_section(volume, options)\n--\n\n"},
    {"_grid", FUNCTION(py_grid), METH_VARARGS | METH_KEYWORDS, "_grid(volumes, options)\n--\n\n"},
};
#undef FUNCTION

}  // namespace

// Stops at the first failure; a function added before it stays on the module.
bool register_functions(PyObject* module) {
  for (PyMethodDef& def : FUNCTIONS) {
    if (!add_function(module, &def)) return false;
  }
  return true;
}

}  // namespace mirvok_radar_py::mapping
