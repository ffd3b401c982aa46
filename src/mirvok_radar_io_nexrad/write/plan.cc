/*
 * Decides everything about a Level II file before radials are written: it validates options and
 * position, picks and orders the sweeps that become cuts, and gathers per-cut values, codings and
 * header fields into a Plan. plan_with_codings runs the numbered steps, and the helpers above it
 * each check or derive one thing, returning an error that MIRVOK_TRY passes up. Cuts are collected
 * first; elevation numbers and codings are assigned once the list is complete, and the clipping
 * and length checks depend on that. The summary inside the plan gathers reports and notes along
 * the way. The plan keeps pointers into the volume and the source metadata, so both must outlive
 * it.
 */
#include "mirvok_radar_io_nexrad/write/plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_core/model/cycles.h"
#include "mirvok_radar_io_nexrad/builder.h"
#include "mirvok_radar_io_nexrad/write/radial.h"
#include "mirvok_radar_io_nexrad/write/text.h"

namespace mirvok_radar_io_nexrad::write {

// Folds the longitude into -180 to 180: 270 becomes -90, and 180 stays 180. A missing value counts
// as 0, and a non-finite one is returned as it is, because std::remainder of an infinity would
// turn it into NaN.
double site_longitude(const model::Volume& volume) {
  const double lon = volume.longitude.value_or(0.0);
  return std::isfinite(lon) ? std::remainder(lon, 360.0) : lon;
}

namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::shortest_float_text;


// Takes an unsigned char because std::isalnum is undefined for negative values other than EOF,
// which a plain char may hold.
bool is_id_char(unsigned char c) { return c == '_' || std::isalnum(c) != 0; }

// Finds the four-byte site id by falling through sources in order: the option, a four-character
// instrument name, a five-character name with its second character dropped, then the first four
// letters or digits of the name. The option is strict and fails when malformed; the name is
// adapted where possible, except for Level III sources.
mirvok_radar_base::Result<std::array<uint8_t, 4>, WriteError> site_identifier(const model::Volume& volume,
                                                                              const WriteOptions& options) {
  // Starting from underscores pads short ids, since `put` overwrites just the bytes it has: "AB"
  // becomes "AB__".
  std::array<uint8_t, 4> site = {'_', '_', '_', '_'};
  const auto put = [&](std::string_view text) {
    for (size_t i = 0; i < std::min<size_t>(text.size(), 4); ++i) site[i] = static_cast<uint8_t>(text[i]);
  };
  if (options.icao) {
    const std::string& id = *options.icao;
    const bool ok = !id.empty() && id.size() <= 4 &&
                    std::all_of(id.begin(), id.end(), [](char c) { return is_id_char(static_cast<unsigned char>(c)); });
    if (!ok) {
      return fail(WriteError::invalid_site_id(
          fmt::format("{} must be 1 to 4 characters from [A-Za-z0-9_]", mirvok_radar_base::quoted(id))));
    }
    // The option is written in the case it was given, unlike the ids derived further down, which
    // are put in upper case.
    put(id);
    return site;
  }
  const std::string_view name = trim_unicode_space(volume.instrument_name());
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const auto alpha = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; };
  const auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  // Also keeps the name's case. This test must stay ahead of the Level III refusal, so that a
  // Level III product whose name does have four characters is accepted.
  if (name.size() == 4 && std::all_of(name.begin(), name.end(), [](char c) { return is_id_char(static_cast<unsigned char>(c)); })) {
    put(name);
    return site;
  }
  if (volume.source_format() == model::SourceFormat::NexradLevel3) {
    // A Level III product names its radar by three letters ("TLX"); padding them would write an
    // id no reader knows ("TLX_", which Py-ART even takes for a TDWR's).
    return fail(WriteError::invalid_site_id(
        fmt::format("instrument name {} of a Level III product is no four-letter ICAO id, which Level II needs; set "
                    "WriteOptions::icao",
                    mirvok_radar_base::quoted(volume.instrument_name()))));
  }
  // Five letters or digits starting with two letters: the second character is left out, so "dkabc"
  // gives "DABC". The general rule below would give "DKAB" instead.
  if (name.size() == 5 && std::all_of(name.begin(), name.end(), alnum) && alpha(name[0]) && alpha(name[1])) {
    const std::string id = {upper(name[0]), upper(name[2]), upper(name[3]), upper(name[4])};
    put(id);
    return site;
  }
  std::string id;
  for (char c : name) {
    if (id.size() == 4) break;
    // Where char is signed, `c >= 0` keeps out bytes of multi-byte UTF-8 characters, which a
    // locale might class as letters. Other characters are skipped rather than ending the id:
    // "Rx-1" gives "RX1", padded to "RX1_".
    if (c >= 0 && alnum(c)) id.push_back(upper(c));
  }
  if (id.empty()) {
    return fail(WriteError::invalid_site_id(fmt::format("instrument name {} has no letters or digits; set WriteOptions::icao",
                                                        mirvok_radar_base::quoted(volume.instrument_name()))));
  }
  put(id);
  return site;
}

