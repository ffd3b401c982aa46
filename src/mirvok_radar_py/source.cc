/*
 * Turns a Python argument into decoded radar volumes. Source::from_py makes it either a path or
 * bytes held by the Source, load opens that with the interpreter lock released and gathers the
 * volumes, and the entry points wrap one volume or the whole list as Python objects. A helper that
 * fails returns false or an empty optional with a Python exception already set, so its callers
 * just return null. py_sniff does not go through load: it takes bytes and answers with the text of
 * a format.
 */
#include "mirvok_radar_py/source.h"

#include <fmt/format.h>

#include "mirvok_radar_cli/records.h"
#include "mirvok_radar_io/registry.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/volume.h"

namespace mirvok_radar_py::source {
namespace {

using mirvok_radar_cli::open::Loaded;

PyObject* decode_error(const std::string& message) {
  return errors::raise(errors::ErrorType::Decode, message.c_str());
}

}  // namespace

// The length comes from Python, so text with an embedded NUL is copied whole. The UTF-8 buffer
// belongs to the str object, hence the copy. A str with a lone surrogate cannot be encoded and
// fails with Python's own error set.
bool utf8_of(PyObject* str, std::string& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

bool type_name_of(PyObject* object, std::string& out) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  return name && utf8_of(name.get(), out);
}

// Tries the concrete types first and falls back to `__fspath__` last, so bytes are taken as the
// file's content and a str as a path.
std::optional<Source> Source::from_py(PyObject* object) {
  Source s;
  if (PyBytes_Check(object)) {
    s.bytes_object = PyRef::borrow(object);
    return s;
  }
  // A bytearray can be changed or resized by another Python thread while the lock is released, so
  // its content is copied here.
  if (PyByteArray_Check(object)) {
    const char* data = PyByteArray_AsString(object);
    const Py_ssize_t n = PyByteArray_Size(object);
    if (data == nullptr || n < 0) return std::nullopt;
    s.owned.assign(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
    return s;
  }
  // tobytes() gives an immutable, contiguous copy even of a strided view, which then takes the
  // same route as plain bytes.
  if (Py_IS_TYPE(object, &PyMemoryView_Type)) {
    PyRef b = PyRef::steal(PyObject_CallMethod(object, "tobytes", nullptr));
    if (!b) return std::nullopt;
    if (!PyBytes_Check(b.get())) {
      PyErr_SetString(PyExc_TypeError, "memoryview.tobytes() did not return bytes");
      return std::nullopt;
    }
    s.bytes_object = std::move(b);
    return s;
  }
  if (PyUnicode_Check(object)) {
    if (!utf8_of(object, s.path)) return std::nullopt;
    s.is_path = true;
    return s;
  }
  PyRef fspath = PyRef::steal(PyObject_GetAttrString(object, "__fspath__"));
  if (!fspath) {
    // A missing attribute becomes the TypeError below; an exception of another kind raised during
    // the lookup goes to the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
    PyErr_Clear();
    std::string type;
    if (!type_name_of(object, type)) return std::nullopt;
    PyErr_SetString(PyExc_TypeError,
                    fmt::format("expected a path (str or os.PathLike) or the file's bytes, got {}", type).c_str());
    return std::nullopt;
  }
  PyRef result = PyRef::steal(PyObject_CallNoArgs(fspath.get()));
  if (!result) return std::nullopt;
  if (PyBytes_Check(result.get())) {
    PyErr_SetString(PyExc_TypeError, "byte-string paths are not supported; pass a str or pathlib.Path");
    return std::nullopt;
  }
  if (!PyUnicode_Check(result.get())) {
    std::string type;
    if (!type_name_of(result.get(), type)) return std::nullopt;
    PyErr_SetString(PyExc_TypeError, fmt::format("__fspath__() must return str, not {}", type).c_str());
    return std::nullopt;
  }
  if (!utf8_of(result.get(), s.path)) return std::nullopt;
  s.is_path = true;
  return s;
}

std::string Source::display_name() const { return is_path ? path : std::string("input"); }

// Returns a view, not a copy: it points into the referenced bytes object or into `owned`. For a
// path both are unset and the view is empty, so load checks is_path first.
mirvok_radar_base::Bytes Source::bytes() const {
  if (bytes_object) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(bytes_object.get(), &data, &n) < 0) {
      PyErr_Clear();
      return {};
    }
    return {reinterpret_cast<const std::byte*>(data), static_cast<size_t>(n)};
  }
  return std::as_bytes(std::span(owned));
}

