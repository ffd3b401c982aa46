// Python input arguments turned into the bytes of a file or a path, opened through the input
// openers with the interpreter lock released, and the reading functions read, read_all, sniff.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mirvok_radar_cli/error.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_py/pyref.h"

namespace mirvok_radar_py::source {

struct Source {
  // Bytes: a referenced immutable bytes object, or an owned copy (of a bytearray).
  PyRef bytes_object;
  std::vector<uint8_t> owned;
  bool is_path = false;
  std::string path;

  // Null optional with a Python error set.
  static std::optional<Source> from_py(PyObject* object);
  // The path's text, or "input" for bytes.
  [[nodiscard]] std::string display_name() const;
  // Valid while the source lives.
  [[nodiscard]] mirvok_radar_base::Bytes bytes() const;
};

// Opens the source with the lock released. Null optional with a Python error set.
std::optional<std::vector<mirvok_radar_cli::open::Loaded>> load(const Source& source,
                                                                 const std::optional<std::string>& station,
                                                                 bool all_stations);
std::optional<mirvok_radar_cli::open::Loaded> select(std::vector<mirvok_radar_cli::open::Loaded> list, size_t index,
                                                     const std::string& name);
// Sets the Python exception for an application error and returns null.
PyObject* cli_error(const mirvok_radar_cli::CliError& error);

// Argument conversions shared by the entry points: false with a Python error set.
bool utf8_of(PyObject* str, std::string& out);
bool type_name_of(PyObject* object, std::string& out);
bool station_arg(PyObject* object, std::optional<std::string>& out);
bool volume_arg(PyObject* object, size_t& out);

PyObject* py_read(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_read_all(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* py_sniff(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace mirvok_radar_py::source
