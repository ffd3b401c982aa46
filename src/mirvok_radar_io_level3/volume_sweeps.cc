// Sweeps of the radial data arrays: run-length radial packets and generic radial components.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_level3/volume.h"

namespace mirvok_radar_io_level3::volume {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using model::AttrValue;
using model::ScalarValue;

namespace {

// Products whose halfword 50 holds the time offset of the cut.
bool time_in_hw50(int16_t c) {
  // The ranges are inclusive pairs of product codes, so {153, 155} covers 153, 154 and 155; a code
  // left out of the list makes ray_time return 0 for the product's rays.
  return in(c, {{19, 20}, {27, 27}, {30, 30}, {94, 94}, {99, 99}, {132, 132}, {149, 149}, {153, 155}, {159, 159},
                {161, 161}, {163, 163}, {165, 168}});
}

// Returns the bin length in metres, chosen by product code; the first matching group decides. Code
// 34 has no fixed length: its 230 km are split over the bins the packet declares, so 230 bins give
// 1000 m. With zero bins, or with an unlisted code, the result is empty and radial_sweep refuses
// the product rather than inventing a range axis.
std::optional<double> bin_spacing_m(int16_t c, uint16_t num_bins) {
  if (in(c, {{180, 185}})) return 150;
  if (in(c, {{22, 22}, {25, 25}, {28, 28}, {44, 45}, {99, 99}, {113, 113}, {153, 155}, {159, 159}, {161, 161}, {163, 163},
             {165, 165}, {167, 168}, {170, 170}, {172, 172}, {177, 177}, {193, 193}, {197, 197}}))
    return 250;
  if (in(c, {{186, 187}})) return 300;
  if (in(c, {{23, 23}, {26, 26}, {29, 29}, {46, 46}, {55, 55}})) return 500;
  if (in(c, {{16, 16}, {19, 19}, {24, 24}, {27, 27}, {30, 30}, {32, 33}, {43, 43}, {56, 56}, {93, 94}, {132, 135},
             {137, 137}, {158, 158}, {160, 160}, {162, 162}, {164, 164}, {195, 195}}))
    return 1000;
  if (in(c, {{17, 17}, {20, 20}, {31, 31}, {78, 80}, {138, 138}, {144, 147}, {150, 151}, {156, 157}, {169, 169}, {171, 171}}))
    return 2000;
  if (in(c, {{18, 18}, {21, 21}})) return 4000;
  if (c == 34 && num_bins != 0) return 230000.0 / num_bins;
  return std::nullopt;
}

// Fills what radial_sweep and generic_sweep set alike before any ray is pushed. The halfword array
// counts from 0, so index 29 is halfword 30. The cast to int16_t comes before the scaling because
// the elevation is a signed number of tenths: 0xFFFB is -5 and gives -0.5 degrees, where the
// unsigned value would give 6553.1. Products without an elevation there get NaN, and an elevation
// number of 0 leaves the sweep's number unset.
model::Sweep common_start(const header::ProductDescription& d) {
  model::Sweep s;
  s.sweep_mode = model::SweepMode::of(model::SweepMode::Kind::AzimuthSurveillance);
  s.complete = true;
  s.fixed_angle = elevation_in_hw30(d.product_code) ? static_cast<float>(static_cast<int16_t>(d.halfwords[29]) * 0.1)
                                                    : std::numeric_limits<float>::quiet_NaN();
  if (d.elevation_number != 0) s.elevation_number = d.elevation_number;
  return s;
}

// Index 49 is halfword 50. The shift drops its low five bits and keeps the upper eleven: 325 (10 *
// 32 + 5) gives 10. One product has one such offset, so the callers push the same time for each
// ray of the sweep.
double ray_time(const header::ProductDescription& d) {
  return time_in_hw50(d.product_code) ? static_cast<double>(d.halfwords[49] >> 5) : 0.0;
}

// Moves from the leading edge of a ray to its middle and brings the result into 0 to 360. A start
// of 359.5 with width 1 gives 360 and wraps to 0. std::fmod keeps the sign of its first argument,
// so a start of -1 with width 1 gives -0.5, which the added turn makes 359.5.
float centre_azimuth(float start, float width) {
  float a = std::fmod(start + 0.5f * width, 360.0f);
  if (a < 0) a += 360.0f;
  return a;
}

// The most common width (milli-degrees; the latest first occurrence wins a tie) when at least
// half of the rays share it, and whether every start angle is a multiple of it.
void angle_resolution(model::Sweep& s, const std::vector<float>& widths, const std::vector<float>& starts) {
  // Integer keys let widths that differ only by float rounding fall together: 0.5 and 0.50001 both
  // count under 500.
  std::map<int64_t, std::pair<size_t, size_t>> counts;  // milli-degrees -> (count, first index)
  for (size_t i = 0; i < widths.size(); ++i) {
    const int64_t w = static_cast<int64_t>(std::llround(static_cast<double>(widths[i]) * 1000.0));
    // try_emplace leaves an existing entry alone, so the stored index remains that of the first
    // ray with this width; the tie rule below depends on it.
    auto [it, fresh] = counts.try_emplace(w, 0, i);
    ++it->second.first;
  }
  int64_t best = 0;
  size_t best_count = 0, best_first = 0;
  for (const auto& [w, cf] : counts) {
    if (cf.first > best_count || (cf.first == best_count && cf.second > best_first)) {
      best = w;
      best_count = cf.first;
      best_first = cf.second;
    }
  }
  // Exactly half is enough: 180 of 360 rays pass and 179 do not. No rays at all, or a winning
  // width of zero or less, also ends here with the resolution unset, which keeps the division
  // below away from zero.
  if (best <= 0 || 2 * best_count < widths.size()) return;
  const double res = best / 1000.0;
  s.rays_angle_resolution = static_cast<float>(res);
  bool indexed = true;
  for (float a : starts) {
    // q counts steps of the resolution from north. A start of 10.5 is 21 steps of 0.5 and counts
    // as indexed, but 10.5 steps of 1.0 and does not; one such ray clears the flag for the sweep.
    const double q = static_cast<double>(a) / res;
    indexed = indexed && std::fabs(q - std::round(q)) <= 0.001;
  }
  s.rays_are_indexed = indexed;
}

Level3Error sweep_error(int16_t code, const model::SweepError& e) {
  return Level3Error::message_error(code, fmt::format("data array: {}", e.message()));
}

// Turns a run-length radial packet into a sweep with one 8-bit field. The bin length is looked up
// first, so an unlisted product fails before anything is built. Rays, range and per-ray variables
// are filled in before the field is added, and an error from add_field is returned with the
// product code.
Result<model::Sweep, Level3Error> radial_sweep(const Level3Product& p, const packets::RadialPacket& r) {
  const auto& d = p.description;
  const auto spacing = bin_spacing_m(d.product_code, r.num_bins);
  if (!spacing) return fail(Level3Error::unknown_value(d.product_code, "range bin size"));
  model::Sweep s = common_start(d);
  const double t = ray_time(d);
  s.reserve_rays(r.radials.size());
  std::vector<float> widths, starts;
  widths.reserve(r.radials.size());
  starts.reserve(r.radials.size());
  for (const auto& ray : r.radials) {
    // The packet's angles are tenths of a degree: 3595 becomes 359.5. The sweep's rays take the
    // centre azimuth, while the start and delta are kept unchanged as extra variables, so the
    // packet's own angles remain readable.
    const float start = static_cast<float>(ray.start_angle) / 10.0f;
    const float width = static_cast<float>(ray.delta_angle) / 10.0f;
    s.push_ray(t, centre_azimuth(start, width), s.fixed_angle);
    widths.push_back(width);
    starts.push_back(start);
  }
  angle_resolution(s, widths, starts);
  // The range begins at the centre of the first bin, hence the half: first bin 0 at 250 m spacing
  // starts at 125 m, first bin 4 at 1125 m.
  s.range = model::UniformRange{r.num_bins, (r.first_bin + 0.5) * *spacing, *spacing};
  s.extra_variables.push_back(per_ray_f32("level3_start_angle", "radial start angle", "degree", starts));
  s.extra_variables.push_back(per_ray_f32("level3_delta_angle", "radial angle delta", "degree", widths));
  s.attrs.emplace_back("level3_first_bin", AttrValue(ScalarValue(r.first_bin)));
  s.attrs.emplace_back("level3_i_center", AttrValue(ScalarValue(r.i_center)));
  s.attrs.emplace_back("level3_j_center", AttrValue(ScalarValue(r.j_center)));
  s.attrs.emplace_back("level3_range_scale_factor", AttrValue(ScalarValue(r.scale_factor)));
  push_supplemental_scan(s, d.halfwords[49], d.product_code);
  const auto lv = levels::packet_levels(d, r.code);
  auto field = u8_field(d.product_code, field_name(d.product_code), r.code, lv, r.num_bins, r.levels);
  if (auto added = s.add_field(std::move(field)); !added) return fail(sweep_error(d.product_code, added.error()));
  return s;
}

// A 32-bit code that none of the values the radials place holds: one past the highest, else one
// below the lowest, else the first gap between them.
int32_t free_code(const std::vector<packets::generic::GenericRadial>& radials,
                  size_t (*kept)(const packets::generic::GenericRadial&)) {
  // The bounds start crossed over so that the first value sets both. generic_sweep asks for a code
  // only when some radial is shorter than the widest one, so at least one value is there.
  int32_t lo = std::numeric_limits<int32_t>::max(), hi = std::numeric_limits<int32_t>::min();
  for (const auto& r : radials) {
    for (size_t k = 0; k < kept(r); ++k) {
      lo = std::min(lo, r.values[k]);
      hi = std::max(hi, r.values[k]);
    }
  }
  if (hi < std::numeric_limits<int32_t>::max()) return hi + 1;
  if (lo > std::numeric_limits<int32_t>::min()) return lo - 1;
  // Reached only when the radials use both the smallest and the largest 32-bit code, so neither
  // end has room. In the sorted, distinct list the first step larger than one shows a gap: 5
  // followed by 7 returns 6. The addition cannot overflow because a larger code follows.
  std::vector<int32_t> used;
  for (const auto& r : radials) used.insert(used.end(), r.values.begin(), r.values.begin() + static_cast<std::ptrdiff_t>(kept(r)));
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  for (size_t k = 1; k < used.size(); ++k) {
    if (used[k] != used[k - 1] + 1) return used[k - 1] + 1;
  }
  return lo;  // unreachable: a product cannot hold all 2^32 codes
}

// Builds a sweep from a generic radial component, whose radials may differ in length. Values
// within the declared bins become the field, padded to the widest radial; values beyond them go to
// separate surplus variables, so they are kept without being read as gates. Storage is 16-bit
// where all kept codes and the padding code fit, else 32-bit.
Result<model::Sweep, Level3Error> generic_sweep(const Level3Product& p, const DataArray::GenericRadial& g) {
  const auto& d = p.description;
  const auto& c = *g.component;
  // The number of values that become gates: what the radial declares, limited to what it stores. A
  // radial declaring 230 bins with 232 values keeps 230; one declaring 230 with 200 keeps 200; a
  // negative count keeps none and must not reach the unsigned cast.
  auto kept = [](const packets::generic::GenericRadial& r) -> size_t {
    return std::min<size_t>(r.values.size(), r.num_bins > 0 ? static_cast<size_t>(r.num_bins) : 0);
  };
  size_t gates = 0;
  for (const auto& r : c.radials) gates = std::max(gates, kept(r));
  model::Sweep s = common_start(d);
  const double t = ray_time(d);
  s.reserve_rays(c.radials.size());
  std::vector<float> widths, starts;
  std::vector<int32_t> declared, surplus_count, surplus_values;
  bool any_surplus = false;
  for (const auto& r : c.radials) {
    // Here each radial has its own elevation, so the ray takes that one and not the sweep's fixed
    // angle, which may be NaN.
    s.push_ray(t, centre_azimuth(r.azimuth, r.width), r.elevation);
    widths.push_back(r.width);
    starts.push_back(r.azimuth);
    declared.push_back(r.num_bins);
    const size_t bins = r.num_bins > 0 ? static_cast<size_t>(r.num_bins) : 0;
    // Compared before subtracting, as both are unsigned and a short radial would otherwise wrap to
    // a huge surplus.
    const size_t extra = r.values.size() > bins ? r.values.size() - bins : 0;
    any_surplus = any_surplus || extra > 0;
    surplus_count.push_back(static_cast<int32_t>(std::min<size_t>(extra, INT32_MAX)));
    surplus_values.insert(surplus_values.end(), r.values.begin() + static_cast<std::ptrdiff_t>(r.values.size() - extra), r.values.end());
  }
  angle_resolution(s, widths, starts);
  s.range = model::UniformRange{static_cast<uint32_t>(gates), c.range_to_first_bin, c.bin_size};
  s.extra_variables.push_back(per_ray_f32("level3_start_angle", "radial azimuth as stored (start of the radial)", "degree", starts));
  s.extra_variables.push_back(per_ray_f32("level3_width", "radial width", "degree", widths));
  {
    model::ExtraVariable v;
    v.name = "level3_bin_count";
    v.dims = {"time"};
    // The length must be read before the vector is moved into the values below; the same order
    // holds for the other extra variables here.
    v.shape = {static_cast<uint32_t>(declared.size())};
    v.values = model::ArrayBuf(std::move(declared));
    v.attrs.emplace_back("long_name", AttrValue("number of bins the radial declares"));
    s.extra_variables.push_back(std::move(v));
  }
  // The surplus of all radials is stored end to end, and the per-ray counts tell how to split it:
  // counts 0, 2, 1 give values 0 and 1 to the second ray and value 2 to the third. Products
  // without surplus get neither variable.
  if (any_surplus) {
    if (surplus_values.size() > UINT32_MAX)
      return fail(Level3Error::packet(g.packet->code, fmt::format("{} cells do not fit a dimension", surplus_values.size())));
    model::ExtraVariable n;
    n.name = "level3_surplus_count";
    n.dims = {"time"};
    n.shape = {static_cast<uint32_t>(surplus_count.size())};
    n.values = model::ArrayBuf(std::move(surplus_count));
    n.attrs.emplace_back("long_name", AttrValue("number of values the radial stores after its declared bins"));
    n.attrs.emplace_back("sample_dimension", AttrValue("level3_surplus"));
    s.extra_variables.push_back(std::move(n));
    model::ExtraVariable v;
    v.name = "level3_surplus_values";
    v.dims = {"level3_surplus"};
    v.shape = {static_cast<uint32_t>(surplus_values.size())};
    v.values = model::ArrayBuf(std::move(surplus_values));
    v.attrs.emplace_back("long_name", AttrValue("values stored after the declared bins, in ray order"));
    s.extra_variables.push_back(std::move(v));
  }
  // Attribute text that is the same on all radials is written once on the sweep; as soon as one
  // differs, it becomes a per-ray variable. With no radials the loop does not run, so front() is
  // not called on an empty vector.
  bool all_equal = true;
  for (const auto& r : c.radials) all_equal = all_equal && r.attributes == c.radials.front().attributes;
  if (!all_equal) {
    std::vector<std::string> texts;
    for (const auto& r : c.radials) texts.push_back(r.attributes);
    model::ExtraVariable v;
    v.name = "level3_bin_attributes";
    v.dims = {"time"};
    v.shape = {static_cast<uint32_t>(texts.size())};
    v.values = model::ArrayBuf(std::move(texts));
    s.extra_variables.push_back(std::move(v));
  } else if (!c.radials.empty() && !c.radials.front().attributes.empty()) {
    s.attrs.emplace_back("level3_bin_attributes", AttrValue(c.radials.front().attributes));
  }
  s.attrs.emplace_back("level3_component_index",
                       AttrValue(ScalarValue(static_cast<uint32_t>(std::min<size_t>(g.component_index, UINT32_MAX)))));
  const std::string_view desc = model::detail::trim_space(c.description);
  if (!desc.empty()) s.attrs.emplace_back("level3_component_description", AttrValue(desc));
  push_parameters(s.attrs, "level3_component_parameters", c.parameters);
  push_supplemental_scan(s, d.halfwords[49], d.product_code);

  const auto lv = levels::packet_levels(d, g.packet->code);
  Coding coding = Coding::of(lv);
  bool narrow = true;
  bool padded = false;
  uint32_t top = 0;  // the highest code the radials place
  for (const auto& r : c.radials) {
    padded = padded || kept(r) < gates;
    for (size_t k = 0; k < kept(r); ++k) {
      // The unsigned cast catches negatives with the same test: -1 becomes 4294967295, exceeds
      // 65535 and forces 32-bit storage. The highest code is tracked from non-negative values
      // only, or such a cast value would take over.
      const auto v = static_cast<uint32_t>(r.values[k]);
      narrow = narrow && v <= 65535;
      if (r.values[k] >= 0) top = std::max(top, v);
    }
  }
  // Padding of short radials must not read as a value: a coding without a fill code gets one
  // past every code the radials place (markers are resolved before the valid range). When the
  // codes reach 65535, or need 32 bits, that code is a 32-bit one and the values are stored so.
  std::optional<int32_t> wide_fill;
  if (padded && !coding.fill) {
    // With a highest code of 255 the padding becomes 256 and the data stay 16-bit. At 65535 there
    // is no 16-bit code left above it, so the other branch switches to 32 bits.
    if (narrow && top < UINT16_MAX) {
      coding.fill = static_cast<uint16_t>(top + 1);
    } else {
      narrow = false;
      wide_fill = free_code(c.radials, kept);
    }
  }
  // The 0 is only a stand-by: it applies when no row needs padding, or when wide_fill takes its
  // place below.
  const uint32_t fill = coding.fill.value_or(0);
  size_t cells = 0;
  // The product sizes the reservation in fill_rows, so an overflow must be refused before it is
  // used.
  if (__builtin_mul_overflow(c.radials.size(), gates, &cells))
    return fail(Level3Error::packet(g.packet->code, fmt::format("{} cells do not fit a dimension", SIZE_MAX)));
  // Writes the rows one after another, each exactly gates cells long, which is how a row is found
  // again in the flat array. The type of the fill code sets the element type the values are cast
  // to.
  auto fill_rows = [&](auto& values, auto fill_code) {
    values.reserve(cells);
    for (const auto& r : c.radials) {
      const size_t n = kept(r);
      for (size_t k = 0; k < n; ++k) values.push_back(static_cast<std::decay_t<decltype(fill_code)>>(r.values[k]));
      values.insert(values.end(), gates - n, fill_code);
    }
  };
  model::FieldData data;
  if (narrow) {
    model::IntData<uint16_t> u16{{}, int_coding<uint16_t>(coding)};
    fill_rows(u16.values, static_cast<uint16_t>(fill));
    data = model::FieldData(std::move(u16));
  } else {
    // Values past 65535 or negative: the 32-bit patterns as stored.
    model::IntData<int32_t> i32{{}, int_coding<int32_t>(coding)};
    // The free code may lie outside 16 bits, so it is set on the 32-bit coding directly, and the
    // rows below must be padded with the same value for readers to recognise it.
    if (wide_fill) i32.coding.fill = wide_fill;
    fill_rows(i32.values, wide_fill.value_or(static_cast<int32_t>(fill)));
    data = model::FieldData(std::move(i32));
  }
  auto field = coded_field(d.product_code, field_name(d.product_code), g.packet->code, lv, coding,
                           static_cast<uint32_t>(gates), std::move(data));
  if (auto added = s.add_field(std::move(field)); !added) return fail(sweep_error(d.product_code, added.error()));
  return s;
}

}  // namespace

// Picks the builder from the type the variant holds; the branches are resolved at compile time for
// each alternative. Radial arrays go to the two functions above, and the remaining kinds go to
// grid_sweep with the whole array. The radial packet is dereferenced here, so it must not be null.
Result<model::Sweep, Level3Error> array_sweep(const Level3Product& p, const DataArray& a) {
  return std::visit(
      [&](const auto& v) -> Result<model::Sweep, Level3Error> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DataArray::Radial>) {
          return radial_sweep(p, *v.packet);
        } else if constexpr (std::is_same_v<V, DataArray::GenericRadial>) {
          return generic_sweep(p, v);
        } else {
          return grid_sweep(p, a);
        }
      },
      a.value);
}

}  // namespace mirvok_radar_io_level3::volume
