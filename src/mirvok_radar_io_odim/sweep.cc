// One ODIM datasetN group into one sweep: geometry from the first data plane, angles and ray
// times from the how arrays or the what times, how values, calibration, and every plane.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_odim/odim.h"

namespace mirvok_radar_io_odim::odim {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;

namespace {

// Upper bound on nbins, tested in decode_sweep before the budget charge and before any per-ray or
// per-gate storage is sized from the file's numbers.
constexpr uint64_t MAX_GATES = 16384;

enum class RangeUnit : uint8_t { Metres, Kilometres, Unknown };

// Tells how rstart is to be read. The Conventions attribute is tested first, trimmed and matched
// exactly, then the software name; with neither match the caller has to judge by the size of the
// value.
RangeUnit rstart_unit(const H5File& file) {
  if (auto c = file.attr("/", "Conventions"); c && c->text() && h5::trim(*c->text()) == "ODIM_H5/V2_4")
    return RangeUnit::Metres;
  if (auto s = file.attr("/how", "software"); s && s->text() && *s->text() == "mirvok-radar-tools")
    return RangeUnit::Kilometres;
  return RangeUnit::Unknown;
}

// Dataset how first, then root how; each key consumed in the list it was found in.
struct SweepHow {
  // Both lists are held by reference, so they must outlive this object; only the two key sets are
  // owned here.
  const How& dataset;
  const How& root;
  KeySet dataset_used;
  KeySet root_used;

