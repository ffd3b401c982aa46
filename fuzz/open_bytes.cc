// Any bytes through the byte opener: sniffing, the ZIP and gzip unwrapping, the readers and the
// record summary must return a value or an error, never crash or hang; whatever opens goes
// through the info record, its text, every metadata summary, the volume checks, the dump
// document with data (both forms) and the FM301 tree dump.
#include <cstddef>
#include <cstdint>

#include "mirvok_radar_base/json_writer.h"
#include "mirvok_radar_cli/dump/command.h"
#include "mirvok_radar_cli/dump/document.h"
#include "mirvok_radar_cli/dump/text.h"
#include "mirvok_radar_cli/info/info.h"
#include "mirvok_radar_cli/info/text.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_cli/summary/metadata.h"
#include "mirvok_radar_cli/validate/checks.h"
#include "mirvok_radar_io/metadata_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cli = mirvok_radar_cli;
  cli::open::OpenSettings settings;
  settings.with_metadata = (size % 2) == 0;
  const auto bytes = std::as_bytes(std::span(data, size));
  auto contents = cli::open::open_bytes(bytes, settings);
  if (!contents) return 0;
  // The metadata record of whatever decoded renders from its field lists.
  for (const auto& loaded : contents->volumes) (void)mirvok_radar_io::format_metadata_json(loaded.format_metadata);
  cli::open::Input input{"fuzz", std::move(*contents), size};
  const auto record = cli::info::file_info(input);
  mirvok_radar_base::StringOut out;
  (void)cli::info::write_text(record, out);
  (void)mirvok_radar_base::json_pretty(record);
  for (const auto& ref : input.volumes()) {
    (void)mirvok_radar_base::json_compact(cli::summary::volume_metadata(*ref.volume, size % 3 == 0));
    for (size_t i = 0; i < ref.volume->sweeps.size(); ++i) {
      const auto& sweep = ref.volume->sweeps[i];
      (void)mirvok_radar_base::json_compact(cli::summary::sweep_metadata(sweep, i, size % 3 == 0));
      for (const auto& field : sweep.fields) {
        (void)mirvok_radar_base::json_compact(cli::summary::field_metadata(field, sweep, size % 3 == 0));
      }
    }
  }
  const auto now = *mirvok_radar_core::model::Instant::from_civil(2024, 1, 1, 0, 0, 0);
  for (const auto& ref : input.volumes()) (void)cli::validate::check_volume(*ref.volume, *ref.format_metadata, now);
  // Null sinks: only the building and the walk over every gate matter here.
  class Null final : public mirvok_radar_base::TextOut {
   public:
    mirvok_radar_base::Status<std::error_code> write(std::string_view) override { return {}; }
  } null;
  cli::dump::Selection sel;
  sel.data = true;
  sel.rays = size % 3 == 0;
  if (auto doc = cli::dump::Document::make(input, sel)) {
    (void)cli::dump::write_json(*doc, null);
    (void)cli::dump::write_text(*doc, null);
  }
  (void)cli::dump::write_fm301(input, size % 2 ? cli::dump::Fm301Flavor::Wmo : cli::dump::Fm301Flavor::Xradar,
                               size % 4 == 0, null);
  return 0;
}