// The identifier's bytes as UTF-8, each byte that starts no valid sequence replaced by U+FFFD.
std::string site_text(const std::array<uint8_t, 4>& site) {
  const std::string raw(site.begin(), site.end());
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t n = 1;
    // Tries the longest run first, so a multi-byte character is copied whole instead of being
    // split. When even one byte alone is invalid, n becomes 0 and that byte is replaced. The bytes
    // 'K', 0xFF, 'T', 'X' give K, U+FFFD, then "TX" in one step.
    for (size_t len = 4; len >= 1; --len) {
      if (i + len <= raw.size() && is_utf8(std::string_view(raw).substr(i, len))) {
        n = len;
        break;
      }
      if (len == 1) n = 0;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

// Null unless the source was Level II and recorded its version. The pointer refers into `volume`
// and is valid as long as that string is.
const std::string* level2_version(const model::Volume& volume) {
  if (volume.source_format() != model::SourceFormat::NexradLevel2) return nullptr;
  return volume.provenance.source_version ? &*volume.provenance.source_version : nullptr;
}

// An option outside 1 to 999 is an error, but a source version that yields no usable number falls
// back to 1 without failing. "AR2V0006.512" gives 512; "AR2V0006.000" gives 0, which is out of
// range, and so 1.
mirvok_radar_base::Result<uint16_t, WriteError> volume_number(const model::Volume& volume, const WriteOptions& options) {
  if (options.volume_number) {
    const uint16_t n = *options.volume_number;
    if (n < 1 || n > 999) return fail(WriteError::invalid_option(fmt::format("volume_number {} is outside 1 to 999", n)));
    return n;
  }
  const std::string* version = level2_version(volume);
  if (version == nullptr || version->size() < 4 || !version->starts_with("AR2V")) return uint16_t{1};
  const size_t dot = version->rfind('.');
  if (dot == std::string::npos) return uint16_t{1};
  std::string_view digits = trim_unicode_space(std::string_view(*version).substr(dot + 1));
  // One leading plus sign is accepted, so ".+12" reads as 12; a minus sign fails the digit test
  // and gives 1.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return uint16_t{1};
  }
  uint32_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Leaving the loop here keeps a long run of digits from overflowing the 32-bit accumulator.
    if (n > 65535) return uint16_t{1};
  }
  return n >= 1 && n <= 999 ? static_cast<uint16_t>(n) : uint16_t{1};
}

// Keeps the source's own tape name when it is "AR2V" with a four-digit version of at least 0002,
// and otherwise uses AR2V0006. "AR2V0007.512" gives "AR2V0007"; "ARCHIVE2.001" gives AR2V0006 and
// a note in the summary. A source without a Level II version gets the default with no note.
std::array<uint8_t, 8> tape_name(const model::Volume& volume, WriteSummary& summary) {
  std::array<uint8_t, 8> out = {'A', 'R', '2', 'V', '0', '0', '0', '6'};
  const std::string* version = level2_version(volume);
  if (version == nullptr) return out;
  const std::string_view v = *version;
  if (v.size() >= 8 && v.starts_with("AR2V") &&
      std::all_of(v.begin() + 4, v.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }) && v.substr(4, 4) >= "0002") {
    std::copy(v.begin(), v.begin() + 8, out.begin());
    return out;
  }
  const size_t dot = v.find('.');
  summary.notes.push_back(fmt::format(
      "the source's header version {} names a Message 1 archive; written as AR2V0006 for the Message 31 radials",
      trim_unicode_space(dot == std::string_view::npos ? v : v.substr(0, dot))));
  return out;
}

