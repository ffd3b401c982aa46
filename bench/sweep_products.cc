// Times the per-sweep derived products beside Py-ART on the sweeps of real files, measures how
// KDP agrees with Py-ART's kdp_vulpiani and how much reflectivity the attenuation correction
// reaches, and (with --dump) writes the inputs and derived fields of every sweep for the Python tests.
//   sweep_products [-n RUNS] [--python PY] [--band S|C|X|U] [--products P,...] FILE...
//       (--products times only the products named, e.g. L_RHO,VEL_TEX, here and in the peer)
//       one JSON object per line per (file, sweep, product): "ms_1_thread", "ms_all_threads",
//       "threads" and the peer's "pyart_ms"; then per file a "KDP" summary (median absolute
//       difference from kdp_vulpiani over the gates with DBZH >= 20 dBZ where both have a value,
//       medians, 95th percentile and largest KDP there, and the share of those gates with a KDP),
//       a "KDP_20_35_dBZ" summary (median and 95th percentile of |KDP|, ours and the peer's, and
//       the median absolute difference, over the gates with 20 <= DBZH < 35 dBZ)
//       and an "attenuation" summary over the sweeps with a phase field (gates with DBZ, gates of
//       its corrected field, their ratio).
//       The peer runs in PY, else $MIRVOK_PEER_PYTHON, else build/pypi-venv/bin/python; the
//       program exits with status 1 when the peer cannot be run.
//   sweep_products --dump DIR [--band B] [--sweep N] FILE...
//       DIR/index.jsonl (one line per sweep) and raw float32 arrays (rows × gates, NaN where a
//       gate holds no value).
//   sweep_products --help
// The band is taken from the volume's frequency, S for Level II, else --band (default U).
#include <unistd.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io/router.h"
#include "mirvok_radar_retrieve/shear/llsd.h"
#include "mirvok_radar_retrieve/sweep/attenuation.h"
#include "mirvok_radar_retrieve/sweep/derive.h"
#include "mirvok_radar_retrieve/sweep/per_gate.h"
#include "mirvok_radar_retrieve/sweep/phase.h"
#include "mirvok_radar_retrieve/sweep/texture.h"

#include "peer.h"
#include "timing.h"

#ifndef MIRVOK_BENCH_PYART_SCRIPT
// Default used when the build does not define the macro; it is a relative path, so it depends on
// the directory the program is started from.
#define MIRVOK_BENCH_PYART_SCRIPT "bench/sweep_products_pyart.py"
#endif

