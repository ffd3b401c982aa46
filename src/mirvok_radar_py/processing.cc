/*
 * Runs the command line's processing, rendering and whole commands inside the Python process. The
 * entry points turn Python arguments into plain C++ values, do the heavy work with the interpreter
 * lock released, and convert the outcome once the lock is back. Failures of processing and
 * rendering become exceptions through one shared mapping, while a whole command reports its
 * failure as an exit status. The processing path also turns its report into Python warnings when
 * asked to.
 */
#include "mirvok_radar_py/processing.h"

#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/backend/registry.h"
#include "mirvok_radar_cli/cmdline/cli.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"
#include "mirvok_radar_cli/output/stdio.h"
#include "mirvok_radar_cli/process/pipeline.h"
#include "mirvok_radar_cli/process/unmade.h"
#include "mirvok_radar_cli/render/png.h"
#include "mirvok_radar_cli/render/render.h"
#include "mirvok_radar_cli/run.h"
#include "mirvok_radar_py/args.h"
#include "mirvok_radar_py/errors.h"
#include "mirvok_radar_py/module.h"
#include "mirvok_radar_py/pyref.h"
#include "mirvok_radar_py/source.h"
#include "mirvok_radar_py/values.h"
#include "mirvok_radar_py/volume.h"

namespace mirvok_radar_py::processing {

namespace {

// Adds "while processing '{}'" to the pending exception where exceptions take notes.
void add_note(const char* parameter) {
  // Fetching clears the pending exception, so the calls below run without one set. Normalising
  // makes `value` a real instance, which the attribute lookup and the method call need.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    const std::string note = fmt::format("while processing '{}'", parameter);
    PyRef r = PyRef::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    // A note that cannot be added is dropped, so that the exception being annotated is the one the
    // caller gets.
    if (!r) PyErr_Clear();
  }
  // Gives all three references back to the interpreter, so they must not be released here.
  PyErr_Restore(type, value, traceback);
}

// Returns false so that a check can set the exception and fail in one statement.
bool type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// The strings of `args`; false with the exception set.
bool argument_strings(PyObject* args, std::vector<std::string>& out) {
  // A str is itself a sequence: without this check "-h" would become the two arguments "-" and
  // "h".
  if (PyUnicode_Check(args)) return type_error("argument 'args': a str cannot be taken as a sequence of str");
  if (!PySequence_Check(args)) {
    std::string type;
    if (!source::type_name_of(args, type)) return false;
    return type_error(fmt::format("argument 'args' must be a sequence of str, not {}", type));
  }
  const Py_ssize_t n = PySequence_Size(args);
  if (n < 0) return false;
  out.reserve(static_cast<size_t>(n));
  // Items are appended after what `out` already holds, which is the program name when `cli` calls
  // this.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(args, i));
    if (!item) return false;
    // An argument is taken as the bytes it came as: the command line hands undecodable bytes
    // (a file name that is not UTF-8) over as escaped surrogates, which the file-system
    // encoding turns back into those bytes. A bytes item is taken as it is.
    PyRef encoded;
    if (PyUnicode_Check(item.get())) {
      encoded = PyRef::steal(PyUnicode_EncodeFSDefault(item.get()));
      if (!encoded) return false;
    } else if (PyBytes_Check(item.get())) {
      // Moving leaves `item` empty, which is fine as this branch does not use it again. The branch
      // below still needs it for the type name.
      encoded = std::move(item);
    } else {
      std::string type;
      if (!source::type_name_of(item.get(), type)) return false;
      return type_error(fmt::format("argument 'args': item {} must be str or bytes, not {}", i, type));
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size as well lets bytes with embedded zeros through. `data` points into
    // `encoded`, so it is copied into the string before `encoded` goes away.
    if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return false;
    out.emplace_back(data, static_cast<size_t>(size));
  }
  return true;
}

// Parses and runs the command line (program name first); the exit status.
int run_command_line(const std::vector<std::string>& argv) {
  namespace cli = mirvok_radar_cli;
  // Parsing gives either a text to print, with its stream and exit status, or a command to run.
  // The first case ends here and no command is started.
  auto parsed = cli::parse_cli(argv);
  if (auto* printed = std::get_if<cli::cmdline::Printed>(&parsed)) {
    if (printed->to_stderr) {
      (void)cli::output::write_all(2, printed->text);
    } else {
      // A failure to write or flush is ignored on this path; the status stays the one the parser
      // chose.
      cli::output::LockedStdout out;
      (void)out.write(printed->text);
      (void)out.flush();
    }
    return printed->status;
  }
  const cli::backend::Backends backends = cli::backend::Backends::builtin();
  cli::output::LockedStdout out;
  // `err` is built on `out`, so it is declared after it and destroyed before it.
  cli::output::StderrOut err(out);
  auto result = cli::run(std::move(std::get<cli::Cli>(parsed).chosen), backends, out, err);
  cli::CliError error;
  if (result) {
    // What is still buffered is written now; a failure here is the command's failure.
    auto flushed = out.flush();
    // Status 0 needs both a successful command and a successful flush. Without the flush, output
    // that failed to leave the buffer would go unreported.
    if (flushed) return 0;
    error.kind = cli::CliError::Kind::Output;
    error.io = flushed.error();
  } else {
    error = std::move(result).error();
  }
  // A reader that closes the pipe early, as `head` does, is not a failure: the status is 0 and no
  // message is written.
  if (error.broken_pipe()) return 0;
  (void)err.write(fmt::format("mirvok-radar: {}\n", mirvok_radar_base::terminal_safe(error.text())));
  return error.exit_status();
}

}  // namespace