mirvok_radar_base::Status<WriteError> check_sweep_mode(size_t index, const model::Sweep& sweep) {
  using M = model::SweepMode::Kind;
  // A list of accepted modes: one that is not named here is refused, including modes added to the
  // model later.
  switch (sweep.sweep_mode.kind) {
    case M::Sector: case M::VerticalPointing: case M::AzimuthSurveillance: case M::ManualPpi:
      return {};
    default:
      return fail(WriteError::unsupported_sweep_mode(index, std::string(sweep.sweep_mode.as_str())));
  }
}

// Later steps index these arrays by ray number, so their lengths must agree with the ray count
// before planning goes on. The optional columns are checked just when present.
mirvok_radar_base::Status<WriteError> check_ray_arrays(size_t index, const model::Sweep& sweep) {
  const size_t rays = sweep.ray_count();
  const auto check = [&](std::string_view name, size_t entries) -> mirvok_radar_base::Status<WriteError> {
    if (entries == rays) return {};
    return fail(WriteError::inconsistent(index, fmt::format("{} has {} entries for {} rays", name, entries, rays)));
  };
  MIRVOK_TRY(check("rays.time_s", sweep.time.size()));
  MIRVOK_TRY(check("rays.elevation_deg", sweep.elevation.size()));
  if (sweep.ray_variables.nyquist_velocity) {
    MIRVOK_TRY(check("ray_vars.nyquist_velocity_mps", sweep.ray_variables.nyquist_velocity->size()));
  }
  if (sweep.ray_variables.unambiguous_range) {
    MIRVOK_TRY(check("ray_vars.unambiguous_range_m", sweep.ray_variables.unambiguous_range->size()));
  }
  return {};
}

mirvok_radar_base::Status<WriteError> check_angles(size_t index, const model::Sweep& sweep) {
  // Taking the shorter length keeps both lookups in bounds whatever the two arrays hold.
  const size_t n = std::min(sweep.azimuth.size(), sweep.elevation.size());
  for (size_t r = 0; r < n; ++r) {
    if (!std::isfinite(sweep.azimuth[r]) || !std::isfinite(sweep.elevation[r])) {
      return fail(WriteError::ray_error(index, r, fmt::format("azimuth {} or elevation {} is not finite",
                                                              shortest_float_text(sweep.azimuth[r]),
                                                              shortest_float_text(sweep.elevation[r]))));
    }
  }
  return {};
}

// `scale` turns the value into whole steps of the RAD block, and `step` is just the wording for
// the error. A Nyquist velocity of 26.12 with scale 100 gives 2612 and passes; 0.004 rounds to 0
// and is refused, though it is positive. A range of 137000 m with scale 0.01 gives 1370. An unset
// option passes.
mirvok_radar_base::Status<WriteError> check_rad_option(std::optional<float> value, std::string_view name, double scale,
                                                       std::string_view step) {
  if (!value) return {};
  const double v = static_cast<double>(*value);
  const double raw = std::round(v * scale);
  if (std::isfinite(v) && v > 0 && raw >= 1 && raw <= 32767) return {};
  return fail(WriteError::invalid_option(fmt::format("{} {} is outside what the RAD block holds (1 to {} steps of {})",
                                                     name, shortest_float_text(*value), 32767, step)));
}