namespace {

using namespace mirvok_radar_core::model;
using namespace mirvok_radar_retrieve::sweep;
namespace fs = std::filesystem;
using mirvok_bench::time_ms;

// Raises no error for a file that cannot be opened: the iterators meet the end at once and the
// vector comes back empty, which leaves the reader in open_volume to judge the bytes.
std::vector<char> read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file the reader rejects is reported on stderr and gives nullopt. dump, agreement and the
// timing loop all skip such a file, which keeps their sweep lists in step.
std::optional<Volume> open_volume(const std::string& path) {
  const auto data = read_file(path);
  auto routed = mirvok_radar_io::route(
      mirvok_radar_base::Bytes(reinterpret_cast<const std::byte*>(data.data()), data.size()), false);
  if (!routed) {
    fmt::print(stderr, "{}: {}\n", path, routed.error().message());
    return std::nullopt;
  }
  return std::move(routed->volume);
}

// The first frequency inside a known range decides, and one outside all three ranges is passed
// over. The ranges are half open, so 4e9 Hz gives C, not S, and 5.6e9 Hz gives C. The format is
// consulted only when no frequency matched, and the caller's fallback comes last.
RadarBand band_of(const Volume& v, RadarBand fallback) {
  for (const double f : v.frequency_hz) {
    if (f >= 2e9 && f < 4e9) return RadarBand::S;
    if (f >= 4e9 && f < 8e9) return RadarBand::C;
    if (f >= 8e9 && f < 12.5e9) return RadarBand::X;
  }
  if (v.source_format() == SourceFormat::NexradLevel2) return RadarBand::S;
  return fallback;
}

// The views point to string literals, so they stay valid after the call. Any band other than S, C
// and X is written as U.
std::string_view band_name(RadarBand b) {
  switch (b) {
    case RadarBand::S: return "S";
    case RadarBand::C: return "C";
    case RadarBand::X: return "X";
    default: return "U";
  }
}

// Decodes a field into one row-major array, so gate g of row r is at r * gates + g. The array
// starts out as NaN, and whatever read_row_values does not write stays NaN. The index is widened
// to size_t before multiplying so that it is not computed in 32 bits.
std::vector<float> values_of(const Field& f) {
  std::vector<float> v(static_cast<size_t>(f.rows) * f.gates, std::numeric_limits<float>::quiet_NaN());
  for (uint32_t r = 0; r < f.rows; ++r) (void)f.read_row_values(r, std::span(v).subspan(size_t{r} * f.gates, f.gates));
  return v;
}

// The file has no header and uses the machine's own byte order, so a reader needs the row and gate
// counts from the index line to restore the shape.
void write_f32(const fs::path& p, std::span<const float> v) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// The comma goes before each name but the first: KDP and REFC become ["KDP","REFC"], and an empty
// list becomes [].
std::string json_list(const std::vector<std::string_view>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += fmt::format("{}\"{}\"", i ? "," : "", v[i]);
  return s + "]";
}

// Keeps the order of the sweep's fields. The views borrow the names from s, and the returned
// string is a copy, so it remains a snapshot if s changes later.
std::string field_names(const Sweep& s) {
  std::vector<std::string_view> n;
  for (const auto& f : s.fields) n.push_back(f.name.as_str());
  return json_list(n);
}

std::string outcome_json(const DerivationOutcome& o) {
  return fmt::format("{{\"inserted\":{},\"skipped_existing\":{},\"unavailable\":{}}}", json_list(o.inserted),
                     json_list(o.skipped_existing), json_list(o.unavailable));
}

// JSON has no literal for NaN or infinity, so a value that is not finite is written as null.
std::string num(double v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }

// Writes a field's values and describes it.
std::string dump_field(const fs::path& dir, const std::string& stem, const Sweep& s, const Field& f) {
  // The index records the bare file name, relative to the dump directory, so the directory can be
  // moved as a whole.
  const auto file = stem + ".f32";
  write_f32(dir / file, values_of(f));
  // The geometry is optional. Without one, r0 and dr become null and "geometry" is false, while
  // the values are still written.
  const auto g = f.native_geometry(s.range);
  return fmt::format(
      "{{\"name\":\"{}\",\"file\":\"{}\",\"rows\":{},\"gates\":{},\"first_gate\":{},\"stride\":{},\"r0\":{},"
      "\"dr\":{},\"geometry\":{},\"units\":\"{}\"}}",
      f.name.as_str(), file, f.rows, f.gates, f.first_gate, f.gate_stride, g ? num(g->first) : "null",
      g ? num(g->second) : "null", g ? "true" : "false", f.attrs.units.value_or(""));
}

// Requests every product in all_products for the band; dump and the "ALL" timing share it so that
// both derive the same set.
DerivationConfig all_of(RadarBand band) {
  const std::vector<DerivedSweepProduct> all(all_products().begin(), all_products().end());
  return DerivationConfig::with_products(all, band);
}

// Writes the arrays of each sweep first and then its index line. File names start with s and a
// running number that counts sweeps across all the files that open, so two files of 3 sweeps give
// s0 to s5.
void dump(const fs::path& dir, const std::vector<std::string>& files, RadarBand fallback,
          std::optional<size_t> only_sweep = std::nullopt) {
  fs::create_directories(dir);
  std::ofstream index(dir / "index.jsonl");
  size_t n = 0;
  for (const auto& file : files) {
    const auto vol = open_volume(file);
    if (!vol) continue;
    const RadarBand band = band_of(*vol, fallback);
    for (size_t si = 0; si < vol->sweeps.size(); ++si, ++n) {
      // The number is compared with the position inside each file, not with n. The loop header
      // still advances n for a skipped sweep, so a partial dump uses the same prefixes as a full
      // one.
      if (only_sweep && *only_sweep != si) continue;
      const Sweep& base = vol->sweeps[si];
      const std::string p = fmt::format("s{}", n);
      std::string inputs;
      // The keys name the role a field plays, while dump_field records the name the field has in
      // the volume, so a reader can find the reflectivity without knowing what the file calls it.
      const std::vector<std::pair<std::string_view, Quantity>> roles = {
          {"DBZ", Quantity::Reflectivity},       {"VRAD", Quantity::RadialVelocity},
          {"WRAD", Quantity::SpectrumWidth},     {"ZDR", Quantity::DifferentialReflectivity},
          {"RHOHV", Quantity::CorrelationCoefficient}, {"PHIDP", Quantity::DifferentialPhase},
          {"KDP", Quantity::SpecificDifferentialPhase}};
      for (const auto& [role, q] : roles) {
        const Field* f = base.find(q);
        // A role the sweep lacks is left out of "inputs" altogether, not written as null.
        if (f == nullptr) continue;
        inputs += fmt::format("{}\"{}\":{}", inputs.empty() ? "" : ",", role,
                              dump_field(dir, fmt::format("{}.in.{}", p, role), base, *f));
      }
      write_f32(dir / (p + ".az.f32"), base.azimuth);
      std::string nyq = "null";
      if (base.ray_variables.nyquist_velocity) {
        write_f32(dir / (p + ".nyq.f32"), *base.ray_variables.nyquist_velocity);
        nyq = fmt::format("\"{}.nyq.f32\"", p);
      }
      // The derivation works on a clone. base has to stay as read because the shear fields, the
      // names in "fields_before" and the clone for the unknown band are all taken from it
      // afterwards.
      Sweep s = base.clone();
      const auto outcome = derive_sweep_in_place(s, all_of(band));
      // Taken as text now, since the repeated derivations below change s before the index line is
      // written.
      const std::string after_first = field_names(s);
      std::string outputs;
      for (const auto id : outcome.inserted) {
        const auto prod = *product_from_identifier(id);
        // The name is resolved against the fields from before the derivation, because s already
        // holds the new ones. Both the identifier and the field are used unchecked: an entry in
        // outcome.inserted has to be a known product that is present in s.
        const Field* f = s.field(field_name_in(prod, base.fields));
        outputs += fmt::format("{}\"{}\":{}", outputs.empty() ? "" : ",", id,
                               dump_field(dir, fmt::format("{}.out.{}", p, id), s, *f));
      }
      std::string shear;
      if (const Field* v = base.find(Quantity::RadialVelocity)) {
        // Both variants of the derivative are computed from the original velocity field, and each
        // is keyed by the name the result carries, so the two names must differ.
        for (const bool div : {false, true}) {
          const Field f = mirvok_radar_retrieve::shear::llsd_velocity_derivative(base, *v, div);
          shear += fmt::format("{}\"{}\":{}", shear.empty() ? "" : ",", f.name.as_str(),
                               dump_field(dir, fmt::format("{}.out.{}", p, f.name.as_str()), base, f));
        }
      }
      // The listing rules on the first sweeps: unknown band, then the derived sweep again with
      // overwrite off and on.
      std::string extra;
      // Later sweeps leave extra empty, so their index lines lack the "unknown" and "repeat" keys.
      if (si < 2) {
        Sweep u = base.clone();
        const auto unknown = derive_sweep_in_place(u, all_of(RadarBand::Unknown));
        auto again = all_of(band);
        // The order matters: s still holds the results of the first derivation, so this run meets
        // existing fields with overwrite off. Its names are saved before the next run, with
        // overwrite on, touches the same sweep.
        const auto off = derive_sweep_in_place(s, again);
        const std::string after_off = field_names(s);
        again.overwrite = true;
        const auto on = derive_sweep_in_place(s, again);
        extra = fmt::format(",\"unknown\":{},\"unknown_fields\":{},\"repeat_off\":{},\"repeat_off_fields\":{},"
                            "\"repeat_on\":{},\"repeat_on_fields\":{}",
                            outcome_json(unknown), field_names(u), outcome_json(off), after_off, outcome_json(on),
                            field_names(s));
      }
      std::string range;
      // A uniform range fits in three numbers; otherwise the gate centers go to a file of their
      // own. The other branch dereferences explicit_centers unchecked, so a range that is not
      // uniform must have them.
      if (const auto* u = base.range.uniform()) {
        range = fmt::format("{{\"kind\":\"uniform\",\"gates\":{},\"first\":{},\"spacing\":{}}}", u->gates,
                            num(u->first_center_m), num(u->spacing_m));
      } else {
        write_f32(dir / (p + ".range.f32"), base.range.explicit_centers()->centers_m);
        range = fmt::format("{{\"kind\":\"explicit\",\"file\":\"{}.range.f32\"}}", p);
      }
      // The doubled braces are literal braces for fmt. extra brings its own leading comma, so it
      // can follow the shear object directly and adds nothing when empty. Each sweep takes exactly
      // one line, which lets main copy the index into the job file line by line.
      index << fmt::format(
          "{{\"file\":\"{}\",\"sweep\":{},\"prefix\":\"{}\",\"band\":\"{}\",\"rays\":{},\"azimuth\":\"{}.az.f32\","
          "\"nyquist\":{},\"range\":{},\"fields_before\":{},\"fields_after\":{},\"outcome\":{},\"inputs\":{{{}}},"
          "\"outputs\":{{{}}},\"shear\":{{{}}}{}}}\n",
          file, si, p, band_name(band), base.azimuth.size(), p, nyq, range, field_names(base),
          after_first, outcome_json(outcome), inputs, outputs,
          shear, extra);
    }
  }
}

// ---- agreement with the peer ----

double quantile(std::vector<double> v, double q) {
  // With no values there is no quantile; the NaN returned here reaches the output as null through
  // num.
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(v.begin(), v.end());
  // Interpolates linearly between the two nearest ranks. For 1, 2, 4 and q = 0.95, at is 1.9, so
  // lo is 1, hi is 2 and the result is 2 + (4 - 2) * 0.9 = 3.8. hi is capped so that q = 1 stays
  // inside the vector. The values must hold no NaN, which would break the sort.
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<size_t>(std::floor(at));
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// A file that is absent gives an empty vector, and bytes at the end that do not fill a float are
// dropped.
std::vector<float> read_f32(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> v;
  float x = 0;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// Per file: KDP against the peer's kdp_vulpiani (written by the peer as PREFIX.pyart.KDP.f32 on
// the phase field's gates) where DBZ >= 20 dBZ, and the share of DBZ gates that REFC corrects.
// The sweep numbering is the dump's.
void agreement(const fs::path& dir, const std::vector<std::string>& files, RadarBand fallback) {
  // Must advance exactly as in dump, or the peer's files would be matched with the wrong sweeps: a
  // file that does not open takes no numbers, and every sweep of one that opens takes one,
  // including those skipped below.
  size_t n = 0;
  for (const auto& file : files) {
    const auto vol = open_volume(file);
    if (!vol) continue;
    const RadarBand band = band_of(*vol, fallback);
    // diff, ours and peer grow together, one entry each per gate where both sides have a value.
    // The light vectors fill independently, so their sizes can differ.
    std::vector<double> diff, ours, peer, light_diff, light_ours, light_peer;
    size_t strong = 0, strong_with_kdp = 0, dbz_gates = 0, corrected = 0;
    float largest = -std::numeric_limits<float>::infinity();
    for (size_t si = 0; si < vol->sweeps.size(); ++si, ++n) {
      Sweep s = vol->sweeps[si].clone();
      // Only sweeps with reflectivity and a phase field can be corrected.
      const Field* dbz_in = s.find(Quantity::Reflectivity);
      if (dbz_in == nullptr || s.find(Quantity::DifferentialPhase) == nullptr) continue;
      // Both names are copied or resolved before the derivation adds fields to s; the fields are
      // looked up again by name afterwards instead of reusing dbz_in.
      const FieldName dbz_name = dbz_in->name;
      const FieldName refc_name = field_name_in(DerivedSweepProduct::Refc, s.fields);
      auto cfg = DerivationConfig::with_products({DerivedSweepProduct::Kdp, DerivedSweepProduct::Refc}, band);
      // Replaces a KDP or REFC the file already carries, so the comparison measures this library's
      // result and not the stored one.
      cfg.overwrite = true;
      (void)derive_sweep_in_place(s, cfg);
      const Field* dbz = s.field(dbz_name);
      const auto dbz_values = values_of(*dbz);
      // Counted before the checks on the peer's data, so the attenuation summary covers sweeps for
      // which the peer wrote no KDP. A sweep without a corrected field still adds to the
      // denominator.
      for (const float z : dbz_values) dbz_gates += std::isfinite(z) ? 1 : 0;
      if (const Field* refc = s.field(refc_name)) {
        for (const float v : values_of(*refc)) corrected += std::isfinite(v) ? 1 : 0;
      }
      const Field* kdp = s.field(FieldName::parse("KDP"));
      const Field* phidp = s.find(Quantity::DifferentialPhase);
      const auto peer_kdp = read_f32(dir / fmt::format("s{}.pyart.KDP.f32", n));
      if (kdp == nullptr || phidp == nullptr) continue;
      const auto kdp_values = values_of(*kdp);
      // The arrays are compared index by index, so a different size, as with an absent peer file,
      // takes the sweep out of the KDP statistics.
      if (peer_kdp.size() != kdp_values.size()) continue;
      const auto from = mirvok_radar_retrieve::sweep::range_geometry(*kdp, s.range);
      if (!from) continue;
      // KDP and reflectivity may have different gate spacing, so each KDP gate is mapped to a
      // reflectivity gate through their range geometries. A gate without a counterpart is skipped
      // below.
      const RangeMatch match(*from, mirvok_radar_retrieve::sweep::range_geometry(*dbz, s.range), dbz->gates);
      for (uint32_t r = 0; r < kdp->rows && r < dbz->rows; ++r) {
        for (uint32_t g = 0; g < kdp->gates; ++g) {
          const auto k = match.gate(g);
          if (!k) continue;
          const float z = dbz_values[size_t{r} * dbz->gates + *k];
          // Written as a negated comparison so that NaN, which fails every comparison, is rejected
          // together with the weak gates.
          if (!(z >= 20.0f)) continue;
          const float a = kdp_values[size_t{r} * kdp->gates + g], b = peer_kdp[size_t{r} * kdp->gates + g];
          // A gate of 25 dBZ counts here and in the strong statistics below, one of 40 dBZ only
          // below. Magnitudes are taken here, so noise of either sign around zero does not cancel
          // in the median.
          if (z < 35.0f) {
            if (std::isfinite(a)) light_ours.push_back(std::fabs(double{a}));
            if (std::isfinite(b)) light_peer.push_back(std::fabs(double{b}));
            if (std::isfinite(a) && std::isfinite(b)) light_diff.push_back(std::fabs(double{a} - double{b}));
          }
          // The share's denominator is the gates where the peer has a value: if the peer has 1000
          // and we have 800 of those, kdp_share is 0.8. A gate with only our value counts on
          // neither side.
          if (std::isfinite(b)) ++strong;
          if (std::isfinite(b) && std::isfinite(a)) {
            ++strong_with_kdp;
            diff.push_back(std::fabs(double{a} - double{b}));
            // These keep their sign, unlike the light vectors, so their medians can be negative.
            ours.push_back(a);
            peer.push_back(b);
            largest = std::max(largest, a);
          }
        }
      }
    }
    const std::string name = fs::path(file).filename().string();
    // "gates_dbz_ge_20" is the number of gates behind the medians, those with both values. largest
    // is still minus infinity when there are none, hence the explicit NaN for kdp_max.
    fmt::print("{{\"file\":\"{}\",\"summary\":\"KDP\",\"band\":\"{}\",\"gates_dbz_ge_20\":{},\"kdp_mad_vs_pyart\":{},"
               "\"kdp_median\":{},\"pyart_median\":{},\"kdp_p95\":{},\"pyart_p95\":{},\"kdp_max\":{},"
               "\"kdp_share\":{}}}\n",
               name, band_name(band), strong_with_kdp, num(quantile(diff, 0.5)), num(quantile(ours, 0.5)),
               num(quantile(peer, 0.5)), num(quantile(ours, 0.95)), num(quantile(peer, 0.95)),
               num(ours.empty() ? std::nan("") : double{largest}),
               num(strong > 0 ? static_cast<double>(strong_with_kdp) / static_cast<double>(strong) : std::nan("")));
    fmt::print("{{\"file\":\"{}\",\"summary\":\"KDP_20_35_dBZ\",\"gates\":{},\"abs_kdp_median\":{},\"abs_kdp_p95\":{},"
               "\"pyart_gates\":{},\"pyart_abs_median\":{},\"pyart_abs_p95\":{},\"mad_vs_pyart\":{}}}\n",
               name, light_ours.size(), num(quantile(light_ours, 0.5)), num(quantile(light_ours, 0.95)),
               light_peer.size(), num(quantile(light_peer, 0.5)), num(quantile(light_peer, 0.95)),
               num(quantile(light_diff, 0.5)));
    fmt::print("{{\"file\":\"{}\",\"summary\":\"attenuation\",\"dbz_gates\":{},\"corrected_gates\":{},"
               "\"coverage\":{}}}\n",
               name, dbz_gates, corrected,
               num(dbz_gates > 0 ? static_cast<double>(corrected) / static_cast<double>(dbz_gates) : std::nan("")));
  }
}

// ---- timing ----

struct Case {
  // File, sweep and product together form the key under which the peer reports its time, so the
  // path is kept just as it was given on the command line.
  std::string file;
  size_t sweep = 0;
  std::string product;
  double ms_1 = 0, ms_all = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string python = mirvok_bench::peer_python();
  std::optional<fs::path> dump_dir;
  std::optional<size_t> only_sweep;
  std::string products;  // comma-separated; empty for all
  RadarBand fallback = RadarBand::Unknown;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fmt::print("usage: sweep_products [-n RUNS] [--python PY] [--band S|C|X|U] [--products P,...] FILE...\n"
                 "       sweep_products --dump DIR [--band B] [--sweep N] FILE...\n"
                 "Times the derived sweep products beside Py-ART, compares KDP with kdp_vulpiani where\n"
                 "DBZH >= 20 dBZ and reports the attenuation correction's coverage. The peer runs in PY,\n"
                 "else $MIRVOK_PEER_PYTHON, else build/pypi-venv/bin/python; status 1 when it cannot run.\n");
      return 0;
    }
    if (a == "-n" && i + 1 < argc) {
      // atoi gives 0 for text that is not a number; the lower bound of 1 ensures there is at least
      // one run to take a median of.
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--python" && i + 1 < argc) {
      python = argv[++i];
    } else if (a == "--products" && i + 1 < argc) {
      products = argv[++i];
    } else if (a == "--sweep" && i + 1 < argc) {
      only_sweep = static_cast<size_t>(std::atoi(argv[++i]));
    } else if (a == "--dump" && i + 1 < argc) {
      dump_dir = argv[++i];
    } else if (a == "--band" && i + 1 < argc) {
      const std::string b = argv[++i];
      // Any other text, U included, selects the unknown band. This is only a fallback: band_of
      // prefers what the volume says.
      fallback = b == "S" ? RadarBand::S : b == "C" ? RadarBand::C : b == "X" ? RadarBand::X : RadarBand::Unknown;
    } else {
      // Whatever matched no branch above is taken as a path, including an option in last place
      // with no value after it.
      files.push_back(a);
    }
  }
  if (dump_dir) {
    // A dump needs no peer and times nothing, so -n, --python and --products have no effect with
    // it.
    dump(*dump_dir, files, fallback, only_sweep);
    return 0;
  }

  const int threads = tbb::this_task_arena::max_concurrency();
  // An arena with a single slot, which the calling thread fills itself, so parallel loops run
  // inside it get no worker threads.
  tbb::task_arena one(1);
  // The process id keeps the files of programs running at the same time apart.
  const fs::path dir = fs::temp_directory_path() / fmt::format("sweep_products.{}", getpid());
  fs::create_directories(dir);
  dump(dir, files, fallback);  // the peer builds its radars from the same inputs
  std::vector<Case> cases;
  std::ofstream jobs(dir / "jobs.jsonl");
  for (const auto& file : files) {
    const auto vol = open_volume(file);
    if (!vol) continue;
    const RadarBand band = band_of(*vol, fallback);
    const auto cfg = all_of(band);
    for (size_t si = 0; si < vol->sweeps.size(); ++si) {
      const Sweep& s = vol->sweeps[si];
      const Field* phidp = s.find(Quantity::DifferentialPhase);
      const Field* rhohv = s.find(Quantity::CorrelationCoefficient);
      const Field* dbz = s.find(Quantity::Reflectivity);
      const Field* zdr = s.find(Quantity::DifferentialReflectivity);
      const Field* vrad = s.find(Quantity::RadialVelocity);
      const auto timed = [&](std::string product, auto&& f) {
        // The commas around both strings make this a match of whole names: with "RATE_KDP,CDR",
        // ",CDR," is found but ",KDP," is not. An empty list lets every product through.
        if (!products.empty() && fmt::format(",{},", products).find(fmt::format(",{},", product)) == std::string::npos) {
          return;
        }
        Case c{file, si, std::move(product)};
        // The same work is timed twice, first confined to the one-slot arena and then in the
        // caller's own arena with all its threads, so f is called 2 * runs times and must be
        // repeatable.
        one.execute([&] { c.ms_1 = time_ms(runs, f); });
        c.ms_all = time_ms(runs, f);
        cases.push_back(std::move(c));
      };
      // Outlives the KDP case on purpose: the lambda stores its last result here as the input for
      // RATE_KDP, so KDP has to be timed first.
      std::optional<PhaseBundle> bundle;
      if (phidp != nullptr && band != RadarBand::Unknown) {
        const auto acc = [&](const Field* f) {
          AcceptanceInput a;
          // A missing field yields a default AcceptanceInput, so KDP is timed even for sweeps
          // without RHOHV or DBZ.
          if (f != nullptr) a = {f, mirvok_radar_retrieve::sweep::range_geometry(*f, s.range)};
          return a;
        };
        timed("KDP", [&] { bundle = derive_phase_products(s, *phidp, acc(rhohv), acc(dbz), cfg); });
      }
      if (vrad != nullptr) {
        timed("VEL_TEX", [&] {
          (void)texture_field(s, *vrad, DerivedSweepProduct::VelTex, cfg.texture(), TextureMode::NyquistPeriod,
                              std::numeric_limits<float>::quiet_NaN());
        });
      }
      if (rhohv != nullptr) timed("L_RHO", [&] { (void)log_rho_field(*rhohv); });
      if (rhohv != nullptr && zdr != nullptr) timed("CDR", [&] { (void)cdr_field(s, *zdr, *rhohv); });
      if (dbz != nullptr) timed("RATE_Z", [&] { (void)rain_rate_z_field(*dbz, DerivedSweepProduct::RateZ, cfg.rain()); });
      if (bundle) {
        timed("RATE_KDP", [&] { (void)rain_rate_kdp_field(bundle->kdp, DerivedSweepProduct::RateKdp, cfg.rain()); });
      }
      // Each run needs a fresh clone, because the derivation changes the sweep it is given and a
      // second run would meet its own results. The time therefore includes the copy.
      timed("ALL", [&] {
        Sweep copy = s.clone();
        (void)derive_sweep_in_place(copy, cfg);
      });
    }
  }
  // Jobs for the peer: the sweeps' prefixes in the dump index, the products and the band.
  {
    std::ifstream index(dir / "index.jsonl");
    std::string line;
    while (std::getline(index, line)) jobs << line << "\n";
  }
  // Closing flushes the buffered lines; the peer opens this file by path and could otherwise read
  // it incomplete.
  jobs.close();
  // Blocks the comparison until the peer has finished: both pyart_ms.txt and the KDP arrays read
  // further down come from this run.
  const bool peer_ok = mirvok_bench::run_peer(python, MIRVOK_BENCH_PYART_SCRIPT,
                                              {(dir / "jobs.jsonl").string(), dir.string(), std::to_string(runs),
                                               fmt::format("--products={}", products)});
  if (!peer_ok) {
    fmt::print(stderr, "sweep_products: the Py-ART peer could not be run with {}\n", python);
    // The temporary directory is removed on this path as well as at the normal end.
    fs::remove_all(dir);
    return 1;
  }
  std::map<std::string, double> peer;
  {
    // Each entry is a key and a time separated by white space, such as "a.nc|0|KDP 12.5".
    std::ifstream in(dir / "pyart_ms.txt");
    std::string key;
    double ms = 0;
    while (in >> key >> ms) peer[key] = ms;
  }
  for (const Case& c : cases) {
    const auto key = fmt::format("{}|{}|{}", c.file, c.sweep, c.product);
    const auto it = peer.find(key);
    // A product the peer did not time gets null for pyart_ms, and our own times are still printed.
    // Only the file name is shown here, although the lookup used the full path.
    fmt::print("{{\"file\":\"{}\",\"sweep\":{},\"product\":\"{}\",\"ms_1_thread\":{:.3f},\"ms_all_threads\":{:.3f},"
               "\"threads\":{},\"pyart_ms\":{}}}\n",
               fs::path(c.file).filename().string(), c.sweep, c.product, c.ms_1, c.ms_all, threads,
               it != peer.end() ? fmt::format("{:.3f}", it->second) : "null");
  }
  // Has to come after the peer run, whose KDP arrays it reads from dir, and before dir is removed.
  agreement(dir, files, fallback);
  fs::remove_all(dir);
  return 0;
}
