/*
 * Turns a decoded radar volume into output bytes, a file, a polling directory or a list of chunks,
 * for calls made from Python. An entry point converts its Python arguments under the interpreter
 * lock, checks them through `WriteArgs::make`, and then runs the edits, the encoding and the disk
 * work with the lock released. Results and failures come back from that unlocked part as plain C++
 * values (`Outcome`, `Failure`) and become Python objects or exceptions once the lock is held
 * again. Writer warnings are issued before a file or polling directory is touched, so a warning
 * filter that raises can still stop the call. A null pointer, an empty optional or `false` from
 * the helpers generally means a Python exception is already set and the caller just returns.
 */
#include "mirvok_radar_py/write.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/backend/gzip.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_py/args.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/module.h"
#include "mirvok_radar_py/volume.h"

namespace mirvok_radar_py::write {

namespace backend = mirvok_radar_cli::backend;
namespace fs = std::filesystem;
using backend::BackendError;
using backend::OutputFormat;
using args::bool_arg;
using args::noted;
using args::path_arg;
using args::PathArg;
using args::volume_arg;
using args::opt_str_arg;
using args::str_arg;
using args::type_error;
using args::type_name;

namespace {

// Returns null so that a function returning `PyObject*` can set the error and leave in one
// statement. Callers with another return type ignore the result and return their own empty value.
PyObject* value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// Rust-style debug text of a double: shortest round-trip digits with at least one decimal,
// exponent form below 1e-4 and from 1e16 on (1e300, 1.5e-7).
std::string debug_f64(double v) {
  // NaN and the infinities are settled first because the magnitude comparisons and digit handling
  // below assume a finite number.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const double a = std::fabs(v);
  // Zero is kept out by its own test: it is below 1e-4 and would otherwise print as 0e0 instead of
  // 0.0.
  if (a != 0.0 && (a >= 1e16 || a < 1e-4)) {
    char buf[64];
    // Without a precision argument `to_chars` gives the shortest digits that read back to the same
    // double. The longest such text, with sign, 17 digits, point and a three-digit exponent, is 24
    // characters, so the buffer always suffices and the error code needs no test.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    std::string exponent = s.substr(e + 1);
    bool negative = false;
    // `to_chars` writes a sign and at least two exponent digits, while the wanted form has no plus
    // and no padding. So 1e16 arrives as 1e+16 and leaves as 1e16, and 1.5e-07 splits into
    // mantissa 1.5, a negative flag and the digits 07, which end as 1.5e-7.
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative = exponent[0] == '-';
      exponent.erase(0, 1);
    }
    // The `min` leaves the last digit in place even if the digits were all zeros, where the search
    // returns `npos` and an unbounded erase would empty the string.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
  }
  std::string s = mirvok_radar_base::shortest_float_text(v);
  // A whole number such as 91 comes out as 91.0, so that the text still reads as a floating-point
  // value.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// The doubled braces are fmt's escape for literal ones. A position of (91, 0, 0) reads
// `SitePosition { latitude_deg: 91.0, longitude_deg: 0.0, altitude_m: 0.0 }`.
std::string position_text(const backend::SitePosition& p) {
  return fmt::format("SitePosition {{ latitude_deg: {}, longitude_deg: {}, altitude_m: {} }}", debug_f64(p.latitude_deg),
                     debug_f64(p.longitude_deg), debug_f64(p.altitude_m));
}

// Checks run in the order compression, site, quantization, position, and the first that fails sets
// a ValueError and returns an empty optional, so one message is reported even when several values
// are bad. The interpreter lock must be held. The remaining options are copied or moved in without
// a check here.
std::optional<WriteArgs> WriteArgs::make(const std::string& compression, std::optional<std::string> site,
                                         const std::string& quantization, std::optional<float> nyquist_velocity,
                                         std::optional<float> unambiguous_range, bool drop_negative_range_gates,
                                         std::optional<std::vector<size_t>> sweeps, bool sweeps_in_time_order,
                                         std::optional<std::array<double, 3>> position, bool strict) {
  WriteArgs a;
  const auto c = backend::parse_compression(compression);
  if (!c) {
    value_error(fmt::format("compression must be \"bzip2\" or \"none\", not {}", mirvok_radar_base::quoted(compression)));
    return std::nullopt;
  }
  if (site) {
    // The cast to unsigned matters where `char` is signed: a byte of 0x80 or above would be
    // negative there and pass the comparison. Trimming is used just for the emptiness test; the
    // site is stored as it was given.
    const bool ascii = std::all_of(site->begin(), site->end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (!ascii || mirvok_radar_base::trim_unicode_space(*site).empty()) {
      value_error(fmt::format("site {} must be a non-empty ASCII identifier", mirvok_radar_base::quoted(*site)));
      return std::nullopt;
    }
  }
  const auto q = backend::parse_quantization(quantization);
  if (!q) {
    value_error(fmt::format("quantization must be \"precise\", \"compatible\" or \"standard\", not {}", mirvok_radar_base::quoted(quantization)));
    return std::nullopt;
  }
  if (position) {
    const backend::SitePosition p{(*position)[0], (*position)[1], (*position)[2]};
    // The height has no range limit, so `isfinite` is its sole test. Latitude may be exactly 90 or
    // -90 and longitude exactly 360 or -360; a longitude such as 270 is accepted and stored
    // without being wrapped.
    const bool ok = std::isfinite(p.latitude_deg) && std::isfinite(p.longitude_deg) && std::isfinite(p.altitude_m) &&
                    std::fabs(p.latitude_deg) <= 90.0 && std::fabs(p.longitude_deg) <= 360.0;
    if (!ok) {
      value_error(fmt::format("position {}: latitude within 90 degrees, longitude within 360 and a finite height", position_text(p)));
      return std::nullopt;
    }
    a.edits.position = p;
  }
  a.edits.sweeps = std::move(sweeps);
  a.edits.sweeps_in_time_order = sweeps_in_time_order;
  // None of the keywords handled here maps to this edit, so it is fixed to off for every call.
  a.edits.split_scan_cycles = false;
  a.settings.site = std::move(site);
  a.settings.nyquist_velocity_mps = nyquist_velocity;
  a.settings.unambiguous_range_m = unambiguous_range;
  a.settings.compression = *c;
  a.settings.drop_negative_range_gates = drop_negative_range_gates;
  a.settings.strict = strict;
  a.settings.quantization = *q;
  return a;
}

// Matches a format name without regard to ASCII case and with underscore and hyphen treated alike:
// `ODIM_H5` folds to `odim-h5` and selects Odim. Hyphens are not dropped, so `fm-301` matches
// nothing. An unknown name sets a ValueError that quotes the caller's spelling, not the folded
// one, and gives an empty optional.
std::optional<OutputFormat> output_format(const std::string& name) {
  std::string folded = name;
  for (char& ch : folded) {
    // Done by arithmetic instead of `tolower`, so the result does not depend on the process
    // locale. Bytes outside A to Z pass through unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (ch == '_') ch = '-';
  }
  // Several names share one format, and `cfradial2` belongs to Fm301 while plain `cfradial` means
  // CfRadial1. The comparison is on the whole name, so the order of the entries does not matter.
  static constexpr std::pair<std::string_view, OutputFormat> NAMES[] = {
      {"level2", OutputFormat::Level2}, {"nexrad", OutputFormat::Level2},    {"ar2v", OutputFormat::Level2},
      {"cfradial1", OutputFormat::CfRadial1}, {"cfradial", OutputFormat::CfRadial1}, {"odim", OutputFormat::Odim},
      {"odim-h5", OutputFormat::Odim},  {"fm301", OutputFormat::Fm301},      {"cfradial2", OutputFormat::Fm301}};
  for (const auto& [n, f] : NAMES) {
    if (folded == n) return f;
  }
  value_error(fmt::format("unknown format {} (known: level2, cfradial1, odim, fm301)", mirvok_radar_base::quoted(name)));
  return std::nullopt;
}

// Maps a writer or publisher error to a Python exception by its kind. It must run with the
// interpreter lock held, so code working without the lock carries the error out inside a `Failure`
// first.
PyObject* backend_error(const BackendError& error) {
  using K = BackendError::Kind;
  switch (error.kind) {
    case K::WriterUnavailable:
    case K::PublisherUnavailable:
    case K::ChunksUnsupported:
      return errors::raise(errors::ErrorType::Unavailable, error.message().c_str());
    case K::Unrepresentable:
      return errors::raise(errors::ErrorType::Unrepresentable, error.message().c_str());
    case K::Io:
      // Built from a single string, the OSError carries the system's number in its text but leaves
      // its `errno` attribute unset, and Python does not pick a subclass such as FileNotFoundError
      // from it.
      PyErr_SetString(PyExc_OSError, fmt::format("{} (os error {})", error.io.message(), error.io.value()).c_str());
      return nullptr;
    case K::Other:
      break;
  }
  // Reached by `Other` through its `break`. This kind is reported with its bare `reason`, where
  // the kinds above use `message()` or the system error.
  PyErr_SetString(PyExc_RuntimeError, error.reason.c_str());
  return nullptr;
}

namespace {

// ---- argument conversion

bool float_arg(PyObject* object, double& out) {
  out = PyFloat_AsDouble(object);
  return !(out == -1.0 && PyErr_Occurred());
}

// Leaves `out` untouched for an absent argument or None, so the optional stays empty. Python's
// float is a double; the narrowing to `float` goes through the base helper instead of a plain
// cast, which has undefined behaviour for a finite value beyond the range of `float`.
bool opt_f32_arg(PyObject* object, std::optional<float>& out) {
  if (object == nullptr || object == Py_None) return true;
  double v = 0.0;
  if (!float_arg(object, v)) return false;
  out = mirvok_radar_base::saturating_f32(v);
  return true;
}

// Going through `PyNumber_Index` accepts ints and objects with `__index__` but refuses a float
// such as 2.0 with a TypeError. A negative number or one too large for `size_t` then raises
// OverflowError in the conversion, whose failure value, the largest `size_t`, again needs the
// pending exception to confirm it.
bool index_arg(PyObject* object, size_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return false;
  out = PyLong_AsSize_t(index.get());
  return !(out == static_cast<size_t>(-1) && PyErr_Occurred());
}

// Accepts any sequence of index-like values; None or an absent argument leaves the optional empty,
// which differs from an empty list, which is stored as a present but empty selection. The values
// are not compared with the number of sweeps in the volume here. `out` is assigned at the end, so
// a failure midway leaves it unchanged.
bool sweeps_arg(PyObject* object, std::optional<std::vector<size_t>>& out) {
  if (object == nullptr || object == Py_None) return true;
  // A string is itself a sequence, so without this test "12" would be taken apart and fail on its
  // first character with a less helpful error.
  if (PyUnicode_Check(object)) return type_error("Can't extract `str` to `Vec`");
  if (!PySequence_Check(object)) return type_error(fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(object)));
  const Py_ssize_t n = PySequence_Size(object);
  if (n < 0) return false;
  std::vector<size_t> list;
  list.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `PySequence_GetItem` returns a new reference, hence the steal. Converting an item can run
    // Python code through `__index__`; if that shortens a list, the next fetch fails with
    // IndexError and the loop stops.
    PyRef item = PyRef::steal(PySequence_GetItem(object, i));
    size_t v = 0;
    if (!item || !index_arg(item.get(), v)) return false;
    list.push_back(v);
  }
  out = std::move(list);
  return true;
}

// Unlike the sweeps, this insists on a real tuple, so a list of three numbers is refused with a
// type error. A wrong length is a ValueError. The ranges are checked later, in `WriteArgs::make`.
bool position_arg(PyObject* object, std::optional<std::array<double, 3>>& out) {
  if (object == nullptr || object == Py_None) return true;
  if (!PyTuple_Check(object)) return type_error(fmt::format("'{}' object cannot be converted to 'PyTuple'", type_name(object)));
  const Py_ssize_t n = PyTuple_Size(object);
  if (n != 3) {
    value_error(fmt::format("expected tuple of length 3, but got tuple of length {}", n));
    return false;
  }
  std::array<double, 3> p{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // `PyTuple_GetItem` lends a reference that the tuple keeps, so it must not be wrapped in
    // `PyRef::steal`.
    if (!float_arg(PyTuple_GetItem(object, i), p[static_cast<size_t>(i)])) return false;
  }
  out = p;
  return true;
}

// The shared keyword options, as passed (null when absent).
struct OptionObjects {
  // These are borrowed references: the `O` format of `PyArg_ParseTupleAndKeywords` adds no count,
  // and the call's arguments keep the objects alive. Nothing here may release them.
  PyObject* compression = nullptr;
  PyObject* site = nullptr;
  PyObject* quantization = nullptr;
  PyObject* nyquist_velocity = nullptr;
  PyObject* unambiguous_range = nullptr;
  PyObject* drop_negative_range_gates = nullptr;
  PyObject* sweeps = nullptr;
  PyObject* sweeps_in_time_order = nullptr;
  PyObject* position = nullptr;
  PyObject* strict = nullptr;
};

// The options converted to C++ values, before their checks.
struct OptionValues {
  // The initial values are the defaults an entry point gets for an option it does not convert.
  // They are repeated in the conversion calls below and in the signatures in the `FUNCTIONS`
  // docstrings, so a changed default has to be changed in all three.
  std::string compression = "bzip2";
  std::optional<std::string> site;
  std::string quantization = "precise";
  std::optional<float> nyquist_velocity;
  std::optional<float> unambiguous_range;
  bool drop_negative_range_gates = false;
  std::optional<std::vector<size_t>> sweeps;
  bool sweeps_in_time_order = false;
  std::optional<std::array<double, 3>> position;
  bool strict = false;

