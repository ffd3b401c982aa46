/*
 * Builds the tree dictionaries that describe a volume as FM301 groups and variables, and fills
 * NumPy arrays from a field's codes on several threads. For a tree, native_tree takes the layout
 * from the intact volume, moves the field buffers into NumPy arrays, frees the rest and lets
 * Converter walk the layout, looking the moved arrays up by sweep and field index. The two array
 * functions check shapes and types and take raw pointers while they hold the interpreter lock,
 * then release it for the parallel loops. Their Buffer objects outlive those loops, which keeps
 * the pointers valid.
 */
#include "mirvok_radar_py/tree.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_core/model/names.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/module.h"
#include "mirvok_radar_py/source.h"
#include "mirvok_radar_py/values.h"
#include "mirvok_radar_py/volume.h"

#include "mirvok_radar_core/fm301/layout.h"
#include "mirvok_radar_io/format_attrs.h"

namespace mirvok_radar_py::tree {
namespace {

using mirvok_radar_core::model::SourceFormat;
using volume::PyVolume;

// The defaults match what view_options produces for "xradar", "auto" and "flavor".
struct Options {
  bool wmo = false;
  bool first_dim_auto = true;
  bool passthrough_all = false;
};


// Returns false so that a function returning bool can set the error and leave in one statement.
bool value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

// Checks the three texts in turn and stops at the first bad one; `out` may then be partly written,
// so callers drop it on false.
bool view_options(std::string_view flavor, std::string_view first_dim, std::string_view passthrough, Options& out) {
  if (flavor == "xradar") {
    out.wmo = false;
  } else if (flavor == "wmo" || flavor == "fm301") {
    out.wmo = true;
  } else {
    return value_error(fmt::format("flavor must be \"xradar\" or \"wmo\", not {}", mirvok_radar_base::quoted(flavor)));
  }
  if (first_dim == "auto") {
    out.first_dim_auto = true;
  } else if (first_dim == "time") {
    out.first_dim_auto = false;
  } else {
    return value_error(fmt::format("first_dim must be \"auto\" or \"time\", not {}", mirvok_radar_base::quoted(first_dim)));
  }
  // Both values are legal alone, so this pair needs its own check. As "auto" is the default,
  // flavor="wmo" given without first_dim also ends here.
  if (first_dim == "auto" && out.wmo) {
    return value_error("flavor=\"wmo\" needs first_dim=\"time\": an FM301 time coordinate must be monotonic");
  }
  if (passthrough == "flavor") {
    out.passthrough_all = false;
  } else if (passthrough == "all") {
    out.passthrough_all = true;
  } else {
    return value_error(fmt::format("passthrough must be \"flavor\" or \"all\", not {}", mirvok_radar_base::quoted(passthrough)));
  }
  return true;
}

// A null `obj` means the argument was left out and takes the fallback. None is a given value and
// raises TypeError.
bool text_arg(PyObject* obj, const char* name, const char* fallback, std::string& out) {
  if (obj == nullptr) {
    out = fallback;
    return true;
  }
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be str", name);
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<size_t>(n));
  return true;
}

// With "replace", bytes that are not valid UTF-8 become U+FFFD, so odd text in a file does not
// make the whole conversion fail.
PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Consumes `value`, while the dictionary keeps its own reference. A null value returns false with
// the error of the call that made it still set, which lets callers chain calls with && and check
// once.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

namespace fm301 = mirvok_radar_core::fm301;
namespace model = mirvok_radar_core::model;

struct MovedField {
  PyRef array;
  PyRef range_folded;  // null when absent
  PyRef undetect;
};

// Turns a layout into nested dictionaries. `moved` must hold the arrays of the fields before
// group() is called, because variable() looks them up there and raises ValueError for one it
// cannot find.
class Converter {
 public:
  std::unordered_map<fm301::FieldSource, MovedField> moved;
  // Keyed by the address of the index vector, so variables that share one ray order also share one
  // NumPy array. The orders all exist in the layout before the walk starts, so different ones have
  // different addresses.
  std::unordered_map<const std::vector<uint32_t>*, PyRef> orders;

  // Needs a non-null order; variable() passes None to Python instead when there is none. The
  // indices are copied because other variables of the layout may refer to the same vector.
  PyRef permutation(const fm301::RayOrder& order) {
    auto it = orders.find(order.get());
    if (it != orders.end()) return PyRef::borrow(it->second.get());
    PyRef arr = values::owned_array(std::vector<uint32_t>(*order), values::NPY_UINT32);
    if (!arr) return {};
    orders.emplace(order.get(), PyRef::borrow(arr.get()));
    return arr;
  }

  // `visible` lists the dimensions of the enclosing groups, outermost first. It is taken by value,
  // so what one group adds is seen by its own children but not by its siblings.
  PyRef group(fm301::GroupLayout layout, std::vector<std::pair<std::string, uint64_t>> visible) {
    // A dimension declared again here hides the outer one of that name. With time=360 and
    // range=1000 visible and time=720 declared in this group, the list becomes range=1000,
    // time=720.
    std::erase_if(visible, [&](const auto& d) {
      for (const auto& own : layout.dims) {
        if (own.first == d.first) return true;
      }
      return false;
    });
    for (const auto& own : layout.dims) visible.push_back(own);
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    PyRef dims = PyRef::steal(PyList_New(0));
    if (!dims) return {};
    // The "dims" entry holds this group's own dimensions as (name, size) tuples; inherited ones
    // appear on the group that declares them.
    for (const auto& [name, size] : layout.dims) {
      PyRef n = text(name);
      PyRef s = PyRef::steal(PyLong_FromUnsignedLongLong(size));
      if (!n || !s) return {};
      PyRef pair = PyRef::steal(PyTuple_Pack(2, n.get(), s.get()));
      if (!pair || PyList_Append(dims.get(), pair.get()) < 0) return {};
    }
    if (!set_item(dict.get(), "name", text(layout.name)) || !set_item(dict.get(), "dims", std::move(dims)) ||
        !set_item(dict.get(), "attrs", values::attrs(layout.attrs))) {
      return {};
    }
    PyRef vars = PyRef::steal(PyList_New(0));
    if (!vars) return {};
    // Variables are taken by non-const reference because variable() moves array buffers out of
    // them; a layout can therefore be converted once.
    for (fm301::VariableLayout& v : layout.variables) {
      PyRef d = variable(v, visible);
      if (!d || PyList_Append(vars.get(), d.get()) < 0) return {};
    }
    if (!set_item(dict.get(), "variables", std::move(vars))) return {};
    PyRef children = PyRef::steal(PyList_New(0));
    if (!children) return {};
    for (fm301::GroupLayout& g : layout.groups) {
      // Each child gets a copy of `visible` that already includes this group's dimensions.
      PyRef c = group(std::move(g), visible);
      if (!c || PyList_Append(children.get(), c.get()) < 0) return {};
    }
    if (!set_item(dict.get(), "children", std::move(children))) return {};
    return dict;
  }