// Walks the sweeps in collection order, not cut order, because a cycle break is judged against
// what came before. Sweeps left out of the plan are passed over, so they cannot cause the error.
mirvok_radar_base::Status<WriteError> check_one_scan_cycle(const model::Volume& volume, const std::vector<SweepPlan>& cuts) {
  std::vector<bool> planned(volume.sweeps.size(), false);
  for (const auto& c : cuts) planned[c.sweep_index] = true;
  model::CycleTracker tracker;
  for (size_t s : model::collection_order(volume.sweeps)) {
    if (!planned[s]) continue;
    // The check must come before the add, so that the sweep is compared with its predecessors and
    // not with itself.
    if (auto b = tracker.check(volume, s)) return fail(WriteError::mixed_scan_cycles(std::move(*b)));
    tracker.add(volume, s);
  }
  return {};
}

// Needs the codings, so it runs after assign_codings. It stops at the first moment with gates
// outside its coding and reports the range that coding can hold.
mirvok_radar_base::Status<WriteError> check_clipping(const std::vector<SweepPlan>& cuts) {
  for (const auto& c : cuts) {
    for (const auto& m : c.moments) {
      if (m.encoding.outside == 0) continue;
      const Coding& k = m.encoding.coding;
      // Decodes the lowest and highest data codes. Codes 0 and 1 are reserved in Level II for
      // below threshold and range folded, so data start at 2. With scale 2, offset 66 and a top
      // code of 255 the range is (2 - 66) / 2 = -32 to (255 - 66) / 2 = 94.5.
      const float a = (2.0f - k.offset) / k.scale;
      const float b = (static_cast<float>(k.max_code) - k.offset) / k.scale;
      // With a negative scale, code 2 decodes to the higher value, so the two ends are put in
      // order for the message.
      float low = std::min(a, b);
      float high = std::max(a, b);
      if (std::isnan(low)) low = a;
      if (std::isnan(high)) high = a;
      return fail(WriteError::value_outside_coding(c.sweep_index, m.moment, std::string(m.field->name.as_str()),
                                                   m.encoding.outside, low, high, false));
    }
  }
  return {};
}

// Measures the layout ray by ray, over the rays that will be written. The ray number in the error
// is the row in the source sweep, not the position in the cut.
mirvok_radar_base::Status<WriteError> check_radial_lengths(const std::vector<SweepPlan>& cuts) {
  for (const auto& c : cuts) {
    for (size_t r : c.rays) {
      const size_t length = radial_layout(c, r).length;
      if (length > MAX_RADIAL_BYTES) return fail(WriteError::radial_too_large(c.sweep_index, r, length));
    }
  }
  return {};
}

// Prefers the volume header time of the source, and falls back to the earliest written ray when
// there is none or it does not fit. The result is a pair of milliseconds of the day and a day
// number that counts from 1. It is empty when neither source gives a time.
std::optional<RayTime> header_time(const PlanSource& source, const std::vector<SweepPlan>& cuts) {
  if (source.metadata != nullptr && source.metadata->volume_header_time) {
    const model::Instant& t = *source.metadata->volume_header_time;
    const int64_t ms = static_cast<int64_t>(t.days) * MS_PER_DAY + static_cast<int64_t>(t.second_of_day) * 1000 +
                       t.nanosecond / 1'000'000;
    int64_t days = ms / MS_PER_DAY;
    int64_t rem = ms % MS_PER_DAY;
    // Division truncates toward zero, so an instant before day 0 leaves a negative remainder.
    // Borrowing a day makes the milliseconds valid: -1 ms becomes day -1 and the last millisecond
    // of that day, which the range test below then turns down.
    if (rem < 0) {
      rem += MS_PER_DAY;
      days -= 1;
    }
    // Day 0 is written as 1, so 65534 is the last day whose number, 65535, still fits in 16 bits.
    if (days >= 0 && days <= 65534) return RayTime{static_cast<uint32_t>(rem), static_cast<uint16_t>(days + 1)};
  }
  std::optional<RayTime> best;
  std::optional<int64_t> best_ms;
  for (const auto& c : cuts) {
    for (size_t r : c.rays) {
      if (r >= c.ray_times.size()) continue;
      const RayTime t = c.ray_times[r];
      // Day and milliseconds are joined into one number so that times on both sides of midnight
      // compare correctly. The day offset of 1 does not matter, since the sum is used just for
      // comparing.
      const int64_t ms = static_cast<int64_t>(t.second) * MS_PER_DAY + t.first;
      if (!best_ms || ms < *best_ms) {
        best_ms = ms;
        best = t;
      }
    }
  }
  return best;
}