  // Compression and site have converters of their own because the entry points place them
  // differently: `_write` takes gzip between them, `_publish` takes site first, and
  // `_write_chunks` has no compression. That lets the first error reported follow the signature
  // order.
  bool compression_arg(PyObject* o) { return noted(str_arg(o, compression, "bzip2"), "compression"); }
  bool site_arg(PyObject* o) { return noted(opt_str_arg(o, site), "site"); }
  // Every option after site, in signature order.
  bool rest(const OptionObjects& o) {
    // The `&&` chain stops at the first conversion that fails, so a second one never runs with an
    // exception already pending.
    return noted(str_arg(o.quantization, quantization, "precise"), "quantization") &&
           noted(opt_f32_arg(o.nyquist_velocity, nyquist_velocity), "nyquist_velocity") &&
           noted(opt_f32_arg(o.unambiguous_range, unambiguous_range), "unambiguous_range") &&
           noted(bool_arg(o.drop_negative_range_gates, drop_negative_range_gates, false), "drop_negative_range_gates") &&
           noted(sweeps_arg(o.sweeps, sweeps), "sweeps") &&
           noted(bool_arg(o.sweeps_in_time_order, sweeps_in_time_order, false), "sweeps_in_time_order") &&
           noted(position_arg(o.position, position), "position") && noted(bool_arg(o.strict, strict, false), "strict");
  }
  // Moves `site` and `sweeps` out of this object, so it is meant to be called once, after the
  // conversions have succeeded.
  std::optional<WriteArgs> args() {
    return WriteArgs::make(compression, std::move(site), quantization, nyquist_velocity, unambiguous_range,
                           drop_negative_range_gates, std::move(sweeps), sweeps_in_time_order, position, strict);
  }
};

// ---- results

PyRef text(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Decodes with the file system encoding and its error handler instead of `text`, because replacing
// undecodable bytes would yield a path that no longer names the file.
PyRef path_object(const fs::path& p) {
  PyRef module = PyRef::steal(PyImport_ImportModule("pathlib"));
  if (!module) return {};
  const std::string& native = p.native();
  PyRef s = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
  if (!s) return {};
  return PyRef::steal(PyObject_CallMethod(module.get(), "Path", "(O)", s.get()));
}

// `PyList_Append` takes its own reference, so each item's `PyRef` may drop its count at the end of
// the iteration. An empty vector gives an empty list, not None.
PyRef text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  for (const auto& item : items) {
    PyRef t = text(item);
    if (!t || PyList_Append(list.get(), t.get()) < 0) return {};
  }
  return list;
}

PyRef report_tuple(const backend::WriteReport& report) {
  PyRef left_out = text_list(report.left_out);
  if (!left_out) return {};
  PyRef notes = text_list(report.notes);
  if (!notes) return {};
  return PyRef::steal(PyTuple_Pack(2, left_out.get(), notes.get()));
}

// The report's warnings as UserWarnings at the caller; false when a filter turned one into an
// exception (then set).
bool warn(const backend::WriteReport& report) {
  for (const auto& w : report.warnings) {
    // A C function has no Python frame, so level 1 would be the Python code calling into this
    // module and level 2 is the frame above that one.
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 2) != 0) return false;
  }
  return true;
}