 private:
  // Writes the name, dims and attrs shared by the kinds of variable, then "kind" and the entries
  // that go with it. The reader of the dictionary has to look at "kind" before it uses the rest.
  PyRef variable(fm301::VariableLayout& v, const std::vector<std::pair<std::string, uint64_t>>& visible) {
    PyRef d = PyRef::steal(PyDict_New());
    if (!d) return {};
    PyRef dims = PyRef::steal(PyList_New(0));
    if (!dims) return {};
    for (const std::string& name : v.dims) {
      PyRef n = text(name);
      if (!n || PyList_Append(dims.get(), n.get()) < 0) return {};
    }
    if (!set_item(d.get(), "name", text(v.name)) || !set_item(d.get(), "dims", std::move(dims)) ||
        !set_item(d.get(), "attrs", values::attrs(v.attrs))) {
      return {};
    }
    PyObject* dict = d.get();
    bool ok = std::visit(
        [&](auto& data) -> bool {
          using T = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<T, fm301::FieldMapping>) {
            // The array was moved out of the volume earlier, so a mapping is resolved through its
            // sweep and field index. Several variables may refer to one field; they then share its
            // array.
            auto it = moved.find(data.source);
            if (it == moved.end()) {
              PyErr_SetString(PyExc_ValueError, fmt::format("{}: the view names field {}/{} that the volume does not have",
                                                            v.name, data.source.sweep, data.source.field)
                                                    .c_str());
              return false;
            }
            const MovedField& m = it->second;
            PyRef rows = data.order ? permutation(data.order) : PyRef::borrow(Py_None);
            // A stride of 0 is handed on as 1, so the consumer can step by it without a special
            // case.
            const uint32_t stride = data.stride == 0 ? 1 : data.stride;
            // True when the native array already is the variable: rays in stored order, first gate
            // 0, no gates skipped and the same gate count. With 1000 native gates, 1000 output
            // gates qualify, while 800 or 1200 need cutting or padding.
            const bool zero_copy =
                !data.order && data.start == 0 && data.stride <= 1 && data.native_gates == data.out_gates;
            return set_item(dict, "kind", text("field")) && set_item(dict, "data", PyRef::borrow(m.array.get())) &&
                   set_item(dict, "rows", std::move(rows)) &&
                   set_item(dict, "start", PyRef::steal(PyLong_FromUnsignedLong(data.start))) &&
                   set_item(dict, "stride", PyRef::steal(PyLong_FromUnsignedLong(stride))) &&
                   set_item(dict, "native_gates", PyRef::steal(PyLong_FromSize_t(data.native_gates))) &&
                   set_item(dict, "out_gates", PyRef::steal(PyLong_FromSize_t(data.out_gates))) &&
                   set_item(dict, "nrays", PyRef::steal(PyLong_FromSize_t(data.nrays))) &&
                   set_item(dict, "fill", values::typed_scalar(data.fill)) &&
                   set_item(dict, "zero_copy", PyRef::borrow(zero_copy ? Py_True : Py_False)) &&
                   set_item(dict, "range_folded",
                            m.range_folded ? PyRef::borrow(m.range_folded.get()) : PyRef::borrow(Py_None)) &&
                   set_item(dict, "undetect", m.undetect ? PyRef::borrow(m.undetect.get()) : PyRef::borrow(Py_None));
          } else if constexpr (std::is_same_v<T, model::ArrayBuf>) {
            // The array is stored flat, so its shape is put together from the sizes of the named
            // dimensions. The search runs from the innermost group outwards, and a name that is
            // not found gives size 0.
            std::vector<uint64_t> sizes;
            for (const std::string& name : v.dims) {
              uint64_t size = 0;
              for (auto r = visible.rbegin(); r != visible.rend(); ++r) {
                if (r->first == name) {
                  size = r->second;
                  break;
                }
              }
              sizes.push_back(size);
            }
            // Moves the buffer out of the layout instead of copying it; `data` must not be read
            // after this.
            return set_item(dict, "kind", text("array")) &&
                   set_item(dict, "data", values::shaped_array(std::move(data), sizes));
          } else if constexpr (std::is_same_v<T, model::ScalarValue>) {
            return set_item(dict, "kind", text("scalar")) && set_item(dict, "data", values::typed_scalar(data));
          } else {
            return set_item(dict, "kind", text("text")) && set_item(dict, "data", text(data));
          }
        },
        v.data);
    if (!ok) return {};
    return d;
  }
};

// A missing code gives a null PyRef, and so does a failed conversion. Callers therefore test the
// optional first and treat null as a failure after that.
template <class T>
PyRef code_of(const std::optional<T>& code) {
  return code ? values::scalar(model::ScalarValue(*code)) : PyRef();
}

// Moves one field's storage into a NumPy array (rows × gates when the count fits).
bool move_field(model::Field& field, MovedField& out) {
  const size_t rows = field.rows;
  const size_t gates = field.gates;
  bool ok = std::visit(
      [&](auto& storage) -> bool {
        using S = std::decay_t<decltype(storage)>;
        using E = typename S::Element;
        // The type number must name the element type of the vector it is passed with, so a new
        // storage type needs its own line here.
        int type_num = values::NPY_FLOAT64;
        if constexpr (std::is_same_v<E, uint8_t>) type_num = values::NPY_UINT8;
        if constexpr (std::is_same_v<E, int8_t>) type_num = values::NPY_INT8;
        if constexpr (std::is_same_v<E, uint16_t>) type_num = values::NPY_UINT16;
        if constexpr (std::is_same_v<E, int16_t>) type_num = values::NPY_INT16;
        if constexpr (std::is_same_v<E, int32_t>) type_num = values::NPY_INT32;
        if constexpr (std::is_same_v<E, float>) type_num = values::NPY_FLOAT32;
        // For floating-point storage the undetect code is the one special code read; range_folded
        // is read for integer storage. A code that is absent leaves its reference null, which
        // later becomes None.
        if constexpr (std::is_floating_point_v<E>) {
          if (storage.coding.undetect) {
            out.undetect = code_of(storage.coding.undetect);
            if (!out.undetect) return false;
          }
        } else {
          if (storage.coding.range_folded) {
            out.range_folded = code_of(storage.coding.range_folded);
            if (!out.range_folded) return false;
          }
          if (storage.coding.undetect) {
            out.undetect = code_of(storage.coding.undetect);
            if (!out.undetect) return false;
          }
        }
        // The count has to be read before the next line moves the vector away.
        const size_t count = storage.values.size();
        PyRef arr = values::owned_array(std::move(storage.values), type_num);
        if (!arr) return false;
        // 360 rows of 1000 gates become a 360 x 1000 array if there are exactly 360000 values.
        // With another count the array stays one-dimensional instead of getting a wrong shape.
        if (rows * gates == count) {
          arr = values::reshape_2d(arr.get(), rows, gates);
          if (!arr) return false;
        }
        out.array = std::move(arr);
        return true;
      },
      field.data.base());
  return ok;
}

