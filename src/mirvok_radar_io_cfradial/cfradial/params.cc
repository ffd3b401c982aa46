/*
 * Reads radar constants from a file whose writers disagree on names, units and on whether a value
 * is a variable or a global attribute. radar_parameters tries the candidates for each quantity in
 * a fixed order, scales the value by its units or judges the unit from its size, and stores it
 * only if it passes that quantity's checks. A quantity without an accepted value stays unset
 * rather than failing the read. RadarParameters::apply_to then copies the result into the volume
 * records.
 */
#include "mirvok_radar_io_cfradial/cfradial/params.h"

#include <cmath>

#include "mirvok_radar_io_cfradial/cfradial/coords.h"

namespace mirvok_radar_io_cfradial::cfradial {

namespace {

// NaN, infinities, zero and negative values count as missing, which also drops negative fill
// values such as -9999.
bool usable(double v) { return std::isfinite(v) && v > 0.0; }
// The upper bound matters before a cast to float, which is undefined for a double beyond the float
// range.
bool fits(double v) { return usable(v) && v <= F32_MAX; }

std::optional<double> attr_number(const netcdf::NcFile& file, std::string_view name) {
  const auto* v = file.attrs.get(name);
  return v ? netcdf3::first_number(*v) : std::nullopt;
}

double whole_mhz_hz(double mhz) {
  double r = std::round(mhz);
  r = std::clamp(r, 0.0, 4294967295.0);
  return r * 1e6;
}

// The unit follows from the size: above 1e6 is Hz, above 1000 MHz, the rest GHz. So 5.6 and 5600
// both give 5.6e9. A value already in Hz is returned unrounded and without the 1000 to 12000 MHz
// check.
std::optional<double> accepted_variable_frequency(double x) {
  if (!usable(x)) return std::nullopt;
  if (x > 1e6) return x;
  const double mhz = x > 1000.0 ? x : x * 1000.0;
  if (mhz < 1000.0 || mhz > 12000.0) return std::nullopt;
  return whole_mhz_hz(mhz);
}

// The variable wins and may give several frequencies. Only if none is accepted are the frequency
// attributes tried, then the wavelengths, and the first accepted attribute gives a single entry.
std::vector<double> frequencies(const netcdf::NcFile& file) {
  std::vector<double> out;
  if (file.var("frequency")) {
    if (auto a = file.read_var("frequency")) {
      for (size_t i = 0; i < a->size(); ++i) {
        auto x = a->get_f64(i);
        if (!x) continue;
        if (auto f = accepted_variable_frequency(*x)) out.push_back(*f);
      }
      if (!out.empty()) return out;
    }
  }
  for (std::string_view name : {"radar_frequency", "frequency", "frequency_ghz", "instrument_frequency"}) {
    auto x = attr_number(file, name);
    if (!x || !usable(*x)) continue;
    const double mhz = *x > 1e6 ? *x / 1e6 : *x > 1000.0 ? *x : *x * 1000.0;
    if (mhz >= 1000.0 && mhz <= 12000.0) return {whole_mhz_hz(mhz)};
  }
  for (std::string_view name : {"radar_wavelength", "radar_wavelength_cm", "wavelength"}) {
    auto x = attr_number(file, name);
    if (!x || !usable(*x)) continue;
    // A wavelength above 1 is taken as centimetres, otherwise as metres. 5.33 becomes 0.0533 m,
    // and 299.792458 / 0.0533 gives about 5624.6 MHz, rounded to 5625.
    const double metres = *x > 1.0 ? *x / 100.0 : *x;
    const double mhz = 299.792458 / metres;
    if (mhz >= 1000.0 && mhz <= 12000.0) return {whole_mhz_hz(mhz)};
  }
  return out;
}

std::optional<float> narrowed(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// Computes in float from microseconds, so callers convert seconds to microseconds first and check
// that value with fits.
std::optional<float> micro_to_seconds(double us) { return static_cast<float>(us) * 1e-6f; }

}  // namespace

// The view points at the attribute's own string and must not outlive it.
std::optional<std::string_view> var_units(const netcdf::NcFile& file, const std::string& name) {
  const auto* v = file.var(name);
  if (!v) return std::nullopt;
  const auto* u = v->attr_str("units");
  if (!u) return std::nullopt;
  return std::string_view(*u);
}

// Skips unusable values, so {-9999, 0, 0.95} gives 0.95. An element that cannot be read as a
// number ends the search with none.
std::optional<double> numeric_var_first(const netcdf::NcFile& file, const std::string& name) {
  const auto* v = file.var(name);
  if (!v) return std::nullopt;
  auto a = file.read_var(*v);
  if (!a) return std::nullopt;
  for (size_t i = 0; i < a->size(); ++i) {
    auto x = a->get_f64(i);
    if (!x) return std::nullopt;
    if (usable(*x)) return x;
  }
  return std::nullopt;
}

// For each name the variable is tried before the attribute of that name, and a width outside (0,
// 180] moves on to the next name. Units come from the variable alone; without them the value
// counts as degrees. 0.0175 in radians gives about 1.003.
std::optional<float> cfradial_beam_width_deg(const netcdf::NcFile& file, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    const std::string name(n);
    auto value = numeric_var_first(file, name);
    if (!value) value = attr_number(file, name);
    if (!value) continue;
    const std::string units = lower(var_units(file, name).value_or("degrees"));
    double deg = *value;
    if (units.find("rad") != std::string::npos) deg *= 57.29577951308232;
    if (usable(deg) && deg <= 180.0) return static_cast<float>(deg);
  }
  return std::nullopt;
}

// Factor from the unit to seconds. Long names match anywhere in the text, so plurals work, while
// abbreviations must match whole: "s" or "m" inside another word must not count. Missing or
// unknown units mean seconds.
double time_units_scale(std::optional<std::string_view> units) {
  const std::string u = lower(trim(units.value_or("seconds")));
  const auto has = [&](std::string_view w) { return u.find(w) != std::string::npos; };
  if (has("nanosecond") || u == "ns") return 1e-9;
  // The last form is the micro sign in UTF-8, followed by s.
  if (has("microsecond") || u == "us" || u == "\xC2\xB5s") return 1e-6;
  if (has("millisecond") || u == "ms") return 0.001;
  if (has("minute") || u == "min" || u == "mins") return 60.0;
  if (has("hour") || u == "h" || u == "hr" || u == "hrs") return 3600.0;
  if (has("day") || u == "d") return 86400.0;
  return 1.0;
}

// Anything not recognised as kilometres is treated as metres.
double range_units_to_km_scale(std::optional<std::string_view> units) {
  const std::string u = lower(trim(units.value_or("meters")));
  if (u.find("kilometer") != std::string::npos || u.find("kilometre") != std::string::npos || u == "km") return 1.0;
  return 0.001;
}

RadarParameters radar_parameters(const netcdf::NcFile& file) {
  RadarParameters p;
  p.frequency_hz = frequencies(file);
  p.beam_width_h_deg = cfradial_beam_width_deg(file, {"radar_beam_width_h", "radar_beam_width_h_deg"});
  p.beam_width_v_deg = cfradial_beam_width_deg(file, {"radar_beam_width_v", "radar_beam_width_v_deg"});
  p.antenna_gain_h = narrowed(numeric_var_first(file, "radar_antenna_gain_h"));
  p.antenna_gain_v = narrowed(numeric_var_first(file, "radar_antenna_gain_v"));
  auto bw = numeric_var_first(file, "radar_rx_bandwidth");
  if (!bw) bw = numeric_var_first(file, "radar_receiver_bandwidth");
  p.receiver_bandwidth = narrowed(bw);

  bool pulse_done = false;
  if (auto v = numeric_var_first(file, "pulse_width")) {
    const double s = *v * time_units_scale(var_units(file, "pulse_width"));
    // A finite value from the variable settles the matter even if it does not fit; the attributes
    // serve only when the variable gives nothing. 1.5 with units "us" becomes 1.5e-6 s.
    if (std::isfinite(s)) {
      pulse_done = true;
      const double us = s * 1e6;
      if (fits(us)) p.pulse_width_s = micro_to_seconds(us);
    }
  }
  if (!pulse_done) {
    auto us = attr_number(file, "pulse_width_us");
    if (us && fits(*us)) {
      p.pulse_width_s = micro_to_seconds(*us);
    } else if (auto s = attr_number(file, "pulse_width"); s && fits(*s * 1e6)) {
      p.pulse_width_s = micro_to_seconds(*s * 1e6);
    }
  }

  // Only a variable without dimensions describes the whole volume; one with dimensions is passed
  // over in favour of the attributes.
  const auto* prt = file.var("prt");
  std::optional<double> prt_value = prt && prt->dims.empty() ? numeric_var_first(file, "prt") : std::nullopt;
  if (prt_value) {
    const double s = *prt_value * time_units_scale(var_units(file, "prt"));
    if (fits(s)) p.prt_s = static_cast<float>(s);
  } else if (auto s = attr_number(file, "prt_s")) {
    if (fits(*s)) p.prt_s = static_cast<float>(*s);
  } else if (auto a = attr_number(file, "prt"); a && fits(*a)) {
    p.prt_s = static_cast<float>(*a);
  }

  // All sources are brought to kilometres, checked, then turned into metres: 150000 m passes as
  // 150 and is stored as 150000.
  const auto km_to_m = [](double km) { return static_cast<float>(km) * 1000.0f; };
  const auto* ur = file.var("unambiguous_range");
  std::optional<double> ur_value = ur && ur->dims.empty() ? numeric_var_first(file, "unambiguous_range") : std::nullopt;
  if (ur_value) {
    const double km = *ur_value * range_units_to_km_scale(var_units(file, "unambiguous_range"));
    if (fits(km)) p.unambiguous_range_m = km_to_m(km);
  } else if (auto km = attr_number(file, "unambiguous_range_km"); km && fits(*km)) {
    p.unambiguous_range_m = km_to_m(*km);
  } else if (auto m = attr_number(file, "unambiguous_range"); m && fits(*m / 1000.0)) {
    p.unambiguous_range_m = km_to_m(*m / 1000.0);
  }
  return p;
}

// Overwrites each of these records, also where the file gave no value, so anything set in them
// earlier is lost.
void RadarParameters::apply_to(mirvok_radar_core::model::VolumeRecords& v) const {
  v.frequency_hz = frequency_hz;
  v.antenna_gain_h_db = antenna_gain_h;
  v.antenna_gain_v_db = antenna_gain_v;
  v.beam_width_h_deg = beam_width_h_deg;
  v.beam_width_v_deg = beam_width_v_deg;
  v.receiver_bandwidth_hz = receiver_bandwidth;
  v.pulse_width_s = pulse_width_s;
  v.prt_s = prt_s;
  v.unambiguous_range_m = unambiguous_range_m;
}

}  // namespace mirvok_radar_io_cfradial::cfradial
