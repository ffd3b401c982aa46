/*
 * Wraps a decoded volume record in an immutable Python class and turns its contents into Python
 * objects on demand, so each attribute read builds a fresh value. Instances start in
 * PyVolume::into_bound_py_any, which moves a record to the heap; the getters, len and repr borrow
 * it, and dealloc deletes it. The conversion methods hold no logic of their own and call the
 * mirvok_radar package with self as first argument. The dump function is separate from the class:
 * it opens a source, renders JSON with the GIL released, then raises errors or builds the str once
 * the GIL is held again.
 */
#include "mirvok_radar_py/volume.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mirvok_radar_cli/dump/document.h"
#include "mirvok_radar_io/metadata_json.h"
#include "mirvok_radar_py/args.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/source.h"
#include "mirvok_radar_py/tree.h"

namespace mirvok_radar_py::volume {
namespace {

using mirvok_radar_core::model::Instant;
using mirvok_radar_core::model::SourceFormat;
using mirvok_radar_core::model::Volume;

// The instance layout CPython sees. The record is held by pointer because the type's allocator
// only hands out raw memory and runs no C++ constructors, so a PyVolume placed inline would never
// be constructed.
struct VolumeObject {
  PyObject_HEAD
  PyVolume* record;
};

// The type object, created once by class_object and kept for the life of the process through this
// one strong reference. It stays null after a failed creation, so the next call tries again.
PyObject* CLASS = nullptr;

// Does no type check: getters and methods are reached through the type's descriptors, which reject
// a foreign self first. The reference is valid only while the instance is alive.
const PyVolume& rec(PyObject* self) { return *reinterpret_cast<VolumeObject*>(self)->record; }

// The "replace" handler turns malformed UTF-8 into replacement characters, so odd bytes in a
// source name do not make a getter raise UnicodeDecodeError. A null result means the str could not
// be created, and the Python error is set.
PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

PyRef opt_text(const std::optional<std::string>& s) { return s ? text(*s) : PyRef::borrow(Py_None); }
PyRef opt_float(const std::optional<double>& v) {
  return v ? PyRef::steal(PyFloat_FromDouble(*v)) : PyRef::borrow(Py_None);
}

// Names in order of first appearance, so sweeps holding (A, B) and (A, C) give A, B, C. The search
// through the result is linear, which keeps that order without a second container. The views point
// into the volume's own strings and must not outlive it.
std::vector<std::string_view> field_names(const Volume& v) {
  std::vector<std::string_view> out;
  for (const auto& sweep : v.sweeps) {
    for (const auto& field : sweep.fields) {
      const std::string_view name = field.name.as_str();
      if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  return out;
}

// ---- getters

PyObject* get_source_format(PyObject* self, void*) {
  return text(mirvok_radar_core::model::key(rec(self).volume.source_format())).release();
}
PyObject* get_format_name(PyObject* self, void*) {
  return text(mirvok_radar_core::model::display_name(rec(self).volume.source_format())).release();
}
PyObject* get_label(PyObject* self, void*) { return opt_text(rec(self).label).release(); }
PyObject* get_instrument_name(PyObject* self, void*) { return text(rec(self).volume.instrument_name()).release(); }
PyObject* get_time_reference(PyObject* self, void*) {
  return datetime(iso(rec(self).volume.time_reference)).release();
}
// Each conversion is checked before the next one starts, so no Python call runs while an exception
// is pending. PyTuple_Pack takes its own references, and the local ones are dropped on return.
PyObject* get_time_coverage(PyObject* self, void*) {
  const auto& tc = rec(self).volume.time_coverage;
  if (!tc) return PyRef::borrow(Py_None).release();
  PyRef a = datetime(iso(tc->first));
  if (!a) return nullptr;
  PyRef b = datetime(iso(tc->second));
  if (!b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}
PyObject* get_latitude(PyObject* self, void*) { return opt_float(rec(self).volume.latitude).release(); }
PyObject* get_longitude(PyObject* self, void*) { return opt_float(rec(self).volume.longitude).release(); }
PyObject* get_altitude(PyObject* self, void*) { return opt_float(rec(self).volume.altitude).release(); }
PyObject* get_scan_name(PyObject* self, void*) {
  return opt_text(rec(self).volume.scan_strategy.scan_name).release();
}
PyObject* get_vcp(PyObject* self, void*) {
  const auto& vcp = rec(self).volume.scan_strategy.vcp;
  return vcp ? PyLong_FromUnsignedLong(*vcp) : PyRef::borrow(Py_None).release();
}
PyObject* get_nsweeps(PyObject* self, void*) { return PyLong_FromSize_t(rec(self).volume.sweeps.size()); }

// Accepts a null value as a failure, so a creating call can be passed in directly and its
// exception is kept. The dict takes its own reference; the one held by value is released on
// return.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyObject* get_sweeps(PyObject* self, void*) {
  const Volume& v = rec(self).volume;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    const auto& s = v.sweeps[i];
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return nullptr;
    PyRef range_start;
    PyRef spacing;
    size_t gates = 0;
    // A range is either uniform or a list of explicit centers. Uniform geometry gives start and
    // spacing directly. Explicit centers give the first center as the start, or None when the list
    // is empty, and None as the spacing, since no single step describes them.
    if (const auto* u = s.range.uniform()) {
      gates = u->gates;
      range_start = PyRef::steal(PyFloat_FromDouble(u->first_center_m));
      spacing = PyRef::steal(PyFloat_FromDouble(u->spacing_m));
    } else {
      const auto& centers = s.range.explicit_centers()->centers_m;
      gates = centers.size();
      range_start = centers.empty() ? PyRef::borrow(Py_None)
                                    : PyRef::steal(PyFloat_FromDouble(static_cast<double>(centers.front())));
      spacing = PyRef::borrow(Py_None);
    }
    PyRef fields = PyRef::steal(PyList_New(0));
    if (!fields) return nullptr;
    for (const auto& f : s.fields) {
      PyRef name = text(f.name.as_str());
      if (!name || PyList_Append(fields.get(), name.get()) < 0) return nullptr;
    }
    // The chain stops at the first failed insertion, and the remaining values written inside the
    // calls are then not created. The dict released on the way out takes the entries already added
    // with it.
    if (!set_item(d.get(), "index", PyRef::steal(PyLong_FromSize_t(i))) ||
        !set_item(d.get(), "fixed_angle", PyRef::steal(PyFloat_FromDouble(static_cast<double>(s.fixed_angle)))) ||
        !set_item(d.get(), "sweep_mode", text(s.sweep_mode.as_str())) ||
        !set_item(d.get(), "nrays", PyRef::steal(PyLong_FromSize_t(s.ray_count()))) ||
        !set_item(d.get(), "ngates", PyRef::steal(PyLong_FromSize_t(gates))) ||
        !set_item(d.get(), "range_start", std::move(range_start)) ||
        !set_item(d.get(), "gate_spacing", std::move(spacing)) || !set_item(d.get(), "fields", std::move(fields)) ||
        !set_item(d.get(), "complete", PyRef::borrow(s.complete ? Py_True : Py_False))) {
      return nullptr;
    }
    if (PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_warnings(PyObject* self, void*) {
  const auto& warnings = rec(self).volume.provenance.warnings;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& w : warnings) {
    PyRef t = text(w);
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_complete(PyObject* self, void*) {
  const Volume& v = rec(self).volume;
  return PyRef::borrow(v.complete() ? Py_True : Py_False).release();
}

PyObject* get_field_names(PyObject* self, void*) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::string_view name : field_names(rec(self).volume)) {
    PyRef item = text(name);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* get_has_level2_metadata(PyObject* self, void*) {
  return PyBool_FromLong(rec(self).format_metadata.is_nexrad() ? 1 : 0);
}

// Builds the Python value json.loads would give for the metadata's JSON text, directly from
// the walk; the first failed Python call stops the building (its exception stays set).
PyRef py_text(std::string_view s) { return text(s); }

// Receives the metadata walk as events and keeps the open containers on a stack, the innermost
// last. For an object a holding an object b with the value 1, the outer dict is opened, the inner
// one is stored in it under a, then 1 goes into the inner one under b, and two closes empty the
// stack. After a failure every later event is ignored, so the first exception is the one reported.
class PySink final : public mirvok_radar_io::ValueSink {
 public:
  void null() override { put(PyRef::borrow(Py_None)); }
  void boolean(bool v) override { put(PyRef::borrow(v ? Py_True : Py_False)); }
  void integer(int64_t v) override { put(PyRef::steal(PyLong_FromLongLong(v))); }
  void unsigned_integer(uint64_t v) override { put(PyRef::steal(PyLong_FromUnsignedLongLong(v))); }
  void real(double v) override { put(PyRef::steal(PyFloat_FromDouble(v))); }
  // Goes through py_text because inside this class the name text means this member and hides the
  // free function.
  void text(std::string_view v) override { put(py_text(v)); }
  void begin_array() override { open(PyRef::steal(PyList_New(0))); }
  void end_array() override { close(); }
  void begin_object() override { open(PyRef::steal(PyDict_New())); }
  // Copies the name, as the view need not outlive the call. One slot is enough even for nested
  // objects: a value or a newly opened container uses the key at once, before an inner key can
  // overwrite it.
  void key(std::string_view k) override {
    if (!failed_) key_ = std::string(k);
  }
  void end_object() override { close(); }

  // The value, or null with the Python exception set.
  PyRef take() { return failed_ ? PyRef{} : std::move(result_); }

 private:
  // A container that is not a list is a dict, since open is given only these two kinds. Both
  // insertions take their own reference, so the caller keeps and later drops its own. A repeated
  // key overwrites the earlier value, as json.loads does.
  bool add(PyObject* container, PyObject* value) {
    if (PyList_Check(container)) return PyList_Append(container, value) == 0;
    PyRef k = py_text(key_);
    return k && PyDict_SetItem(container, k.get(), value) == 0;
  }
  void put(PyRef v) {
    if (failed_) return;
    if (!v) {
      failed_ = true;
    } else if (stack_.empty()) {
      result_ = std::move(v);
    } else if (!add(stack_.back().get(), v.get())) {
      failed_ = true;
    }
  }
  // The container is attached to its parent while still empty; later additions show up there
  // because both refer to the same object. The outermost one has no parent, so result_ keeps a
  // second reference that survives the final pop.
  void open(PyRef v) {
    if (failed_) return;
    if (!v || (!stack_.empty() && !add(stack_.back().get(), v.get()))) {
      failed_ = true;
      return;
    }
    if (stack_.empty()) result_ = PyRef::borrow(v.get());
    stack_.push_back(std::move(v));
  }
  // The failure check is needed for balance: once open has failed it pushes nothing, so popping
  // for its matching end event would remove the wrong container or act on an empty stack.
  void close() {
    if (!failed_) stack_.pop_back();
  }

  std::vector<PyRef> stack_;
  std::string key_;
  PyRef result_;
  bool failed_ = false;
};

// A false return from the visit means there is nothing to show and gives None, whereas a null from
// take is an error with its exception set.
PyObject* get_format_metadata(PyObject* self, void*) {
  PySink sink;
  if (!mirvok_radar_io::visit_format_metadata(rec(self).format_metadata, sink)) return PyRef::borrow(Py_None).release();
  return sink.take().release();
}

#define DOC(text) const_cast<char*>(text)
// The null setters make the attributes read-only, so assigning to one raises AttributeError. The
// entry of nulls at the end is the terminator CPython looks for and has to stay last.
PyGetSetDef GETTERS[] = {
    {"source_format", &errors::Guard<get_source_format>::call, nullptr,
     DOC("The source format: \"nexrad_level2\", \"nexrad_level3\", \"odim_h5\", \"cfradial1\",\n"
         "\"cfradial2\", \"dorade\", \"jma_grib2\" or \"unknown\"."),
     nullptr},
    {"format_name", &errors::Guard<get_format_name>::call, nullptr, DOC("Display name of the source format, for example \"NEXRAD Level II\"."),
     nullptr},
    {"label", &errors::Guard<get_label>::call, nullptr,
     DOC("Name of the part of the input this volume came from (a mobile-archive\nmember, a JMA station) when the "
         "input holds several, else None."),
     nullptr},
    {"instrument_name", &errors::Guard<get_instrument_name>::call, nullptr,
     DOC("`instrument_name`: the NEXRAD ICAO, the ODIM source node, ..."), nullptr},
    {"time_reference", &errors::Guard<get_time_reference>::call, nullptr,
     DOC("Epoch of the ray times (UTC, whole seconds), as a `datetime`."), nullptr},
    {"time_coverage", &errors::Guard<get_time_coverage>::call, nullptr,
     DOC("First and last ray time as `(start, end)` datetimes, when known."), nullptr},
    {"latitude", &errors::Guard<get_latitude>::call, nullptr, DOC("Latitude in degrees north, or `None` when the source has no location."),
     nullptr},
    {"longitude", &errors::Guard<get_longitude>::call, nullptr, DOC("Longitude in degrees east, or `None`."), nullptr},
    {"altitude", &errors::Guard<get_altitude>::call, nullptr, DOC("Antenna altitude in metres above mean sea level, or `None`."), nullptr},
    {"scan_name", &errors::Guard<get_scan_name>::call, nullptr, DOC("The scan name (for NEXRAD, for example \"VCP-212\"), when known."),
     nullptr},
    {"vcp", &errors::Guard<get_vcp>::call, nullptr, DOC("The NEXRAD volume coverage pattern number, when known."), nullptr},
    {"nsweeps", &errors::Guard<get_nsweeps>::call, nullptr, DOC("Number of sweeps."), nullptr},
    {"sweeps", &errors::Guard<get_sweeps>::call, nullptr,
     DOC("One dict per sweep: index, fixed_angle, sweep_mode, nrays, ngates,\nrange_start, gate_spacing, fields and "
         "complete (False when the reader\nsaw the sweep cut short)."),
     nullptr},
    {"complete", &errors::Guard<get_complete>::call, nullptr,
     DOC("False when the volume is partial: some sweep was cut short, or the input\nstops before the volume's end "
         "(a truncated file, a real-time chunk\nseries missing its end); warnings say which."),
     nullptr},
    {"warnings", &errors::Guard<get_warnings>::call, nullptr,
     DOC("What the reader noticed about the source that the values alone do not\nshow, one text each: a sweep cut "
         "short and what it lacks, a field\nrenamed because its name repeats."),
     nullptr},
    {"field_names", &errors::Guard<get_field_names>::call, nullptr, DOC("Every field name, in order of first appearance."), nullptr},
    {"has_level2_metadata", get_has_level2_metadata, nullptr,
     DOC("Whether NEXRAD Level II metadata messages (VCP, RDA status, adaptation\ndata, ...) were decoded beside the "
         "volume."),
     nullptr},
    {"format_metadata", &errors::Guard<get_format_metadata>::call, nullptr,
     DOC("Metadata the model has no slot for, as the dump command gives it: a dict\nwith the key \"nexrad\" holding the "
         "Level II metadata messages (2, 3, 5,\n13, 15, 18, 32), each sweep's Message 31 constant blocks and the "
         "decode\nproblems, or None for other formats."),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- forwarding methods

// Calls mirvok_radar.<name>(self, *positional, **options). `required` names the positional
// parameters after self, which may also come by keyword.
PyObject* call_package(const char* name, PyObject* self, PyObject* args, PyObject* kwargs,
                       std::initializer_list<const char*> required) {
  // Counts exclude self, while the error message adds one to both, as Python does for its own
  // methods: write with three positional arguments reports 3 allowed and 4 given.
  const Py_ssize_t given = args != nullptr ? PyTuple_Size(args) : 0;
  if (given > static_cast<Py_ssize_t>(required.size())) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %d were given", name,
                 static_cast<int>(required.size()) + 1, static_cast<int>(given) + 1);
    return nullptr;
  }
  // Works on a copy because parameters found by keyword are removed below, and the caller's dict
  // must not change.
  PyRef options = PyRef::steal(kwargs != nullptr ? PyDict_Copy(kwargs) : PyDict_New());
  if (!options) return nullptr;
  PyRef positional = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(required.size()) + 1));
  if (!positional) return nullptr;
  Py_INCREF(self);
  // PyTuple_SetItem steals a reference, so self, which is only borrowed here, needs one of its own
  // first. The same holds for the values placed in the loop.
  PyTuple_SetItem(positional.get(), 0, self);
  Py_ssize_t i = 0;
  // Fills each required slot from the positional arguments first, then from the keywords. For
  // write("out", format="x") given is 1: path comes from the tuple, and format is taken out of
  // options so that it is not passed twice. A name supplied both ways, or neither way, is a
  // TypeError.
  for (const char* param : required) {
    PyObject* value = nullptr;
    if (i < given) {
      value = PyTuple_GetItem(args, i);
      if (PyDict_GetItemString(options.get(), param) != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", name, param);
        return nullptr;
      }
      Py_INCREF(value);
    } else {
      value = PyDict_GetItemString(options.get(), param);
      if (value == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", name, param);
        return nullptr;
      }
      // The dict lookup returns a borrowed reference, and deleting the entry may drop the last
      // other one, so the value is kept alive before the deletion.
      Py_INCREF(value);
      if (PyDict_DelItemString(options.get(), param) < 0) {
        Py_DECREF(value);
        return nullptr;
      }
    }
    PyTuple_SetItem(positional.get(), i + 1, value);
    ++i;
  }
  // The package and the function are looked up at each call, so this code needs no import of the
  // package at load time, and a function replaced on the package takes effect.
  PyRef package_name = PyRef::steal(PyUnicode_FromString("mirvok_radar"));
  if (!package_name) return nullptr;
  PyRef package = PyRef::steal(PyImport_Import(package_name.get()));
  if (!package) return nullptr;
  PyRef fn = PyRef::steal(PyObject_GetAttrString(package.get(), name));
  if (!fn) return nullptr;
  return PyObject_Call(fn.get(), positional.get(), PyDict_Size(options.get()) > 0 ? options.get() : nullptr);
}

// An empty required list means that everything besides self must come by keyword; a positional
// argument is rejected before the package is imported.
PyObject* m_to_datatree(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_package("to_datatree", self, args, kwargs, {});
}
PyObject* m_to_pyart(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_package("to_pyart", self, args, kwargs, {});
}
PyObject* m_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_package("write", self, args, kwargs, {"path", "format"});
}
PyObject* m_to_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_package("to_bytes", self, args, kwargs, {"format"});
}
PyObject* m_publish(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_package("publish", self, args, kwargs, {"root"});
}

// The wrapped functions take three arguments, while the method table's type has two. METH_KEYWORDS
// tells CPython to call with three, so the flag must stay with every entry made this way. The step
// through a plain function pointer makes the change of signature explicit.
#define METHOD(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
PyMethodDef METHODS[] = {
    {"_tree", METHOD(tree::volume_tree), METH_VARARGS | METH_KEYWORDS,
     "_tree($self, *, flavor=\"xradar\", first_dim=\"auto\", passthrough=\"flavor\")\n--\n\n"
     "The FM301 tree dictionary of a copy of this volume (internal; see `to_datatree`)."},
    {"to_datatree", METHOD(m_to_datatree), METH_VARARGS | METH_KEYWORDS,
     "to_datatree($self, **options)\n--\n\n`mirvok_radar.to_datatree(self, **options)`: the FM301 DataTree of a copy of "
     "this volume."},
    {"to_pyart", METHOD(m_to_pyart), METH_VARARGS | METH_KEYWORDS,
     "to_pyart($self, **options)\n--\n\n`mirvok_radar.to_pyart(self, **options)`: a `pyart.core.Radar`."},
    {"write", METHOD(m_write), METH_VARARGS | METH_KEYWORDS,
     "write($self, path, format, **options)\n--\n\n`mirvok_radar.write(self, path, format, **options)`."},
    {"to_bytes", METHOD(m_to_bytes), METH_VARARGS | METH_KEYWORDS,
     "to_bytes($self, format, **options)\n--\n\n`mirvok_radar.to_bytes(self, format, **options)`."},
    {"publish", METHOD(m_publish), METH_VARARGS | METH_KEYWORDS,
     "publish($self, root, **options)\n--\n\n`mirvok_radar.publish(self, root, **options)`."},
    {nullptr, nullptr, 0, nullptr},
};

// ---- slots

Py_ssize_t volume_len(PyObject* self) { return static_cast<Py_ssize_t>(rec(self).volume.sweeps.size()); }

// Prints the reference time to whole seconds, dropping any fraction, and puts "?" for an empty
// instrument name so that the words keep their positions.
PyObject* volume_repr(PyObject* self) {
  const PyVolume& r = rec(self);
  const Instant t = r.volume.time_reference;
  const auto ymd = t.date();
  std::string fields;
  for (std::string_view name : field_names(r.volume)) {
    if (!fields.empty()) fields += ' ';
    fields += name;
  }
  const std::string instrument = r.volume.instrument_name().empty() ? "?" : r.volume.instrument_name();
  const std::string s = fmt::format(
      "<mirvok_radar.Volume {} {} {:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z: {} sweep(s), fields {}>",
      mirvok_radar_core::model::display_name(r.volume.source_format()), instrument, static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(), t.minute(), t.second(),
      r.volume.sweeps.size(), fields);
  return text(s).release();
}

// The type is read before the memory is freed, as self cannot be touched afterwards. Instances of
// a heap type hold a reference to it, which is given back last because the free function comes
// from that type. Deleting a null record is harmless, which covers an instance that never received
// one.
void volume_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<VolumeObject*>(self);
  delete obj->record;
  obj->record = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

constexpr const char* CLASS_DOC =
    "A decoded radar volume, held natively.\n\n"
    "Made by `mirvok_radar.read`, `read_all` and `merge`. Converting it\n"
    "(`to_datatree`, `to_pyart`) copies the field buffers so that the volume\n"
    "stays usable; `mirvok_radar.open` is the zero-copy path.";

// The length slot also decides truth: with no separate bool slot, a volume without sweeps is false
// in a Python condition.
PyType_Slot SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(volume_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(&errors::Guard<volume_repr>::call)},
    {Py_mp_length, reinterpret_cast<void*>(volume_len)},
    {Py_tp_getset, GETTERS},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>(CLASS_DOC)},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so Volume() raises TypeError and instances come from
// into_bound_py_any with a record set; rec relies on that. Without the base type flag the class
// cannot be subclassed either.
PyType_Spec SPEC = {
    "mirvok_radar.Volume",
    static_cast<int>(sizeof(VolumeObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    SLOTS,
};

}  // namespace

PyObject* class_object() {
  if (CLASS != nullptr) return CLASS;
  CLASS = PyType_FromSpec(&SPEC);
  return CLASS;
}

// A failure to create the class is cleared and reported as "not a Volume", so callers can probe
// any object without checking for an exception. The record stays owned by the object.
const PyVolume* record_of(PyObject* object) {
  PyObject* cls = class_object();
  if (cls == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cls))) return nullptr;
  return reinterpret_cast<VolumeObject*>(object)->record;
}

// Allocates through the type's own slot, which bypasses the ban on instantiation that applies to
// Python callers. The allocator zeroes the memory, so the pointer is null until the record is
// moved in.
PyRef PyVolume::into_bound_py_any(PyVolume record) {
  PyObject* cls = class_object();
  if (cls == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "An error occurred while initializing class Volume");
    return {};
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) return {};
  reinterpret_cast<VolumeObject*>(obj)->record = new PyVolume(std::move(record));
  return PyRef::steal(obj);
}