// Consumes the record. The order matters: the view and the Py-ART names are read from the intact
// volume, then the fields are moved out and the remainder is freed, and the dictionaries are built
// last from the layout and the moved arrays.
PyRef native_tree(PyVolume record, std::string_view format_name, const Options& options) {
  fm301::ViewOptions vo{options.wmo, options.first_dim_auto, options.passthrough_all};
  const auto extra_attrs = mirvok_radar_io::fm301_extra_attrs(record.format_metadata, record.volume);
  // A plain pointer into extra_attrs, which must therefore stay alive while the view is built and
  // laid out.
  const fm301::ExtraAttrs* extra = extra_attrs.get();
  fm301::VolumeLayout layout;
  {
    // The view is limited to this block, so it is gone before the fields it was built over are
    // moved. The layout is what remains of it.
    auto view = fm301::VolumeView::build(record.volume, vo, extra);
    if (!view) {
      PyErr_SetString(PyExc_ValueError, view.error().message().c_str());
      return {};
    }
    layout = view->layout();
  }
  model::Volume& vol = record.volume;
  // Py-ART names of every distinct field name.
  PyRef pyart = PyRef::steal(PyDict_New());
  if (!pyart) return {};
  for (const auto& sweep : vol.sweeps) {
    for (const auto& field : sweep.fields) {
      const std::string name(field.name.as_str());
      // The same field name usually occurs in several sweeps; its two names are worked out once.
      // The lookup returns a borrowed reference, so there is nothing to release.
      if (PyDict_GetItemString(pyart.get(), name.c_str()) != nullptr) continue;
      PyRef entry = PyRef::steal(PyDict_New());
      if (!entry || !set_item(entry.get(), "config", text(field.name.pyart_name(model::PyartMode::Config, vol.source_format()))) ||
          !set_item(entry.get(), "reader", text(field.name.pyart_name(model::PyartMode::Reader, vol.source_format()))) ||
          PyDict_SetItemString(pyart.get(), name.c_str(), entry.get()) < 0) {
        return {};
      }
    }
  }
  // Saved now because the volume is destroyed before the result dictionary is filled.
  const SourceFormat format = vol.source_format();
  Converter conv;
  for (size_t si = 0; si < vol.sweeps.size(); ++si) {
    auto& fields = vol.sweeps[si].fields;
    for (size_t fi = 0; fi < fields.size(); ++fi) {
      MovedField m;
      if (!move_field(fields[fi], m)) return {};
      // The key is the pair of positions in the volume, the same pair a FieldMapping carries. The
      // sweeps and fields must not be reordered between building the layout and this loop.
      conv.moved.emplace(fm301::FieldSource{static_cast<uint32_t>(si), static_cast<uint32_t>(fi)}, std::move(m));
    }
  }
  // Everything else of the volume goes now; the buffers live on in their arrays.
  {
    model::Volume released = std::move(record.volume);
  }
  // The root starts with no visible dimensions. `layout.root` is used up here, while
  // `layout.warnings` is still read below.
  PyRef root = conv.group(std::move(layout.root), {});
  if (!root) return {};
  PyRef warnings = PyRef::steal(PyList_New(0));
  if (!warnings) return {};
  for (const auto& w : layout.warnings) {
    PyRef t = text(w.message());
    if (!t || PyList_Append(warnings.get(), t.get()) < 0) return {};
  }
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return {};
  if (!set_item(out.get(), "tree", std::move(root)) ||
      !set_item(out.get(), "source_format", text(model::key(format))) ||
      !set_item(out.get(), "format_name", text(format_name)) ||
      !set_item(out.get(), "label", record.label ? text(*record.label) : PyRef::borrow(Py_None)) ||
      !set_item(out.get(), "pyart_names", std::move(pyart)) || !set_item(out.get(), "warnings", std::move(warnings)) ||
      !set_item(out.get(), "flavor", text(options.wmo ? "wmo" : "xradar"))) {
    return {};
  }
  return out;
}

// Same path as read() up to the chosen volume, which is then moved into native_tree. The volume
// belongs to this call alone, so its buffers can go to NumPy without a clone.
PyObject* open_tree(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "flavor", "first_dim", "passthrough", "station", "volume", nullptr};
  PyObject* source_obj = nullptr;
  PyObject* flavor_obj = nullptr;
  PyObject* first_dim_obj = nullptr;
  PyObject* passthrough_obj = nullptr;
  PyObject* station_obj = nullptr;
  PyObject* volume_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOO:_open_tree", const_cast<char**>(keywords), &source_obj,
                                   &flavor_obj, &first_dim_obj, &passthrough_obj, &station_obj, &volume_obj)) {
    return nullptr;
  }
  std::string flavor, first_dim, passthrough;
  std::optional<std::string> station;
  size_t index = 0;
  if (!text_arg(flavor_obj, "flavor", "xradar", flavor) || !text_arg(first_dim_obj, "first_dim", "auto", first_dim) ||
      !text_arg(passthrough_obj, "passthrough", "flavor", passthrough) || !source::station_arg(station_obj, station) ||
      !source::volume_arg(volume_obj == Py_None ? nullptr : volume_obj, index)) {
    return nullptr;
  }
  Options options;
  if (!view_options(flavor, first_dim, passthrough, options)) return nullptr;
  auto src = source::Source::from_py(source_obj);
  if (!src) return nullptr;
  auto list = source::load(*src, station, false);
  if (!list) return nullptr;
  auto chosen = source::select(std::move(*list), index, src->display_name());
  if (!chosen) return nullptr;
  // Read before the next statement moves the volume away, and kept in a local because native_tree
  // takes it as a string_view.
  const auto format_name = mirvok_radar_core::model::display_name(chosen->volume.source_format());
  return native_tree({std::move(chosen->volume), std::move(chosen->format_metadata), std::move(chosen->label)},
                     format_name, options)
      .release();
}