// Takes ownership of both parts and gives back a new reference to the tuple, which holds counts of
// its own. A null part stands for an exception that is already set, and null is passed on.
PyObject* pair(PyRef a, PyRef b) {
  if (!a || !b) return nullptr;
  return PyTuple_Pack(2, a.get(), b.get());
}

// ---- the work, run without the interpreter lock

// What a call failed with once the work is done: a refused edit, a writer error, a file error.
struct Failure {
  enum class Kind : uint8_t { Edit, Backend, Exists, Os, Directory };
  Kind kind;
  std::string message;
  BackendError error;
};

// Counterpart of `Failure` for use with the lock held: sets the matching exception and returns
// null. FileExistsError and IsADirectoryError are named explicitly, since an OSError made from one
// string would not become either of them.
PyObject* raise(const Failure& f) {
  switch (f.kind) {
    case Failure::Kind::Edit:
      return value_error(f.message);
    case Failure::Kind::Backend:
      return backend_error(f.error);
    case Failure::Kind::Exists:
      PyErr_SetString(PyExc_FileExistsError, f.message.c_str());
      return nullptr;
    case Failure::Kind::Directory:
      PyErr_SetString(PyExc_IsADirectoryError, f.message.c_str());
      return nullptr;
    case Failure::Kind::Os:
      break;
  }
  PyErr_SetString(PyExc_OSError, f.message.c_str());
  return nullptr;
}