  std::optional<double> get(std::string_view name) const {
    if (auto v = dataset.number(name)) return v;
    return root.number(name);
  }
  // Callers pass the result of their own validity test as flag. A value that was found but
  // rejected is not marked, so a rejected dataset value still comes out of ds_how.unused and is
  // kept as an attribute. The lookup order must match get, or the key would be marked in the wrong
  // list.
  void used(std::string_view name, bool flag) {
    if (!flag) return;
    if (dataset.number(name)) {
      dataset_used.emplace(name);
    } else if (root.number(name)) {
      root_used.emplace(name);
    }
  }
};

// Fallback for files without per-ray time arrays. It spreads the rays evenly between the start and
// end times. Without a start time every entry stays NaN; without an end time, or with both equal,
// all rays share the start time. nrays must not be zero, because it is used as a divisor and a
// modulus.
std::vector<double> ray_times_from_what(const H5File& file, const std::string& d, uint64_t nrays) {
  const std::string what = fmt::format("/{}/what", d);
  auto start = parse_datetime_pair(file, what, "startdate", "starttime");
  auto end = parse_datetime_pair(file, what, "enddate", "endtime");
  std::vector<double> out(nrays, std::numeric_limits<double>::quiet_NaN());
  if (!start) return out;
  const double s = static_cast<double>(start->unix_seconds());
  const double e = end ? static_cast<double>(end->unix_seconds()) : s;
  if (s == e) {
    std::fill(out.begin(), out.end(), s);
    return out;
  }
  const double dt = (e - s) / static_cast<double>(nrays);
  int64_t a1 = 0;
  // a1gate may be stored as an integer or as a double; a double counts only if it is whole.
  // Otherwise a1 stays 0 and ray 0 is taken as the first one measured.
  if (auto a = file.attr(fmt::format("/{}/where", d), "a1gate")) {
    if (const auto* i = std::get_if<int64_t>(&a->v)) {
      a1 = *i;
    } else if (const auto* f = std::get_if<double>(&a->v); f && std::trunc(*f) == *f) {
      a1 = mirvok_radar_base::saturating_cast<int64_t>(*f);
    }
  }
  const auto n = static_cast<int64_t>(nrays);
  // The % operator keeps the sign of its left side, so n is added and the remainder taken again:
  // with n = 360, -1 becomes 359.
  a1 = ((a1 % n) + n) % n;
  for (uint64_t i = 0; i < nrays; ++i) {
    // k is the ray's place in time order, where ray a1 comes first. With 4 rays, a1 = 1, s = 0 and
    // e = 40, dt is 10: ray 1 gets k = 0 and time 5, while ray 0 gets k = 3 and time 35.
    const auto k = static_cast<uint64_t>((n - a1 + static_cast<int64_t>(i)) % n);
    out[i] = s + dt * 0.5 + dt * static_cast<double>(k);
  }
  return out;
}

// Midpoint of a ray in [0, 360). A stop below the start means the ray crosses north, so a turn is
// added first: 359 and 1 become 359 and 361, the middle is 360, and the result is 0. NaN or
// infinity skips the wrapping and is passed on.
float mid_azimuth(double start, double stop) {
  if (stop < start) stop += 360.0;
  double mid = stop * 0.5 + start * 0.5;
  if (std::isfinite(mid)) {
    mid = std::fmod(mid, 360.0);
    if (mid < 0) mid += 360.0;
    // From this value up, the cast to float would round to 360, which lies outside the range, so
    // the result is set to 0 here.
    if (mid >= 359.99998474121094) mid = 0.0;
  }
  return static_cast<float>(mid);
}

// The comparison is made in float because the volume's values are floats; a double from the file
// would seldom equal one exactly. A missing value on either side counts as different.
bool same_f32(std::optional<double> v, std::optional<float> volume) {
  return v && std::isfinite(*v) && volume && static_cast<float>(*v) == *volume;
}

}  // namespace

Result<DecodedSweep> decode_sweep(const H5File& file, const std::string& d, uint32_t sweep_number, const How& root_how,
                                  const VolumeAntenna& antenna, mirvok_radar_core::DecodeBudget& budget) {
  const std::string where = fmt::format("/{}/where", d);
  const std::string group = fmt::format("/{}", d);
  const auto elangle = attr_f64(file, where, "elangle");
  // The elevation angle is the one where value that has no fallback; rstart and rscale may be
  // absent.
  if (!elangle) return fail(OdimError::invalid(fmt::format("{} has no where/elangle", d)));
  const double rstart = attr_f64(file, where, "rstart").value_or(0.0);
  const double rscale = attr_f64(file, where, "rscale").value_or(0.0);

  const How ds_how = How::read(file, fmt::format("/{}/how", d));
  SweepHow how{ds_how, root_how, {}, {}};

  const auto ni = how.get("NI");
  // The bound is above zero because a smaller positive double would become 0 when cast to float
  // for the Nyquist velocity.
  const bool ni_ok = ni && *ni > 7.006492321624085e-46;
  how.used("NI", ni_ok);
  std::optional<float> scan_rate;
  const auto rpm = how.get("rpm");
  const bool rpm_ok = rpm && *rpm > 0;
  how.used("rpm", rpm_ok);
  if (rpm_ok) {
    // One turn per minute is 360 degrees in 60 seconds, so 3 rpm gives 18 degrees per second.
    scan_rate = static_cast<float>(*rpm * 6.0);
  } else {
    // Read only when rpm is missing or not positive. If both are present, antspeed is not marked
    // as used and so is not lost.
    const auto speed = how.get("antspeed");
    const bool ok = speed && *speed > 0;
    how.used("antspeed", ok);
    if (ok) scan_rate = static_cast<float>(*speed);
  }
  const auto pw = how.get("pulsewidth");
  // The range test is on the value as stored; it is scaled by 1e-6 where it is used, so 2 becomes
  // 2e-6.
  const bool pw_ok = pw && *pw >= 0.05 && *pw <= 10.0;
  how.used("pulsewidth", pw_ok);
  const auto rch = how.get("radconstH");
  const auto rcv = how.get("radconstV");
  how.used("radconstH", rch.has_value());
  how.used("radconstV", rcv.has_value());
  // Gains go only into the calibration, which exists only when a radar constant does. Without one,
  // this returns before marking the key, so the gain is still kept as an attribute.
  auto gain = [&](std::string_view key) -> std::optional<double> {
    if (!rch && !rcv) return std::nullopt;
    const auto g = how.get(key);
    const bool ok = g && *g > 0;
    how.used(key, ok);
    return ok ? g : std::nullopt;
  };
  const auto agh = gain("antgainH");
  const auto agv = gain("antgainV");
  DecodedSweep out;
  if (rch || rcv) {
    m::RadarCalibration cal;
    if (pw_ok) cal.pulse_width = static_cast<float>(*pw * 1e-6);
    if (agh) cal.antenna_gain_h = static_cast<float>(*agh);
    if (agv) cal.antenna_gain_v = static_cast<float>(*agv);
    if (rch) cal.radar_constant_h = static_cast<float>(*rch);
    if (rcv) cal.radar_constant_v = static_cast<float>(*rcv);
    out.calibration = std::move(cal);
  }
  // Values that only repeat the volume's are not kept again on the sweep.
  if (same_f32(ds_how.number("beamwH"), antenna.beam_width_h_deg)) how.dataset_used.emplace("beamwH");
  if (same_f32(ds_how.number("beamwV"), antenna.beam_width_v_deg)) how.dataset_used.emplace("beamwV");
  if (same_f32(ds_how.number("antgainH"), antenna.antenna_gain_h_db)) how.dataset_used.emplace("antgainH");
  if (same_f32(ds_how.number("antgainV"), antenna.antenna_gain_v_db)) how.dataset_used.emplace("antgainV");
  // One number stands for both beam widths here, so it is a repeat only if it equals the
  // horizontal and the vertical width of the volume.
  if (auto bw = ds_how.number("beamwidth"); bw && antenna.beam_width_h_deg && antenna.beam_width_v_deg &&
                                            static_cast<float>(*bw) == *antenna.beam_width_h_deg &&
                                            static_cast<float>(*bw) == *antenna.beam_width_v_deg)
    how.dataset_used.emplace("beamwidth");
  // The stored value is multiplied by 1e6 before the comparison, since the volume holds it in
  // hertz.
  if (auto rx = ds_how.number("RXbandwidth");
      rx && antenna.receiver_bandwidth_hz && static_cast<float>(*rx * 1e6) == *antenna.receiver_bandwidth_hz)
    how.dataset_used.emplace("RXbandwidth");

  std::vector<std::pair<uint32_t, std::string>> planes;
  for (auto& c : file.child_names(group))
    if (auto n = numbered(c, "data")) planes.emplace_back(*n, std::move(c));
  // Sorted by number and not by text, so data2 comes before data10. The first plane after sorting
  // sets the shape of the sweep.
  std::stable_sort(planes.begin(), planes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (planes.empty()) return fail(OdimError::invalid(fmt::format("{} has no dataM planes", d)));

  // Opened here for its dimensions and kept, so that the plane loop can move it in and not open it
  // twice.
  MIRVOK_TRY_ASSIGN(auto first, file.dataset(fmt::format("/{}/{}/data", d, planes[0].second)));
  if (first.dims.size() != 2) return fail(OdimError::invalid(fmt::format("{} data has rank {} (need 2)", d, first.dims.size())));
  const uint64_t nrays = first.dims[0];
  const uint64_t nbins = first.dims[1];
  if (nrays == 0 || nbins == 0) return fail(OdimError::invalid(fmt::format("{} data plane is empty", d)));
  if (nbins > MAX_GATES)
    return fail(OdimError::limit(fmt::format("{} declares {} gates per radial (limit {})", d, nbins, MAX_GATES)));
  // A missing, zero, negative or non-finite rscale gives a gate spacing of 1.
  const double spacing = rscale > 0 && std::isfinite(rscale) ? rscale : 1.0;
  double start_m = rstart;
  switch (rstart_unit(file)) {
    case RangeUnit::Metres: break;
    case RangeUnit::Kilometres: start_m = rstart * 1000.0; break;
    // With no hint about the unit, a value above 20 is taken as metres and anything else as
    // kilometres: 250 stays 250, while 15 becomes 15000. The rstart test for kept attributes below
    // uses the same limit, so change both together.
    case RangeUnit::Unknown: start_m = rstart > 20 ? rstart : rstart * 1000.0; break;
  }
  // The start is rounded to a thousandth of a metre, then half a gate is added to move from the
  // edge to the centre: start 0 with spacing 500 gives 250.
  const double first_center = std::round(start_m * 1000.0) / 1000.0 + spacing / 2.0;
  // Charged before the per-ray vectors are resized, so a huge ray count fails here and not in an
  // allocation.
  if (auto s = budget.charge(nrays, 32, "ODIM_H5 sweep rays"); !s) return fail(OdimError::limit(s.error()));

  m::Sweep& sweep = out.sweep;
  sweep.sweep_number = sweep_number;
  sweep.fixed_angle = static_cast<float>(*elangle);
  sweep.sweep_mode = m::SweepMode::of(m::SweepMode::Kind::AzimuthSurveillance);
  sweep.follow_mode = m::FollowMode::of(m::FollowMode::Kind::None);
  sweep.range = m::RangeCoord(m::UniformRange{static_cast<uint32_t>(nbins), first_center, spacing});
  sweep.target_scan_rate = scan_rate;

  const std::string how_path = fmt::format("/{}/how", d);
  // An array whose length differs from nrays is treated as absent, which makes the indexing by ray
  // below valid and lets the next fallback apply.
  auto per_ray = [&](std::string_view n) -> std::optional<std::vector<double>> {
    auto a = attr_array(file, how_path, n);
    if (!a || a->size() != nrays) return std::nullopt;
    return a;
  };
  sweep.azimuth.resize(nrays);
  auto startaz = per_ray("startazA");
  auto stopaz = per_ray("stopazA");
  if (startaz && stopaz) {
    for (uint64_t i = 0; i < nrays; ++i) sweep.azimuth[i] = mid_azimuth((*startaz)[i], (*stopaz)[i]);
  } else if (startaz) {
    for (uint64_t i = 0; i < nrays; ++i) {
      const double stop = i + 1 < nrays ? (*startaz)[i + 1] : (*startaz)[0] + 360.0;
      sweep.azimuth[i] = mid_azimuth((*startaz)[i], stop);
    }
  } else {
    // Without start azimuths the rays are spread evenly from north, each at the centre of its
    // share: 4 rays give 45, 135, 225 and 315.
    const auto n = static_cast<float>(nrays);
    for (uint64_t i = 0; i < nrays; ++i)
      sweep.azimuth[i] = std::fmod((static_cast<float>(i) + 0.5f) * 360.0f / n, 360.0f);
  }
  sweep.elevation.resize(nrays);
  auto startel = per_ray("startelA");
  auto stopel = per_ray("stopelA");
  auto elangles = per_ray("elangles");
  // Start and stop arrays are preferred, then elangles, then the single dataset angle. Half of a
  // pair is not used.
  for (uint64_t i = 0; i < nrays; ++i) {
    if (startel && stopel) {
      sweep.elevation[i] = static_cast<float>((*stopel)[i] * 0.5 + (*startel)[i] * 0.5);
    } else if (elangles) {
      sweep.elevation[i] = static_cast<float>((*elangles)[i]);
    } else {
      sweep.elevation[i] = static_cast<float>(*elangle);
    }
  }
  auto startt = per_ray("startazT");
  auto stopt = per_ray("stopazT");
  if (startt && stopt) {
    out.ray_times.resize(nrays);
    for (uint64_t i = 0; i < nrays; ++i) out.ray_times[i] = (*stopt)[i] * 0.5 + (*startt)[i] * 0.5;
  } else {
    out.ray_times = ray_times_from_what(file, d, nrays);
  }

  {
    Passthrough kept(1, budget);
    MIRVOK_TRY(kept.push_object(file, group, "", {}));
    MIRVOK_TRY(kept.push_object(file, group + "/what", "what", {}));
    const RangeUnit unit = rstart_unit(file);
    // The test returns true only for values that agree with the decoded sweep. A declared nrays or
    // nbins that differs from the real data shape returns false, as does any name not listed.
    MIRVOK_TRY(kept.push_object(file, where, "where", [&](std::string_view n) {
      const auto v = attr_f64(file, where, n);
      if (n == "elangle") return v.has_value();
      if (n == "rstart") return v && (unit != RangeUnit::Unknown || *v <= 20);
      if (n == "rscale") return v && *v > 0 && std::isfinite(*v);
      if (n == "nrays") return v && *v == static_cast<double>(nrays);
      if (n == "nbins") return v && *v == static_cast<double>(nbins);
      return false;
    }));
    // Must come after every how.used call and every dataset_used insertion above, since whatever
    // is not marked by now is kept as an attribute.
    for (auto& [n, v] : ds_how.unused(how.dataset_used)) MIRVOK_TRY(kept.push("how", n, std::move(v)));
    // The names skipped here are the groups handled elsewhere in this function.
    MIRVOK_TRY(kept.push_tree(file, group, [](std::string_view n) {
      return n == "what" || n == "where" || n == "how" || numbered(n, "data") || numbered(n, "quality");
    }));
    sweep.attrs = std::move(kept).take();
  }
  // Filled with zeros only to give it one entry per ray; the times worked out above are returned
  // in out.ray_times.
  sweep.time.assign(nrays, 0.0);
  if (ni_ok) sweep.ray_variables.nyquist_velocity = std::vector<float>(nrays, static_cast<float>(*ni));
  if (pw_ok) sweep.ray_variables.pulse_width = std::vector<float>(nrays, static_cast<float>(*pw * 1e-6));

  const Layout layout{nrays, nbins};
  for (size_t p = 0; p < planes.size(); ++p) {
    const std::string& pname = planes[p].second;
    const std::string ppath = fmt::format("/{}/{}", d, pname);
    h5::H5Dataset ds;
    if (p == 0) {
      // first is empty after this move, so nothing later may read it; nrays and nbins were copied
      // out earlier.
      ds = std::move(first);
    } else {
      MIRVOK_TRY_ASSIGN(ds, file.dataset(ppath + "/data"));
    }
    std::string quantity;
    if (auto q = file.attr(ppath + "/what", "quantity"); q && q->text()) {
      quantity = *q->text();
    } else {
      // A plane without a quantity is named after its group in capitals, so data1 becomes DATA1.
      quantity = pname;
      for (auto& ch : quantity) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    m::FieldName name = m::FieldName::parse(quantity);
    // A repeated quantity gets its group name added: a second DBZH found in data3 becomes
    // DBZH_data3.
    if (sweep.field(name) != nullptr) name = m::FieldName::parse(fmt::format("{}_{}", quantity, pname));
    MIRVOK_TRY_ASSIGN(auto field, plane_field(file, ppath, std::move(ds), name, layout, budget));
    // An empty result is not an error: the plane is counted in left_out and the sweep goes on
    // without it.
    if (!field) {
      ++out.left_out;
      continue;
    }
    if (field->name.as_str() == "TH") {
      field->quantity = m::Quantity::TotalPower;
      field->attrs.units = "dBZ";
    }
    std::vector<m::Field> quality;
    for (const auto& q : quality_names(file, ppath)) {
      MIRVOK_TRY_ASSIGN(auto qf, quality_field(file, fmt::format("{}/{}", ppath, q),
                                               m::FieldName::parse(fmt::format("{}_{}", field->name.as_str(), q)),
                                               {field->name}, layout, budget));
      if (!qf) {
        ++out.left_out;
        continue;
      }
      quality.push_back(std::move(*qf));
    }
    // The quality names are linked before the field is moved into the sweep, and the quality
    // fields follow it, so each comes after the data it describes.
    for (const auto& qf : quality) field->attrs.ancillary_variables.push_back(qf.name);
    if (sweep.field(field->name) != nullptr) {
      ++out.left_out;
    } else {
      (void)sweep.add_field(std::move(*field));
    }
    for (auto& qf : quality) {
      if (sweep.field(qf.name) != nullptr) {
        ++out.left_out;
      } else {
        (void)sweep.add_field(std::move(qf));
      }
    }
  }
  // Collected once all planes are in and before the dataset-level quality fields are added, so it
  // lists data fields only. Names are stored, not pointers, and each field is looked up again when
  // needed.
  std::vector<m::FieldName> data_names;
  for (const auto& f : sweep.fields)
    if (!f.attrs.is_quality_field.value_or(false)) data_names.push_back(f.name);
  for (const auto& q : quality_names(file, group)) {
    // Named by its own what/quantity (CLASS, QIND, ...), as xradar names it, unless that name is
    // taken or missing: then by its group ("quality1").
    const std::string qpath = fmt::format("/{}/{}", d, q);
    std::string qname = q;
    if (auto a = file.attr(qpath + "/what", "quantity"); a && a->text() && !a->text()->empty()) {
      const auto taken = m::FieldName::parse(*a->text());
      if (sweep.field(taken) == nullptr) qname = *a->text();
    }
    MIRVOK_TRY_ASSIGN(auto qf, quality_field(file, qpath, m::FieldName::parse(qname), data_names, layout, budget));
    if (!qf || sweep.field(qf->name) != nullptr) {
      ++out.left_out;
      continue;
    }
    // The name is linked to every data field before qf is moved into the sweep.
    for (const auto& n : data_names)
      if (auto* f = sweep.field(n)) f->attrs.ancillary_variables.push_back(qf->name);
    (void)sweep.add_field(std::move(*qf));
  }
  // Hands the caller the root how keys that this sweep used.
  out.root_keys = std::move(how.root_used);
  return out;
}

}  // namespace mirvok_radar_io_odim::odim
