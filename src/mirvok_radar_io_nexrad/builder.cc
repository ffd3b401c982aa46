/*
 * Assembles decoded Level II radials into a volume of sweeps, charging the memory they take to a
 * decode budget. For a radial, sweep_for_radial finds or opens the sweep, push_ray appends the ray
 * and returns its index, and push_moment writes a row of gates for that sweep and ray. The sweep
 * states run parallel to the volume's sweeps and remember what the model does not hold, such as
 * row extents, which mark_unfilled_gates takes to tell padding from data. Metadata messages supply
 * cut angles, which decide the elevation numbers that count as usable, and antenna values; their
 * frames are kept within fixed limits.
 */
#include "mirvok_radar_io_nexrad/builder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_nexrad/messages/vcp.h"
#include "mirvok_radar_io_nexrad/radials.h"

namespace mirvok_radar_io_nexrad::builder {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

namespace {

constexpr int64_t MS_PER_DAY = 86'400'000;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::string_view GRID = "Level II moment grid";

// Division that rounds down, where C++ rounds towards zero: -1 by 1000 gives -1, not 0. Times
// before 1970 need this so that the remainder taken from it stays positive. It expects a positive
// divisor in its uses here.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::string lossy_text(Bytes b) { return ascii_trim(b); }

// The field a moment name becomes: the seven moments of the format by table, others parsed.
model::FieldName field_name_of(const MomentName& raw) {
  // A moment name is three bytes, and shorter names are padded, so blanks and zero bytes are cut
  // from both ends first: "SW " becomes "SW" and matches the table.
  size_t b = 0, e = 3;
  auto blank = [](uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  while (b < e && blank(raw[b])) ++b;
  while (e > b && blank(raw[e - 1])) --e;
  std::string_view t(reinterpret_cast<const char*>(raw.data()) + b, e - b);
  static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
      {"REF", "DBZH"}, {"VEL", "VRADH"}, {"SW", "WRADH"}, {"ZDR", "ZDR"},
      {"PHI", "PHIDP"}, {"RHO", "RHOHV"}, {"CFP", "CCORH"}};
  for (const auto& [k, v] : TABLE) {
    if (t == k) return model::FieldName::parse(v);
  }
  Bytes bytes(reinterpret_cast<const std::byte*>(raw.data()) + b, e - b);
  std::string text;
  // Lossy UTF-8 without trimming whitespace inside: ascii_trim strips only the ends again.
  text = lossy_text(bytes);
  return model::FieldName::parse(text);
}

// Codes 0 and 1 are markers, so valid values run from 2 to the largest code of the type, 255 or
// 65535. Fill and undetect share code 0, which is why a gate no ray reached cannot be told from an
// undetected one until mark_unfilled_gates gives it a code of its own.
template <class T>
model::IntCoding<T> moment_coding(float scale, float offset) {
  model::IntCoding<T> c;
  c.transform = model::IcdScaleOffset{scale, offset};
  c.valid_range = std::pair<T, T>{T{2}, std::numeric_limits<T>::max()};
  c.fill = T{0};
  c.undetect = T{0};
  c.range_folded = T{1};
  return c;
}

// Measures capacity, not length: the budget counts memory that is reserved, including rows not yet
// written.
size_t storage_capacity_bytes(const model::Field& f) { return f.data.capacity() * f.data.element_size(); }

// Reserves space if the field stores this type and does nothing otherwise. A failed reservation is
// swallowed because it merely saves later reallocations; the row push that follows does its own
// growing and reports its own errors.
template <class T>
void reserve_values(model::Field& f, size_t elements) {
  if (auto* d = std::get_if<model::IntData<T>>(&f.data.base())) {
    try {
      d->values.reserve(elements);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace

// Splits the time into whole seconds and a remainder of 0 to 999 ms. For -1 ms that is second -1
// and 999 ms, so the nanoseconds added are never negative. Empty when the seconds cannot be
// represented.
std::optional<model::Instant> instant_from_ms(InstantMs ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t rem = ms - secs * 1000;
  auto base = model::Instant::from_unix_seconds(secs);
  if (!base) return std::nullopt;
  return base->plus_nanos(rem * 1'000'000);
}

// The way back from instant_from_ms; anything finer than a millisecond is cut off.
InstantMs instant_to_ms(const model::Instant& t) {
  return t.unix_seconds() * 1000 + static_cast<int64_t>(t.subsec_nanos() / 1'000'000);
}

std::string budget_refusal(std::string_view label, uint64_t bytes, uint64_t used, uint64_t limit) {
  return fmt::format("{} needs {} more decoded bytes with {} of the {}-byte limit already used", label,
                     bytes, used, limit);
}

// The header time gives only a provisional time reference, with the Unix epoch standing in if it
// cannot be represented; the first ray pushed normally replaces it. The reference is rounded down
// to a second, and reference_ms must be kept equal to it because ray times are computed from that
// copy.
VolumeBuilder::VolumeBuilder(std::string icao, std::string archive_name, InstantMs header_time_ms,
                             Level2Wrapper wrapper)
    : header_time(header_time_ms) {
  const model::Instant t = instant_from_ms(header_time_ms).value_or(model::Instant::unix_epoch());
  volume.time_reference = model::floor_to_second(t);
  reference_ms = instant_to_ms(volume.time_reference);
  volume.provenance.source_format = model::SourceFormat::NexradLevel2;
  volume.global_attrs.source = "NEXRAD Level II";
  volume.global_attrs.instrument_name = std::move(icao);
  volume.provenance.source_version = std::move(archive_name);
  volume.provenance.compression = std::string(wrapper_text(wrapper));
  budget.used = 0;
  budget.limit = BUDGET_LIMIT;
}

void VolumeBuilder::record_volume_header(uint32_t julian_date, uint32_t milliseconds) {
  volume.global_attrs.attrs.emplace_back("nexrad_volume_header_date",
                                         model::AttrValue(model::ScalarValue(julian_date)));
  volume.global_attrs.attrs.emplace_back("nexrad_volume_header_milliseconds",
                                         model::AttrValue(model::ScalarValue(milliseconds)));
}

void VolumeBuilder::set_radar_identifier(std::string id) {
  model::push_attr_if_absent(volume.global_attrs.attrs, "nexrad_radar_identifier", model::AttrValue(std::move(id)));
}

// Relies on the archive name and instrument name the constructor stored. A missing archive name
// counts as empty, so the answer is then false.
bool VolumeBuilder::is_tdwr() const {
  const std::string& archive = volume.provenance.source_version ? *volume.provenance.source_version : std::string();
  // Both: the WSR-88D at San Juan (TJUA) is a "T" site too.
  return archive.starts_with("AR2V0008") && volume.instrument_name().starts_with('T');
}

// Takes a position in degrees, or for TDWR in thousandths, and writes it to the volume; a position
// that fits neither is refused and leaves the volume as it was. A later valid call overwrites an
// earlier one. Each kind of finding is reported once per volume, not once per radial.
void VolumeBuilder::set_volume_position(double latitude, double longitude, int16_t site_height_m,
                                        uint16_t feedhorn_height_m) {
  using mirvok_radar_base::shortest_float_text;
  const bool tdwr = is_tdwr();
  // The block holds 32-bit floats: their own shortest digits (also of a value divided by 1000).
  const auto as_read = [](double x) { return shortest_float_text(static_cast<float>(x)); };
  // NaN compares false, so it counts as off the Earth here and again after the scaling below, and
  // ends up refused.
  const bool lat_true = std::fabs(latitude) <= 90.0, lon_true = std::fabs(longitude) <= 180.0;
  double lat = latitude, lon = longitude;
  if (!lat_true || !lon_true) {
    // TDWR volumes (AR2V0008, "T" sites) may hold the latitude, the longitude or both in
    // thousandths of a degree; a value off the Earth in degrees is divided, one on it is kept.
    // No other volume does, so elsewhere a position off the Earth is no position.
    const double scaled_lat = lat_true ? latitude : latitude / 1000.0;
    // Each coordinate is scaled on its own: latitude 39500 with longitude -104.75 becomes 39.5 and
    // -104.75.
    const double scaled_lon = lon_true ? longitude : longitude / 1000.0;
    if (tdwr && std::fabs(scaled_lat) <= 90.0 && std::fabs(scaled_lon) <= 180.0) {
      lat = scaled_lat;
      lon = scaled_lon;
      if (!position_scaled) {
        position_scaled = true;
        const char* which = !lat_true && !lon_true ? "" : !lat_true ? "its latitude " : "its longitude ";
        problems.push_back(fmt::format(
            "VOL block position {} N {} E is off the Earth in degrees: {}read as thousandths of a degree, as TDWR "
            "volumes hold it: {} N {} E",
            as_read(latitude), as_read(longitude), which, as_read(lat), as_read(lon)));
      }
    } else {
      if (!position_refused) {
        position_refused = true;
        const std::string head =
            tdwr ? fmt::format("VOL block position {} N {} E is not on Earth (neither in degrees nor in thousandths of "
                               "a degree)",
                               as_read(latitude), as_read(longitude))
                 : fmt::format("VOL block position {} N {} E is not on Earth", as_read(latitude), as_read(longitude));
        // A position an earlier radial gave stays; else the volume has none unless a later radial gives one.
        if (volume.latitude && volume.longitude) {
          problems.push_back(fmt::format("{}: the volume keeps the position of an earlier radial, {} N {} E", head,
                                         as_read(*volume.latitude), as_read(*volume.longitude)));
        } else {
          // The index is taken before the text is appended, so it names the entry added on the
          // next line. A later valid position uses it to rewrite that entry in place.
          refused_position = RefusedPosition{problems.size(), head};
          problems.push_back(head + ": the volume has no position");
        }
      }
      return;
    }
  }
  if (refused_position) {
    // An earlier radial's position was refused and this one is true: say which the volume took.
    problems[refused_position->problem] =
        fmt::format("{}: the volume takes the position of a later radial, {} N {} E", refused_position->head,
                    as_read(lat), as_read(lon));
    // Cleared so that further valid radials do not rewrite the entry again.
    refused_position.reset();
  }
  // Position and height are replaced together, only once the position is accepted. For the height,
  // a site at 1600 m with a feedhorn 30 m above it gives 1630 m, while a TDWR volume holding 1600
  // in both fields gives 1600.
  volume.latitude = lat;
  volume.longitude = lon;
  // WSR-88D volumes hold the site's height and the feedhorn's height above it; TDWR volumes hold
  // the antenna's height above sea level in both fields, to be taken once.
  volume.altitude = tdwr && int32_t{site_height_m} == int32_t{feedhorn_height_m}
                        ? static_cast<double>(feedhorn_height_m)
                        : static_cast<double>(site_height_m) + feedhorn_height_m;
}

// Groups repeated omissions so that a sweep of several hundred rays yields one entry and a count.
// Moments left out entirely match by name alone; single rays must also have the same first gate
// and spacing. An entry keeps the first ray it concerned and the details given then. Past
// LEFT_OUT_KEPT entries, new kinds are only counted.
void VolumeBuilder::leave_out(SweepState& st, LeftOutGates what, uint64_t ray) {
  for (LeftOutGates& r : st.left_out) {
    const bool same = r.name == what.name && r.whole_moment == what.whole_moment &&
                      (r.whole_moment || (r.first_m == what.first_m && r.spacing_m == what.spacing_m));
    if (same) {
      r.rays += 1;
      return;
    }
  }
  if (st.left_out.size() >= LEFT_OUT_KEPT) {
    st.left_out_more += 1;
    return;
  }
  what.first_ray = ray;
  what.rays = 1;
  st.left_out.push_back(std::move(what));
}

// Checks before adding, so a refused charge leaves the used total unchanged and the error text
// reports the state before the request.
Status<NexradError> VolumeBuilder::charge(uint64_t bytes, std::string_view label) {
  if (budget_left() < bytes) return fail(NexradError::limit(budget_refusal(label, bytes, budget.used, budget.limit)));
  budget.used += bytes;
  return {};
}

// Zero is never usable. Until a coverage pattern has been decoded any other number passes; after
// that it must name one of the cuts, so with 14 cuts 14 is usable and 15 is not.
bool VolumeBuilder::usable_elevation_number(uint8_t number) const {
  return number != 0 && (vcp_cut_angles.empty() || number <= vcp_cut_angles.size());
}

// The sweep of the last ray pushed, provided it has not seen an end status and its last ray lies
// within CUT_TOLERANCE_DEG of the given angle. Comparing with the last ray, not the opening angle,
// follows an antenna that drifts slowly.
std::optional<size_t> VolumeBuilder::open_cut_at(float elevation_deg) const {
  if (!last_sweep || *last_sweep >= volume.sweeps.size() || sweep_states[*last_sweep].saw_end) return std::nullopt;
  const model::Sweep& sw = volume.sweeps[*last_sweep];
  if (sw.ray_count() == 0) return std::nullopt;
  // Written as a negated comparison so that a NaN elevation counts as no match.
  if (!(std::fabs(elevation_deg - sw.elevation.back()) <= CUT_TOLERANCE_DEG)) return std::nullopt;
  return last_sweep;
}

// Narrows open_cut_at to a cut that began with a start radial but has no usable number yet.
// choose_sweep may then hand it the number of the next numbered radial without taking over a cut
// that already has one.
std::optional<size_t> VolumeBuilder::unnumbered_cut_at(float elevation_deg) const {
  const std::optional<size_t> k = open_cut_at(elevation_deg);
  if (!k || !sweep_states[*k].opened_by_start) return std::nullopt;
  // A sweep's number is the byte of the radial that opened it (or of the radials it took in).
  const uint16_t number = volume.sweeps[*k].elevation_number.value_or(0);
  if (number <= std::numeric_limits<uint8_t>::max() && usable_elevation_number(static_cast<uint8_t>(number))) {
    return std::nullopt;
  }
  return k;
}

// Keeps the tallies on elevation numbers: all placed radials, those with number 0, and per
// unusable number a count with the sweep where it first appeared. It only records; the placement
// is already decided.
void VolumeBuilder::note_elevation_number(uint8_t number, size_t sweep) {
  placed_radials += 1;
  if (number == 0) {
    unnumbered_radials += 1;
    return;
  }
  if (usable_elevation_number(number)) return;
  for (StrayNumber& s : stray_numbers) {
    if (s.number == number) {
      s.radials += 1;
      return;
    }
  }
  stray_numbers.push_back(StrayNumber{number, 1, sweep});
}

// The number is noted after the choice succeeds, so a radial refused for too many sweeps is not
// counted as placed.
Result<size_t, NexradError> VolumeBuilder::sweep_for_radial(uint8_t status_code, uint8_t /*raw_status*/,
                                                           uint8_t elevation_number, float elevation_deg) {
  MIRVOK_TRY_ASSIGN(size_t sweep, choose_sweep(status_code, elevation_number, elevation_deg));
  note_elevation_number(elevation_number, sweep);
  return sweep;
}

// Returns the index of the sweep a radial belongs to, opening one if none fits. A usable elevation
// number is trusted first, then the angle and open state of the last cut. A start status overrides
// both once the newest sweep has rays, so a cut scanned twice under one number becomes two sweeps.
Result<size_t, NexradError> VolumeBuilder::choose_sweep(uint8_t status_code, uint8_t elevation_number,
                                                      float elevation_deg) {
  auto& sweeps = volume.sweeps;
  const bool starts = starts_cut(status_code);
  const bool numbered = usable_elevation_number(elevation_number);
  // A newest sweep without rays was opened but not filled, so even a start radial goes through the
  // matching below and may join it instead of leaving an empty sweep behind.
  if (!(starts && !sweeps.empty() && sweeps.back().ray_count() > 0)) {
    if (numbered) {
      // A radial that carries its cut's elevation number joins the sweep of that number and no
      // other. When no sweep has its number, its cut lost its start (the records or chunks that
      // held it): it opens a sweep of its own rather than joining a neighbouring cut at nearly
      // the same angle (a Doppler cut after its surveillance cut, TDWR's two cuts at the lowest
      // angle).
      for (size_t k = sweeps.size(); k-- > 0;) {
        // The search runs from the newest sweep back, so if two sweeps have number 3 the radial
        // joins the later one.
        if (sweeps[k].elevation_number == elevation_number) return k;
      }
      // A cut whose start radial carried no usable number (a damaged byte, a writer leaving it
      // 0): the cut's numbered radials after it are its own, and the sweep takes their number.
      if (auto k = unnumbered_cut_at(elevation_deg)) {
        sweeps[*k].elevation_number = elevation_number;
        return *k;
      }
    } else if (auto k = open_cut_at(elevation_deg)) {
      // Without a usable number the radial status marks the cuts: the radial stays in the cut the
      // radial before it belongs to, while that cut is open and lies at its angle.
      return *k;
    }
  }
  // Checked before anything is added, so sweeps and their states stay the same length when the
  // volume is refused.
  if (sweeps.size() >= MAX_SWEEPS) {
    return fail(NexradError::limit(fmt::format("Level II volume starts more than {} elevation cuts", MAX_SWEEPS)));
  }
  model::Sweep s;
  s.sweep_number = static_cast<uint32_t>(sweeps.size());
  s.sweep_mode = model::SweepMode::of(model::SweepMode::Kind::AzimuthSurveillance);
  s.fixed_angle = elevation_deg;
  // The byte is stored even when it is 0 or outside the pattern; unnumbered_cut_at recognises a
  // cut still waiting for its number by that.
  s.elevation_number = elevation_number;
  s.complete = true;
  sweeps.push_back(std::move(s));
  SweepState st;
  st.opening_elevation = elevation_deg;
  st.opened_by_start = starts;
  // Must follow each sweep added, because the two vectors are read with the same index.
  sweep_states.push_back(std::move(st));
  return sweeps.size() - 1;
}

// Appends one ray to a sweep and returns its row index, which push_moment needs. The sweep index
// must come from sweep_for_radial. It also records the ray as the last one, which open_cut_at and
// in_volume_message read.
Result<size_t, NexradError> VolumeBuilder::push_ray(size_t sweep, uint16_t julian_date, uint32_t milliseconds,
                                                    uint32_t flags, float azimuth_deg, float elevation_deg,
                                                    float nyquist_m_s, float unambiguous_range_m,
                                                    bool unambiguous_range_present, uint8_t status_code,
                                                    uint8_t /*raw_status*/, const RayHeaderValues& values,
                                                    size_t rays_hint) {
  int64_t inst;
  if (julian_date != 0) {
    // Days count from 1, which is 1 January 1970: date 1 gives 0 ms plus the time of day, date 2
    // gives 86400000. The widening to 64 bits comes before the product, which would not fit in 32.
    inst = (int64_t{julian_date} - 1) * MS_PER_DAY + milliseconds;
  } else {
    // Without a date the day comes from the volume header time, rounded down to midnight.
    inst = floor_div(header_time, MS_PER_DAY) * MS_PER_DAY + milliseconds;
  }
  // The reference is fixed by the first ray and must not move afterwards, since the times already
  // stored are relative to it. If that ray's time cannot be represented, the constructor's
  // reference stays for good.
  if (!reference_set) {
    reference_set = true;
    if (auto t = instant_from_ms(inst)) {
      volume.time_reference = model::floor_to_second(*t);
      reference_ms = instant_to_ms(volume.time_reference);
    }
  }
  model::Sweep& sw = volume.sweeps[sweep];
  SweepState& st = sweep_states[sweep];
  const size_t index = sw.ray_count();
  if (index == 0) {
    sw.reserve_rays(rays_hint);
    st.columns.reserve(rays_hint);
  }
  // Stored in seconds from the reference: 5250 ms against a reference of 5000 gives 0.25. A ray
  // earlier than the reference gets a negative time.
  sw.push_ray(static_cast<double>(inst - reference_ms) / 1000.0, azimuth_deg, elevation_deg);
  auto& rv = sw.ray_variables;
  if (!rv.nyquist_velocity) {
    rv.nyquist_velocity.emplace();
    rv.nyquist_velocity->reserve(rays_hint);
  }
  if (!rv.unambiguous_range) {
    rv.unambiguous_range.emplace();
    rv.unambiguous_range->reserve(rays_hint);
  }
  // A value is pushed for each ray, NaN where the radial has none, so that both columns stay as
  // long as the ray list. Bit 0 of the flags says whether the Nyquist velocity is present.
  rv.nyquist_velocity->push_back((flags & 1) != 0 ? nyquist_m_s : NaN);
  rv.unambiguous_range->push_back(unambiguous_range_present ? unambiguous_range_m : NaN);
  const uint64_t cost = st.columns.push_ray(values);
  // Status 2 and 4 close the cut: open_cut_at stops offering it, so later radials without a usable
  // number do not join it. Those with its elevation number still can.
  if (status_code == 2 || status_code == 4) st.saw_end = true;
  last_sweep = sweep;
  last_ray = index;
  last_status = status_code;
  // The cost is known only once the columns have taken the row, so this charge comes last.
  MIRVOK_TRY(charge(cost, "Level II ray tables"));
  return index;
}

// Stores one moment of one ray as a row of its field. The steps are: find or create the field, fit
// the ray's gates to the field's grid, note header values and row extents, check and charge
// memory, then push the row. A ray that cannot be placed on the grid is recorded through leave_out
// and returns success, so one odd ray does not end the volume; size, storage and budget problems
// return an error.
Status<NexradError> VolumeBuilder::push_moment(size_t sweep, size_t ray, const MomentData& m, size_t rays_hint) {
  model::Sweep& sw = volume.sweeps[sweep];
  SweepState& st = sweep_states[sweep];
  // The slot list has three cases: no entry means the moment is new to the sweep, an entry with an
  // index names its field, and an empty entry marks a moment refused earlier. Hence the separate
  // found flag.
  std::optional<size_t> slot;
  bool found = false;
  for (const auto& [code, s] : st.moment_slots) {
    // Three bytes compared in place: this runs for every moment of every radial.
    if (code[0] == m.name[0] && code[1] == m.name[1] && code[2] == m.name[2]) {
      slot = s;
      found = true;
      break;
    }
  }
  const bool wide = m.word_size == WordSize::Bits16;
  // The geometry was refused when the moment first appeared, so it stays left out for the rest of
  // the sweep and is merely counted.
  if (found && !slot) {
    LeftOutGates what{};
    what.name = m.name;
    what.whole_moment = true;
    leave_out(st, std::move(what), ray);
    return {};
  }
  if (!found) {
    model::FieldName name = field_name_of(m.name);
    // Different raw names can lead to one field, as "SW" padded with a space or with a zero byte
    // both do, so existing fields are searched before a new one is made.
    for (size_t k = 0; k < sw.fields.size(); ++k) {
      if (sw.fields[k].name == name) {
        slot = k;
        break;
      }
    }
    if (!slot) {
      // Tested before the cast, which would otherwise drop the upper bits without notice.
      if (m.gate_count >= (uint64_t{1} << 32)) return fail(NexradError::limit("moment gate count exceeds u32"));
      const auto gates = static_cast<uint32_t>(m.gate_count);
      auto geo = sw.attach_geometry(gates, static_cast<double>(m.first_gate_m), static_cast<double>(m.gate_spacing_m));
      if (!geo) {
        // The empty slot is remembered so that later rays take the short path above instead of
        // trying the geometry again.
        st.moment_slots.emplace_back(m.name, std::nullopt);
        LeftOutGates what{};
        what.name = m.name;
        what.field = std::string(name.as_str());
        what.whole_moment = true;
        what.first_m = m.first_gate_m;
        what.spacing_m = m.gate_spacing_m;
        what.reason = geo.error().message();
        leave_out(st, std::move(what), ray);
        return {};
      }
      model::FieldData data;
      if (wide) {
        data = model::IntData<uint16_t>{{}, moment_coding<uint16_t>(m.scale, m.offset)};
      } else {
        data = model::IntData<uint8_t>{{}, moment_coding<uint8_t>(m.scale, m.offset)};
      }
      model::Field field = model::Field::make(name, geo->first, geo->second, gates, std::move(data));
      if (m.has_header_extras) {
        auto& extra = field.attrs.extra;
        // The raw header values are scaled here: 50 tenths give 5 dB, and 16 eighths give 2 dB for
        // the threshold below. These attributes come from the field's first ray; later differences
        // are kept as deviations.
        extra.emplace_back("nexrad_tover_db",
                           model::AttrValue(model::ScalarValue(static_cast<float>(m.tover_raw) * 0.1f)));
        extra.emplace_back("nexrad_snr_threshold_db",
                           model::AttrValue(model::ScalarValue(static_cast<float>(m.snr_threshold_raw) * 0.125f)));
        extra.emplace_back("nexrad_recombination", model::AttrValue(model::ScalarValue(m.control_flags)));
      }
      const uint64_t elem = wide ? 2 : 1;
      // Estimates the full grid before reserving it: 1832 gates, 720 rays and one byte make
      // 1319040 bytes. Refusing here avoids the allocation itself.
      const uint64_t estimate = m.gate_count * rays_hint * elem;
      if (estimate > budget_left()) {
        return fail(NexradError::limit(budget_refusal(GRID, estimate, budget.used, budget.limit)));
      }
      field.reserve_rows(rays_hint);
      // Charges what was really reserved, which may be more than the estimate.
      MIRVOK_TRY(charge(storage_capacity_bytes(field), GRID));
      auto added = sw.add_field(std::move(field));
      if (!added) {
        return fail(NexradError::invalid(0, fmt::format("moment {}: {}", name.as_str(), added.error().message())));
      }
      slot = *added;
    }
    st.moment_slots.emplace_back(m.name, slot);
  }
  const size_t f = *slot;
  model::Field& fld = sw.fields[f];
  // The field already has a row for this ray, so a second block of the same moment is ignored and
  // the first one stays.
  if (fld.rows > ray) return {};

  // A ray whose gates start elsewhere or are spaced otherwise than its field's first ray: its
  // gates go to their true ranges on the field's gates when its spacing is a whole multiple of
  // the field's and its first gate begins on a field gate boundary (each gate then covers
  // `repeat` field gates after `lead` leading ones); otherwise the ray is left out for this
  // moment and reported.
  const uint64_t own_gates = wide ? m.data.size() / 2 : m.data.size();
  uint64_t lead = 0, repeat = 1;
  if (own_gates > 0) {
    if (auto native = fld.native_geometry(sw.range)) {
      const double c = native->first, n = native->second;
      const double a = m.first_gate_m, sp = m.gate_spacing_m;
      // A millionth of the gate spacing, and never less than a millionth of a metre, absorbs
      // rounding from the float header values.
      const double tol = 1e-6 * std::max(std::fabs(n), 1.0);
      if (!(std::fabs(a - c) <= tol && std::fabs(sp - n) <= tol)) {
        bool placed = false;
        if (n > 0 && sp > 0) {
          // k is the number of field gates per ray gate and o the number before the first. On a
          // field with centres at 125 m and 250 m spacing, a ray with first centre 1000 and
          // spacing 500 begins at 750, giving k = 2 and o = 3. The half spacings turn centres into
          // leading edges, which is where the two grids must meet.
          const double k = std::round(sp / n);
          const double d = (a - sp / 2) - (c - n / 2);
          const double o = std::round(d / n);
          // Rounding alone proves nothing, so both results are multiplied back and compared:
          // spacing 125 on a 250 m field rounds to k = 1 but misses by 125 and is refused. A ray
          // starting before the field gives a negative o and is refused too. The size limit is
          // tested in floating point, before the casts to integers.
          if (k >= 1 && std::fabs(k * n - sp) <= tol && o >= 0 && std::fabs(o * n - d) <= tol &&
              o + k * static_cast<double>(own_gates) <= static_cast<double>(MAX_RESAMPLED_GATES)) {
            lead = static_cast<uint64_t>(o);
            repeat = static_cast<uint64_t>(k);
            placed = true;
          }
        }
        if (!placed) {
          LeftOutGates what{};
          what.name = m.name;
          what.field = std::string(fld.name.as_str());
          what.first_m = a;
          what.spacing_m = sp;
          what.grid_first_m = c;
          what.grid_spacing_m = n;
          leave_out(st, std::move(what), ray);
          return {};
        }
      }
    }
  }

  if (m.has_header_extras) {
    MomentExtrasRecord* rec = nullptr;
    for (auto& r : st.moment_headers) {
      if (r.name == m.name) {
        rec = &r;
        break;
      }
    }
    // The first ray's header values become the record for the name. Later rays add an entry only
    // where a value differs, at 16 bytes charged each, so a steady sweep costs nothing more.
    if (rec == nullptr) {
      st.moment_headers.push_back(MomentExtrasRecord{{}, f, m.tover_raw, m.snr_threshold_raw, m.control_flags,
                                                     m.data_word_size, m.name});
    } else if (rec->tover_raw != m.tover_raw || rec->snr_threshold_raw != m.snr_threshold_raw ||
               rec->control_flags != m.control_flags) {
      MIRVOK_TRY(charge(16, "Level II moment header values"));
      rec->deviations.push_back(MomentDeviation{ray, m.tover_raw, m.snr_threshold_raw, m.control_flags, m.data_word_size});
    }
  }

  const uint64_t b = fld.data.element_size();
  const uint64_t ray_gates = lead + own_gates * repeat;
  // A ray longer than the field widens all its rows, so the need below is computed with the larger
  // gate count for every row up to this one.
  const uint64_t g = std::max<uint64_t>(fld.gates, ray_gates);
  const uint64_t old_cap = storage_capacity_bytes(fld);
  const uint64_t need = (uint64_t{ray} + 1) * g * b;
  // Only the growth over the storage already charged has to fit, and it is tested before any
  // memory is taken.
  if (need > old_cap && need - old_cap > budget_left()) {
    return fail(NexradError::limit(budget_refusal(GRID, need - old_cap, budget.used, budget.limit)));
  }
  // Grow ahead only when this row does not fit: an eighth more rows, at least 16.
  if (need > old_cap && ray_gates <= fld.gates && b > 0) {
    // At ray 719 an eighth of 720 rows is 90, so 810 rows are reserved; at ray 40 an eighth is 5,
    // so the minimum of 16 applies.
    const uint64_t ahead = std::max<uint64_t>((uint64_t{ray} + 1) / 8, 16);
    const uint64_t rows = uint64_t{ray} + 1 + ahead;
    const uint64_t bytes = rows * fld.gates * b;
    // Growing ahead is optional: if the extra rows do not fit the budget, the row is pushed
    // without them.
    if (bytes > old_cap && bytes - old_cap <= budget_left()) {
      if (b == 1) reserve_values<uint8_t>(fld, rows * fld.gates);
      else reserve_values<uint16_t>(fld, rows * fld.gates);
    }
  }
  // A ray that leaves field gates unfilled (shorter, starting further out, or longer than the
  // rows before it): the extents of the field's rows are kept from then on, 8 bytes a row, so
  // that finishing the sweep can tell those gates from the ray's own.
  RowExtents* extents = nullptr;
  for (RowExtents& e : st.row_extents) {
    if (e.field == f) extents = &e;
  }
  // The last case is a longer ray: it fills its own row, but the rows before it gain gates at
  // their ends that they never held.
  const bool unfilled = lead > 0 || ray_gates < fld.gates || (ray_gates > fld.gates && fld.rows > 0);
  if (extents == nullptr && unfilled) {
    MIRVOK_TRY(charge(8 * (uint64_t{ray} + 1), GRID));
    st.row_extents.push_back(RowExtents{f, {}});
    // The pointer is taken after push_back, which may move the elements.
    extents = &st.row_extents.back();
    // Rows stored so far were full, or the extents would exist already, so each spans the whole
    // field. This must use the gate count from before the push below, which may raise it.
    extents->rows.assign(fld.rows, {0, fld.gates});
  } else if (extents != nullptr) {
    // Charges only the entries about to be added, this ray's and those of rays skipped since the
    // last row.
    MIRVOK_TRY(charge(8 * (uint64_t{ray} + 1 - std::min<uint64_t>(extents->rows.size(), ray)), GRID));
  }
  if (extents != nullptr) {
    // Rays without this moment since the last row get an empty span: with five rows stored and ray
    // 7 arriving, rows 5 and 6 become {0, 0}. The next line then lands at index ray.
    extents->rows.resize(ray, {0, 0});
    extents->rows.emplace_back(static_cast<uint32_t>(lead), static_cast<uint32_t>(ray_gates));
  }
  const model::StorageKind kind = fld.data.kind();
  const bool storage_wide = kind == model::StorageKind::U16;
  const bool storage_narrow = kind == model::StorageKind::U8;
  // The word size of the first ray fixes the field's storage; a later ray of the other size is an
  // error, not a conversion.
  if ((wide && !storage_wide) || (!wide && !storage_narrow)) {
    return fail(NexradError::invalid(
        0, fmt::format("moment {}: {}", fld.name.as_str(),
                       model::FieldError::storage_mismatch(fld.data.storage_name(), wide ? "u16" : "u8").message())));
  }
  if (wide && m.data.size() % 2 != 0) {
    return fail(NexradError::invalid(0, fmt::format("moment {}: {}", fld.name.as_str(),
                                                    model::FieldError::odd_byte_length(m.data.size()).message())));
  }
  Status<model::FieldError> pushed;
  if (wide) {
    thread_local std::vector<uint16_t> scratch;
    // The buffer keeps its memory between calls, so it is reset to 0 each time; gates before the
    // lead would otherwise show codes of an earlier ray.
    scratch.assign(ray_gates, uint16_t{0});
    for (size_t i = 0; i < own_gates; ++i) {
      const uint16_t code = *load_be<uint16_t>(m.data, 2 * i);
      // Gate i covers repeat field gates from lead + i * repeat: with lead 3 and repeat 2, gate 1
      // lands on field gates 5 and 6.
      std::fill_n(scratch.begin() + static_cast<std::ptrdiff_t>(lead + i * repeat), repeat, code);
    }
    pushed = fld.push_row<uint16_t>(ray, std::span<const uint16_t>(scratch), uint16_t{0}, "u16");
  } else if (lead == 0 && repeat == 1) {
    // With no shift or repeat, single bytes need no decoding, so the row is pushed straight from
    // the message without a copy into the buffer.
    std::span<const uint8_t> row(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size());
    pushed = fld.push_row<uint8_t>(ray, row, uint8_t{0}, "u8");
  } else {
    thread_local std::vector<uint8_t> scratch;
    scratch.assign(ray_gates, uint8_t{0});
    const auto* codes = reinterpret_cast<const uint8_t*>(m.data.data());
    for (size_t i = 0; i < own_gates; ++i) {
      std::fill_n(scratch.begin() + static_cast<std::ptrdiff_t>(lead + i * repeat), repeat, codes[i]);
    }
    pushed = fld.push_row<uint8_t>(ray, std::span<const uint8_t>(scratch), uint8_t{0}, "u8");
  }
  if (!pushed) {
    return fail(NexradError::invalid(0, fmt::format("moment {}: {}", fld.name.as_str(), pushed.error().message())));
  }
  const uint64_t new_cap = storage_capacity_bytes(fld);
  if (new_cap != old_cap) {
    // The old capacity was charged before, so it is taken out and the new one put in. The
    // comparison keeps the unsigned subtraction from wrapping. The total is checked again because
    // the vector may grow by more than the need computed above.
    const uint64_t base = budget.used > old_cap ? budget.used - old_cap : 0;
    budget.used = base + new_cap;
    if (budget.used > budget.limit) {
      return fail(NexradError::limit(
          fmt::format("{} grew decoded output to {} bytes (limit {})", GRID, budget.used, budget.limit)));
    }
  }
  return {};
}

// Keeps the first message of type 2 and of type 5, and puts the segments of type 18 together until
// one complete message exists. The bytes are copied, so the caller's buffer need not outlive the
// call.
void VolumeBuilder::keep_first(const MessageHeader& header, Bytes body) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  if (header.message_type == 2 || header.message_type == 5) {
    auto& first = header.message_type == 2 ? first_rda_status : first_vcp;
    if (!first) first = passthrough::KeptMessage{header.channel, std::vector<uint8_t>(bytes, bytes + body.size())};
    return;
  }
  if (header.message_type != 18 || first_adaptation) return;
  // Segments 1 to n in order make the message; anything else starts it again.
  const uint16_t segment = header.segment_number == 0 ? 1 : header.segment_number;
  if (segment == 1) {
    adaptation_segments = passthrough::KeptMessage{header.channel, {}};
    adaptation_next_segment = 1;
  }
  // A segment out of turn is skipped and those collected so far remain: after 1, 2 and 4 the next
  // accepted is 3, or a new 1, which clears the collection.
  if (segment != adaptation_next_segment) return;
  adaptation_segments.body.insert(adaptation_segments.body.end(), bytes, bytes + body.size());
  adaptation_next_segment += 1;
  // Moving the collection out also ends the work, since the test above returns once
  // first_adaptation is set.
  if (segment >= header.segment_count) first_adaptation = std::move(adaptation_segments);
}

// Reads what the volume needs from a message that is not a radial and keeps its frame. Type 5
// gives the pattern number and cut angles, the first suitable type 18 message gives frequency,
// beam width and gain, and types other than 5 are counted as skipped even when read.
void VolumeBuilder::metadata_message(Bytes header_bytes, const MessageHeader& header, Bytes body,
                                     Bytes frame_rest) {
  // Only messages before the first decoded ray qualify for the kept set.
  if (decoded_ray_count == 0) keep_first(header, body);
  if (header.message_type == 5) {
    // The number occupies bytes 4 and 5, so the body needs at least six.
    if (body.size() > 5) {
      const uint16_t n = *load_be<uint16_t>(body, 4);
      if (n != 0) set_vcp_number(n);
    }
    auto vcp = messages::VolumeCoveragePattern::decode(body);
    if (vcp) {
      // The angles are replaced only when decoding succeeds, so a damaged message leaves the
      // previous pattern in force. Their count decides which elevation numbers later radials may
      // use.
      vcp_cut_angles.clear();
      for (const auto& c : vcp->cuts) vcp_cut_angles.push_back(c.elevation_angle_deg);
    }
  } else {
    skipped_message_count += 1;
    if (header.message_type == 18 && !adaptation_taken &&
        (header.segment_number == 0 || header.segment_number == 1) && (header.channel & 8) != 0 &&
        body.size() >= 1140) {
      adaptation_taken = true;
      // The reads here reach byte 1140 at most (1136 + 4), the size the condition requires, so the
      // dereferenced loads stay inside the body.
      const int32_t mhz = *load_be<int32_t>(body, 1092);
      volume.frequency_hz.clear();
      // The value is in MHz: 2800 becomes 2.8e9 Hz. Outside 1000 to 40000 the list stays empty.
      if (mhz >= 1000 && mhz <= 40000) volume.frequency_hz.push_back(static_cast<double>(mhz) * 1'000'000.0);
      const float beam = *load_be<float>(body, 1132);
      // NaN fails both comparisons, so an unreadable value clears the widths in the same way as
      // one out of range. The gain below follows the same rule.
      if (beam >= 0.1f && beam <= 10.0f) {
        volume.beam_width_h_deg = beam;
        volume.beam_width_v_deg = beam;
      } else {
        volume.beam_width_h_deg.reset();
        volume.beam_width_v_deg.reset();
      }
      const float gain = *load_be<float>(body, 1136);
      if (gain >= 20.0f && gain <= 60.0f) {
        volume.antenna_gain_h_db = gain;
        volume.antenna_gain_v_db = gain;
      } else {
        volume.antenna_gain_h_db.reset();
        volume.antenna_gain_v_db.reset();
      }
    }
  }
  if (header_bytes.size() != 16) return;
  if (kept_fixed_count >= FIXED_KEPT_MAX) {
    frames_not_kept += 1;
    return;
  }
  // Takes whichever is longer, so bytes of the frame that follow the decoded body are kept too.
  Bytes longer = frame_rest.size() > body.size() ? frame_rest : body;
  const size_t n = std::min<size_t>(2404, longer.size());
  const size_t start = kept_frames.size();
  // A kept frame is 2432 bytes: 12 left at zero, the 16-byte header and up to 2404 of content.
  // Shorter content leaves zeros at the end, which keeps the frame size constant.
  kept_frames.resize(start + 2432, 0);
  std::memcpy(kept_frames.data() + start + 12, header_bytes.data(), 16);
  if (n > 0) std::memcpy(kept_frames.data() + start + 28, longer.data(), n);
  kept_fixed_count += 1;
  kept_headers.push_back(header);
}

// Keeps a message found among the radials together with its place, so that it can be put back
// there. Beyond the count or byte limit the frame is dropped, and this is reported once.
void VolumeBuilder::in_volume_message(Bytes frame) {
  if (in_volume.size() >= passthrough::IN_VOLUME_MESSAGES_MAX ||
      frame.size() > passthrough::IN_VOLUME_BYTES_MAX - in_volume_bytes) {
    if (!in_volume_full) {
      problems.push_back(fmt::format("messages among the radials beyond {} or {} bytes are not kept for a rewrite",
                                     passthrough::IN_VOLUME_MESSAGES_MAX, passthrough::IN_VOLUME_BYTES_MAX));
    }
    in_volume_full = true;
    return;
  }
  passthrough::InVolumeMessage m;
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  m.frame.assign(bytes, bytes + frame.size());
  m.radials_before = decoded_ray_count;
  // Names the ray the message followed; it stays empty before the first decoded radial.
  if (decoded_ray_count > 0 && last_sweep) m.after = std::pair{*last_sweep, last_ray};
  in_volume_bytes += frame.size();
  in_volume.push_back(std::move(m));
}

// Keeps a message of variable length if its whole body is present, meaning the declared size
// equals the body plus its 16-byte header, and if the count, byte and budget limits allow.
// Otherwise it is only counted as not kept.
void VolumeBuilder::variable_message(Bytes header_bytes, const MessageHeader& header, Bytes body) {
  skipped_message_count += 1;
  const uint64_t declared = header.size_bytes();
  // The 28 are the 12 zero bytes and the 16-byte header stored before the body, so a body of 100
  // bytes costs 128.
  const uint64_t cost = uint64_t{body.size()} + 28;
  if (declared == uint64_t{body.size()} + 16 && variable_kept_count < 1024 &&
      variable_kept_bytes + cost <= 16'777'216 && budget_left() >= cost && header_bytes.size() == 16) {
    // Added directly, because the condition has already compared the cost with what is left.
    budget.used += cost;
    const size_t start = kept_frames.size();
    kept_frames.resize(start + 28, 0);
    std::memcpy(kept_frames.data() + start + 12, header_bytes.data(), 16);
    const auto* src = reinterpret_cast<const uint8_t*>(body.data());
    kept_frames.insert(kept_frames.end(), src, src + body.size());
    variable_kept_bytes += cost;
    variable_kept_count += 1;
    kept_headers.push_back(header);
  } else {
    frames_not_kept += 1;
  }
}

}  // namespace mirvok_radar_io_nexrad::builder

namespace mirvok_radar_io_nexrad::builder {

namespace {

// Copies a field into the next larger integer type to gain a code no value can have: 256 for 8-bit
// data, 65536 for 16-bit. Existing codes and their markers keep their numbers; only the fill
// changes, and it is written to the gates outside each row's extent. The values vector must
// already hold rows times gates elements.
template <class Wide, class Narrow>
model::IntData<Wide> widened(const model::Field& field, const model::IntData<Narrow>& narrow,
                             const RowExtents& extents, std::vector<Wide>& values) {
  constexpr Wide fill = Wide{std::numeric_limits<Narrow>::max()} + 1;
  const model::IntCoding<Narrow>& c = narrow.coding;
  model::IntData<Wide> out;
  out.coding.transform = c.transform;
  if (c.valid_range) out.coding.valid_range = std::pair<Wide, Wide>{c.valid_range->first, c.valid_range->second};
  if (c.undetect) out.coding.undetect = *c.undetect;
  if (c.range_folded) out.coding.range_folded = *c.range_folded;
  out.coding.fill = fill;
  const size_t gates = field.gates;
  for (uint32_t r = 0; r < field.rows; ++r) {
    const size_t at = static_cast<size_t>(r) * gates;
    std::pair<uint32_t, uint32_t> span{0, field.gates};
    // A row the field marks absent has no gates of its own, whatever its extent says, so all of it
    // becomes fill. Rows past the recorded extents count as full.
    if (field.is_absent_row(r)) span = {0, 0};
    else if (r < extents.rows.size()) span = extents.rows[r];
    // The limits keep begin <= end <= gates, so the three parts below exactly cover the row. With
    // 10 gates and extent {3, 7}, gates 0 to 2 and 7 to 9 are filled and 3 to 6 are copied.
    const size_t begin = std::min<size_t>(span.first, gates);
    const size_t end = std::min<size_t>(std::max<size_t>(span.second, begin), gates);
    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(at), begin, fill);
    for (size_t g = begin; g < end; ++g) values[at + g] = narrow.values[at + g];
    std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(at + end), gates - end, fill);
  }
  out.values = std::move(values);
  return out;
}

}  // namespace

// Run when a sweep is finished, for fields that have row extents: it separates gates no ray
// reached from gates the radar reported as code 0. Storage doubles in width, and the budget is
// adjusted to the new size.
Status<NexradError> mark_unfilled_gates(model::Field& field, const RowExtents& extents,
                                        mirvok_radar_core::DecodeBudget& budget) {
  const uint64_t elements = uint64_t{field.rows} * field.gates;
  // If the field holds fewer values than its rows and gates call for, reading by row would run
  // past the end, so it is left as it is.
  if (elements > field.data.len()) return {};
  const uint64_t old_bytes = storage_capacity_bytes(field);
  // Tests the budget as if the old storage were already gone, since the new one replaces it. It
  // changes nothing itself; the total is updated at the end, after the data have been replaced.
  const auto grow = [&](uint64_t element_size) -> Status<NexradError> {
    const uint64_t base = budget.used > old_bytes ? budget.used - old_bytes : 0;
    const uint64_t left = base > budget.limit ? 0 : budget.limit - base;
    if (elements * element_size > left) {
      return fail(NexradError::limit(
          fmt::format("{} grew decoded output to {} bytes (limit {})", GRID, base + elements * element_size, budget.limit)));
    }
    return {};
  };
  try {
    if (const auto* u8 = std::get_if<model::IntData<uint8_t>>(&field.data.base())) {
      // Must come before the allocation on the next line, so that a field over the limit is
      // refused without taking the memory.
      MIRVOK_TRY(grow(2));
      std::vector<uint16_t> values(static_cast<size_t>(elements));
      // The source values live inside field.data, so the widened copy is complete before the
      // assignment destroys them.
      field.data = widened<uint16_t>(field, *u8, extents, values);
    } else if (const auto* u16 = std::get_if<model::IntData<uint16_t>>(&field.data.base())) {
      MIRVOK_TRY(grow(4));
      std::vector<int32_t> values(static_cast<size_t>(elements));
      field.data = widened<int32_t>(field, *u16, extents, values);
    } else {
      // Other storage kinds have no wider form here and stay unchanged.
      return {};
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as a limit error like the others; the old data are still
    // in place, because they are replaced only after the new values exist.
    return fail(NexradError::limit(fmt::format("{}: {}", GRID, model::FieldError::dimensions().message())));
  }
  // Uses the size measured on entry, as the field now reports its new storage.
  const uint64_t base = budget.used > old_bytes ? budget.used - old_bytes : 0;
  budget.used = base + storage_capacity_bytes(field);
  return {};
}

}  // namespace mirvok_radar_io_nexrad::builder