// Either the result of the unlocked work or the reason it failed, handed back by value across the
// point where the lock is taken again.
template <class T>
using Outcome = std::variant<T, Failure>;

Failure edit_failure(std::string message) { return Failure{Failure::Kind::Edit, std::move(message), {}}; }
Failure backend_failure(BackendError e) { return Failure{Failure::Kind::Backend, {}, std::move(e)}; }

// Folds a failed search and a null entry into one null pointer, so callers have a single test for
// a format that cannot be written.
const backend::VolumeWriter* lookup(const backend::Backends& backends, OutputFormat format) {
  auto found = backends.find(format);
  return found ? *found : nullptr;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  backend::WriteReport report;
};

// Applies the edits, then encodes into memory, optionally through gzip. It runs without the
// interpreter lock and must not touch Python objects. `edited` has to outlive `source`, which
// holds a pointer to the edited volume.
Outcome<Encoded> encode_unlocked(const volume::PyVolume& v, const backend::VolumeWriter& writer, const WriteArgs& args,
                                 bool gzip, const std::optional<std::string>& source_name) {
  auto edited = args.edits.apply(v.volume);
  if (!edited) return edit_failure(std::move(edited.error()));
  const backend::WriteSource source{&edited->get(), &v.format_metadata, source_name};
  backend::VectorSink sink;
  mirvok_radar_base::Result<backend::WriteReport, BackendError> report = backend::WriteReport{};
  if (gzip) {
    backend::GzipSink gz(sink);
    report = writer.write(source, args.settings, gz);
    // The gzip stream is finished only after a successful write; otherwise the writer's own error
    // is kept and returned below. Finishing must come before `sink.bytes` is moved out, because
    // the end of the compressed stream is still to be written into it.
    if (report) {
      if (auto f = gz.finish(); !f) return backend_failure(backend::io_failure(f.error()));
    }
  } else {
    report = writer.write(source, args.settings, sink);
  }
  if (!report) return backend_failure(std::move(report.error()));
  return Encoded{std::move(sink.bytes), std::move(*report)};
}

