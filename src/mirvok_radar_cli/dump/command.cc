/*
 * Opens the input of a dump and prints it in one of two forms. `run` opens the path, then either
 * passes the input to `write_fm301` or builds a `Document` from the chosen sweep and fields and
 * writes that. Errors from opening or building return before anything is printed, and failed
 * writes become output errors through the local `written`.
 */
#include "mirvok_radar_cli/dump/command.h"

#include <fmt/format.h>

#include "mirvok_radar_cli/dump/document.h"
#include "mirvok_radar_cli/dump/fm301.h"
#include "mirvok_radar_cli/dump/text.h"
#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_io/format_attrs.h"

namespace mirvok_radar_cli::dump {

using mirvok_radar_base::fail;
using mirvok_radar_base::Status;

namespace {

Status<CliError> written(Status<std::error_code> r) {
  if (r) return {};
  CliError e;
  e.kind = CliError::Kind::Output;
  e.io = r.error();
  return fail(std::move(e));
}

}  // namespace

Status<CliError> write_fm301(const open::Input& input, Fm301Flavor flavor, bool json, mirvok_radar_base::TextOut& out) {
  const auto refs = input.volumes();
  if (refs.empty()) {
    return fail(CliError::of(CliError::Kind::Failed, fmt::format("{}: holds no radar volume", open::shown_path(input.path))));
  }
  // All trees are collected before the first write, so a volume whose view fails leaves no partial
  // output.
  nlohmann::json values = nlohmann::json::array();
  mirvok_radar_core::fm301::ViewOptions options;
  options.wmo = flavor == Fm301Flavor::Wmo;
  for (const auto& ref : refs) {
    const auto extra = mirvok_radar_io::fm301_extra_attrs(*ref.format_metadata, *ref.volume);
    auto view = mirvok_radar_core::fm301::VolumeView::build(*ref.volume, options, extra.get());
    if (!view) {
      return fail(CliError::of(CliError::Kind::Failed,
                               fmt::format("{}: {}", open::shown_path(input.path), view.error().message())));
    }
    values.push_back(group_value(view->root()));
  }
  if (json) {
    // One volume prints as a bare object, two as an array of two.
    const nlohmann::json& shown = values.size() == 1 ? values[0] : values;
    return written(out.write(mirvok_radar_base::json_pretty(shown) + "\n"));
  }
  for (const auto& v : values) MIRVOK_TRY(written(write_group_text(v, 0, out)));
  return {};
}

Status<CliError> run(const DumpArgs& args, mirvok_radar_base::TextOut& out) {
  const open::OpenSettings settings{args.input.station, args.input.all_stations, true};
  MIRVOK_TRY_ASSIGN(open::Input input, open::open_path(args.file, settings));
  // Returns before the selection is built, so sweep, field, data and rays have no effect on this
  // form.
  if (args.fm301) return write_fm301(input, args.flavor, args.json, out);
  Selection sel;
  sel.sweep = args.sweep;
  for (std::string name : args.field) {
    for (char& c : name) {
      // Only ASCII letters change: 'a' is 97, and 97 - 32 = 65 is 'A'.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    sel.fields.push_back(std::move(name));
  }
  sel.data = args.data;
  sel.rays = args.rays;
  MIRVOK_TRY_ASSIGN(Document doc, Document::make(input, sel));
  if (args.json) return written(write_json(doc, out));
  return written(write_text(doc, out));
}

}  // namespace mirvok_radar_cli::dump
