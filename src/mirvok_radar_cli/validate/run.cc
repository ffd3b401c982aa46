/*
 * Runs validation over the files and directories given as arguments. run gathers the paths,
 * walking directories, then validate_file opens each one and gathers its findings in a Report, and
 * the reports are printed as text or as one JSON document. A file that fails to open or decode
 * becomes a report with an error and does not stop the others. Text reports go out one by one as
 * they are ready, JSON at the end. The returned status reflects the counts once the output has
 * been sent.
 */
#include "mirvok_radar_cli/validate/run.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/info/info.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/validate/checks.h"
#include "mirvok_radar_io_nexrad/summary.h"

namespace mirvok_radar_cli::validate {

namespace fs = std::filesystem;
namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;
using mirvok_radar_base::Status;

namespace {

// Identifies a directory whatever path led to it. Both parts are needed, since inode numbers
// repeat across file systems.
struct DirId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const DirId&, const DirId&) = default;
};

// Decides by name alone which entries a walk passes over. The extension test ignores ASCII case,
// so NOTES.TXT is skipped like notes.txt.
bool skipped_name(std::string_view name) {
  if (name.starts_with('.')) return true;
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (lower == "dir.list") return true;
  for (std::string_view ext : {".cfg", ".txt", ".md", ".json", ".html", ".png", ".pal", ".toml", ".py"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Appends to files and unreadable in name order, depth first. A directory that cannot be opened
// returns an error, while a listing that breaks off becomes a report and the names read so far are
// still processed.
Status<CliError> walk_into(const fs::path& dir, bool recursive, std::vector<DirId>& stack, std::vector<fs::path>& files,
                           std::vector<Report>& unreadable) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(CliError::io_error(open::shown_path(dir), last_error()));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without the reset, an old errno would look like a failure.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        // The listing broke off: say so rather than end quietly over entries nobody saw.
        Report r;
        r.path = dir;
        r.errors.push_back(fmt::format("the directory listing failed: {}", last_error().message()));
        unreadable.push_back(std::move(r));
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names are copied out so the directory can be closed before the recursion; a deep tree then
    // holds one handle at a time.
    names.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no defined order; sorting makes runs repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const fs::path entry = dir / name;
    struct stat st {};
    // stat follows links, so a link to a directory is treated as that directory.
    if (::stat(entry.c_str(), &st) != 0) {
      // A dangling link or an entry that cannot be examined is taken as a file; opening it says why.
      if (!skipped_name(name)) files.push_back(entry);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // Directories are tested for a leading dot only; one called data.txt is still entered.
      if (!recursive || name.starts_with('.')) continue;
      const DirId id{st.st_dev, st.st_ino};
      // The stack holds just the directories between the start and here. That stops cycles, but a
      // directory linked from two places is walked twice.
      if (std::find(stack.begin(), stack.end(), id) != stack.end()) continue;  // a link back up the walk
      stack.push_back(id);
      MIRVOK_TRY(walk_into(entry, true, stack, files, unreadable));
      stack.pop_back();
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;  // FIFOs, sockets and devices are never opened from a walk
    if (!skipped_name(name)) files.push_back(entry);
  }
  return {};
}

std::string volume_summary(const m::Volume& v) {
  return fmt::format("{} {} {} sweep(s)", v.instrument_name(), m::time_text(v.time_reference), v.sweeps.size());
}

// Writes the text and sends it on at once. Other commands end quietly when their reader goes
// away; a validation that could not report every file has not passed, so here it fails.
Status<CliError> send(mirvok_radar_base::TextOut& out, std::string_view text, size_t validated, size_t total) {
  auto r = out.write(text);
  if (r) r = out.flush();
  if (r) return {};
  // A closed pipe gets a message saying how far validation came; other write errors are passed on
  // as Output errors with their code.
  if (r.error() == std::errc::broken_pipe)
    return fail(failed(fmt::format("writing output: {} ({} of {} file(s) validated)", r.error().message(), validated, total)));
  CliError e;
  e.kind = CliError::Kind::Output;
  e.io = r.error();
  return fail(std::move(e));
}

std::string report_text(const Report& r) {
  using mirvok_radar_base::terminal_safe;
  std::string tail;
  // A file that never opened has no format, and so no tail.
  if (r.format) tail = r.summary ? fmt::format("  ({}: {})", *r.format, terminal_safe(*r.summary)) : fmt::format("  ({})", *r.format);
  // The status is padded to four characters to line up the paths.
  std::string out = fmt::format("{:<4}  {}{}\n", r.status(), open::shown_path(r.path), tail);
  for (const auto& e : r.errors) out += fmt::format("      error: {}\n", terminal_safe(e));
  for (const auto& w : r.warnings) out += fmt::format("      warning: {}\n", terminal_safe(w));
  return out;
}

// The keys are the same for each report: an absent format or summary is null rather than left out.
nlohmann::json report_json(const Report& r) {
  using nlohmann::json;
  return {{"errors", r.errors},
          {"format", r.format ? json(*r.format) : json(nullptr)},
          {"path", open::path_text(r.path)},
          {"status", r.status()},
          {"summary", r.summary ? json(*r.summary) : json(nullptr)},
          {"warnings", r.warnings}};
}

}  // namespace

Status<CliError> walk(const fs::path& dir, bool recursive, std::vector<fs::path>& files, std::vector<Report>& unreadable) {
  std::vector<DirId> stack;
  struct stat st {};
  // Putting the start on the stack catches links that lead back to it. If stat fails here,
  // walk_into reports the problem when it opens the directory.
  if (::stat(dir.c_str(), &st) == 0) stack.push_back({st.st_dev, st.st_ino});
  return walk_into(dir, recursive, stack, files, unreadable);
}

Report validate_file(const fs::path& path, const info::InputArgs& input, const m::Instant& now) {
  Report r;
  r.path = path;
  const open::OpenSettings settings{input.station, input.all_stations, true};
  auto opened = open::open_path(path, settings);
  if (!opened) {
    const CliError& e = opened.error();
    // File errors get a prefix to say that decoding failed; other kinds supply their own text.
    r.errors.push_back(e.kind == CliError::Kind::File ? fmt::format("does not decode: {}", e.message) : e.text());
    return r;
  }
  const open::Contents& c = opened->contents;
  r.format = info::format_name(c);
  // Input holding message records instead of volumes is judged by its message counts and errors,
  // and check_volume is not used.
  if (c.is_records()) {
    uint64_t messages = 0, radials = 0;
    for (const auto& [type, count] : c.records->messages) messages += count;
    for (const auto& e : c.records->elevations) radials += e.radials;
    r.summary = fmt::format("{} message(s), {} radial(s) in {} cut(s)", messages, radials, c.records->elevations.size());
    for (const auto& e : c.records->errors) r.warnings.push_back(e);
    if (c.records->more_errors > 0) r.warnings.push_back(fmt::format("{} more message errors", c.records->more_errors));
    // A volume header alone is the start of a file and nothing more.
    if (messages == 0 && c.records->errors.empty()) r.warnings.push_back("no message follows the volume header");
    return r;
  }
  // A Level III product that gives a reason for having no data array is not a failure: the reason
  // becomes the summary and the report stays without findings.
  if (c.level3 && c.level3->reason()) {
    r.summary = fmt::format("no data array: {}", *c.level3->reason());
    return r;
  }
  const auto refs = opened->volumes();
  if (refs.empty()) {
    r.errors.push_back("holds no radar volume");
    return r;
  }
  std::string summary;
  const mirvok_radar_io::FormatMetadata none;
  for (size_t j = 0; j < refs.size(); ++j) {
    const auto& ref = refs[j];
    // Level III volumes are checked against empty metadata, so their metadata pointer is not
    // dereferenced.
    const Findings found = check_volume(*ref.volume, c.level3 ? none : *ref.format_metadata, now);
    std::string prefix;
    // Findings name their volume only when there are several, as in "volume 1: has no location".
    if (refs.size() > 1) {
      prefix = fmt::format("volume {}{}: ", j, ref.label && *ref.label ? fmt::format(" ({})", **ref.label) : "");
    }
    for (const auto& e : found.errors) r.errors.push_back(prefix + e);
    for (const auto& w : found.warnings) r.warnings.push_back(prefix + w);
    if (j) summary += "; ";
    summary += volume_summary(*ref.volume);
  }
  r.summary = std::move(summary);
  return r;
}

Status<CliError> run(const ValidateArgs& args, mirvok_radar_base::TextOut& out) {
  std::vector<fs::path> files;
  std::vector<Report> unreadable;
  for (const fs::path& p : args.paths) {
    struct stat st {};
    // A path that cannot be examined ends the run before anything is validated.
    if (::stat(p.c_str(), &st) != 0) return fail(CliError::io_error(open::shown_path(p), last_error()));
    if (S_ISDIR(st.st_mode)) {
      MIRVOK_TRY(walk(p, args.recursive, files, unreadable));
    } else {
      // Named files bypass the walk's name filter, so a .txt given directly is validated.
      files.push_back(p);
    }
  }
  // A broken listing counts as something to report, even if no file was found.
  if (files.empty() && unreadable.empty()) return fail(CliError::of(CliError::Kind::Usage, "no files to validate"));
  // Taken once, so that all files are held to the same time limit.
  const m::Instant now = utc_now();
  std::vector<Report> reports;
  const size_t total = unreadable.size() + files.size();
  const auto add = [&](Report r) -> Status<CliError> {
    reports.push_back(std::move(r));
    // The report is stored first, so the count sent along already includes it.
    if (!args.json) MIRVOK_TRY(send(out, report_text(reports.back()), reports.size(), total));
    return {};
  };
  for (Report& r : unreadable) MIRVOK_TRY(add(std::move(r)));
  for (const fs::path& file : files) MIRVOK_TRY(add(validate_file(file, args.input, now)));
  size_t failed = 0, warned = 0;
  for (const Report& r : reports) {
    // Errors outrank warnings, so each report is counted once. Of 5 reports, one with both and one
    // with warnings alone give 1 failed, 1 warned and 3 ok.
    if (!r.errors.empty()) ++failed;
    else if (!r.warnings.empty()) ++warned;
  }
  const size_t ok = reports.size() - failed - warned;
  if (args.json) {
    nlohmann::json doc = nlohmann::json::object();
    doc["failed"] = failed;
    doc["ok"] = ok;
    doc["warnings"] = warned;
    nlohmann::json list = nlohmann::json::array();
    for (const Report& r : reports) list.push_back(report_json(r));
    doc["files"] = std::move(list);
    MIRVOK_TRY(send(out, mirvok_radar_base::json_pretty(doc) + "\n", total, total));
  } else {
    MIRVOK_TRY(send(out, fmt::format("{} file(s): {} ok, {} with warnings, {} failed\n", reports.size(), ok, warned, failed),
                    total, total));
  }
  if (failed > 0) return fail(CliError::of(CliError::Kind::Failed, fmt::format("{} file(s) failed validation", failed)));
  // strict changes the outcome, not the counts, and matters only when nothing failed outright.
  if (args.strict && warned > 0) {
    return fail(CliError::of(CliError::Kind::Failed, fmt::format("{} file(s) have warnings (--strict)", warned)));
  }
  return {};
}

}  // namespace mirvok_radar_cli::validate