// Encodes with the interpreter lock released; null optional with a Python error set.
std::optional<Encoded> encode(const volume::PyVolume& v, OutputFormat format, const WriteArgs& args, bool gzip) {
  // Stays in scope until the encoding is done, since `writer` is a bare pointer obtained from it.
  const backend::Backends backends = backend::Backends::builtin();
  const backend::VolumeWriter* writer = lookup(backends, format);
  if (writer == nullptr) {
    backend_error(backend::writer_unavailable(format));
    return std::nullopt;
  }
  // Copied while the lock is still held, so the unlocked work reads a string owned by this call.
  const std::optional<std::string> source_name = v.volume.provenance.source_path;
  auto outcome = without_gil([&] { return encode_unlocked(v, *writer, args, gzip, source_name); });
  if (auto* f = std::get_if<Failure>(&outcome)) {
    // The lock is held again here, so the failure can become an exception. The null that `raise`
    // returns is replaced by the empty optional.
    raise(*f);
    return std::nullopt;
  }
  return std::move(std::get<Encoded>(outcome));
}

// Writes the bytes under a fresh hidden name beside the target and renames it into place;
// without `overwrite` the rename itself refuses a target that exists by then.
std::optional<Failure> write_target(const PathArg& path, std::span<const uint8_t> bytes, bool overwrite) {
  const std::string exists = fmt::format("{} exists (pass overwrite=True to replace it)", path.text);
  std::error_code ec;
  // An early refusal that spares making folders and a temporary file; the check at the commit
  // remains the decisive one, as the target may appear in between. If the lookup itself fails,
  // `exists` returns false and the steps below report the trouble.
  if (!overwrite && fs::exists(path.native, ec)) return Failure{Failure::Kind::Exists, exists, {}};
  const auto os_failure = [&](std::error_code e) {
    return Failure{Failure::Kind::Os, fmt::format("{}: {}", path.text, e.message()), {}};
  };
  // Missing parent folders are made, as the command line's convert makes them.
  if (const fs::path parent = path.native.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Failure{Failure::Kind::Os, fmt::format("{}: {}", mirvok_radar_cli::open::path_text(parent), ec.message()), {}};
  }
  auto file = mirvok_radar_cli::output::AtomicFile::create_beside(path.native);
  if (!file) return os_failure(file.error().io);
  // On a failure below the file object removes its temporary file.
  if (auto w = file->write(bytes); !w) return os_failure(w.error());
  // Both calls consume the file object. Suppose another process creates the target after the first
  // check: `commit_new` then fails with `file_exists`, and the code below reports it with the same
  // message as the early check, while `commit` replaces the target.
  auto committed = overwrite ? std::move(*file).commit() : std::move(*file).commit_new();
  if (!committed) {
    if (!overwrite && committed.error().io == std::errc::file_exists) return Failure{Failure::Kind::Exists, exists, {}};
    return os_failure(committed.error().io);
  }
  return std::nullopt;
}

// ---- the functions

PyObject* py_write(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "path", "format", "compression", "gzip", "site", "overwrite", "quantization",
                                   "nyquist_velocity", "unambiguous_range", "drop_negative_range_gates", "sweeps",
                                   "sweeps_in_time_order", "position", "strict", nullptr};
  PyObject *volume_obj = nullptr, *path_obj = nullptr, *format_obj = nullptr, *gzip_obj = nullptr, *overwrite_obj = nullptr;
  OptionObjects o;
  // The `$` makes what follows it keyword-only. The letters, the `keywords` array and the pointer
  // list must agree in number and order, here three positional and twelve keyword arguments; a
  // mismatch would store an object under the wrong option.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOOOOOOO:_write", const_cast<char**>(keywords), &volume_obj,
                                   &path_obj, &format_obj, &o.compression, &gzip_obj, &o.site, &overwrite_obj,
                                   &o.quantization, &o.nyquist_velocity, &o.unambiguous_range, &o.drop_negative_range_gates,
                                   &o.sweeps, &o.sweeps_in_time_order, &o.position, &o.strict)) {
    return nullptr;
  }
  const volume::PyVolume* v = nullptr;
  PathArg path;
  std::string format_name;
  bool gzip = false;
  bool overwrite = false;
  OptionValues values;
  // Conversions follow the signature order and stop at the first failure. Checks of the values,
  // such as the format name or the compression, start only after every argument has the right
  // type.
  if (!noted(volume_arg(volume_obj, v), "volume") || !noted(path_arg(path_obj, path), "path") ||
      !noted(str_arg(format_obj, format_name), "format") || !values.compression_arg(o.compression) ||
      !noted(bool_arg(gzip_obj, gzip, false), "gzip") || !values.site_arg(o.site) ||
      !noted(bool_arg(overwrite_obj, overwrite, false), "overwrite") || !values.rest(o)) {
    return nullptr;
  }
  const auto format = output_format(format_name);
  if (!format) return nullptr;
  const auto write_args = values.args();
  if (!write_args) return nullptr;
  // A path naming a directory cannot take the file: refused before anything is made.
  if (mirvok_radar_cli::output::names_a_directory(path.native)) {
    return raise(Failure{Failure::Kind::Directory, mirvok_radar_cli::output::directory_refusal(path.text), {}});
  }
  auto encoded = encode(*v, *format, *write_args, gzip);
  if (!encoded) return nullptr;
  // Before the file is made: a warning turned into an error leaves nothing behind.
  if (!warn(encoded->report)) return nullptr;
  // The lock is released a second time for the disk work. `write_target` reads just the C++ fields
  // of `path`, and the span it gets stays valid because `encoded` lives to the end of the
  // function.
  auto failure = without_gil([&] { return write_target(path, encoded->bytes, overwrite); });
  if (failure) return raise(*failure);
  PyRef path_type = PyRef::steal(PyImport_ImportModule("pathlib"));
  if (!path_type) return nullptr;
  // The returned path is made from the object the caller passed, so it keeps their spelling and is
  // not made absolute.
  PyRef result = PyRef::steal(PyObject_CallMethod(path_type.get(), "Path", "(O)", path.object));
  return pair(std::move(result), report_tuple(encoded->report));
}