PyObject* pyart_field_name(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "mode", "source_format", nullptr};
  PyObject* name_obj = nullptr;
  PyObject* mode_obj = nullptr;
  PyObject* format_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:pyart_field_name", const_cast<char**>(keywords), &name_obj,
                                   &mode_obj, &format_obj)) {
    return nullptr;
  }
  std::string name, mode, format;
  // `name` is a required argument, so its empty fallback does not come into use.
  if (!text_arg(name_obj, "name", "", name) || !text_arg(mode_obj, "mode", "config", mode) ||
      !text_arg(format_obj, "source_format", "unknown", format)) {
    return nullptr;
  }
  using mirvok_radar_core::model::PyartMode;
  PyartMode m = PyartMode::Config;
  if (mode == "config") {
    m = PyartMode::Config;
  } else if (mode == "reader") {
    m = PyartMode::Reader;
  } else {
    value_error(fmt::format("mode must be \"config\" or \"reader\", not {}", mirvok_radar_base::quoted(mode)));
    return nullptr;
  }
  // A source_format that matches no key leaves Unknown in place and raises no error, unlike a
  // wrong mode.
  SourceFormat f = SourceFormat::Unknown;
  for (SourceFormat candidate : mirvok_radar_core::model::ALL_SOURCE_FORMATS) {
    if (candidate != SourceFormat::Unknown && mirvok_radar_core::model::key(candidate) == format) f = candidate;
  }
  const auto field = mirvok_radar_core::model::FieldName::parse(name);
  return text(field.pyart_name(m, f)).release();
}

