// The ODIM_H5 volume: object check, source texts, time, site, provenance, frequency and antenna
// values of the root groups, then the datasets in N order, calibrations, kept root attributes,
// ray times relative to the time reference and the seal.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <locale>
#include <map>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_odim/odim.h"

namespace mirvok_radar_io_odim::odim {

namespace m = mirvok_radar_core::model;
using mirvok_radar_base::fail;

// Decodes an ODIM_H5 file into a sealed volume. The public decode makes a fresh view and passes it
// to decode_view, which checks the object type, fills the volume-wide values from the root groups
// and then decodes the datasets one by one in number order. Root how keys that supplied a value
// are gathered in root_used along the way, so that the rest can be kept as plain attributes
// afterwards. Ray times arrive as absolute seconds and become relative only once the time
// reference is final, just before the seal.
std::optional<double> attr_f64(const H5File& file, const std::string& group, std::string_view name) {
  auto a = file.attr(group, name);
  return a ? a->number() : std::nullopt;
}

// A scalar counts as an array of one element, and integers are converted to double. Text and other
// types give none, the same as a missing attribute.
std::optional<std::vector<double>> attr_array(const H5File& file, const std::string& group, std::string_view name) {
  auto a = file.attr(group, name);
  if (!a) return std::nullopt;
  if (const auto* f = std::get_if<double>(&a->v)) return std::vector<double>{*f};
  if (const auto* i = std::get_if<int64_t>(&a->v)) return std::vector<double>{static_cast<double>(*i)};
  if (const auto* fs = std::get_if<std::vector<double>>(&a->v)) return *fs;
  if (const auto* is = std::get_if<std::vector<int64_t>>(&a->v)) {
    std::vector<double> out(is->size());
    for (size_t k = 0; k < is->size(); ++k) out[k] = static_cast<double>((*is)[k]);
    return out;
  }
  return std::nullopt;
}

namespace {

// The caller must make sure that at + n lies within the text, as nothing is checked here. Signs
// and spaces are refused, so "+1" is not a number.
std::optional<unsigned> digits(std::string_view s, size_t at, size_t n) {
  unsigned v = 0;
  for (size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[k] - '0');
  }
  return v;
}

// Upper case by the Unicode simple case mapping (the C.UTF-8 locale's), ASCII only where the
// platform lacks that locale. The text is valid UTF-8 (strings are decoded lossily).
std::string upper(std::string_view s) {
  // Built once on first use; the constructor throws where the locale does not exist, and the empty
  // optional remembers that.
  static const std::optional<std::locale> utf8 = []() -> std::optional<std::locale> {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The single-byte path also takes a sequence cut off at the end of the text, which keeps s[i +
    // k] below in range.
    if (n == 1 || !utf8 || i + n > s.size()) {
      out.push_back(static_cast<char>(std::toupper(b)));
      ++i;
      continue;
    }
    // The mask strips the length bits of the lead byte. For C3 A9 (é), n is 2 and the mask 0x1F,
    // so cp becomes (3 << 6) | 0x29 = 0xE9; its upper case 0xC9 is written back as C3 89.
    char32_t cp = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    const auto up = static_cast<char32_t>(std::toupper(static_cast<wchar_t>(cp), *utf8));
    if (up < 0x80) {  // dotless i and long s map into ASCII
      out.push_back(static_cast<char>(up));
      i += n;
      continue;
    }
    // The length is chosen from the mapped character, not from n, because upper case may need a
    // different number of bytes. The last continuation byte is common to the three forms and
    // follows the branches.
    if (up < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (up >> 6)));
    } else if (up < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (up >> 12)));
      out.push_back(static_cast<char>(0x80 | ((up >> 6) & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (up >> 18)));
      out.push_back(static_cast<char>(0x80 | ((up >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((up >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (up & 0x3F)));
    i += n;
  }
  return out;
}

struct Source {
  std::optional<std::string> nod, rad, wmo, plc, wigos;
};

// Splits "KEY:value" pieces at commas. Only the first colon of a piece separates, so a value may
// contain more of them; pieces without a colon or with an empty value are passed over, and a
// repeated key takes its last value. "WMO:01234,NOD:abcde" gives wmo "01234" and nod "ABCDE".
Source parse_source(std::string_view text) {
  Source s;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (const size_t colon = piece.find(':'); colon != std::string_view::npos) {
      const std::string_view key = h5::trim(piece.substr(0, colon));
      const std::string_view value = h5::trim(piece.substr(colon + 1));
      if (!value.empty()) {
        if (key == "NOD") s.nod = upper(value);
        else if (key == "RAD") s.rad = std::string(value);
        else if (key == "WMO") s.wmo = std::string(value);
        else if (key == "PLC") s.plc = std::string(value);
        else if (key == "WIGOS") s.wigos = std::string(value);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return s;
}

std::optional<double> frequency_mhz(const H5File& file) {
  for (std::string_view key : {"frequency", "freq", "radar_frequency", "radar_frequency_hz"}) {
    auto v = attr_f64(file, "/how", key);
    if (!v || !std::isfinite(*v) || !(*v > 0)) continue;
    // The unit is judged by size: above 1e6 is Hz, up to 1000 is GHz, and anything between is
    // already MHz. So 5.6e9, 5.6 and 5600 all give 5600. A result outside 1000 to 12000 MHz is
    // dropped and the next key is tried.
    const double mhz = *v > 1e6 ? *v / 1e6 : *v <= 1000 ? *v * 1000 : *v;
    if (mhz >= 1000 && mhz <= 12000) return mhz;
  }
  for (std::string_view key : {"wavelength", "radar_wavelength", "wavelength_cm"}) {
    auto w = attr_f64(file, "/how", key);
    if (!w || !std::isfinite(*w) || !(*w > 0)) continue;
    // Above 1 the wavelength is read as centimetres, otherwise as metres. 5.3 becomes 0.053 m and
    // about 5656 MHz. The constant is the speed of light divided by 1e6, which gives MHz directly.
    const double metres = *w > 1.0 ? *w / 100.0 : *w;
    const double mhz = 299.792458 / metres;
    if (mhz >= 1000 && mhz <= 12000) return mhz;
  }
  return std::nullopt;
}

}  // namespace

std::optional<m::Instant> parse_datetime_pair(const H5File& file, const std::string& group, std::string_view date_name,
                                              std::string_view time_name) {
  auto d = file.attr(group, date_name);
  auto t = file.attr(group, time_name);
  if (!d || !t || !d->text() || !t->text()) return std::nullopt;
  const std::string_view ds = *d->text();
  const std::string_view ts = *t->text();
  // The lengths must be exact before digits() may index the texts. Only the characters are checked
  // here, so a month of 13 still reaches from_civil.
  if (ds.size() != 8 || ts.size() != 6) return std::nullopt;
  auto y = digits(ds, 0, 4), mo = digits(ds, 4, 2), da = digits(ds, 6, 2);
  auto h = digits(ts, 0, 2), mi = digits(ts, 2, 2), se = digits(ts, 4, 2);
  if (!y || !mo || !da || !h || !mi || !se) return std::nullopt;
  return m::Instant::from_civil(static_cast<int>(*y), *mo, *da, *h, *mi, *se);
}

Result<m::Volume> decode(const mirvok_radar_hdf5::file::H5File& file) { return decode(H5File(file)); }

namespace {

// Every data and quality plane of the dataset groups, in the order the decoder reads them.
std::vector<std::string> plane_paths(const H5File& file, const std::vector<std::pair<uint32_t, std::string>>& datasets) {
  std::vector<std::string> out;
  for (const auto& [n, d] : datasets) {
    const std::string group = "/" + d;
    for (const auto& c : file.child_names(group)) {
      if (!numbered(c, "data") && !numbered(c, "quality")) continue;
      const std::string plane = group + "/" + c;
      out.push_back(plane + "/data");
      for (const auto& q : quality_names(file, plane)) out.push_back(plane + "/" + q + "/data");
    }
  }
  return out;
}

Result<m::Volume> decode_view(H5File& file);

}  // namespace

Result<m::Volume> decode(const H5File& outer) {
  // A view of its own, so that prefetched planes live for this call only.
  H5File file(outer.inner());
  return decode_view(file);
}

namespace {

Result<m::Volume> decode_view(H5File& file) {
  auto object = file.attr("/what", "object");
  if (!object || !object->text())
    return fail(OdimError::invalid(
        "HDF5 file has no /what 'object' attribute, so it is not ODIM_H5 (netCDF-4 CfRadial decodes with "
        "mirvok_radar_io_cfradial)"));
  if (*object->text() != "PVOL" && *object->text() != "SCAN")
    return fail(OdimError::invalid(fmt::format("ODIM_H5 object '{}' unsupported (PVOL and SCAN only)", *object->text())));

  m::Volume v;
  // The same budget object is handed to each decode_sweep call and to the kept root attributes.
  mirvok_radar_core::DecodeBudget budget;
  v.provenance.source_format = m::SourceFormat::OdimH5;

  std::string source_text;
  if (auto s = file.attr("/what", "source"); s && s->text()) source_text = *s->text();
  const Source src = parse_source(source_text);
  // The first of NOD, RAD and WMO that is present names the instrument; "ODIM" stands in when none
  // is.
  v.global_attrs.instrument_name = src.nod ? *src.nod : src.rad ? *src.rad : src.wmo ? *src.wmo : "ODIM";
  if (!source_text.empty()) v.global_attrs.source = source_text;
  v.global_attrs.site_name = src.plc;
  v.global_attrs.wmo.id = src.wmo;
  v.global_attrs.wmo.wsi = src.wigos;

  const auto when = parse_datetime_pair(file, "/what", "date", "time");
  // Without a readable date and time the epoch is only a placeholder, replaced further down by the
  // earliest ray time if there is one.
  v.time_reference = m::floor_to_second(when.value_or(m::Instant::unix_epoch()));

  // NaN and infinity count as missing. The filter for kept /where attributes repeats this test, so
  // a non-finite value is not lost but kept as an attribute.
  auto finite = [](std::optional<double> x) { return x && std::isfinite(*x) ? x : std::nullopt; };
  v.latitude = finite(attr_f64(file, "/where", "lat"));
  v.longitude = finite(attr_f64(file, "/where", "lon"));
  v.altitude = finite(attr_f64(file, "/where", "height"));

  if (auto ver = file.attr("/what", "version"); ver && ver->text()) {
    v.provenance.source_version = *ver->text();
  } else {
    v.provenance.source_version = "ODIM_H5";
  }
  if (auto c = file.attr("/", "Conventions"); c && c->text()) v.provenance.source_conventions = *c->text();
  v.provenance.compression = "odim-h5";
  if (auto mhz = frequency_mhz(file)) v.frequency_hz.push_back(*mhz * 1e6);

  const How root_how = How::read(file, "/how");

  std::vector<std::pair<uint32_t, std::string>> datasets;
  for (auto& c : file.child_names("/"))
    if (auto n = numbered(c, "dataset")) datasets.emplace_back(*n, std::move(c));
  // Sorting by number puts dataset10 after dataset2, where sorting by name would not. Equal
  // numbers keep the order in which the file listed them.
  std::stable_sort(datasets.begin(), datasets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (datasets.empty()) return fail(OdimError::invalid("ODIM_H5 volume has no /datasetN groups"));
  // Checked before the prefetch, so that a file with too many datasets fails before its planes are
  // read.
  if (auto s = mirvok_radar_core::check_sweep_count(datasets.size(), "ODIM_H5 volume"); !s)
    return fail(OdimError::limit(s.error()));

  file.prefetch(plane_paths(file, datasets), mirvok_radar_core::DECODE_BUDGET_LIMIT);

  KeySet root_used;
  const How first_how = How::read(file, fmt::format("/{}/how", datasets[0].second));
  // Root how wins over the how of the first dataset. Zero and negative values are passed over, and
  // only a value really taken from the root is marked as used; a rejected one remains among the
  // kept attributes.
  auto lookup = [&](std::string_view key) -> std::optional<float> {
    if (auto r = root_how.number(key); r && *r > 0) {
      root_used.emplace(key);
      return static_cast<float>(*r);
    }
    if (auto d = first_how.number(key); d && *d > 0) return static_cast<float>(*d);
    return std::nullopt;
  };
  v.beam_width_h_deg = lookup("beamwH");
  v.beam_width_v_deg = lookup("beamwV");
  v.antenna_gain_h_db = lookup("antgainH");
  v.antenna_gain_v_db = lookup("antgainV");
  const auto rx = lookup("RXbandwidth");
  // "beamwidth" is looked up only when a specific width is missing. Otherwise it would be marked
  // as used here without having supplied anything.
  if (!v.beam_width_h_deg || !v.beam_width_v_deg) {
    const auto bw = lookup("beamwidth");
    if (!v.beam_width_h_deg) v.beam_width_h_deg = bw;
    if (!v.beam_width_v_deg) v.beam_width_v_deg = bw;
  }
  if (rx) v.receiver_bandwidth_hz = *rx * 1e6f;
  const VolumeAntenna antenna{v.beam_width_h_deg, v.beam_width_v_deg, v.antenna_gain_h_db, v.antenna_gain_v_db,
                              v.receiver_bandwidth_hz};

  // Runs parallel to v.sweeps: entry i holds the absolute ray times of sweep i until the reference
  // is known.
  std::vector<std::vector<double>> abs_times;
  for (size_t i = 0; i < datasets.size(); ++i) {
    // The sweep index is the position after sorting, not the dataset number: dataset1 and dataset3
    // become sweeps 0 and 1.
    MIRVOK_TRY_ASSIGN(auto ds, decode_sweep(file, datasets[i].second, static_cast<uint32_t>(i), root_how, antenna, budget));
    v.provenance.skipped_message_count += ds.left_out;
    root_used.insert(ds.root_keys.begin(), ds.root_keys.end());
    abs_times.push_back(std::move(ds.ray_times));
    if (ds.calibration) {
      // The size of the list doubles as "not found" and as the index that a new calibration would
      // get.
      size_t index = v.calibrations.size();
      for (size_t c = 0; c < v.calibrations.size(); ++c) {
        m::RadarCalibration probe = *ds.calibration;
        // Borrowing the stored index makes the comparison ignore it, so only the calibration
        // values decide. If sweeps 0 and 2 agree and sweep 1 differs, their rays get the indices
        // 0, 1 and 0.
        probe.calib_index = v.calibrations[c].calib_index;
        if (probe == v.calibrations[c]) {
          index = c;
          break;
        }
      }
      const auto idx = static_cast<int32_t>(std::min<size_t>(index, std::numeric_limits<int32_t>::max()));
      if (index == v.calibrations.size()) {
        ds.calibration->calib_index = idx;
        v.calibrations.push_back(std::move(*ds.calibration));
      }
      // Every ray of the sweep points to the same calibration. The ray count must be read before
      // the sweep is moved into the volume.
      ds.sweep.ray_variables.calib_index = std::vector<int32_t>(ds.sweep.ray_count(), idx);
    }
    v.sweeps.push_back(std::move(ds.sweep));
  }

  {
    // This has to follow the sweep loop, because the sweeps also add to root_used the root keys
    // they consumed.
    Passthrough kept(0, budget);
    MIRVOK_TRY(kept.push_object(file, "/", "", [](std::string_view n) { return n == "Conventions"; }));
    // Date and time are left out only if they were parsed together; an unreadable pair stays
    // available as text.
    MIRVOK_TRY(kept.push_object(file, "/what", "what", [&](std::string_view n) {
      return n == "source" || n == "version" || (when && (n == "date" || n == "time"));
    }));
    MIRVOK_TRY(kept.push_object(file, "/where", "where", [&](std::string_view n) {
      if (n != "lat" && n != "lon" && n != "height") return false;
      const auto x = attr_f64(file, "/where", n);
      return x && std::isfinite(*x);
    }));
    for (auto& [n, val] : root_how.unused(root_used)) MIRVOK_TRY(kept.push("how", n, std::move(val)));
    MIRVOK_TRY(kept.push_tree(file, "", [](std::string_view n) {
      return n == "what" || n == "where" || n == "how" || numbered(n, "dataset").has_value();
    }));
    v.global_attrs.attrs = std::move(kept).take();
  }

  if (!when) {
    double t = std::numeric_limits<double>::infinity();
    for (const auto& list : abs_times)
      for (double x : list)
        if (std::isfinite(x) && x < t) t = x;
    if (std::isfinite(t)) {
      // Floored to whole milliseconds first. The cast saturates, so a huge time cannot overflow
      // the integer.
      const auto ms = mirvok_radar_base::saturating_cast<int64_t>(std::floor(t * 1000.0));
      // Rounds down for negative times too, where plain division would round towards zero. For ms
      // = -1500 this gives -(2499 / 1000) = -2 seconds, and the next line adds 500,000,000 ns,
      // which is never negative.
      const int64_t secs = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
      const int64_t nanos = (ms - secs * 1000) * 1'000'000;
      if (auto base = m::Instant::from_unix_seconds(secs)) {
        // If either step yields no instant, the reference stays at the epoch.
        if (auto at = base->plus_nanos(nanos)) v.time_reference = m::floor_to_second(*at);
      }
    }
  }
  // Must come after the last change to time_reference. The days are widened to 64 bits before the
  // multiplication, and since the reference is a whole second no fraction is lost.
  const double reference = static_cast<double>(static_cast<int64_t>(v.time_reference.days) * 86400 +
                                               v.time_reference.second_of_day);
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    auto& times = v.sweeps[i].time;
    const auto& abs = abs_times[i];
    // The shorter of the two lists bounds the loop; times without an absolute counterpart stay as
    // decode_sweep left them.
    for (size_t r = 0; r < times.size() && r < abs.size(); ++r) times[r] = abs[r] - reference;
  }
  v.provenance.message_count = datasets.size();
  for (const auto& s : v.sweeps) v.provenance.decoded_ray_count += s.ray_count();
  if (auto s = v.seal(); !s) return fail(OdimError::invalid(s.error().message()));
  v.time_coverage = v.ray_time_extent();
  return v;
}

}  // namespace

}  // namespace mirvok_radar_io_odim::odim