PyObject* py_to_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "format", "compression", "gzip", "site", "quantization", "nyquist_velocity",
                                   "unambiguous_range", "drop_negative_range_gates", "sweeps", "sweeps_in_time_order",
                                   "position", "strict", nullptr};
  PyObject *volume_obj = nullptr, *format_obj = nullptr, *gzip_obj = nullptr;
  OptionObjects o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOOOO:_to_bytes", const_cast<char**>(keywords), &volume_obj,
                                   &format_obj, &o.compression, &gzip_obj, &o.site, &o.quantization, &o.nyquist_velocity,
                                   &o.unambiguous_range, &o.drop_negative_range_gates, &o.sweeps, &o.sweeps_in_time_order,
                                   &o.position, &o.strict)) {
    return nullptr;
  }
  const volume::PyVolume* v = nullptr;
  std::string format_name;
  bool gzip = false;
  OptionValues values;
  if (!noted(volume_arg(volume_obj, v), "volume") || !noted(str_arg(format_obj, format_name), "format") ||
      !values.compression_arg(o.compression) || !noted(bool_arg(gzip_obj, gzip, false), "gzip") ||
      !values.site_arg(o.site) || !values.rest(o)) {
    return nullptr;
  }
  const auto format = output_format(format_name);
  if (!format) return nullptr;
  const auto write_args = values.args();
  if (!write_args) return nullptr;
  auto encoded = encode(*v, *format, *write_args, gzip);
  if (!encoded) return nullptr;
  if (!warn(encoded->report)) return nullptr;
  // Copies the encoded data into a new bytes object, so for a moment memory holds it twice.
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(encoded->bytes.data()),
                                                      static_cast<Py_ssize_t>(encoded->bytes.size())));
  return pair(std::move(data), report_tuple(encoded->report));
}