// FileNotFoundError is a subclass of OSError, so Python code that catches OSError gets both I/O
// cases. Errors of the other kinds are raised as decode errors.
PyObject* cli_error(const mirvok_radar_cli::CliError& error) {
  const std::string text = error.text();
  if (error.kind == mirvok_radar_cli::CliError::Kind::Io) {
    PyErr_SetString(error.not_found() ? PyExc_FileNotFoundError : PyExc_OSError, text.c_str());
    return nullptr;
  }
  return decode_error(text);
}

// The checks after opening depend on their order: a Level III volume is moved into the list first,
// then bare records are refused with their own message, and an empty list is refused last.
std::optional<std::vector<Loaded>> load(const Source& source, const std::optional<std::string>& station,
                                        bool all_stations) {
  mirvok_radar_cli::open::OpenSettings settings;
  settings.station = station;
  settings.all_stations = all_stations;
  settings.with_metadata = true;
  const std::string name = source.display_name();
  mirvok_radar_cli::open::Contents contents;
  if (source.is_path) {
    const std::filesystem::path path(source.path);
    auto input = without_gil([&] { return mirvok_radar_cli::open::open_path(path, settings); });
    if (!input) {
      cli_error(input.error());
      return std::nullopt;
    }
    contents = std::move(input->contents);
  } else {
    const mirvok_radar_base::Bytes bytes = source.bytes();
    // `bytes` points into memory that `source` keeps alive, so it stays valid while other Python
    // threads run. The lambda touches C++ data only.
    auto opened = without_gil([&] { return mirvok_radar_cli::open::open_bytes(bytes, settings); });
    if (!opened) {
      decode_error(opened.error());
      return std::nullopt;
    }
    contents = std::move(*opened);
  }
  if (contents.is_level3()) {
    // The Level III volume travels without the message; a message without one says why.
    if (const std::string* reason = contents.level3->reason()) {
      decode_error(fmt::format(
          "{}: a Level III product with no data array to read ({}); mirvok_radar.dump() gives its packets and tables",
          name, *reason));
      return std::nullopt;
    }
    // The volume is moved out before level3 is reset, and from here on it passes through the same
    // checks as volumes of other formats.
    contents.volumes.push_back(
        {std::move(std::get<mirvok_radar_core::model::Volume>(contents.level3->volume)), {}, std::nullopt});
    contents.level3.reset();
  }
  if (contents.is_records()) {
    decode_error(fmt::format(
        "{}: Level II records ({} message(s)) but no complete volume, for example a real-time chunk other than the "
        "first",
        name, contents.records->message_total()));
    return std::nullopt;
  }
  if (contents.volumes.empty()) {
    decode_error(fmt::format("{}: holds no radar volume", name));
    return std::nullopt;
  }
  if (source.is_path) {
    for (Loaded& l : contents.volumes) {
      // A path the opener has already recorded is kept; the name given by the caller fills in
      // where there is none.
      if (!l.volume.provenance.source_path) l.volume.provenance.source_path = name;
    }
  }
  // Without std::move the vector would be copied, since a member of a local object is not moved
  // implicitly on return.
  return std::move(contents.volumes);
}

// Takes the list by value and moves one entry out; the others are freed with the list. The index
// is unsigned and counts from 0, so one comparison is enough: index 2 of 2 volumes raises
// IndexError.
std::optional<Loaded> select(std::vector<Loaded> list, size_t index, const std::string& name) {
  if (index < list.size()) return std::move(list[index]);
  PyErr_SetString(PyExc_IndexError, fmt::format("{}: volume {} requested, but the input holds {} volume(s)", name,
                                                index, list.size())
                                        .c_str());
  return std::nullopt;
}