// From this size of dump text on, dropping what it was made from overlaps copying it.
constexpr size_t DROP_APART_BYTES = size_t{1} << 20;

PyObject* py_dump(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "data", "rays", "station", "all_stations", nullptr};
  PyObject *source_obj = nullptr, *data_obj = nullptr, *rays_obj = nullptr, *station_obj = nullptr, *all_obj = nullptr;
  // The source may be positional or named; the dollar sign makes the rest keyword-only. Options
  // left out keep their null pointers, and the conversions below receive the default beside them.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:_dump", const_cast<char**>(keywords), &source_obj, &data_obj,
                                   &rays_obj, &station_obj, &all_obj)) {
    return nullptr;
  }
  mirvok_radar_cli::dump::Selection selection;
  mirvok_radar_cli::open::OpenSettings settings;
  settings.with_metadata = true;
  if (!args::noted(args::bool_arg(data_obj, selection.data, false), "data") ||
      !args::noted(args::bool_arg(rays_obj, selection.rays, false), "rays") ||
      !args::noted(args::opt_str_arg(station_obj, settings.station), "station") ||
      !args::noted(args::bool_arg(all_obj, settings.all_stations, false), "all_stations")) {
    return nullptr;
  }
  // Converting the source needs the GIL, so it is finished before the lock is released. The object
  // stays in scope until the function returns, and the bytes used below come from it.
  auto source = source::Source::from_py(source_obj);
  if (!source) return nullptr;
  struct Dumped {
    mirvok_radar_base::TextBuffer text;
    std::optional<mirvok_radar_cli::CliError> cli;
    std::optional<std::string> decode;
    bool out_of_memory = false;
    // What the text was made from (the document borrows from the input).
    mirvok_radar_cli::open::Input input;
    std::optional<mirvok_radar_cli::dump::Document> doc;
  };
  // Nothing in this block may touch a Python object or raise. Failures are stored in the result as
  // plain values and become exceptions after the GIL is back.
  Dumped dumped = without_gil([&] {
    Dumped d;
    if (source->is_path) {
      auto opened = mirvok_radar_cli::open::open_path(std::filesystem::path(source->path), settings);
      if (!opened) {
        d.cli = std::move(opened.error());
        return d;
      }
      d.input = std::move(*opened);
    } else {
      const mirvok_radar_base::Bytes bytes = source->bytes();
      auto contents = mirvok_radar_cli::open::open_bytes(bytes, settings);
      if (!contents) {
        d.decode = std::move(contents.error());
        return d;
      }
      d.input.path = "<bytes>";
      d.input.contents = std::move(*contents);
      d.input.size = bytes.size();
    }
    auto doc = mirvok_radar_cli::dump::Document::make(d.input, selection);
    if (!doc) {
      d.cli = std::move(doc.error());
      return d;
    }
    d.doc = std::move(*doc);
    // Gates go from the fields straight into the text; no value per gate is ever built. A
    // text too large for memory becomes MemoryError.
    try {
      mirvok_radar_cli::dump::write_sorted_json(*d.doc, d.text);
    } catch (const std::bad_alloc&) {
      // Replacing the buffer gives up the partial text, so its memory is available again before
      // MemoryError is raised.
      d.text = mirvok_radar_base::TextBuffer();
      d.out_of_memory = true;
    }
    return d;
  });
  if (dumped.out_of_memory) return PyErr_NoMemory();
  if (dumped.cli) return source::cli_error(*dumped.cli);
  if (dumped.decode) return errors::raise(errors::ErrorType::Decode, dumped.decode->c_str());
  // The document and the input are dropped on a thread of their own while the text is copied
  // into the str (inline when no thread can be started); both are gone before returning.
  const auto drop = [&dumped] {
    // The document goes first because it borrows from the input; the reverse order would leave it
    // pointing at freed data while it is destroyed.
    dumped.doc.reset();
    dumped.input = {};
  };
  std::thread dropping;
  // Starting a thread pays off only for large texts: at 1,048,576 bytes or more the drop runs
  // beside the copy, below that it runs inline afterwards. If the thread cannot start, dropping
  // stays not joinable and the inline path is taken too.
  if (dumped.text.size() >= DROP_APART_BYTES) {
    try {
      dropping = std::thread(drop);
    } catch (const std::system_error&) {
    }
  }
  PyObject* result = text(dumped.text.view()).release();
  // Waits without the GIL so that other Python threads can run. The join has to come before dumped
  // goes out of scope, since the thread works on it, and it also happens when result is null.
  without_gil([&] {
    if (dropping.joinable()) dropping.join();
    else drop();
    dumped.text = mirvok_radar_base::TextBuffer();
  });
  return result;
}

