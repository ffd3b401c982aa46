// The model's typed values in Python: scalars as NumPy scalars or plain numbers, typed vectors
// as NumPy arrays that take over the vector's buffer, attribute lists as (name, value) pairs.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "mirvok_radar_core/model/values.h"
#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py::values {

using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::Attrs;
using mirvok_radar_core::model::ScalarValue;

// 64-bit integers and floats as plain Python numbers, the rest as NumPy scalars.
PyRef scalar(const ScalarValue& value);
// Every element type as a NumPy scalar.
PyRef typed_scalar(const ScalarValue& value);
// numpy.<type_name>(value).
PyRef numpy_scalar(const char* type_name, double value);
PyRef numpy_scalar_int(const char* type_name, PyRef number);

// A one-dimensional array over the vector's own buffer (no element copied); a text vector
// becomes a list of str. Null with a Python error set on failure.
PyRef array(ArrayBuf values);
// `array`, reshaped when there are at least two sizes whose product is the element count.
PyRef shaped_array(ArrayBuf values, std::span<const uint64_t> sizes);
// A list of (name, value) tuples; vectors are copied.
PyRef attrs(const Attrs& list);

// NumPy type numbers of the element types this module hands over.
enum NpyType : int {
  NPY_INT8 = 1, NPY_UINT8 = 2, NPY_INT16 = 3, NPY_UINT16 = 4, NPY_INT32 = 5, NPY_UINT32 = 6,
  NPY_INT64 = 7, NPY_FLOAT32 = 11, NPY_FLOAT64 = 12,
};

// A one-dimensional array that owns `buffer` through a capsule base object.
template <class T>
PyRef owned_array(std::vector<T> buffer, int type_num);

// flat.reshape((d0, d1, ...)): a new array object over the same buffer.
PyRef reshaped(PyObject* flat, std::initializer_list<size_t> dims);

// The array reshaped to (rows, cols): a view of the same buffer.
PyRef reshape_2d(PyObject* array, size_t rows, size_t cols);

namespace detail {
// Takes over an opaque owner (deleted by `destroy`) and makes the array over `data`.
PyRef array_over(void* data, size_t count, int type_num, void* owner, void (*destroy)(void*));
}  // namespace detail

template <class T>
PyRef owned_array(std::vector<T> buffer, int type_num) {
  auto* owner = new std::vector<T>(std::move(buffer));
  return detail::array_over(owner->data(), owner->size(), type_num, owner,
                            [](void* p) { delete static_cast<std::vector<T>*>(p); });
}

}  // namespace mirvok_radar_py::values
