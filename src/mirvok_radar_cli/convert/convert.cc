/*
 * Writes loaded radar volumes as files, as real-time chunks or into a polling directory. run() and
 * publish() share one path: check the options, load the inputs, apply the edits, then hand each
 * resulting volume to a backend as a source that only points at the loaded data, which must
 * therefore stay alive until the write returns. Success lines are added to `out`, while reports of
 * left-out data and notes go to `err`. An error ends the command at once, but outputs finished
 * before it stay in place and their lines stay in `out`.
 */
#include "mirvok_radar_cli/convert/convert.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/backend/gzip.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/output/atomic.h"

namespace mirvok_radar_cli::convert {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;
namespace model = mirvok_radar_core::model;

// Lines arrive without a newline and get one here. The text is an argument and not the format
// string, so a percent sign in a file name prints as it is.
void print_to_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

namespace {

CliError usage(std::string m) { return CliError::of(CliError::Kind::Usage, std::move(m)); }
// Keeps the backend's error whole inside the CliError, so its details are still there for whoever
// prints it.
CliError backend_error(backend::BackendError e) {
  CliError c;
  c.kind = CliError::Kind::Backend;
  c.backend = std::move(e);
  return c;
}

// Gives the last part of a path as text, `in.ar2v` for `data/in.ar2v`. A path that ends in a
// slash, `.` or `..` names no file and yields nothing, and the writer then gets a source without a
// name.
std::optional<std::string> file_name_of(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return open::path_text(name);
}

// A byte sink over an atomic file; it remembers a failed write so the error can name the target.
class FileSink final : public backend::Sink {
 public:
  explicit FileSink(output::AtomicFile& file) : file_(file) {}
  Status<std::error_code> write_all(std::span<const uint8_t> bytes) override {
    auto w = file_.write(bytes);
    // Only the first failure is kept, as later ones may be mere consequences of it. The error is
    // also returned, so the writer can stop.
    if (!w && !failure_) failure_ = w.error();
    return w;
  }
  [[nodiscard]] const std::optional<std::error_code>& failure() const { return failure_; }

