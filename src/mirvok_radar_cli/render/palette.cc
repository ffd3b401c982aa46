/*
 * Turns a palette file into a colour table: the text is read under a size cap, checked as UTF-8
 * and parsed, and a failure at any stage returns as a CliError.
 */
#include "mirvok_radar_cli/render/palette.h"

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_cli/open.h"

namespace mirvok_radar_cli::render {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_render::color::Banded;
using mirvok_radar_render::color::ColorTable;

std::string palette_name(const std::filesystem::path& path) {
  const auto file = path.filename();
  const std::string& raw = file.native();
  if (raw.empty() || raw == "." || raw == "..") return "palette";
  const auto bytes = std::as_bytes(std::span(raw.data(), raw.size()));
  const size_t dot = raw.rfind('.');
  // A dot at index 0 belongs to the name: ".pal" is kept whole, while "a.b.pal" has its last dot
  // at 3 and keeps "a.b".
  const size_t keep = (dot == std::string::npos || dot == 0) ? raw.size() : dot;
  return mirvok_radar_base::utf8_lossy(bytes.first(keep));
}

Result<ColorTable, CliError> load_palette(const std::filesystem::path& path) {
  MIRVOK_TRY_ASSIGN(auto text,
                    open::read_small_file(path, PALETTE_LIMIT,
                                          fmt::format("palette file is larger than the limit of {} bytes", PALETTE_LIMIT)));
  if (!mirvok_radar_base::is_valid_utf8(text)) {
    return fail(CliError::io_error(open::shown_path(path), std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  // Banded applies when the text names no mode of its own; a file can still come out Interpolated.
  auto table = ColorTable::parse_with_default_mode(palette_name(path), text, Banded{});
  if (!table) {
    return fail(CliError::file(open::shown_path(path), fmt::format("not a GR2Analyst color table: {}", table.error().message())));
  }
  return std::move(*table);
}

}  // namespace mirvok_radar_cli::render
