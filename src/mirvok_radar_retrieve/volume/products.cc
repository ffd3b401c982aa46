/*
 * Reduces the reflectivity column above each cell of the base sweep to one number. The shared
 * template picks the field and base sweep, matches base rays and gates to those of the other
 * samplers, and hands a height-sorted profile per cell to a rule; the public functions mostly
 * differ in that rule. Echo depth instead subtracts two finished maps. A cell whose rule gives
 * nothing stays NaN, while an empty optional means that no map could be made at all.
 */
#include "mirvok_radar_retrieve/volume/products.h"

#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "mirvok_radar_map/volumetric/order.h"

namespace mirvok_radar_retrieve::volume {

namespace {

constexpr float NaNf = std::numeric_limits<float>::quiet_NaN();

// Applies the same test as SweepSampler::sample, and also lets echo_depth pass over the NaN cells
// of its input maps.
std::optional<float> finite_gate(const Field& f, uint32_t row, uint32_t gate) {
  const auto r = f.gate(row, gate);
  if (!r || !r->is_value() || !std::isfinite(r->value)) return std::nullopt;
  return r->value;
}

// The product grid: one profile per cell of the base field, computed on the calling thread.
template <class Rule>
std::optional<Field> product(const Volume& volume, std::string_view name, std::string_view units, Rule rule) {
  const auto refl = reflectivity_name(volume);
  if (!refl) return std::nullopt;
  const auto base = base_sweep(volume, *refl);
  if (!base) return std::nullopt;
  const Field& field = *base->second;
  // Built apart from the samplers below because its ray azimuths and gate ground distances define
  // the output grid.
  const auto base_sampler = SweepSampler::make(mirvok_radar_map::volumetric::uses_fixed_angle(volume),
                                               volume.sweeps[base->first], field);
  if (!base_sampler) return std::nullopt;
  const auto samplers = field_columns(volume, *refl);
  if (samplers.empty()) return std::nullopt;
  // A row that gets no azimuth stays NaN here, is skipped in both later loops, and so ends as a
  // row of NaN.
  std::vector<float> azimuth(field.rows, NaNf);
  for (const auto& e : base_sampler->azimuths.rays) {
    if (e.ray < field.rows) azimuth[e.ray] = e.azimuth;
  }
  // The gate and ray each sampler gives every base gate and ray, found once: a cell's profile is
  // then what column_profile gives at its azimuth and ground distance.
  struct Lookup {
    const SweepSampler* sampler;
    std::vector<int64_t> gate_of;
    std::vector<int64_t> ray_of;
  };
  std::vector<Lookup> lookups;
  for (const SweepSampler& s : samplers) {
    // Signed 64-bit entries let -1 mean no match without taking away a valid 32-bit index. The
    // stored pointer stays valid because samplers is const and outlives the lookups.
    Lookup l{&s, std::vector<int64_t>(field.gates, -1), std::vector<int64_t>(field.rows, -1)};
    // Gates and rays are matched separately: 360 rays and 100 gates take 460 searches per sampler,
    // where matching cell by cell would repeat them for 36000 cells.
    for (uint32_t g = 0; g < field.gates; ++g) {
      if (const auto gate = mirvok_radar_map::volumetric::nearest_gate(s.ground_distance, base_sampler->ground_distance[g], true)) {
        l.gate_of[g] = *gate;
      }
    }
    for (uint32_t r = 0; r < field.rows; ++r) {
      if (!std::isfinite(azimuth[r])) continue;
      if (const auto ray = s.azimuths.nearest(azimuth[r])) l.ray_of[r] = *ray;
    }
    lookups.push_back(std::move(l));
  }
  // Widening before the multiplication keeps the cell count from wrapping at 32 bits.
  std::vector<float> values(size_t{field.rows} * field.gates, NaNf);
  std::vector<ColumnSample> prof;
  for (uint32_t r = 0; r < field.rows; ++r) {
    if (!std::isfinite(azimuth[r])) continue;
    for (uint32_t g = 0; g < field.gates; ++g) {
      prof.clear();
      for (const Lookup& l : lookups) {
        const int64_t ray = l.ray_of[r], gate = l.gate_of[g];
        if (ray < 0 || gate < 0) continue;
        const SweepSampler& s = *l.sampler;
        const auto v = finite_gate(*s.field, static_cast<uint32_t>(ray), static_cast<uint32_t>(gate));
        if (!v) continue;
        prof.push_back({s.beam_height[static_cast<size_t>(gate)], double{s.elevation},
                        s.first_gate_range + static_cast<double>(gate) * s.gate_spacing, *v});
      }
      // The rules see samples from the lowest up; echo_boundary depends on this order for its
      // early exit.
      mirvok_radar_map::volumetric::sort_by_height(std::span(prof));
      if (const auto v = rule(std::span<const ColumnSample>(prof))) values[size_t{r} * field.gates + g] = *v;
    }
  }
  return product_field(field, name, units, std::move(values));
}

}  // namespace

std::optional<Field> echo_boundary(const Volume& volume, bool top, float threshold) {
  return product(volume, top ? "ET" : "EBASE", "m", [&](std::span<const ColumnSample> prof) -> std::optional<float> {
    std::optional<double> h;
    for (const ColumnSample& s : prof) {
      // A value equal to the threshold counts as echo.
      if (!(s.value >= threshold)) continue;
      // For the base the first match is kept and the loop ends; for the top each later match
      // overwrites the last. With 30, 10, 30 upwards and a threshold of 20, the base is the first
      // height and the top the third, the weak gap between being ignored.
      if (!h || top) h = s.height;
      if (!top) break;
    }
    if (!h) return std::nullopt;
    return static_cast<float>(*h);
  });
}

std::optional<Field> echo_depth(const Volume& volume, float threshold) {
  const auto base = echo_boundary(volume, false, threshold);
  const auto top = echo_boundary(volume, true, threshold);
  if (!base || !top) return std::nullopt;
  // The subtraction pairs cells by row and gate index, which is only meaningful when both maps
  // share one layout.
  if (base->first_gate != top->first_gate || base->gate_stride != top->gate_stride || base->rows != top->rows ||
      base->gates != top->gates) {
    return std::nullopt;
  }
  std::vector<float> values(size_t{base->rows} * base->gates, NaNf);
  for (uint32_t r = 0; r < base->rows; ++r) {
    for (uint32_t g = 0; g < base->gates; ++g) {
      const auto b = finite_gate(*base, r, g);
      const auto t = finite_gate(*top, r, g);
      if (b && t) values[size_t{r} * base->gates + g] = std::max(*t - *b, 0.0f);
    }
  }
  return product_field(*base, "EDEPTH", "m", std::move(values));
}

std::optional<Field> height_of_max_reflectivity(const Volume& volume) {
  return product(volume, "HMAX", "m", [](std::span<const ColumnSample> prof) -> std::optional<float> {
    if (prof.empty()) return std::nullopt;
    size_t best = 0;
    for (size_t i = 1; i < prof.size(); ++i) {
      // Not less, rather than greater, moves the choice up on ties: values 30, 10, 30 end at index
      // 2.
      if (!mirvok_radar_map::volumetric::total_less(prof[i].value, prof[best].value)) best = i;
    }
    return static_cast<float>(prof[best].height);
  });
}

std::optional<Field> low_level_composite_reflectivity(const Volume& volume, float height_m) {
  // Zero, negative, infinite and NaN limits are refused before the volume is looked at.
  if (!std::isfinite(height_m) || !(height_m > 0.0f)) return std::nullopt;
  return product(volume, "LLCREF", "dBZ", [height_m](std::span<const ColumnSample> prof) -> std::optional<float> {
    std::optional<float> best;
    for (const ColumnSample& s : prof) {
      // The limit itself is included, and a cell with no sample at or below it stays NaN.
      if (!(s.height <= double{height_m})) continue;
      if (!best || s.value > *best) best = s.value;
    }
    return best;
  });
}

}  // namespace mirvok_radar_retrieve::volume