// Reduces the pulse widths to one code for the file: 4 above 3 microseconds, otherwise 2. The
// widths of the planned rays' sweeps come first, then the volume's value, then the first
// calibration, and 2 when there is nothing. So 1.57e-6 s gives 2 and 4.7e-6 s gives 4.
uint8_t pulse_width_code(const model::Volume& volume, const std::vector<SweepPlan>& cuts) {
  std::vector<float> widths;
  for (const auto& c : cuts) {
    if (const auto& pw = c.sweep->ray_variables.pulse_width) {
      for (float w : *pw) {
        if (std::isfinite(w) && w > 0) widths.push_back(w);
      }
    }
  }
  const auto code = [](std::optional<float> w) -> uint8_t {
    return w && std::isfinite(*w) && *w > 0 && static_cast<double>(*w) > 3e-6 ? 4 : 2;
  };
  if (!widths.empty()) {
    std::sort(widths.begin(), widths.end());
    // The median, so a few odd rays do not decide the code. With an even count it is the upper of
    // the two middle values: index 2 of 4.
    return code(widths[widths.size() / 2]);
  }
  if (volume.pulse_width_s) return code(volume.pulse_width_s);
  if (!volume.calibrations.empty()) return code(volume.calibrations.front().pulse_width);
  return 2;
}

// Optional fields stay unset when the volume has no finite value for them. Latitude and longitude
// fall back to 0, but plan_with_codings has already refused a volume without them.
AdaptationValues adaptation(const model::Volume& volume) {
  AdaptationValues a;
  if (!volume.frequency_hz.empty()) {
    const double mhz = std::round(volume.frequency_hz.front() / 1e6);
    // isnormal turns down zero, infinity and NaN, and the upper bound is the largest int32_t, so
    // the cast is defined. A frequency of 2.805e9 Hz gives 2805.
    if (std::isnormal(mhz) && mhz > 0 && mhz <= 2147483647.0) a.frequency_mhz = static_cast<int32_t>(mhz);
  }
  if (volume.antenna_gain_h_db && std::isfinite(*volume.antenna_gain_h_db)) a.antenna_gain = volume.antenna_gain_h_db;
  if (volume.beam_width_h_deg && std::isfinite(*volume.beam_width_h_deg)) a.beam_width = volume.beam_width_h_deg;
  a.latitude = volume.latitude.value_or(0.0);
  a.longitude = site_longitude(volume);
  return a;
}

// The source's messages among its radials, each before the first written radial that came after
// it in the source, and its own RDA status and coverage pattern where they still describe the
// file: the coverage pattern only when every source cut is written, in order, under its number.
void repeat_source_messages(const NexradMetadata& metadata, std::span<const SweepElevationData> source_cuts,
                            Plan& plan) {
  if (metadata.rda_status) plan.source_rda_status = metadata.rda_status_message;
  if (metadata.adaptation) plan.source_adaptation = metadata.adaptation_message;
  // The sizes are compared first, which also keeps source_cuts[k] in bounds in the loop below.
  bool same_cuts = metadata.vcp && metadata.vcp_message && source_cuts.size() == plan.sweeps.size();
  for (size_t k = 0; same_cuts && k < plan.sweeps.size(); ++k) {
    const SweepPlan& c = plan.sweeps[k];
    // Compares addresses: the cut must come from the k-th source entry itself, not from one that
    // happens to look alike. The elevation number must match too, because the pattern describes
    // cuts by their place.
    same_cuts = c.source == &source_cuts[k] && c.source->elevation_number == c.elevation_number;
  }
  if (same_cuts) plan.source_vcp = metadata.vcp_message;
  for (const auto& m : metadata.in_volume_messages) {
    CarriedRecord r;
    r.bytes = m.frame;
    if (m.after) {
      const auto [sweep, ray] = *m.after;
      for (const SweepPlan& c : plan.sweeps) {
        // `after` counts sweeps as the source did, so the source's own index is used where the cut
        // has one.
        const size_t cut = c.source != nullptr ? c.source->sweep_index : c.sweep_index;
        // `before` becomes the number of written rays at or ahead of the message's position. For a
        // message after sweep 1, ray 10, with 720 rays written from sweep 0 and rays 0 to 10 among
        // those written from sweep 1, it is 720 + 11 = 731. Rays left out are not counted, and a
        // message without `after` keeps the default.
        for (size_t written : c.rays) r.before += cut < sweep || (cut == sweep && written <= ray) ? 1 : 0;
      }
    }
    plan.carried.push_back(std::move(r));
  }
}

}  // namespace

