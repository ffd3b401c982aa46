/*
 * Opens the named files, turns each into a record with file_info and writes it as JSON or text.
 * Merging takes a separate path that loads all files into one volume and writes one record.
 * Otherwise text goes out file by file, while JSON records are collected and written after the
 * loop. Failures among several files are counted and reported once the output is done.
 */
#include "mirvok_radar_cli/info/command.h"

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/info/info.h"
#include "mirvok_radar_cli/info/text.h"
#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::info {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;
using nlohmann::json;

namespace {

// Wraps a sink's error code as an Output error, so that write failures travel in the same type as
// decoding failures.
Status<CliError> written(Status<std::error_code> r) {
  if (!r) {
    CliError e;
    e.kind = CliError::Kind::Output;
    e.io = r.error();
    return fail(std::move(e));
  }
  return {};
}

}  // namespace

Status<CliError> run(const InfoArgs& args, mirvok_radar_base::TextOut& out, mirvok_radar_base::TextOut& err) {
  const open::OpenSettings settings{args.input.station, args.input.all_stations, true};
  if (args.merge) {
    MIRVOK_TRY_ASSIGN(open::Loaded merged, open::load_one(args.files, settings, true, std::nullopt));
    open::Input input;
    input.path = fmt::format("{} files merged", args.files.size());
    for (const auto& p : args.files) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(p, ec);
      // The error-code overload does not throw, so a size that cannot be read just adds nothing to
      // the sum.
      if (!ec) input.size += size;
    }
    input.contents.volumes.push_back(std::move(merged));
    const json record = file_info(input);
    if (args.json) return written(out.write(mirvok_radar_base::json_pretty(record) + "\n"));
    return written(write_text(record, out));
  }
  json records = json::array();
  size_t failures = 0;
  for (size_t i = 0; i < args.files.size(); ++i) {
    const auto& path = args.files[i];
    auto input = open::open_path(path, settings);
    if (!input) {
      // A lone file returns its own error with nothing written; with several, the loop reports the
      // error and goes on.
      if (args.files.size() == 1) return fail(std::move(input).error());
      ++failures;
      const std::string message = input.error().text();
      // Only the terminal gets the escaped message; the JSON record keeps the message as it was.
      MIRVOK_TRY(written(err.write(fmt::format("mirvok-radar: {}\n", mirvok_radar_base::terminal_safe(message)))));
      if (args.json) records.push_back({{"error", message}, {"path", open::path_text(path)}});
      continue;
    }
    json record = file_info(*input);
    if (args.json) {
      records.push_back(std::move(record));
    } else {
      if (i > 0) MIRVOK_TRY(written(out.write("\n")));
      MIRVOK_TRY(written(write_text(record, out)));
    }
  }
  if (args.json) {
    // One file gives a bare object, several an array. records[0] exists here because a lone
    // failing file has already returned.
    const json& shown = args.files.size() == 1 ? records[0] : records;
    MIRVOK_TRY(written(out.write(mirvok_radar_base::json_pretty(shown) + "\n")));
  }
  if (failures > 0) {
    return fail(CliError::of(CliError::Kind::Failed,
                             fmt::format("{} of {} files did not decode", failures, args.files.size())));
  }
  return {};
}

}  // namespace mirvok_radar_cli::info
