/*
 * Converts C++ scalars, vectors and attribute lists into Python objects, with NumPy reached
 * through its C function table rather than its headers. Numeric vectors go from array or
 * shaped_array through owned_array to array_over, which wraps the existing buffer and ties its
 * lifetime to a capsule set as the array's base. Scalars take another path: a Python number is
 * built first and then passed to the named NumPy type. The table is looked up on first use and
 * shared through ARRAY_API. Failure comes back as an empty PyRef, so callers test each result
 * before using it.
 */
#include "mirvok_radar_py/values.h"

#include <variant>

#include "mirvok_radar_py/errors.h"

namespace mirvok_radar_py::values {
namespace {

// NumPy's C array interface, looked up once from its multiarray module's capsule. Entries used:
// 93 PyArray_New, 135 PyArray_Newshape, 282 PyArray_SetBaseObject, 2 PyArray_Type.
void** ARRAY_API = nullptr;

using npy_intp = Py_ssize_t;
// Passed by address to PyArray_Newshape, so the field order and types must match NumPy's own
// PyArray_Dims struct.
struct NpyDims {
  npy_intp* ptr;
  int len;
};
using NewFn = PyObject* (*)(PyTypeObject*, int, const npy_intp*, int, const npy_intp*, void*, int, int, PyObject*);
using NewshapeFn = PyObject* (*)(PyObject*, NpyDims*, int);
using SetBaseFn = int (*)(PyObject*, PyObject*);

constexpr int NPY_ARRAY_CARRAY = 0x0001 | 0x0100 | 0x0400;  // C-contiguous, aligned, writeable
constexpr const char* CAPSULE_ERROR = "Failed to access NumPy array API capsule";
constexpr const char* OWNER_CAPSULE = "mirvok_radar.buffer";

// Only a successful lookup is cached; after a failure the next call tries again. The module names
// are tried in turn because NumPy 2 moved its core package from numpy.core to numpy._core.
void** array_api() {
  if (ARRAY_API != nullptr) return ARRAY_API;
  if (errors::numpy() == nullptr) return nullptr;
  PyRef module;
  for (const char* name : {"numpy._core._multiarray_umath", "numpy.core._multiarray_umath", "numpy.core.multiarray"}) {
    module = PyRef::steal(PyImport_ImportModule(name));
    if (module) break;
    PyErr_Clear();
  }
  PyRef capsule = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API")) : PyRef();
  // NumPy creates this capsule without a name, and PyCapsule_GetPointer insists on a matching
  // name, hence the nullptr.
  void* table = capsule ? PyCapsule_GetPointer(capsule.get(), nullptr) : nullptr;
  // A failed import, a missing attribute and a bad capsule all end here, and whichever error is
  // pending is replaced by one ImportError.
  if (table == nullptr) {
    PyErr_Clear();
    PyErr_SetString(PyExc_ImportError, CAPSULE_ERROR);
    return nullptr;
  }
  ARRAY_API = static_cast<void**>(table);
  return ARRAY_API;
}

// Type-erased owner of a buffer: destroy knows the real type behind object, so one capsule
// destructor serves vectors of different element types.
struct Owner {
  void* object;
  void (*destroy)(void*);
};

// Runs when the last reference to the capsule goes, normally when the array that has it as base is
// freed. The name must be the one given to PyCapsule_New or the lookup fails.
void free_owner(PyObject* capsule) {
  auto* owner = static_cast<Owner*>(PyCapsule_GetPointer(capsule, OWNER_CAPSULE));
  if (owner == nullptr) {
    PyErr_Clear();
    return;
  }
  owner->destroy(owner->object);
  delete owner;
}

PyRef py_int(int64_t v) { return PyRef::steal(PyLong_FromLongLong(v)); }
PyRef py_uint(uint64_t v) { return PyRef::steal(PyLong_FromUnsignedLongLong(v)); }

template <class T>
PyRef copy_array(const std::vector<T>& v, int type_num) {
  return owned_array(std::vector<T>(v), type_num);
}

}  // namespace

namespace detail {

// Takes over object whatever the outcome: each failure path destroys it once, directly before the
// capsule exists and through the capsule afterwards. Callers must not free it again, and data must
// stay valid until destroy runs.
PyRef array_over(void* data, size_t count, int type_num, void* object, void (*destroy)(void*)) {
  void** api = array_api();
  if (api == nullptr) {
    destroy(object);
    return {};
  }
  auto* owner = new Owner{object, destroy};
  PyRef capsule = PyRef::steal(PyCapsule_New(owner, OWNER_CAPSULE, free_owner));
  if (!capsule) {
    // No capsule exists to run free_owner, so both the buffer and its Owner are released by hand.
    destroy(object);
    delete owner;
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Failed to create slice container");
    return {};
  }
  const npy_intp dims[1] = {static_cast<npy_intp>(count)};
  auto* type = static_cast<PyTypeObject*>(api[2]);
  // An empty vector may have no buffer; NumPy then allocates its own zero-length one.
  PyRef arr = PyRef::steal(reinterpret_cast<NewFn>(api[93])(type, 1, dims, type_num, nullptr,
                                                            count == 0 ? nullptr : data, 0,
                                                            count == 0 ? 0 : NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return {};  // the capsule frees the buffer
  // The array has its own storage here, so the capsule can go out of scope and free object at
  // once.
  if (count == 0) return arr;
  // PyArray_SetBaseObject steals the capsule reference even when it fails, which is why it is
  // released rather than lent.
  if (reinterpret_cast<SetBaseFn>(api[282])(arr.get(), capsule.release()) < 0) return {};
  return arr;
}

}  // namespace detail

PyRef reshape_2d(PyObject* arr, size_t rows, size_t cols) {
  void** api = array_api();
  if (api == nullptr) return {};
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  NpyDims dims{shape, 2};
  // The final 0 selects C order, so the last axis varies fastest: with 2 rows and 3 columns, flat
  // element 4 lands at row 1, column 1.
  return PyRef::steal(reinterpret_cast<NewshapeFn>(api[135])(arr, &dims, 0));
}

// A null flat yields an empty result, so the outcome of a failed conversion can be passed straight
// in.
PyRef reshaped(PyObject* flat, std::initializer_list<size_t> dims) {
  if (flat == nullptr) return {};
  PyRef shape = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
  if (!shape) return {};
  Py_ssize_t i = 0;
  for (size_t d : dims) {
    PyObject* item = PyLong_FromSize_t(d);
    // PyTuple_SetItem steals item even on failure, so it needs no release here.
    if (item == nullptr || PyTuple_SetItem(shape.get(), i++, item) < 0) return {};
  }
  return PyRef::steal(PyObject_CallMethod(flat, "reshape", "(O)", shape.get()));
}

PyRef numpy_scalar(const char* type_name, double value) {
  PyRef f = PyRef::steal(PyFloat_FromDouble(value));
  return f ? numpy_scalar_int(type_name, std::move(f)) : PyRef();
}

PyRef numpy_scalar_int(const char* type_name, PyRef number) {
  if (!number) return {};
  PyObject* np = errors::numpy();
  if (np == nullptr) return {};
  PyRef type = PyRef::steal(PyObject_GetAttrString(np, type_name));
  if (!type) return {};
  return PyRef::steal(PyObject_CallFunctionObjArgs(type.get(), number.get(), nullptr));
}

// Narrow types keep their width as NumPy scalars, while int64, uint64 and double become plain
// Python int and float. Use typed_scalar where those three must keep a NumPy dtype as well.
PyRef scalar(const ScalarValue& value) {
  return std::visit(
      [](auto v) -> PyRef {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, int8_t>) return numpy_scalar_int("int8", py_int(v));
        if constexpr (std::is_same_v<T, uint8_t>) return numpy_scalar_int("uint8", py_int(v));
        if constexpr (std::is_same_v<T, int16_t>) return numpy_scalar_int("int16", py_int(v));
        if constexpr (std::is_same_v<T, uint16_t>) return numpy_scalar_int("uint16", py_int(v));
        if constexpr (std::is_same_v<T, int32_t>) return numpy_scalar_int("int32", py_int(v));
        if constexpr (std::is_same_v<T, uint32_t>) return numpy_scalar_int("uint32", py_int(v));
        if constexpr (std::is_same_v<T, int64_t>) return py_int(v);
        if constexpr (std::is_same_v<T, uint64_t>) return py_uint(v);
        if constexpr (std::is_same_v<T, float>) return numpy_scalar("float32", static_cast<double>(v));
        if constexpr (std::is_same_v<T, double>) return PyRef::steal(PyFloat_FromDouble(v));
      },
      value);
}

PyRef typed_scalar(const ScalarValue& value) {
  if (const auto* v = std::get_if<int64_t>(&value)) return numpy_scalar_int("int64", py_int(*v));
  if (const auto* v = std::get_if<uint64_t>(&value)) return numpy_scalar_int("uint64", py_uint(*v));
  if (const auto* v = std::get_if<double>(&value)) return numpy_scalar("float64", *v);
  return scalar(value);
}

// Consumes its argument: a numeric vector is moved into the array without copying elements. Text
// becomes a Python list of str, and bytes that are not valid UTF-8 make the whole conversion fail.
PyRef array(ArrayBuf values) {
  return std::visit(
      [](auto&& v) -> PyRef {
        using V = std::decay_t<decltype(v)>;
        using T = typename V::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return {};
          for (const std::string& s : v) {
            PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
            if (!item || PyList_Append(list.get(), item.get()) < 0) return {};
          }
          return list;
        } else {
          // Stays as set for double, the element type with no branch below.
          int type_num = NPY_FLOAT64;
          if constexpr (std::is_same_v<T, int8_t>) type_num = NPY_INT8;
          if constexpr (std::is_same_v<T, uint8_t>) type_num = NPY_UINT8;
          if constexpr (std::is_same_v<T, int16_t>) type_num = NPY_INT16;
          if constexpr (std::is_same_v<T, uint16_t>) type_num = NPY_UINT16;
          if constexpr (std::is_same_v<T, int32_t>) type_num = NPY_INT32;
          if constexpr (std::is_same_v<T, uint32_t>) type_num = NPY_UINT32;
          if constexpr (std::is_same_v<T, int64_t>) type_num = NPY_INT64;
          if constexpr (std::is_same_v<T, float>) type_num = NPY_FLOAT32;
          return owned_array(std::move(v), type_num);
        }
      },
      std::move(values.base()));
}

// Sizes are applied only if they describe the data exactly; otherwise the flat array is returned,
// not an error. Sizes {2, 3} with 6 values give a 2 by 3 array, but with 5 values the result stays
// one-dimensional. Text stays a list.
PyRef shaped_array(ArrayBuf values, std::span<const uint64_t> sizes) {
  const bool text = values.is_text();
  // Must be read before values is moved from on the next line.
  const size_t n = values.len();
  PyRef arr = array(std::move(values));
  if (!arr || text || sizes.size() < 2) return arr;
  uint64_t product = 1;
  for (uint64_t s : sizes) {
    // Checks for overflow before multiplying, since a wrapped product could match n by accident.
    // The zero test guards the division.
    if (s != 0 && product > UINT64_MAX / s) return arr;
    product *= s;
  }
  if (product != n) return arr;
  PyRef shape = PyRef::steal(PyList_New(0));
  if (!shape) return {};
  for (uint64_t s : sizes) {
    PyRef item = py_uint(s);
    if (!item || PyList_Append(shape.get(), item.get()) < 0) return {};
  }
  return PyRef::steal(PyObject_CallMethod(arr.get(), "reshape", "(O)", shape.get()));
}

// Builds a list of (name, value) tuples, so order and repeated names survive. One failed
// conversion drops the whole list.
PyRef attrs(const Attrs& list) {
  PyRef out = PyRef::steal(PyList_New(0));
  if (!out) return {};
  for (const auto& [name, value] : list) {
    PyRef v;
    if (const auto* a = value.as_array()) {
      // The list is const and array consumes its argument, so the attribute's data is copied
      // first.
      v = array(ArrayBuf(*a));
    } else if (const auto* t = value.as_text()) {
      v = PyRef::steal(PyUnicode_FromStringAndSize(t->data(), static_cast<Py_ssize_t>(t->size())));
    } else if (const auto* b = value.as_bool()) {
      v = PyRef::borrow(*b ? Py_True : Py_False);
    } else if (const auto* s = value.as_scalar()) {
      v = scalar(*s);
    }
    if (!v) return {};
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return {};
    // PyTuple_Pack takes its own references, leaving key and v to release theirs as usual.
    PyRef pair = PyRef::steal(PyTuple_Pack(2, key.get(), v.get()));
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return {};
  }
  return out;
}

}  // namespace mirvok_radar_py::values