// Runs a whole command and returns its exit status as an int. A command that fails does not raise;
// exceptions come from bad arguments.
PyObject* cli(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"args", nullptr};
  PyObject* args_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:_cli", const_cast<char**>(keywords), &args_obj)) return nullptr;
  // The parser expects the program name first, and `args` holds only what follows it.
  std::vector<std::string> argv{std::string(mirvok_radar_cli::Cli::NAME)};
  if (!argument_strings(args_obj, argv)) {
    add_note("args");
    return nullptr;
  }
  // The strings in `argv` are plain C++ copies, so the command can run without the lock and other
  // Python threads keep going.
  const int status = without_gil([&] { return run_command_line(argv); });
  return PyLong_FromLong(status);
}

// Io becomes OSError, Usage becomes ValueError, and other kinds stay RuntimeError. It returns null
// so that callers can return the call itself.
PyObject* error(mirvok_radar_cli::CliError error) {
  using Kind = mirvok_radar_cli::CliError::Kind;
  PyObject* type = PyExc_RuntimeError;
  if (error.kind == Kind::Io) type = PyExc_OSError;
  if (error.kind == Kind::Usage) type = PyExc_ValueError;
  PyErr_SetString(type, error.text().c_str());
  return nullptr;
}

PyObject* py_products(PyObject*, PyObject*) {
  const std::string text = mirvok_radar_base::json_compact(mirvok_radar_cli::process::products_json());
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Returns a tuple of the new Volume and the report as JSON text. The input volume is cloned, so
// the caller's object keeps its contents.
PyObject* py_process(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "options", "previous", "warn", nullptr};
  PyObject* volume_obj = nullptr;
  PyObject* options_obj = nullptr;
  PyObject* previous_obj = nullptr;
  int warn = 0;
  // In the format, "|" starts the optional arguments and "$" the keyword-only ones, so `previous`
  // may be given by position but `warn` may not. "p" stores the truth value of an object and needs
  // an int, not a bool, as its target.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O$p:_process", const_cast<char**>(keywords), &volume_obj, &options_obj,
                                   &previous_obj, &warn)) {
    return nullptr;
  }
  using args::noted;
  const volume::PyVolume* volume = nullptr;
  const volume::PyVolume* previous = nullptr;
  std::string text;
  // A missing or None `previous` passes the check and leaves its pointer null, which is how the
  // pipeline is told that there is no earlier volume.
  if (!noted(args::volume_arg(volume_obj, volume), "volume") || !noted(args::json_text_arg(options_obj, text, "options"), "options") ||
      !noted(previous_obj == nullptr || previous_obj == Py_None || args::volume_arg(previous_obj, previous), "previous")) {
    return nullptr;
  }
  auto options = mirvok_radar_cli::process::read_process_options(text);
  if (!options) {
    // The package's `process` (warn) wrote the options text from its keywords: a place in that
    // text means nothing to its caller, so the option is refused in its own words alone.
    const auto& refused = options.error();
    PyErr_SetString(PyExc_ValueError, (warn != 0 ? refused.message : refused.display()).c_str());
    return nullptr;
  }
  auto processed = without_gil([&] {
    // The pipeline reads a loaded volume; the record's own parts stay with the Volume object.
    const mirvok_radar_cli::open::Loaded input{volume->volume.clone(), volume->format_metadata, volume->label};
    // `previous` is passed by address and not cloned. It stays alive because the caller's
    // arguments hold its Volume object throughout the call.
    return mirvok_radar_cli::process::process(input, *options, previous ? &previous->volume : nullptr);
  });
  if (!processed) return error(std::move(processed).error());
  if (warn != 0) {
    // As the command line says it: a run that makes nothing is refused, each product not made
    // is a warning at the caller of the package's `process`.
    namespace pr = mirvok_radar_cli::process;
    for (const auto& line : processed->report.warnings) {
      // The result is not 0 when a warning filter turns the warning into an exception; the
      // processed volume is then dropped and the exception raised. Level 2 is needed because a C
      // function has no Python frame: level 1 would be the package's `process`, level 2 its
      // caller.
      if (PyErr_WarnEx(PyExc_UserWarning, line.c_str(), 2) != 0) return nullptr;
    }
    const auto unmade = pr::unmade_lines(processed->report, *options, pr::Spelling::Python);
    // Checked before the unmade lines are issued, so a run that made nothing raises one ValueError
    // instead of a string of warnings. The report's own warnings have already been issued by then.
    if (auto refusal = pr::nothing_made(processed->report, unmade)) {
      PyErr_SetString(PyExc_ValueError, refusal->c_str());
      return nullptr;
    }
    for (const auto& line : unmade) {
      if (PyErr_WarnEx(PyExc_UserWarning, line.c_str(), 2) != 0) return nullptr;
    }
  }
  const std::string report = mirvok_radar_cli::process::report_json_text(processed->report);
  PyRef report_text = PyRef::steal(PyUnicode_FromStringAndSize(report.data(), static_cast<Py_ssize_t>(report.size())));
  if (!report_text) return nullptr;
  auto& out = processed->output;
  // The output is moved out of `processed` here, so it must not be read after this. The report is
  // a separate member, already turned into text.
  PyRef made = volume::PyVolume::into_bound_py_any(
      volume::PyVolume{std::move(out.volume), std::move(out.format_metadata), std::move(out.label)});
  if (!made) return nullptr;
  // PyTuple_Pack takes references of its own, so `made` and `report_text` still release theirs on
  // return.
  return PyTuple_Pack(2, made.get(), report_text.get());
}