// _take_codes(table, codes, out): out[i, j] = table[codes[i, j]] for the 8- or 16-bit codes of a
// field, the table holding a value for every possible code (2**8 or 2**16 entries), on the pool's
// threads with the interpreter lock released. `codes` and `out` are 1- or 2-dimensional buffers of
// one shape with any strides (a block of a larger array, for example); the table's and out's
// elements have one size. This is the gather that decodes a field through its code table.
class Buffer {
 public:
  // Holds one buffer export and releases it on destruction. It cannot be copied, as two owners
  // would release the same export twice. Releasing needs the interpreter lock, so a Buffer has to
  // be destroyed outside without_gil.
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  // Call it once per object: a second success would overwrite the first export without releasing
  // it. After a failure held_ is false and the destructor leaves the view alone.
  bool get(PyObject* obj, int flags) {
    held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
    return held_;
  }
  Py_buffer* operator->() { return &view_; }
  const Py_buffer* operator->() const { return &view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The element of a buffer format without its byte-order mark ('B', 'H', 'f', ...).
char format_code(const Py_buffer& b) {
  // The buffer protocol defines a null format as unsigned bytes.
  const char* f = b.format == nullptr ? "B" : b.format;
  if (*f == '@' || *f == '=' || *f == '<' || *f == '>' || *f == '!') ++f;
  // Accepts a single letter: "<H" gives 'H', while a longer format such as "Zf" (complex) gives
  // '\0' and so fails the callers' comparisons.
  return f[0] != '\0' && f[1] == '\0' ? f[0] : '\0';
}

// A view of one buffer as rows and columns. The strides count bytes, not elements, so element (i,
// j) lies at data + i * row_stride + j * col_stride.
struct Plane {
  char* data;
  Py_ssize_t rows, cols, row_stride, col_stride;
};

// Needs at most 2 dimensions and a buffer requested with strides. A scalar becomes 1 x 1 and a
// vector becomes a single row; the stride of the missing dimension is 0 because its index stays 0.
Plane plane_of(const Py_buffer& b) {
  if (b.ndim == 0) return {static_cast<char*>(b.buf), 1, 1, 0, 0};
  if (b.ndim == 1) return {static_cast<char*>(b.buf), 1, b.shape[0], 0, b.strides[0]};
  return {static_cast<char*>(b.buf), b.shape[0], b.shape[1], b.strides[0], b.strides[1]};
}

// Looks each code up without a range check, since the caller has made sure that the table has an
// entry for every value of Code.
template <class Code, class Value>
void gather(const Value* table, const Plane& codes, const Plane& out) {
  // The work is split by rows, and a range of 16 rows or fewer is not divided further. A
  // one-dimensional input is one row and so runs in one task.
  tbb::parallel_for(tbb::blocked_range<Py_ssize_t>(0, codes.rows, 16), [&](const tbb::blocked_range<Py_ssize_t>& r) {
    for (Py_ssize_t i = r.begin(); i != r.end(); ++i) {
      const char* c = codes.data + i * codes.row_stride;
      char* o = out.data + i * out.row_stride;
      // With elements packed along the row, codes are handled in blocks of 256 through local
      // arrays. The memcpy calls put no alignment demand on either buffer, and the inner loop
      // works on plain arrays. A row of 1000 gates goes as 256, 256, 256 and 232.
      if (codes.col_stride == static_cast<Py_ssize_t>(sizeof(Code)) &&
          out.col_stride == static_cast<Py_ssize_t>(sizeof(Value))) {
        Code row_codes[256];
        for (Py_ssize_t j = 0; j < codes.cols; j += 256) {
          const Py_ssize_t n = std::min<Py_ssize_t>(256, codes.cols - j);
          std::memcpy(row_codes, c + j * static_cast<Py_ssize_t>(sizeof(Code)), static_cast<size_t>(n) * sizeof(Code));
          Value row_values[256];
          for (Py_ssize_t k = 0; k < n; ++k) row_values[k] = table[row_codes[k]];
          std::memcpy(o + j * static_cast<Py_ssize_t>(sizeof(Value)), row_values, static_cast<size_t>(n) * sizeof(Value));
        }
        continue;
      }
      // For other strides each element is copied by itself, again with memcpy because its address
      // may not be aligned for the type.
      for (Py_ssize_t j = 0; j < codes.cols; ++j) {
        Code code;
        std::memcpy(&code, c + j * codes.col_stride, sizeof(Code));
        std::memcpy(o + j * out.col_stride, &table[code], sizeof(Value));
      }
    }
  });
}

// Picks the value type by width alone, because the bits are copied and not interpreted: a float32
// table passes through uint32_t unchanged. The default case is 8 bytes, as take_codes refuses
// other sizes beforehand.
template <class Code>
void gather_sized(const Py_buffer& table, const Plane& codes, const Plane& out) {
  switch (table.itemsize) {
    case 1: gather<Code>(static_cast<const uint8_t*>(table.buf), codes, out); break;
    case 2: gather<Code>(static_cast<const uint16_t*>(table.buf), codes, out); break;
    case 4: gather<Code>(static_cast<const uint32_t*>(table.buf), codes, out); break;
    default: gather<Code>(static_cast<const uint64_t*>(table.buf), codes, out); break;
  }
}

// The checks below stand in for range checks in the loop, so they must all pass before gather
// runs.
PyObject* take_codes(PyObject*, PyObject* args) {
  PyObject* table_obj = nullptr;
  PyObject* codes_obj = nullptr;
  PyObject* out_obj = nullptr;
  if (!PyArg_ParseTuple(args, "OOO:_take_codes", &table_obj, &codes_obj, &out_obj)) return nullptr;
  // Declared outside the lambda, so the exports last through the parallel loop and are released
  // with the lock held again, on the error returns as well.
  Buffer table, codes, out;
  if (!table.get(table_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) || !codes.get(codes_obj, PyBUF_STRIDES | PyBUF_FORMAT) ||
      !out.get(out_obj, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE)) {
    return nullptr;
  }
  const char code = format_code(*codes.operator->());
  const Py_ssize_t code_size = code == 'B' ? 1 : code == 'H' ? 2 : 0;
  if (code_size == 0 || codes->itemsize != code_size) {
    value_error("_take_codes: the codes must be 8- or 16-bit unsigned integers");
    return nullptr;
  }
  // 8-bit codes need 256 entries and 16-bit codes 65536. With a full table no code can index past
  // its end.
  const Py_ssize_t entries = Py_ssize_t{1} << (8 * code_size);
  const Py_ssize_t item = table->itemsize;
  if (table->ndim != 1 || table->shape[0] != entries || (item != 1 && item != 2 && item != 4 && item != 8)) {
    value_error(fmt::format("_take_codes: the table must hold {} values of 1, 2, 4 or 8 bytes, one per code", entries));
    return nullptr;
  }
  // Equal formats matter because gather copies raw bits: a float32 table written into an int32
  // array of the same item size would yield meaningless numbers. The limit of 2 dimensions is what
  // plane_of can describe.
  bool same_shape = codes->ndim == out->ndim && codes->ndim <= 2 && out->itemsize == item &&
                    format_code(*out.operator->()) == format_code(*table.operator->());
  // Starts only if the dimension counts agree, so `d` is a valid index into both shapes, and stops
  // at the first difference.
  for (int d = 0; same_shape && d < codes->ndim; ++d) same_shape = codes->shape[d] == out->shape[d];
  if (!same_shape) {
    value_error("_take_codes: out must have the shape of the codes (at most 2 dimensions) and the table's type");
    return nullptr;
  }
  const Plane c = plane_of(*codes.operator->());
  const Plane o = plane_of(*out.operator->());
  without_gil([&] {
    if (code_size == 1) gather_sized<uint8_t>(*table.operator->(), c, o);
    else gather_sized<uint16_t>(*table.operator->(), c, o);
  });
  Py_RETURN_NONE;
}

// _field_planes(data, mask, fill, pieces, linear=False): lays the sweeps of one field side by side
// into a volume's value plane `data` (float32, rays x gates, C order) and its mask plane `mask`
// (bool, the same shape), on the pool's threads with the interpreter lock released. Every element
// of both planes is written exactly once, so fresh pages are first touched (and zeroed by the
// kernel) by the thread that fills them. Each piece is the tuple
//   (first_row, source, first_gate, repeat, end_gate, value_table, mask_table, pad_code):
// source row i fills plane row first_row + i; its gate j covers the run of plane gates from
// first_gate + j*repeat for `repeat` gates, cut at end_gate; gates the source does not reach
// before end_gate take the pad code's value and mask (`fill`, masked, when pad_code is None). With tables, `source` holds 8- or 16-bit
// codes decoded through value_table (float32) and mask_table (bool), one entry per possible code;
// with value_table None, `source` holds float32 values and mask_table their bool mask of the same
// shape (pad_code is then unused). Rows and gates no piece covers hold
// `fill`, masked. A later piece over the same rows replaces an earlier one.
// With `linear`, a run's gates are not copies of its value but lie on the straight line between
// the middles of the runs, as Py-ART's Level II reader interpolates coarse gates: plane gate i of
// run j (0 <= i < repeat) lies d = |2i + 1 - repeat| / (2 repeat) runs from the middle of run j,
// towards run j - 1 when 2i + 1 < repeat and towards run j + 1 when it is more, and takes
// (1 - d) * value_j + d * value_neighbour. It keeps value_j where that neighbour is masked, is not
// there (before the first run, after the source's last gate) or is a run the end cut short; a
// run cut short keeps its value throughout, and masks stay as they are.
struct PlanePiece {
  // Rows and gates are counted in the plane, not in the source. plane_piece makes sure that 0 <=
  // first_gate <= end_gate, that end_gate fits in the plane and that repeat is at least 1; the
  // placing functions rely on it.
  Py_ssize_t first_row = 0, first_gate = 0, repeat = 1, end_gate = 0;
  bool linear = false;
  Plane source{}, source_mask{};
  const float* values = nullptr;     // code table, null for float sources
  const uint8_t* masks = nullptr;    // code table, null for float sources
  Py_ssize_t code_size = 0;          // 1 or 2 for codes, 0 for float sources
  float pad_value = 0.0f;
  // Masked by default, so a piece without a pad code pads with masked values.
  uint8_t pad_mask = 1;
};

// `n` copies of `value` from `out` on, in whole vector stores where it can.
void fill_floats(float* out, Py_ssize_t n, float value) {
  float block[16];
  std::fill(std::begin(block), std::end(block), value);
  // 37 values go as two blocks of 16 and 5 single ones. A count of 0 writes nothing, so callers
  // need no test for an empty stretch.
  Py_ssize_t i = 0;
  for (; i + 16 <= n; i += 16) std::memcpy(out + i, block, sizeof block);
  for (; i < n; ++i) out[i] = value;
}

// Starts out masked, so the value "before" the first run counts as a neighbour that is not there.
struct RunValue {
  float value = 0.0f;
  uint8_t masked = 1;
};

// The runs of a source row with `linear` (see `_field_planes`) from plane gate `g` to `covered`.
template <class Load>
void place_runs_linear(const PlanePiece& p, Py_ssize_t g, Py_ssize_t covered, float* v, uint8_t* m, const Load& load) {
  // Slides a window of three runs along the row, so a source gate is loaded once. With k = 4, run
  // value 10 and neighbours 2 and 18, the sides are -3, -1, 1, 3 and the distances 3/8, 1/8, 1/8,
  // 3/8, which gives 7, 9, 11, 13.
  const Py_ssize_t k = p.repeat;
  // For 10 gates and k = 4 there are 2 whole runs and a third of 2 gates.
  const Py_ssize_t whole = (covered - g) / k;  // runs of all k gates; one cut short may follow
  const Py_ssize_t runs = whole + ((covered - g) % k != 0 ? 1 : 0);
  RunValue before, run, after;
  if (runs > 0) load(0, run.value, run.masked);
  for (Py_ssize_t j = 0; j < runs; ++j) {
    // On the last run `after` keeps an old value; the test for `right` below is false there, so it
    // is not used.
    if (j + 1 < runs) load(j + 1, after.value, after.masked);
    const Py_ssize_t stop = std::min(g + k, covered);
    // A run that is masked or cut short is written flat with its own value and mask.
    if (j >= whole || run.masked != 0) {
      fill_floats(v + g, stop - g, run.value);
      std::memset(m + g, run.masked, static_cast<size_t>(stop - g));
      g = stop;
    } else {
      const bool left = j > 0 && before.masked == 0;
      // Comparing with `whole` instead of `runs` also excludes a neighbour that is cut short, not
      // just one past the end.
      const bool right = j + 1 < whole && after.masked == 0;
      for (Py_ssize_t i = 0; g < stop; ++i, ++g) {
        const Py_ssize_t side = 2 * i + 1 - k;  // below 0 towards run j - 1, above towards j + 1
        // With an odd repeat the middle gate has side 0. It lies on the middle of its run and
        // keeps the value as it is.
        const bool mixes = side < 0 ? left : side > 0 && right;
        const double d = static_cast<double>(side < 0 ? -side : side) / static_cast<double>(2 * k);
        const double own = static_cast<double>(run.value);
        const double other = static_cast<double>(side < 0 ? before.value : after.value);
        v[g] = mixes ? static_cast<float>((1.0 - d) * own + d * other) : run.value;
        m[g] = 0;
      }
    }
    before = run;
    run = after;
  }
}

// Fills plane gates first_gate to end_gate of one row: first the gates the source reaches, then
// the padding. `load(j, value, masked)` hides whether source gate j comes from codes or floats;
// `n` is the source's gate count.
template <class Load>
void place_row(const PlanePiece& p, Py_ssize_t n, float* v, uint8_t* m, const Load& load) {
  const Py_ssize_t reach = p.end_gate - p.first_gate;
  // Dividing first avoids a product that could overflow. With first_gate 2, end_gate 12 and repeat
  // 4 the reach is 10: 3 source gates exceed 10 / 4 = 2, so covered is 12 and the third run is cut
  // to 2 gates; 2 source gates cover up to gate 10 and the last two are padded.
  const Py_ssize_t covered = p.first_gate + (n > reach / p.repeat ? reach : n * p.repeat);
  Py_ssize_t g = p.first_gate;
  // Without repetition each gate is loaded straight into the planes. `linear` makes no difference
  // here, since a run of one gate has just its middle.
  if (p.repeat == 1) {
    for (Py_ssize_t j = 0; g < covered; ++j, ++g) load(j, v[g], m[g]);
  } else if (p.linear) {
    place_runs_linear(p, g, covered, v, m, load);
  } else {
    for (Py_ssize_t j = 0; g < covered; ++j) {
      float value;
      uint8_t masked;
      load(j, value, masked);
      // `stop` is fixed when the run starts, and the min cuts the last run at `covered`.
      for (const Py_ssize_t stop = std::min(g + p.repeat, covered); g < stop; ++g) {
        v[g] = value;
        m[g] = masked;
      }
    }
  }
  // `covered` is at most end_gate, so the length is zero or more.
  fill_floats(v + covered, p.end_gate - covered, p.pad_value);
  std::memset(m + covered, p.pad_mask, static_cast<size_t>(p.end_gate - covered));
}

// `i` counts rows of the source, while `v` and `m` already point at the plane row. Codes are read
// with memcpy because the source may have any stride and alignment.
template <class Code>
void place_codes(const PlanePiece& p, Py_ssize_t i, float* v, uint8_t* m) {
  const char* row = p.source.data + i * p.source.row_stride;
  const Py_ssize_t stride = p.source.col_stride;
  // Local copies: the mask stores (bytes) could otherwise alias the table pointers.
  const float* const values = p.values;
  const uint8_t* const masks = p.masks;
  place_row(p, p.source.cols, v, m, [=](Py_ssize_t j, float& value, uint8_t& masked) {
    Code code;
    std::memcpy(&code, row + j * stride, sizeof(Code));
    // No range check is needed: plane_piece has accepted only tables with an entry for every value
    // of Code.
    value = values[code];
    masked = masks[code];
  });
}

// The counterpart of place_codes for sources without tables. Values and mask are separate buffers,
// each with its own strides.
void place_floats(const PlanePiece& p, Py_ssize_t i, float* v, uint8_t* m) {
  const char* row = p.source.data + i * p.source.row_stride;
  const char* mrow = p.source_mask.data + i * p.source_mask.row_stride;
  const Py_ssize_t stride = p.source.col_stride;
  const Py_ssize_t mstride = p.source_mask.col_stride;
  place_row(p, p.source.cols, v, m, [=](Py_ssize_t j, float& value, uint8_t& masked) {
    std::memcpy(&value, row + j * stride, sizeof(float));
    // Any non-zero mask byte is stored as 1, so the bool plane holds 0 or 1.
    masked = mrow[j * mstride] != 0 ? 1 : 0;
  });
}

bool is_plane(const Py_buffer& b, char code, Py_ssize_t itemsize) {
  return b.ndim == 2 && b.itemsize == itemsize && format_code(b) == code;
}

// Checks one piece against the size of the planes and fills `out` with raw pointers into its
// buffers. The buffers go into `held`, a deque, because Buffer cannot be moved and the references
// taken here must survive later emplace_back calls. `held` must outlive the use of `out`.
bool plane_piece(PyObject* obj, Py_ssize_t rows, Py_ssize_t cols, float fill, std::deque<Buffer>& held, PlanePiece& out) {
  // The value used for padding unless a pad code replaces it at the end; the matching mask is the
  // default of PlanePiece.
  out.pad_value = fill;
  PyObject* source_obj = nullptr;
  PyObject* values_obj = nullptr;
  PyObject* masks_obj = nullptr;
  PyObject* pad_obj = nullptr;
  if (!PyTuple_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "_field_planes: each piece must be a tuple");
    return false;
  }
  // The objects come back as borrowed references that the tuple keeps alive.
  if (!PyArg_ParseTuple(obj, "nOnnnOOO:_field_planes piece", &out.first_row, &source_obj, &out.first_gate, &out.repeat,
                        &out.end_gate, &values_obj, &masks_obj, &pad_obj)) {
    return false;
  }
  Buffer& source = held.emplace_back();
  if (!source.get(source_obj, PyBUF_STRIDES | PyBUF_FORMAT)) return false;
  const char code = format_code(*source.operator->());
  if (source->ndim != 2) return value_error("_field_planes: a piece's source must be 2-dimensional");
  out.source = plane_of(*source.operator->());
  // Subtracting instead of adding cannot overflow once first_row is known not to be negative. With
  // 720 plane rows and first_row 360, a source of 360 rows fits and one of 361 is refused.
  if (out.first_row < 0 || out.source.rows > rows - out.first_row) {
    return value_error("_field_planes: a piece's rows fall outside the planes");
  }
  // first_gate equal to end_gate is allowed and describes a piece that writes only fill to its
  // rows.
  if (out.repeat < 1 || out.first_gate < 0 || out.first_gate > out.end_gate || out.end_gate > cols) {
    return value_error("_field_planes: a piece needs 0 <= first_gate <= end_gate <= the planes' gates and repeat >= 1");
  }
  // A gate repeated past the end covers the rest of the row: the same planes, without overflow.
  out.repeat = std::min(out.repeat, std::max<Py_ssize_t>(cols, 1));
  if (values_obj == Py_None) {
    Buffer& mask = held.emplace_back();
    // mask.get is reached only if the source is float32, and the shapes are compared only once
    // both buffers are known to be two-dimensional.
    if (!is_plane(*source.operator->(), 'f', 4) || !mask.get(masks_obj, PyBUF_STRIDES | PyBUF_FORMAT) ||
        !is_plane(*mask.operator->(), '?', 1) || mask->shape[0] != source->shape[0] ||
        mask->shape[1] != source->shape[1]) {
      // A failed mask.get has set its own exception, which is kept; the other checks set none and
      // get this message.
      if (!PyErr_Occurred()) value_error("_field_planes: a piece without tables needs float32 values and a bool mask of one shape");
      return false;
    }
    // code_size is still 0 here, which later sends the piece to place_floats.
    out.source_mask = plane_of(*mask.operator->());
    return true;
  }
  out.code_size = code == 'B' && source->itemsize == 1 ? 1 : code == 'H' && source->itemsize == 2 ? 2 : 0;
  if (out.code_size == 0) return value_error("_field_planes: the codes must be 8- or 16-bit unsigned integers");
  const Py_ssize_t entries = Py_ssize_t{1} << (8 * out.code_size);
  Buffer& values = held.emplace_back();
  Buffer& masks = held.emplace_back();
  if (!values.get(values_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) ||
      !masks.get(masks_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT)) {
    return false;
  }
  // The full table size is what allows place_codes to index without checks: 256 entries for 8-bit
  // codes, 65536 for 16-bit ones.
  if (values->ndim != 1 || values->shape[0] != entries || values->itemsize != 4 || format_code(*values.operator->()) != 'f' ||
      masks->ndim != 1 || masks->shape[0] != entries || masks->itemsize != 1 || format_code(*masks.operator->()) != '?') {
    return value_error(fmt::format("_field_planes: the tables must hold {} float32 values and {} bools, one per code",
                                   entries, entries));
  }
  out.values = static_cast<const float*>(values->buf);
  out.masks = static_cast<const uint8_t*>(masks->buf);
  if (pad_obj != Py_None) {
    const Py_ssize_t pad = PyNumber_AsSsize_t(pad_obj, PyExc_OverflowError);
    // -1 is also the error signal, so an actual -1 without an exception goes on to the range check
    // below.
    if (pad == -1 && PyErr_Occurred()) return false;
    if (pad < 0 || pad >= entries) return value_error("_field_planes: the pad code is not a code of the table");
    out.pad_value = out.values[pad];
    out.pad_mask = out.masks[pad] != 0 ? 1 : 0;
  }
  return true;
}

// Works in two phases. With the lock held it checks every piece and notes which one owns each row;
// with the lock released it fills the planes row by row from plain pointers.
PyObject* field_planes(PyObject*, PyObject* args) {
  PyObject* data_obj = nullptr;
  PyObject* mask_obj = nullptr;
  float fill = 0.0f;
  PyObject* pieces_obj = nullptr;
  int linear = 0;
  if (!PyArg_ParseTuple(args, "OOfO|p:_field_planes", &data_obj, &mask_obj, &fill, &pieces_obj, &linear)) return nullptr;
  Buffer data, mask;
  // C order is required because the loop finds a row at row * cols and fills it as one stretch.
  if (!data.get(data_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) ||
      !mask.get(mask_obj, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE)) {
    return nullptr;
  }
  if (!is_plane(*data.operator->(), 'f', 4) || !is_plane(*mask.operator->(), '?', 1) ||
      data->shape[0] != mask->shape[0] || data->shape[1] != mask->shape[1]) {
    value_error("_field_planes: the planes must be a float32 and a bool array of one 2-dimensional shape");
    return nullptr;
  }
  const Py_ssize_t rows = data->shape[0];
  const Py_ssize_t cols = data->shape[1];
  if (!PyList_Check(pieces_obj)) {
    PyErr_SetString(PyExc_TypeError, "_field_planes: pieces must be a list");
    return nullptr;
  }
  const Py_ssize_t count = PyList_Size(pieces_obj);
  // Destroyed at the end of the function, after without_gil has taken the lock back, which
  // releasing the exports needs.
  std::deque<Buffer> held;
  std::vector<PlanePiece> parts(static_cast<size_t>(count));
  // For each plane row the index of the piece that fills it, or -1 for none. Settling overlaps
  // here lets the parallel loop write each row once and makes the result independent of the order
  // in which threads run.
  std::vector<int32_t> owner(static_cast<size_t>(rows), -1);
  for (Py_ssize_t k = 0; k < count; ++k) {
    PlanePiece& p = parts[static_cast<size_t>(k)];
    if (!plane_piece(PyList_GetItem(pieces_obj, k), rows, cols, fill, held, p)) return nullptr;
    p.linear = linear != 0;
    // Overwrites earlier entries, so the later piece wins. If piece 0 covers rows 0 to 359 and
    // piece 1 rows 300 to 659, rows 300 to 359 belong to piece 1. The range fits because
    // plane_piece has checked it.
    std::fill(owner.begin() + p.first_row, owner.begin() + p.first_row + p.source.rows, static_cast<int32_t>(k));
  }
  float* values = static_cast<float*>(data->buf);
  uint8_t* masks = static_cast<uint8_t*>(mask->buf);
  without_gil([&] {
    // Tasks work on separate rows and only read `parts` and `owner`, so they need no locking.
    tbb::parallel_for(tbb::blocked_range<Py_ssize_t>(0, rows, 8), [&](const tbb::blocked_range<Py_ssize_t>& r) {
      for (Py_ssize_t row = r.begin(); row != r.end(); ++row) {
        float* v = values + row * cols;
        uint8_t* m = masks + row * cols;
        const int32_t k = owner[static_cast<size_t>(row)];
        if (k < 0) {
          fill_floats(v, cols, fill);
          std::memset(m, 1, static_cast<size_t>(cols));
          continue;
        }
        const PlanePiece& p = parts[static_cast<size_t>(k)];
        // The row is written in three stretches that meet exactly: fill up to first_gate, the
        // piece up to end_gate, and fill to the end of the row.
        fill_floats(v, p.first_gate, fill);
        std::memset(m, 1, static_cast<size_t>(p.first_gate));
        const Py_ssize_t i = row - p.first_row;
        if (p.code_size == 1) place_codes<uint8_t>(p, i, v, m);
        else if (p.code_size == 2) place_codes<uint16_t>(p, i, v, m);
        else place_floats(p, i, v, m);
        fill_floats(v + p.end_gate, cols - p.end_gate, fill);
        std::memset(m + p.end_gate, 1, static_cast<size_t>(cols - p.end_gate));
      }
    });
  });
  Py_RETURN_NONE;
}

// The cast goes through void (*)() because the functions with keywords take a third argument that
// PyCFunction does not have. The METH flags tell Python how to call them, so they must agree with
// the real parameters.
#define FUNCTION(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
// CPython keeps a pointer to the definition, so these objects need static storage. The first line
// of the text up to "--" is read by Python as the signature.
PyMethodDef OPEN_TREE_DEF = {
    "_open_tree", FUNCTION(open_tree), METH_VARARGS | METH_KEYWORDS,
    "_open_tree(source, *, flavor=\"xradar\", first_dim=\"auto\", passthrough=\"flavor\", station=None, volume=0)\n"
    "--\n\n"
    "Decode `source` and return volume number `volume` as a tree dictionary,\n"
    "moving its buffers into NumPy: the zero-copy path behind `mirvok_radar.open`."};
PyMethodDef PYART_DEF = {
    "pyart_field_name", FUNCTION(pyart_field_name), METH_VARARGS | METH_KEYWORDS,
    "pyart_field_name(name, mode=\"config\", source_format=\"unknown\")\n"
    "--\n\n"
    "The Py-ART field name of an FM301 field name. mode \"config\" gives the\n"
    "`pyart.config` default (the name Py-ART's algorithms look for), \"reader\"\n"
    "the name the Py-ART reader for `source_format` produces (see\n"
    "`Volume.source_format`)."};
// Without METH_KEYWORDS the arguments are positional only, which matches the two-parameter
// function.
PyMethodDef TAKE_CODES_DEF = {
    "_take_codes", FUNCTION(take_codes), METH_VARARGS,
    "_take_codes(table, codes, out)\n"
    "--\n\n"
    "out[...] = table[codes] for 8- or 16-bit codes and a table of every code's value,\n"
    "on the pool's threads (internal: the package's field decoding)."};
PyMethodDef FIELD_PLANES_DEF = {
    "_field_planes", FUNCTION(field_planes), METH_VARARGS,
    "_field_planes(data, mask, fill, pieces, linear=False, /)\n"
    "--\n\n"
    "Fills a field's float32 value plane and bool mask plane from its sweeps' codes or\n"
    "values, each element once, on the pool's threads; with `linear`, repeated gates are\n"
    "interpolated linearly between the middles of their runs, as Py-ART's Level II\n"
    "reader does (internal: the package's to_pyart)."};

}  // namespace