 private:
  // Held by reference: the file must outlive the sink and must not be committed while a writer
  // still uses it.
  output::AtomicFile& file_;
  std::optional<std::error_code> failure_;
};

}  // namespace

// Runs `body` with a fixed number of threads, or directly on the caller's settings when none is
// given. Failing to set up the threads becomes a CliError, but an exception from `body` itself
// passes through, as it runs outside the try block.
Status<CliError> with_threads(std::optional<size_t> threads, const std::function<Status<CliError>()>& body) {
  if (!threads) return body();
  // The upper bound also keeps the cast to int below exact.
  if (*threads == 0 || *threads > 4096) return fail(failed(fmt::format("--threads {}: {}", *threads, "the count must be 1 to 4096")));
  // An arena alone is capped at the machine's core count; the global limit lets it have all n
  // threads. Both are released (the arena first) before the caller prints anything.
  std::optional<tbb::global_control> limit;
  // Declared after `limit`, so it is destroyed first. The optionals let both be built inside the
  // try block and still live on until `body` has run.
  std::optional<tbb::task_arena> arena;
  try {
    limit.emplace(tbb::global_control::max_allowed_parallelism, *threads);
    arena.emplace(static_cast<int>(*threads));
    // The arena's constructor does no real work. Initializing it here brings a failure to start
    // into the try block instead of into execute().
    arena->initialize();
  } catch (const std::exception& e) {
    return fail(failed(fmt::format("--threads {}: {}", *threads, e.what())));
  }
  // execute() returns only after the lambda is done, so `result` is set by the time it is read.
  Status<CliError> result;
  arena->execute([&] { result = body(); });
  return result;
}

// Checks a given site without changing it. Trimming serves only to detect a blank value: three
// spaces are refused, while ` KTLX ` passes and keeps its spaces. The cast to unsigned char
// matters where char is signed, since a byte such as 0xC3 would otherwise be negative and count as
// ASCII.
mirvok_radar_base::Result<std::optional<std::string>, CliError> site_override(const std::optional<std::string>& site) {
  if (!site) return std::optional<std::string>{};
  const bool ascii = std::all_of(site->begin(), site->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii && !mirvok_radar_base::trim_unicode_space(*site).empty()) return site;
  return fail(usage(fmt::format("--site `{}` must be a non-empty ASCII identifier", *site)));
}

// Gathers the edits shared by run() and publish(). A position file takes precedence over a literal
// position, and it is opened and loaded here, so this call can fail with a read error.
mirvok_radar_base::Result<backend::VolumeEdits, CliError> volume_edits(const EditOptions& edit, const InputOptions& input) {
  backend::VolumeEdits e;
  e.sweeps = edit.sweeps;
  e.sweeps_in_time_order = edit.sweeps_in_time_order;
  e.split_scan_cycles = edit.split_scan_cycles;
  if (!edit.position_from) {
    e.position = edit.position;
    return e;
  }
  // The station choice made for the inputs also selects the station within the position file.
  const open::OpenSettings settings{input.station, input.all_stations, false};
  MIRVOK_TRY_ASSIGN(auto loaded, open::load_one({*edit.position_from}, settings, false, std::nullopt));
  const auto& v = loaded.volume;
  // The presence tests come first because the later terms dereference the optionals. Longitudes up
  // to 360 either way are accepted, so both the -180 to 180 and the 0 to 360 habit pass. The
  // height needs only to be finite.
  const bool ok = v.latitude && v.longitude && v.altitude && std::isfinite(*v.latitude) && std::isfinite(*v.longitude) &&
                  std::isfinite(*v.altitude) && std::fabs(*v.latitude) <= 90.0 && std::fabs(*v.longitude) <= 360.0;
  if (!ok) {
    return fail(CliError::file(open::shown_path(*edit.position_from),
                               "has no site position (latitude, longitude and height) for --position-from"));
  }
  e.position = backend::SitePosition{*v.latitude, *v.longitude, *v.altitude};
  return e;
}

// Options that were not given stay empty in the request, which leaves the writer to tell "not
// given" from a value.
backend::WriteRequest write_request(const std::optional<std::string>& site, const Level2Options& level2) {
  backend::WriteRequest r;
  r.site = site;
  r.nyquist_velocity_mps = level2.nyquist_mps;
  r.unambiguous_range_m = level2.unambiguous_range_m;
  r.compression = level2.compression;
  r.drop_negative_range_gates = level2.drop_negative_range_gates;
  r.strict = level2.strict;
  r.quantization = level2.quantization;
  return r;
}

// Puts the number before the extension: `out.nc` with 1 gives `out_1.nc`. A trailing `.gz` in
// either case stays joined to the extension before it, so `vol.ar2v.gz` with 2 gives
// `vol_2.ar2v.gz`, and `a.gz` gives `a_2.gz`.
fs::path split_name(const fs::path& output, size_t k) {
  // The name's bytes as they are: a file name need not be UTF-8.
  const std::string name = output.filename().native();
  std::string stem = name, ext;
  const size_t dot = name.rfind('.');
  // A dot at the very start marks a hidden file and not an extension, so `.hidden` becomes
  // `.hidden_1`. It also means that `dot - 1` below cannot wrap around.
  if (dot != std::string::npos && dot != 0) {
    size_t start = dot;
    std::string tail = name.substr(dot);
    if (tail.size() == 3 && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z')) {
      // For `vol.ar2v.gz` the last dot is at 8 and this finds the one at 3, where the extension
      // then starts. If the earlier dot leads the name, as in `.x.gz`, the cut stays before `.gz`.
      const size_t before = dot == 0 ? std::string::npos : name.rfind('.', dot - 1);
      if (before != std::string::npos && before != 0) start = before;
    }
    stem = name.substr(0, start);
    ext = name.substr(start);
  }
  return output.parent_path() / fmt::format("{}_{}{}", stem, k, ext);
}

void print_report(const backend::WriteReport& report, const ErrorLines& err) {
  for (const auto& l : report.left_out) err(fmt::format("mirvok-radar: left out: {}", l));
  for (const auto& n : report.notes) err(fmt::format("mirvok-radar: note: {}", n));
  print_warnings(report, err);
}

// Warnings carry the same `note:` label as notes, so the reader of the output sees one kind of
// line for both.
void print_warnings(const backend::WriteReport& report, const ErrorLines& err) {
  for (const auto& w : report.warnings) err(fmt::format("mirvok-radar: note: {}", w));
}

// Writes one volume to one file in the order create, write, commit, report. The report and the
// success line wait for the commit, so a failed write claims nothing.
Status<CliError> write_file(const ConvertOptions& args, const backend::VolumeWriter& writer, const backend::WriteRequest& request,
                            const backend::WriteSource& source, const fs::path& path, std::string& out, const ErrorLines& err) {
  MIRVOK_TRY_ASSIGN(auto file, output::AtomicFile::create(path, args.force));
  FileSink sink(file);
  mirvok_radar_base::Result<backend::WriteReport, backend::BackendError> report = backend::WriteReport{};
  if (args.gzip) {
    backend::GzipSink gz(sink);
    report = writer.write(source, request, gz);
    if (report) {
      // The compressor holds back data until finish(), which must come before the commit or the
      // gzip stream would lack its end. It is skipped when the writer has failed, since the file
      // is dropped anyway.
      if (auto f = gz.finish(); !f) return fail(CliError::io_error(open::shown_path(path), f.error()));
    }
  } else {
    report = writer.write(source, request, sink);
  }
  // On any error the atomic file goes with this scope: the target is untouched, no temporary stays.
  // A failed write into the file (a full disk) names the target, not the hidden temporary file.
  if (!report && sink.failure()) return fail(CliError::io_error(open::shown_path(path), *sink.failure()));
  if (!report) return fail(backend_error(std::move(report.error())));
  MIRVOK_TRY_ASSIGN(const fs::path committed, std::move(file).commit());
  std::error_code ec;
  // The file is already in place, so a failure to read its size is no error and shows as 0. Under
  // --gzip this is the compressed size.
  const auto size = fs::file_size(committed, ec);
  print_report(*report, err);
  // The sweep count is that of the source volume, which is why a clause is added when the writer
  // left something out.
  out += fmt::format("wrote {} ({}, {} bytes, {} sweeps{})\n", open::shown_path(committed), backend::display_name(args.to),
                     ec ? 0 : size, source.volume->sweeps.size(),
                     report->left_out.empty() ? "" : "; some fields or sweeps left out, see above");
  return {};
}

// Stores the chunks of one volume below `directory`. The site becomes part of the paths, so it is
// limited to characters that cannot form a separator or `..`: `KTLX` passes, `K/TLX` does not.
mirvok_radar_base::Result<SavedChunks, CliError> save_chunks(const backend::ChunkedOutput& chunked, const fs::path& directory, bool force) {
  if (chunked.chunks.empty()) return fail(failed("the writer wrote no chunks"));
  const bool site_ok = !chunked.site.empty() && std::all_of(chunked.site.begin(), chunked.site.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!site_ok) return fail(failed(fmt::format("chunk site `{}` is not letters, digits, `_` or `-`", chunked.site)));
  std::vector<fs::path> paths;
  for (const auto& c : chunked.chunks) paths.push_back(directory / backend::ChunkedOutput::chunk_key(chunked, c));
  // Every target is checked before the first is written, so this refusal leaves the directory as
  // it was.
  if (!force) {
    for (const auto& p : paths) {
      std::error_code ec;
      if (fs::exists(p, ec)) return fail(usage(fmt::format("{} exists (pass --force to replace it)", open::shown_path(p))));
    }
  }
  SavedChunks saved;
  // Each chunk is replaced atomically, but the set is not: if the fourth write fails, the first
  // three remain.
  for (size_t i = 0; i < paths.size(); ++i) {
    MIRVOK_TRY(output::write_file_atomically(paths[i], chunked.chunks[i].bytes));
    saved.bytes += chunked.chunks[i].bytes.size();
  }
  saved.count = paths.size();
  saved.directory = directory / chunked.site / fmt::format("{}", chunked.volume_number);
  return saved;
}

// Carries out the convert command. Refusals that need only the options come before anything is
// loaded, so a bad combination costs no reading.
Status<CliError> run(const ConvertOptions& args, const backend::Backends& backends, std::string& out, const ErrorLines& err) {
  if (args.chunks) {
    if (args.level2.compression == backend::Level2Compression::None) {
      return fail(usage("real-time chunks are bzip2 LDM records: --chunks takes no --level2-compression none"));
    }
    // The chunk path below takes only the first volume after the edits, so a split into several
    // would lose the rest.
    if (args.edit.split_scan_cycles) {
      return fail(usage("--chunks writes one volume: select one scan cycle's sweeps with --sweeps instead of --split-scan-cycles"));
    }
  }
  auto found = backends.find(args.to);
  if (!found) return fail(backend_error(std::move(found.error())));
  const backend::VolumeWriter& writer = **found;
  if (args.chunks && !writer.supports_chunks()) return fail(backend_error(backend::chunks_unsupported(args.to)));
  // A file cannot take the place of a directory: refused before anything is read or made.
  if (!args.chunks) MIRVOK_TRY(output::refuse_directory_output(args.output, "(a directory only with --chunks)"));
  MIRVOK_TRY_ASSIGN(auto site, site_override(args.site));
  // May open the --position-from file, hence its place after the cheaper checks.
  MIRVOK_TRY_ASSIGN(auto edits, volume_edits(args.edit, args.input));
  const open::OpenSettings settings{args.input.station, args.input.all_stations, true};
  MIRVOK_TRY_ASSIGN(auto loaded, open::load_one(args.inputs, settings, args.merge, args.volume));
  auto volumes = edits.apply_each(loaded.volume);
  if (!volumes) return fail(usage(std::move(volumes.error())));
  const auto source_name = args.inputs.empty() ? std::nullopt : file_name_of(args.inputs.front());
  const backend::WriteRequest request = write_request(site, args.level2);
  // The source holds pointers to the volume and to the metadata in `loaded`, so it is valid only
  // while both live. The name is that of the first input, also for a merge.
  auto source_of = [&](const model::Volume& v) { return backend::WriteSource{&v, &loaded.format_metadata, source_name}; };
  // Each cycle gets a numbered name counted from 1, even when there is just one: `out.nc` then
  // becomes `out_1.nc`, without the line that counts the cycles.
  if (args.edit.split_scan_cycles) {
    if (volumes->size() >= 2) out += fmt::format("{} scan cycles\n", volumes->size());
    for (size_t k = 0; k < volumes->size(); ++k) {
      MIRVOK_TRY(write_file(args, writer, request, source_of((*volumes)[k].get()), split_name(args.output, k + 1), out, err));
    }
    return {};
  }
  // Without a split the edits are expected to give one volume, and front() needs at least that.
  const auto source = source_of(volumes->front().get());
  if (!args.chunks) return write_file(args, writer, request, source, args.output, out, err);
  auto chunked = writer.write_chunks(source, request);
  if (!chunked) return fail(backend_error(std::move(chunked.error())));
  MIRVOK_TRY_ASSIGN(auto saved, save_chunks(*chunked, args.output, args.force));
  print_report(chunked->report, err);
  out += fmt::format("wrote {} chunk(s) in {} ({})\n", saved.count, open::shown_path(saved.directory), output::human_bytes(saved.bytes));
  return {};
}

// Publishes the volumes of the inputs one by one, after making sure that a publisher is available
// at all.
Status<CliError> publish(const PublishOptions& args, const backend::Backends& backends, std::string& out, const ErrorLines& err) {
  if (!backends.publisher->is_available()) return fail(backend_error(backend::publisher_unavailable()));
  MIRVOK_TRY_ASSIGN(auto site, site_override(args.site));
  backend::PublishRequest request;
  request.root = args.dir;
  request.site = site;
  request.write = write_request(site, args.level2);
  request.keep = args.keep;
  request.update_site_config = !args.no_site_config;
  MIRVOK_TRY_ASSIGN(auto edits, volume_edits(args.edit, args.input));
  const open::OpenSettings settings{args.input.station, args.input.all_stations, true};
  struct InputVolumes {
    fs::path path;
    std::vector<open::Loaded> volumes;
  };
  std::vector<InputVolumes> inputs;
  // A merge turns all inputs into one volume that carries the name of the first. Otherwise each
  // file is opened by itself and may hold several volumes.
  if (args.merge) {
    MIRVOK_TRY_ASSIGN(auto loaded, open::load_one(args.inputs, settings, true, std::nullopt));
    std::vector<open::Loaded> one;
    one.push_back(std::move(loaded));
    inputs.push_back({args.inputs.empty() ? fs::path() : args.inputs.front(), std::move(one)});
  } else {
    // All files are opened before the first volume is published, so an unreadable last file stops
    // the command while the directory is still untouched. The cost is that all volumes are in
    // memory together.
    for (const auto& p : args.inputs) {
      MIRVOK_TRY_ASSIGN(auto input, open::open_path(p, settings));
      inputs.push_back({p, std::move(input).into_volumes()});
    }
  }
  for (const auto& input : inputs) {
    // This check runs between publications, so inputs ahead of an empty one have already been
    // published when it fails.
    if (input.volumes.empty()) return fail(CliError::file(open::shown_path(input.path), "holds no radar volume"));
    const auto source_name = file_name_of(input.path);
    for (const auto& loaded : input.volumes) {
      auto volumes = edits.apply_each(loaded.volume);
      if (!volumes) return fail(usage(std::move(volumes.error())));
      // One loaded volume can give several here when scan cycles are split, and each is published
      // by a call of its own with the same request.
      for (const auto& v : *volumes) {
        const backend::WriteSource source{&v.get(), &loaded.format_metadata, source_name};
        auto published = backends.publisher->publish(source, request);
        if (!published) return fail(backend_error(std::move(published.error())));
        print_report(published->report, err);
        out += fmt::format("published {} ({}; dir.list {})\n", open::shown_path(published->path), published->site,
                           open::shown_path(published->dir_list));
        for (const auto& r : published->removed) out += fmt::format("removed {}\n", open::shown_path(r));
      }
    }
  }
  return {};
}

}  // namespace mirvok_radar_cli::convert