// Draws one image and returns it as an array of height, width and 4 channels. With `output` given
// it also saves the image as a PNG.
PyObject* py_render(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"volume", "output", "sweep", "field", "size", "range_fraction", "dealias", "palette", nullptr};
  PyObject* volume_obj = nullptr;
  PyObject* output_obj = nullptr;
  PyObject* sweep_obj = nullptr;
  PyObject* field_obj = nullptr;
  PyObject* size_obj = nullptr;
  PyObject* fraction_obj = nullptr;
  PyObject* dealias_obj = nullptr;
  PyObject* palette_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOO:_render", const_cast<char**>(keywords), &volume_obj,
                                   &output_obj, &sweep_obj, &field_obj, &size_obj, &fraction_obj, &dealias_obj,
                                   &palette_obj)) {
    return nullptr;
  }
  using args::noted;
  const volume::PyVolume* volume = nullptr;
  std::optional<std::filesystem::path> output;
  mirvok_radar_cli::render::RenderArgs request;
  int64_t sweep = 0;
  int64_t size = 0;
  int64_t fraction = 0;
  // The checks run in keyword order and stop at the first failure. The ranges match the narrower
  // types stored below, so the casts lose nothing: a fraction of 300, let through, would wrap to
  // 44 in a uint8_t. The last number for `size` and `range_fraction` is the value used when the
  // argument is left out.
  if (!noted(args::volume_arg(volume_obj, volume), "volume") || !noted(args::opt_path_arg(output_obj, output), "output") ||
      !noted(sweep_obj == nullptr || sweep_obj == Py_None || args::int_arg(sweep_obj, 0, INT64_MAX, sweep, 0), "sweep") ||
      !noted(args::opt_str_arg(field_obj, request.field), "field") ||
      !noted(args::int_arg(size_obj, 0, UINT32_MAX, size, 1024), "size") ||
      // A fraction beyond a byte cannot reach the bounds check: it names the bounds itself.
      !noted(args::int_arg(fraction_obj, 0, UINT8_MAX, fraction, 94, mirvok_radar_cli::render::RENDER_BOUNDS_MESSAGE),
             "range_fraction") ||
      !noted(args::bool_arg(dealias_obj, request.dealias, false), "dealias") ||
      !noted(args::opt_path_arg(palette_obj, request.palette), "palette")) {
    return nullptr;
  }
  // `sweep` is 0 both for a missing argument and for an explicit 0, so the object is looked at
  // again. Left unset, the request does not name a sweep.
  if (sweep_obj != nullptr && sweep_obj != Py_None) request.sweep = static_cast<size_t>(sweep);
  request.size = static_cast<uint32_t>(size);
  request.range_fraction = static_cast<uint8_t>(fraction);
  // A path naming a directory cannot take the image: refused before anything is drawn, as `write` refuses it.
  if (output && mirvok_radar_cli::output::names_a_directory(*output)) {
    const auto refusal = mirvok_radar_cli::output::directory_refusal(mirvok_radar_cli::open::shown_path(*output));
    PyErr_SetString(PyExc_IsADirectoryError, refusal.c_str());
    return nullptr;
  }

  // Drawing and saving share one unlocked step. If saving fails, the drawn image is dropped and
  // the call raises, so an array comes back only when the file was written too.
  auto image = without_gil([&]() -> mirvok_radar_base::Result<mirvok_radar_render::RgbaImage, mirvok_radar_cli::CliError> {
    MIRVOK_TRY_ASSIGN(auto drawn, mirvok_radar_cli::render::image_from_volume(volume->volume, request));
    if (output) MIRVOK_TRY(mirvok_radar_cli::render::save_png(drawn, *output));
    return drawn;
  });
  if (!image) return error(std::move(image).error());
  // These become the array's shape and must agree with the buffer: 1024 by 1024 pixels need
  // 4,194,304 bytes, four for each pixel.
  const size_t height = image->height;
  const size_t width = image->width;
  PyRef flat = values::owned_array(std::move(image->rgba), values::NPY_UINT8);
  return values::reshaped(flat.get(), {height, width, 4}).release();
}

namespace {

#define FUNCTION(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&errors::Guard<fn>::call))
// `_products` is marked METH_NOARGS and is called with two parameters, the second being null; the
// others take self, a tuple and a dict. The flags must match the handlers, because the cast hides
// a mismatch from the compiler.
PyMethodDef FUNCTIONS[] = {
    {"_products", FUNCTION(py_products), METH_NOARGS, "_products()\n--\n\n"},
    {"_process", FUNCTION(py_process), METH_VARARGS | METH_KEYWORDS, "_process(volume, options, previous=None, *, warn=False)\n--\n\n"},
    {"_render", FUNCTION(py_render), METH_VARARGS | METH_KEYWORDS,
     "_render(volume, *, output=None, sweep=None, field=None, size=1024, range_fraction=94, dealias=False, palette=None)\n--\n\n"},
    {"_cli", FUNCTION(cli), METH_VARARGS | METH_KEYWORDS, "_cli(args)\n--\n\n"},
};
#undef FUNCTION

}  // namespace

// The names enter `__all__` in the order of the table.
bool register_functions(PyObject* module) {
  for (PyMethodDef& def : FUNCTIONS) {
    if (!add_function(module, &def)) return false;
  }
  return true;
}

}  // namespace mirvok_radar_py::processing