// Leaves the Python Volume usable: native_tree consumes its record, so it is given a clone and not
// the volume's own data.
PyObject* volume_tree(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"flavor", "first_dim", "passthrough", nullptr};
  PyObject* flavor_obj = nullptr;
  PyObject* first_dim_obj = nullptr;
  PyObject* passthrough_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOO:_tree", const_cast<char**>(keywords), &flavor_obj,
                                   &first_dim_obj, &passthrough_obj)) {
    return nullptr;
  }
  std::string flavor, first_dim, passthrough;
  if (!text_arg(flavor_obj, "flavor", "xradar", flavor) || !text_arg(first_dim_obj, "first_dim", "auto", first_dim) ||
      !text_arg(passthrough_obj, "passthrough", "flavor", passthrough)) {
    return nullptr;
  }
  Options options;
  if (!view_options(flavor, first_dim, passthrough, options)) return nullptr;
  const PyVolume* record = volume::record_of(self);
  if (record == nullptr) {
    PyErr_SetString(PyExc_TypeError, "_tree() needs a mirvok_radar.Volume");
    return nullptr;
  }
  // Copying the buffers can take a while, so the lock is released for it. `record` points into
  // `self`, which the caller keeps alive during the call.
  PyVolume copy = without_gil([&] { return PyVolume{record->volume.clone(), record->format_metadata, record->label}; });
  // Taken before the copy is moved into native_tree on the next line.
  const auto format_name = mirvok_radar_core::model::display_name(copy.volume.source_format());
  return native_tree(std::move(copy), format_name, options).release();
}

bool register_functions(PyObject* module) {
  if (!add_function(module, &OPEN_TREE_DEF) || !add_function(module, &PYART_DEF)) return false;
  // Internal to the package: an attribute of the module, not listed in __all__.
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef* def : {&TAKE_CODES_DEF, &FIELD_PLANES_DEF}) {
    // The function object gets the module as its self argument and the module's name for
    // `__module__`. Setting the attribute adds a reference, so `fn` may drop its own.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!fn || PyObject_SetAttrString(module, def->ml_name, fn.get()) != 0) return false;
  }
  return true;
}

}  // namespace mirvok_radar_py::tree
