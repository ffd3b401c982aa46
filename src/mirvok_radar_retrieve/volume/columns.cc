/*
 * Turns the sweeps of a volume that carry one field into samplers, and the samplers into vertical
 * profiles at an azimuth and ground distance. The lowest tilt with reflectivity decides the field
 * name, field_columns makes samplers for the sweeps holding that name, and column_profile collects
 * the nearest gate of each. Samplers point at fields inside the volume instead of owning them, so
 * the volume must stay alive and in place while they are used.
 */
#include "mirvok_radar_retrieve/volume/columns.h"

#include <algorithm>
#include <cmath>

#include "mirvok_radar_map/volumetric/order.h"

namespace mirvok_radar_retrieve::volume {

namespace vol = mirvok_radar_map::volumetric;
using mirvok_radar_core::model::Quantity;

std::optional<SweepSampler> SweepSampler::make(bool use_fixed_angle, const Sweep& sweep, const Field& field) {
  const auto geometry = field.native_geometry(sweep.range);
  // Written as a negated comparison so that a NaN spacing is turned down along with zero and
  // negative ones.
  if (!geometry || !(geometry->second > 0.0) || field.gates == 0) return std::nullopt;
  auto azimuths = vol::AzimuthIndex::build(sweep, field.rows);
  if (!azimuths) return std::nullopt;
  SweepSampler s;
  s.azimuths = std::move(*azimuths);
  s.field = &field;
  s.first_gate_range = geometry->first;
  s.gate_spacing = geometry->second;
  s.elevation = vol::tilt_angle(sweep, use_fixed_angle);
  s.ground_distance.resize(field.gates);
  s.beam_height.resize(field.gates);
  for (uint32_t j = 0; j < field.gates; ++j) {
    const auto p = vol::beam_point(s.first_gate_range + j * s.gate_spacing, double{s.elevation});
    s.beam_height[j] = p.height;
    s.ground_distance[j] = p.ground;
  }
  return s;
}

std::optional<ColumnSample> SweepSampler::sample(float azimuth, double ground) const {
  // The half gate of reach past the last gate comes from this lookup; nothing later checks the
  // distance again.
  const auto gate = vol::nearest_gate(ground_distance, ground, true);
  if (!gate) return std::nullopt;
  const auto ray = azimuths.nearest(azimuth);
  if (!ray) return std::nullopt;
  const auto r = field->gate(*ray, *gate);
  if (!r || !r->is_value() || !std::isfinite(r->value)) return std::nullopt;
  // Height and range belong to the chosen gate, not to the requested distance: with a first gate
  // at 500 m and 1000 m spacing, gate 99 reports 99500 m.
  return ColumnSample{beam_height[*gate], double{elevation}, first_gate_range + *gate * gate_spacing, r->value};
}

std::optional<FieldName> reflectivity_name(const Volume& volume) {
  const bool fixed = vol::uses_fixed_angle(volume);
  const Field* best = nullptr;
  float best_angle = 0.0f;
  for (const Sweep& s : volume.sweeps) {
    const Field* f = s.find(Quantity::Reflectivity);
    if (f == nullptr) continue;
    const float angle = vol::tilt_angle(s, fixed);
    // The strict comparison keeps the earlier sweep when two share the lowest angle.
    if (best == nullptr || vol::total_less(angle, best_angle)) {
      best = f;
      best_angle = angle;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->name;
}

std::optional<std::pair<size_t, const Field*>> base_sweep(const Volume& volume, const FieldName& name) {
  const bool fixed = vol::uses_fixed_angle(volume);
  std::optional<std::pair<size_t, const Field*>> best;
  float best_angle = 0.0f;
  for (size_t i = 0; i < volume.sweeps.size(); ++i) {
    const Field* f = volume.sweeps[i].field(name);
    if (f == nullptr) continue;
    const float angle = vol::tilt_angle(volume.sweeps[i], fixed);
    if (!best || vol::total_less(angle, best_angle)) {
      best = std::pair{i, f};
      best_angle = angle;
    }
  }
  return best;
}

std::optional<size_t> reflectivity_column_base_sweep(const Volume& volume) {
  const auto name = reflectivity_name(volume);
  if (!name) return std::nullopt;
  const auto base = base_sweep(volume, *name);
  if (!base) return std::nullopt;
  return base->first;
}

std::vector<SweepSampler> field_columns(const Volume& volume, const FieldName& name) {
  const bool fixed = vol::uses_fixed_angle(volume);
  std::vector<SweepSampler> out;
  for (const Sweep& s : volume.sweeps) {
    const Field* f = s.field(name);
    if (f == nullptr) continue;
    // A sweep without usable geometry or azimuths is left out, so the result can be shorter than
    // the number of sweeps holding the field, or empty.
    if (auto sampler = SweepSampler::make(fixed, s, *f)) out.push_back(std::move(*sampler));
  }
  std::stable_sort(out.begin(), out.end(), [](const SweepSampler& a, const SweepSampler& b) {
    return vol::total_less(a.elevation, b.elevation);
  });
  return out;
}

std::vector<ColumnSample> column_profile(std::span<const SweepSampler> samplers, float azimuth, double ground) {
  std::vector<ColumnSample> out;
  for (const SweepSampler& s : samplers) {
    if (const auto c = s.sample(azimuth, ground)) out.push_back(*c);
  }
  // Samplers come in elevation order, but each answers with its own nearest gate, so the samples
  // are put in height order explicitly.
  vol::sort_by_height(std::span(out));
  return out;
}

Field product_field(const Field& layout, std::string_view name, std::optional<std::string_view> units,
                    std::vector<float> values) {
  Field f = vol::f32_field_like(layout, name, Quantity::Other, "", std::move(values));
  if (units) {
    f.attrs.units = std::string(*units);
  } else {
    // Without units the attribute is removed, so none set by f32_field_like stays on the result.
    f.attrs.units.reset();
  }
  return f;
}

}  // namespace mirvok_radar_retrieve::volume