PyObject* py_publish(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "root", "site", "keep", "compression", "update_site_config", "quantization",
                                   "nyquist_velocity", "unambiguous_range", "drop_negative_range_gates", "sweeps",
                                   "sweeps_in_time_order", "position", "strict", nullptr};
  PyObject *volume_obj = nullptr, *root_obj = nullptr, *keep_obj = nullptr, *update_obj = nullptr;
  OptionObjects o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOOOOOOO:_publish", const_cast<char**>(keywords), &volume_obj,
                                   &root_obj, &o.site, &keep_obj, &o.compression, &update_obj, &o.quantization,
                                   &o.nyquist_velocity, &o.unambiguous_range, &o.drop_negative_range_gates, &o.sweeps,
                                   &o.sweeps_in_time_order, &o.position, &o.strict)) {
    return nullptr;
  }
  const volume::PyVolume* v = nullptr;
  PathArg root;
  // An absent `keep` leaves 30 in place. None is not treated as absent: it goes to `index_arg` and
  // raises a TypeError.
  size_t keep = 30;
  bool update_site_config = true;
  OptionValues values;
  if (!noted(volume_arg(volume_obj, v), "volume") || !noted(path_arg(root_obj, root), "root") || !values.site_arg(o.site) ||
      !noted(keep_obj == nullptr || index_arg(keep_obj, keep), "keep") || !values.compression_arg(o.compression) ||
      !noted(bool_arg(update_obj, update_site_config, true), "update_site_config") || !values.rest(o)) {
    return nullptr;
  }
  const backend::Backends backends = backend::Backends::builtin();
  // Tested after the argument types but before the option values, so without a publisher a bad
  // compression name is reported as unavailability, not as a ValueError.
  if (!backends.publisher->is_available()) return backend_error(backend::publisher_unavailable());
  const auto write_args = values.args();
  if (!write_args) return nullptr;
  const std::optional<std::string> source_name = v->volume.provenance.source_path;
  backend::PublishRequest request;
  request.root = root.native;
  request.site = write_args->settings.site;
  request.write = write_args->settings;
  // Clamped, not truncated: on a 64-bit platform a keep of 4294967296 becomes 4294967295, where a
  // plain cast would turn it into 0.
  request.keep = static_cast<uint32_t>(std::min<size_t>(keep, UINT32_MAX));
  request.update_site_config = update_site_config;
  // The warnings come before the polling directory is touched, as `write` gives them before it
  // makes its file: one turned into an error stops the publish with nothing written.
  bool warned_into_error = false;
  request.before_writing = [&warned_into_error](const backend::WriteReport& report) -> mirvok_radar_base::Status<BackendError> {
    // The publisher calls this from inside the unlocked section, so the lock has to be taken for
    // the duration of the warnings.
    const GilHold held;
    if (warn(report)) return {};
    warned_into_error = true;
    // This error serves to make the publisher stop; its text is not shown to the caller, because
    // the flag is tested before the outcome is.
    return mirvok_radar_base::fail(backend::other("a warning was raised as an error"));
  };
  auto outcome = without_gil([&]() -> Outcome<backend::Published> {
    auto edited = write_args->edits.apply(v->volume);
    if (!edited) return edit_failure(std::move(edited.error()));
    const backend::WriteSource source{&edited->get(), &v->format_metadata, source_name};
    auto published = backends.publisher->publish(source, request);
    if (!published) return backend_failure(std::move(published.error()));
    return std::move(*published);
  });
  // Must come before the outcome is examined: raising the stored failure would replace the
  // warning's own exception with a RuntimeError.
  if (warned_into_error) return nullptr;  // the warning's exception is set
  if (auto* f = std::get_if<Failure>(&outcome)) return raise(*f);
  const auto& p = std::get<backend::Published>(outcome);
  PyRef removed = PyRef::steal(PyList_New(0));
  if (!removed) return nullptr;
  for (const auto& r : p.removed) {
    PyRef item = path_object(r);
    if (!item || PyList_Append(removed.get(), item.get()) < 0) return nullptr;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, PyRef> items[] = {{"site", text(p.site)},
                                                 {"path", path_object(p.path)},
                                                 {"dir_list", path_object(p.dir_list)},
                                                 {"removed", std::move(removed)},
                                                 {"left_out", text_list(p.report.left_out)},
                                                 {"notes", text_list(p.report.notes)}};
  for (const auto& [key, value] : items) {
    // `PyDict_SetItemString` adds its own reference, so the array's `PyRef`s release theirs when
    // the function returns. A null value means that building it failed.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* py_write_chunks(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "site", "quantization", "nyquist_velocity", "unambiguous_range",
                                   "drop_negative_range_gates", "sweeps", "sweeps_in_time_order", "position", "strict",
                                   nullptr};
  PyObject* volume_obj = nullptr;
  OptionObjects o;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOOO:_write_chunks", const_cast<char**>(keywords), &volume_obj,
                                   &o.site, &o.quantization, &o.nyquist_velocity, &o.unambiguous_range,
                                   &o.drop_negative_range_gates, &o.sweeps, &o.sweeps_in_time_order, &o.position, &o.strict)) {
    return nullptr;
  }
  const volume::PyVolume* v = nullptr;
  OptionValues values;
  // Compression is not a keyword here and is not converted, so `values` keeps its initial `bzip2`,
  // which `WriteArgs::make` then checks and stores as usual.
  if (!noted(volume_arg(volume_obj, v), "volume") || !values.site_arg(o.site) || !values.rest(o)) return nullptr;
  const backend::Backends backends = backend::Backends::builtin();
  const backend::VolumeWriter* writer = lookup(backends, OutputFormat::Level2);
  if (writer == nullptr) return backend_error(backend::writer_unavailable(OutputFormat::Level2));
  // Having a Level2 writer does not imply that it can produce chunks, so this is a separate
  // refusal. Both refusals come before the option values are checked.
  if (!writer->supports_chunks()) return backend_error(backend::chunks_unsupported(OutputFormat::Level2));
  const auto write_args = values.args();
  if (!write_args) return nullptr;
  const std::optional<std::string> source_name = v->volume.provenance.source_path;
  auto outcome = without_gil([&]() -> Outcome<backend::ChunkedOutput> {
    auto edited = write_args->edits.apply(v->volume);
    if (!edited) return edit_failure(std::move(edited.error()));
    const backend::WriteSource source{&edited->get(), &v->format_metadata, source_name};
    auto chunked = writer->write_chunks(source, write_args->settings);
    if (!chunked) return backend_failure(std::move(chunked.error()));
    return std::move(*chunked);
  });
  if (auto* f = std::get_if<Failure>(&outcome)) return raise(*f);
  const auto& chunked = std::get<backend::ChunkedOutput>(outcome);
  // Nothing has been written to disk at this point, so a warning raised as an exception simply
  // discards the chunks held in memory.
  if (!warn(chunked.report)) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& c : chunked.chunks) {
    // A chunk that is neither the start nor the end gets `I`. The second element terminates the
    // string for `PyUnicode_FromString`.
    const char kind[2] = {c.kind == backend::ChunkKind::Start ? 'S' : c.kind == backend::ChunkKind::End ? 'E' : 'I', '\0'};
    PyRef key = text(backend::ChunkedOutput::chunk_key(chunked, c));
    PyRef kind_obj = PyRef::steal(PyUnicode_FromString(kind));
    PyRef number = PyRef::steal(PyLong_FromLong(c.number));
    PyRef data = PyRef::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c.bytes.data()), static_cast<Py_ssize_t>(c.bytes.size())));
    if (!key || !kind_obj || !number || !data) return nullptr;
    PyRef tuple = PyRef::steal(PyTuple_Pack(4, key.get(), kind_obj.get(), number.get(), data.get()));
    if (!tuple || PyList_Append(list.get(), tuple.get()) < 0) return nullptr;
  }
  return pair(std::move(list), report_tuple(chunked.report));
}