bool station_arg(PyObject* object, std::optional<std::string>& out) {
  if (object == nullptr || object == Py_None) {
    out.reset();
    return true;
  }
  if (!PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "argument 'station' must be str or None");
    return false;
  }
  std::string s;
  if (!utf8_of(object, s)) return false;
  out = std::move(s);
  return true;
}

// An argument left out means volume 0. None is refused here, so a caller that wants to allow it
// must pass null instead.
bool volume_arg(PyObject* object, size_t& out) {
  if (object == nullptr) {
    out = 0;
    return true;
  }
  // bool is a subclass of int in Python; without the second test True would select volume 1.
  if (!PyLong_Check(object) || PyBool_Check(object)) {
    std::string type;
    if (!type_name_of(object, type)) return false;
    PyErr_SetString(PyExc_TypeError, fmt::format("argument 'volume' must be int, not {}", type).c_str());
    return false;
  }
  const size_t v = PyLong_AsSize_t(object);
  // The value -1 cast to size_t is also the error signal, so PyErr_Occurred decides. Negative and
  // too large numbers both end up here and get one message.
  if (v == static_cast<size_t>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "argument 'volume' must be a non-negative integer that fits in usize");
    return false;
  }
  out = v;
  return true;
}

// The station and volume arguments are converted before the source is opened, so a wrong type
// fails without the cost of decoding a file.
PyObject* py_read(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "station", "volume", nullptr};
  PyObject* source_obj = nullptr;
  PyObject* station_obj = nullptr;
  PyObject* volume_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:read", const_cast<char**>(keywords), &source_obj,
                                   &station_obj, &volume_obj)) {
    return nullptr;
  }
  std::optional<std::string> station;
  size_t index = 0;
  if (!station_arg(station_obj, station) || !volume_arg(volume_obj, index)) return nullptr;
  auto source = Source::from_py(source_obj);
  if (!source) return nullptr;
  auto list = load(*source, station, false);
  if (!list) return nullptr;
  auto chosen = select(std::move(*list), index, source->display_name());
  if (!chosen) return nullptr;
  return volume::PyVolume::into_bound_py_any(
             {std::move(chosen->volume), std::move(chosen->format_metadata), std::move(chosen->label)})
      .release();
}

PyObject* py_read_all(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "station", "all_stations", nullptr};
  PyObject* source_obj = nullptr;
  PyObject* station_obj = nullptr;
  PyObject* all_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:read_all", const_cast<char**>(keywords), &source_obj,
                                   &station_obj, &all_obj)) {
    return nullptr;
  }
  std::optional<std::string> station;
  if (!station_arg(station_obj, station)) return nullptr;
  // Requires a real bool instead of testing truth, so a value such as 1 or "no" is refused. When
  // the argument is left out the pointer is null, which compares unequal to Py_True and gives
  // false.
  if (all_obj != nullptr && !PyBool_Check(all_obj)) {
    PyErr_SetString(PyExc_TypeError, "argument 'all_stations' must be bool");
    return nullptr;
  }
  const bool all_stations = all_obj == Py_True;
  auto source = Source::from_py(source_obj);
  if (!source) return nullptr;
  auto list = load(*source, station, all_stations);
  if (!list) return nullptr;
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return nullptr;
  for (Loaded& l : *list) {
    PyRef v = volume::PyVolume::into_bound_py_any({std::move(l.volume), std::move(l.format_metadata), std::move(l.label)});
    // PyList_Append adds its own reference, and `v` drops its one at the end of the round. On
    // failure the partly filled list is released with `out`.
    if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
  }
  return out.release();
}

PyObject* py_sniff(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", nullptr};
  PyObject* data = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:sniff", const_cast<char**>(keywords), &data)) return nullptr;
  if (!PyBytes_Check(data)) {
    std::string type;
    if (!type_name_of(data, type)) return nullptr;
    PyErr_SetString(PyExc_TypeError, fmt::format("argument 'data' must be bytes, not {}", type).c_str());
    return nullptr;
  }
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(data, &p, &n) < 0) return nullptr;
  const auto format = mirvok_radar_io::sniff_supported_volume_format(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(p), static_cast<size_t>(n)));
  const std::string_view t = mirvok_radar_io::format_text(format);
  return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}

}  // namespace mirvok_radar_py::source
