/*
 * Reads a site position from comma-separated text, first splitting it into exactly three numbers
 * and then checking their ranges, with a separate message for each stage.
 */
#include "mirvok_radar_cli/cmdline/choices.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_cli::backend {

mirvok_radar_base::Result<SitePosition, std::string> SitePosition::from_str(std::string_view text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  bool numeric = true;
  while (numeric) {
    const std::size_t comma = text.find(',', start);
    const auto piece = mirvok_radar_base::trim_unicode_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto value = parse_float64(piece);
    // The size test refuses a fourth piece even if it is a number. In "1,2,3," the trailing comma
    // leaves an empty fourth piece, which is refused too.
    if (!value || numbers.size() == 3) {
      numeric = false;
    } else {
      numbers.push_back(*value);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!numeric || numbers.size() != 3) {
    return mirvok_radar_base::fail(fmt::format("`{}` is not LAT,LON,HEIGHT (three numbers)", text));
  }
  const SitePosition p{numbers[0], numbers[1], numbers[2]};
  // NaN passes the range tests below because its comparisons are false, so finiteness is checked
  // separately. Height has no other limit.
  const bool finite = std::isfinite(p.latitude_deg) && std::isfinite(p.longitude_deg) && std::isfinite(p.altitude_m);
  if (!finite || std::fabs(p.latitude_deg) > 90 || std::fabs(p.longitude_deg) > 360) {
    return mirvok_radar_base::fail(
        fmt::format("`{}`: latitude within 90 degrees, longitude within 360 and a finite height", text));
  }
  return p;
}

}  // namespace mirvok_radar_cli::backend