PyObject* py_writers(PyObject*, PyObject*) {
  const backend::Backends backends = backend::Backends::builtin();
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (OutputFormat f : backend::OUTPUT_FORMATS) {
    PyRef name = text(backend::format_name(f));
    if (!name) return nullptr;
    // Builds a list of (name, bool) pairs in the order of `OUTPUT_FORMATS`. `PyTuple_Pack` takes
    // its own reference to `Py_True` or `Py_False`, so none has to be added here.
    PyRef item = PyRef::steal(PyTuple_Pack(2, name.get(), lookup(backends, f) != nullptr ? Py_True : Py_False));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* py_require_writer(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"format", nullptr};
  PyObject* format_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_require_writer", const_cast<char**>(keywords), &format_obj)) return nullptr;
  std::string name;
  if (!noted(str_arg(format_obj, name), "format")) return nullptr;
  const auto format = output_format(name);
  if (!format) return nullptr;
  const backend::Backends backends = backend::Backends::builtin();
  if (lookup(backends, *format) == nullptr) return backend_error(backend::writer_unavailable(*format));
  Py_RETURN_NONE;
}

PyObject* py_publisher_available(PyObject*, PyObject*) {
  const backend::Backends backends = backend::Backends::builtin();
  return PyBool_FromLong(backends.publisher->is_available() ? 1 : 0);
}

// Registers the `Guard` wrapper in place of the bare function. The step through `void (*)()` is
// the usual way to convert between function pointer types without a compiler warning; it also
// hides a mismatch, so the flags in the table must fit the function's real parameters, three with
// METH_KEYWORDS and two with METH_NOARGS.
#define FUNCTION(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
// Needs static storage, because CPython keeps pointers to the entries for as long as the functions
// exist. There is no null entry at the end, so it must be walked by its size. In the docstrings,
// the first line up to the `--` marker is what CPython offers as the signature, and it has to
// match the keywords and defaults in the code.
PyMethodDef FUNCTIONS[] = {
    {"_write", FUNCTION(py_write), METH_VARARGS | METH_KEYWORDS,
     "_write(volume, path, format, *, compression=\"bzip2\", gzip=False, site=None, overwrite=False, "
     "quantization=\"precise\", nyquist_velocity=None, unambiguous_range=None, drop_negative_range_gates=False, "
     "sweeps=None, sweeps_in_time_order=False, position=None, strict=False)\n--\n\n"
     "`Volume.write`: encode and write a file; returns the path and the\n"
     "writer's report. Missing parent folders are created, as the command\n"
     "line's convert does."},
    {"_to_bytes", FUNCTION(py_to_bytes), METH_VARARGS | METH_KEYWORDS,
     "_to_bytes(volume, format, *, compression=\"bzip2\", gzip=False, site=None, quantization=\"precise\", "
     "nyquist_velocity=None, unambiguous_range=None, drop_negative_range_gates=False, sweeps=None, "
     "sweeps_in_time_order=False, position=None, strict=False)\n--\n\n"
     "`Volume.to_bytes`: encode into memory; returns the bytes and the\n"
     "writer's report."},
    {"_publish", FUNCTION(py_publish), METH_VARARGS | METH_KEYWORDS,
     "_publish(volume, root, *, site=None, keep=30, compression=\"bzip2\", update_site_config=True, "
     "quantization=\"precise\", nyquist_velocity=None, unambiguous_range=None, drop_negative_range_gates=False, "
     "sweeps=None, sweeps_in_time_order=False, position=None, strict=False)\n--\n\n"
     "`Volume.publish`: place the volume in a GR2Analyst polling directory.\n"
     "Returns `{\"site\", \"path\", \"dir_list\", \"removed\", \"left_out\", \"notes\"}`."},
    {"_write_chunks", FUNCTION(py_write_chunks), METH_VARARGS | METH_KEYWORDS,
     "_write_chunks(volume, *, site=None, quantization=\"precise\", nyquist_velocity=None, unambiguous_range=None, "
     "drop_negative_range_gates=False, sweeps=None, sweeps_in_time_order=False, position=None, strict=False)\n--\n\n"
     "`mirvok_radar.write_chunks`: the volume as NEXRAD real-time chunks,\n"
     "`[(key, kind, number, bytes)]` in order, where `key` is the chunk's\n"
     "object key in the chunks bucket (`SITE/VOLUME/YYYYMMDD-HHMMSS-NNN-K`)\n"
     "and `kind` its letter (`S`, `I` or `E`), and the writer's report."},
    {"writers", FUNCTION(py_writers), METH_NOARGS,
     "writers()\n--\n\n"
     "Every output format and whether this build can write it\n"
     "(`{\"level2\": True, \"cfradial1\": True, \"odim\": True, \"fm301\": True}`)."},
    {"_require_writer", FUNCTION(py_require_writer), METH_VARARGS | METH_KEYWORDS,
     "_require_writer(format)\n--\n\n"
     "Raise `UnavailableError` unless this build can write `format` (and\n"
     "`ValueError` for an unknown format name), before any input is decoded."},
    {"publisher_available", FUNCTION(py_publisher_available), METH_NOARGS,
     "publisher_available()\n--\n\n"
     "Whether this build can publish to a GR2Analyst polling directory."},
};

}  // namespace

// Stops at the first function that cannot be added; those added before it stay in the module, so
// the caller should treat `false` as a failed module setup.
bool register_functions(PyObject* module) {
  for (PyMethodDef& def : FUNCTIONS) {
    if (!add_function(module, &def)) return false;
  }
  return true;
}

}  // namespace mirvok_radar_py::write