std::string iso(const Instant& t) {
  const auto ymd = t.date();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(),
                              t.minute(), t.second());
  // The shortest exact group is chosen by divisibility: 500,000,000 ns gives ".500", 1,500,000 ns
  // gives ".001500" and 1 ns gives ".000000001". Zero is tested first because it divides evenly
  // and would otherwise print ".000". The padding keeps leading zeros, without which the fraction
  // would change its value.
  const uint32_t ns = t.subsec_nanos();
  if (ns == 0) {
  } else if (ns % 1'000'000 == 0) {
    s += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns % 1'000 == 0) {
    s += fmt::format(".{:06}", ns / 1'000);
  } else {
    s += fmt::format(".{:09}", ns);
  }
  s += "+00:00";
  return s;
}

// The text from iso carries an offset, so the resulting datetime is timezone-aware. Each step
// returns null at once on failure and leaves the Python exception set for the getter to pass on.
PyRef datetime(const std::string& text_value) {
  PyRef module = PyRef::steal(PyImport_ImportModule("datetime"));
  if (!module) return {};
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "datetime"));
  if (!cls) return {};
  PyRef s = text(text_value);
  if (!s) return {};
  return PyRef::steal(PyObject_CallMethod(cls.get(), "fromisoformat", "(O)", s.get()));
}

}  // namespace mirvok_radar_py::volume