// The order of the steps decides which error is reported when several apply. On failure the partly
// filled plan is dropped, along with the notes gathered so far.
mirvok_radar_base::Result<Plan, WriteError> plan_with_codings(const model::Volume& volume, const PlanSource& source,
                                                              const WriteOptions& options) {
  Plan plan;
  plan.ends_volume = !volume.provenance.incomplete;
  WriteSummary& summary = plan.summary;
  // 1. Options.
  if (options.radials_per_record < 1 || options.radials_per_record > 65535) {
    return fail(WriteError::invalid_option(
        fmt::format("radials_per_record {} is outside 1 to 65535", options.radials_per_record)));
  }
  // Written as a negated comparison so that NaN is refused too. The latitude and longitude tests
  // below use the same form.
  if (options.max_range_error_m && !(*options.max_range_error_m >= 0)) {
    return fail(WriteError::invalid_option(fmt::format("max_range_error_m {} must be zero or more",
                                                       shortest_float_text(*options.max_range_error_m))));
  }
  // 2. Location.
  if (!volume.latitude) return fail(WriteError::missing_location("latitude"));
  if (!(std::fabs(*volume.latitude) <= 90)) return fail(WriteError::missing_location("latitude", volume.latitude));
  if (!volume.longitude) return fail(WriteError::missing_location("longitude"));
  // Accepts both the -180 to 180 and the 0 to 360 convention; site_longitude folds the value
  // later.
  if (!(std::fabs(*volume.longitude) <= 360)) return fail(WriteError::missing_location("longitude", volume.longitude));
  if (!volume.altitude) return fail(WriteError::missing_location("height"));
  if (!std::isfinite(*volume.altitude)) return fail(WriteError::missing_location("height", volume.altitude));
  // 3. RAD-block options.
  MIRVOK_TRY(check_rad_option(options.nyquist_velocity_mps, "nyquist_velocity_mps", 100.0, "0.01"));
  MIRVOK_TRY(check_rad_option(options.unambiguous_range_m, "unambiguous_range_m", 0.01, "100"));
  // 4. Site.
  MIRVOK_TRY_ASSIGN(plan.site, site_identifier(volume, options));
  plan.site_from_instrument = !options.icao.has_value();
  summary.site = site_text(plan.site);
  // 5. Volume number, tape name, VCP.
  MIRVOK_TRY_ASSIGN(plan.volume_number, volume_number(volume, options));
  plan.tape_name = tape_name(volume, summary);
  plan.vcp = options.vcp ? *options.vcp : volume.scan_strategy.vcp.value_or(0);
  // 6. Sweeps with rays.
  std::vector<size_t> candidates;
  for (size_t i = 0; i < volume.sweeps.size(); ++i) {
    if (volume.sweeps[i].ray_count() > 0) {
      candidates.push_back(i);
    } else {
      // An empty sweep is no error by itself; the volume is refused just when no sweep has rays.
      summary.skipped_sweeps.push_back(i);
    }
  }
  if (candidates.empty()) return fail(WriteError::empty_volume());
  // 7. Reference instant and the source's elevation data.
  const model::Instant& ref = volume.time_reference;
  // Whole milliseconds; the fraction is cut off, so 1,999,999 ns counts as 1 ms.
  const int64_t reference_ms = static_cast<int64_t>(ref.days) * MS_PER_DAY +
                               static_cast<int64_t>(ref.second_of_day) * 1000 + ref.nanosecond / 1'000'000;
  std::span<const SweepElevationData> elevation_data;
  if (source.metadata != nullptr && source.metadata->per_sweep_elevation_data) {
    elevation_data = *source.metadata->per_sweep_elevation_data;
  }
  // 8. Cut order.
  const bool level2 = volume.source_format() == model::SourceFormat::NexradLevel2;
  // A Level II source keeps the order of its sweeps. Other sources are sorted into the order of
  // collection.
  if (!level2) {
    std::vector<size_t> rank(volume.sweeps.size(), 0);
    const auto order = model::collection_order(volume.sweeps);
    // Inverts the permutation, giving the place of each sweep index: an order of 2, 0, 1 gives
    // rank[2] = 0, rank[0] = 1 and rank[1] = 2.
    for (size_t p = 0; p < order.size(); ++p) rank[order[p]] = p;
    std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
  }
  // 9. Each candidate.
  for (size_t index : candidates) {
    const model::Sweep& sweep = volume.sweeps[index];
    MIRVOK_TRY(check_sweep_mode(index, sweep));
    MIRVOK_TRY(check_ray_arrays(index, sweep));
    MIRVOK_TRY_ASSIGN(auto moments, plan_moments(index, sweep, options, summary));
    MIRVOK_TRY_ASSIGN(auto times, ray_times(index, sweep.time, reference_ms));
    MIRVOK_TRY(check_angles(index, sweep));
    const size_t rays = sweep.ray_count();
    auto order = ray_order(rays, moments, times, !level2);
    // A sweep with no ray to write is left out with a note instead of failing the file. If that
    // happens to each candidate, the test after the loop reports no_moments.
    if (order.empty()) {
      summary.skipped_sweeps.push_back(index);
      summary.notes.push_back(fmt::format("sweep {}: no ray has data of a Message 31 moment{}; the sweep is left out",
                                          index, moments.empty() ? " (no field was written)"
                                                                 : " (every row of the written fields is absent)"));
      continue;
    }
    note_ray_order(index, rays, order, summary);
    SweepPlan sp;
    sp.sweep = &sweep;
    sp.sweep_index = index;
    sp.rays = std::move(order);
    // Still indexed by the row in the source sweep, not by written position, so it is read through
    // the row numbers in `rays`. It is moved here because ray_order above still needed it.
    sp.ray_times = std::move(times);
    sp.moments = std::move(moments);
    const SweepElevationData* found = source_blocks(elevation_data, index, sweep.elevation_number);
    // `source` is set for Level II volumes only, while the constants and headers below may use the
    // found entry for other formats as well.
    sp.source = level2 ? found : nullptr;
    sp.constants = sweep_constants(volume, plan.vcp, found);
    // Headers are matched to rays by row, so they are taken just when the source has one radial
    // per ray.
    if (found != nullptr && found->radials.size() == rays) {
      sp.source_headers = source_headers(volume, plan.vcp, *found, sp.constants);
    }
    // From here on the helpers read what is already in `sp`: the waveform needs the moments, and
    // the azimuth rate needs the times and the rays.
    sp.waveform = waveform(sp.moments);
    sp.azimuthal_spacing = azimuthal_spacing(sweep, sp);
    sp.half_degree = sp.azimuthal_spacing == 1;
    // The factors 100 and 0.01 must stay equal to those in the check_rad_option calls above, which
    // tested the options against the same steps.
    sp.nyquist_raw = per_ray_raw(sweep.ray_variables.nyquist_velocity, rays, options.nyquist_velocity_mps, 100.0);
    sp.unambiguous_range_raw = per_ray_raw(sweep.ray_variables.unambiguous_range, rays, options.unambiguous_range_m, 0.01);
    sp.azimuth_rate = azimuth_rate(sweep, sp.ray_times, sp.rays);
    sp.fixed_angle = fixed_angle(index, sweep, summary);
    sp.azimuth_indexing = azimuth_indexing_raw(sweep);
    if (level2) {
      sp.channels = source_channels(sweep);
      sp.message_times = source_message_times(sweep);
    }
    plan.sweeps.push_back(std::move(sp));
  }
  // 10 to 12.
  std::sort(summary.skipped_sweeps.begin(), summary.skipped_sweeps.end());
  ray_order_notes(volume.sweeps, summary);
  // Reached when sweeps have rays but none gave a cut, unlike empty_volume above, where no sweep
  // has rays.
  if (plan.sweeps.empty()) return fail(WriteError::no_moments());
  for (const auto& c : plan.sweeps) summary.cut_sweeps.push_back(c.sweep_index);
  if (!level2 && !std::is_sorted(summary.cut_sweeps.begin(), summary.cut_sweeps.end())) {
    summary.notes.push_back(fmt::format("cuts written in the order their sweeps were collected, as Level II holds radials: sweeps {}",
                                        fmt::join(summary.cut_sweeps, ", ")));
  }
  // 13, 14.
  MIRVOK_TRY(check_one_scan_cycle(volume, plan.sweeps));
  // Must come before the numbering, which narrows k + 1 to 8 bits. Elevation numbers start at 1.
  if (plan.sweeps.size() > MAX_CUTS) return fail(WriteError::too_many_sweeps(plan.sweeps.size(), MAX_CUTS));
  for (size_t k = 0; k < plan.sweeps.size(); ++k) plan.sweeps[k].elevation_number = static_cast<uint8_t>(k + 1);
  // 15.
  assign_codings(plan.sweeps, options.quantization);
  MIRVOK_TRY(check_clipping(plan.sweeps));
  MIRVOK_TRY(check_radial_lengths(plan.sweeps));
  const auto head = header_time(source, plan.sweeps);
  if (!head) return fail(WriteError::empty_volume());
  plan.header_ms = head->first;
  plan.header_julian_date = head->second;
  // 16.
  summary.cut_count = plan.sweeps.size();
  for (const auto& c : plan.sweeps) summary.ray_count += c.rays.size();
  // Undoes the day offset: day number 19001 is day 19000 of the instant.
  summary.header_time =
      builder::instant_from_ms((static_cast<int64_t>(plan.header_julian_date) - 1) * MS_PER_DAY + plan.header_ms);
  for (const auto& c : plan.sweeps) {
    for (const auto& m : c.moments) {
      // Filled by position, so the values must follow the member order of MomentReport. The last
      // one, first_gate, becomes dropped_gates: a moment that starts at gate 3 has dropped three.
      summary.moments.push_back({m.field->name, c.sweep_index, m.moment, m.encoding.coding.word_bits,
                                 m.encoding.coding.scale, m.encoding.coding.offset, m.encoding.max_error,
                                 m.encoding.exact, m.first_gate});
    }
  }
  // 17.
  if (level2) {
    renumbering_note(plan.sweeps, summary);
  } else {
    nyquist_note(plan.sweeps, summary);
  }
  pyart_spacing_note(plan.sweeps, summary);
  one_radial_cut_warnings(plan.sweeps, summary);
  // 18, 19.
  plan.velocity_resolution = 2;
  for (const auto& c : plan.sweeps) {
    const auto vel = std::find_if(c.moments.begin(), c.moments.end(), [](const MomentPlan& m) { return m.moment == Moment::Vel; });
    if (vel == c.moments.end()) continue;
    if (vel->encoding.coding.word_bits == 8 && vel->encoding.coding.scale == 1.0f) plan.velocity_resolution = 4;
    break;
  }
  plan.pulse_width = pulse_width_code(volume, plan.sweeps);
  plan.adaptation = adaptation(volume);
  plan.radials_per_record = options.radials_per_record;
  plan.record_per_sweep = options.record_per_sweep;
  // Comes last because it compares elevation numbers and counts the written rays of the finished
  // cuts.
  if (level2 && source.metadata != nullptr) repeat_source_messages(*source.metadata, elevation_data, plan);
  return plan;
}

}  // namespace mirvok_radar_io_nexrad::write
