/*
 * Builds one calibration record per element of the r_calib dimension by walking the file's
 * variables and spreading each matching array over the records by index. The time entry goes one
 * of three ways, by whether its array holds characters, strings or numbers. Other entries are read
 * as numbers and fill a model slot or become an attribute. A variable that cannot be read is
 * passed over, so the result carries no error.
 */
#include "mirvok_radar_io_cfradial/cfradial/calibration.h"

#include <cmath>

#include "mirvok_radar_io_cfradial/cfradial/params.h"
#include "mirvok_radar_io_cfradial/cfradial/times.h"

namespace mirvok_radar_io_cfradial::cfradial {

namespace model = mirvok_radar_core::model;

std::string calibration_entry_name(const std::string& entry) {
  for (const char* s : {"hc", "vc", "hx", "vx"}) {
    if (entry == std::string("base_dbz_1km_") + s) return std::string("base_1km_") + s;
  }
  return entry;
}

std::vector<model::RadarCalibration> read_radar_calibration(const netcdf::NcFile& file, const model::Instant& reference) {
  const auto dim = file.dim("r_calib");
  if (!dim) return {};
  const uint64_t n = file.dims[*dim].len;
  if (n == 0 || n > 4096) return {};
  std::vector<model::RadarCalibration> out(n);
  for (const auto& [name, var] : file.vars) {
    if (name.rfind("r_calib_", 0) != 0) continue;
    const std::string entry = name.substr(8);
    if (entry == "index" || var.dims.empty() || var.dims[0] != *dim) continue;
    auto a = file.read_var(var);
    if (!a) continue;
    if (entry == "time") {
      std::vector<std::string> texts;
      if (const auto* c = std::get_if<netcdf3::CharData>(&a->v)) {
        // The row width comes from the byte count, not from the second dimension: 40 bytes with n
        // = 2 give rows of 20. With no bytes the width is 1 and the loop bound stops at once.
        const size_t width = std::max<size_t>(c->bytes.size() / n, 1);
        for (size_t i = 0; i < n && (i + 1) * width <= c->bytes.size(); ++i) {
          texts.push_back(netcdf3::text_of(std::span(c->bytes).subspan(i * width, width)));
        }
      } else if (const auto* s = std::get_if<std::vector<std::string>>(&a->v)) {
        texts = *s;
      } else {
        const double scale = time_units_scale(var_units(file, name));
        for (size_t i = 0; i < n; ++i) {
          auto x = a->get_f64(i);
          if (x && std::isfinite(*x)) out[i].time = *x * scale;
          else out[i].time.reset();
        }
        continue;
      }
      for (size_t i = 0; i < n && i < texts.size(); ++i) {
        auto t = parse_iso_instant(texts[i]);
        if (t) out[i].time = millis_seconds_since(*t, reference);
        else out[i].time.reset();
      }
      continue;
    }
    std::optional<double> fill;
    if (const auto* f = var.attrs.get("_FillValue")) fill = netcdf3::first_number(*f);
    const std::string mapped = calibration_entry_name(entry);
    for (size_t i = 0; i < n; ++i) {
      auto x = a->get_f64(i);
      if (!x || !std::isfinite(*x) || (fill && *x == *fill)) continue;
      const float value = static_cast<float>(*x);
      // An entry that set_float_entry does not take is kept as an attribute under the file's own
      // spelling, not the mapped one.
      if (!out[i].set_float_entry(mapped, value)) out[i].attrs.emplace_back(entry, model::AttrValue(model::ScalarValue(value)));
    }
  }
  return out;
}

}  // namespace mirvok_radar_io_cfradial::cfradial
