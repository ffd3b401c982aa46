// Small RAII helpers for the CPython boundary: an owner of one strong reference, and a scope that
// releases the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace mirvok_radar_py {

// Owns one strong reference (a "new reference"); releases it on destruction.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null, e.g. after a failed call).
  static PyRef steal(PyObject* o) { return PyRef(o); }
  // Adds a reference to a borrowed one.
  static PyRef borrow(PyObject* o) {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(o.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  [[nodiscard]] PyObject* get() const { return obj_; }
  // Gives the reference away (to a function that steals it, or as a return value).
  [[nodiscard]] PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) : obj_(o) {}
  PyObject* obj_ = nullptr;
};

// Releases the interpreter lock for its scope. Touch no Python object inside it.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock back for its scope, inside work run by `without_gil` on the same
// thread (a callback that must reach Python before the work goes on).
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;
  ~GilHold() { PyGILState_Release(state_); }

 private:
  PyGILState_STATE state_;
};

// Runs `fn` with the interpreter lock released and returns its result.
template <class Fn>
auto without_gil(Fn&& fn) {
  GilRelease released;
  return std::forward<Fn>(fn)();
}

}  // namespace mirvok_radar_py
