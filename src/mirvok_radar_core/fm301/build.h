// The FM301 tree builder: the state of one build and the functions the group builders share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_core/model/sweep.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_core::fm301 {

inline constexpr float NAN_F32 = std::numeric_limits<float>::quiet_NaN();

// Whether the list holds an attribute of this name.
[[nodiscard]] inline bool has_attr(const AttrList& attrs, std::string_view name) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const Attr& a) { return a.name == name; });
}

// A tree variable from its parts.
[[nodiscard]] inline Variable var(TreeText name, Values values, std::vector<TreeText> dims = {},
                                  AttrList attrs = {}) {
  Variable v;
  v.name = std::move(name);
  v.values = std::move(values);
  v.dims = std::move(dims);
  v.attrs = std::move(attrs);
  return v;
}

// The state of one build. It reads the volume and never changes it.
struct Builder {
  std::vector<ViewWarning> warnings;
  const model::Volume& volume;
  const ExtraAttrs* extra = nullptr;
  ViewOptions options;

  // Units text by class (0 "dB", 1 "dBm", 2 "dBZ", 3 seconds, 4 angle, 5 dimensionless).
  [[nodiscard]] static model::AttrValue unit(bool wmo, uint8_t unit_class);
  [[nodiscard]] static std::string_view unit_text(bool wmo, uint8_t unit_class);

  [[nodiscard]] mirvok_radar_base::Result<Group, ViewError> root();
  [[nodiscard]] mirvok_radar_base::Result<Group, ViewError> sweep(std::size_t index,
                                                                 const model::Sweep& sweep);
  // The per-ray instrument variables of a sweep, appended to `variables`.
  void ray_variables(const model::Sweep& sweep, std::string_view ray_dim, const RayOrder& order,
                     std::vector<Variable>& variables) const;
  // Role 0: plain field variable; 1: level codes of a level-coded field; 2: its decoded
  // companion. `declared_fill` is a fill code chosen for padding an integer field that has none.
  [[nodiscard]] mirvok_radar_base::Result<AttrList, ViewError> field_attrs(
      std::size_t sweep_index, const model::Field& field, const model::Sweep& sweep,
      const RayOrder& order, int role,
      const std::optional<model::ScalarValue>& declared_fill = std::nullopt) const;

  // Whether the fields' source attributes are attributes of their sweep group ("{name}_{field}")
  // instead of the field variables': a Level II field's are the moment header values of its cut,
  // which differ from cut to cut, and xradar keeps per-cut values on the sweep (its CfRadial 1
  // export merges the sweeps' variables and refuses attributes that disagree).
  [[nodiscard]] bool field_attrs_on_sweep() const {
    return !options.wmo && volume.provenance.source_format == model::SourceFormat::NexradLevel2;
  }

  // The instrument groups of the root; each is absent when the volume has nothing for it.
  [[nodiscard]] std::optional<Group> radar_parameters() const;
  [[nodiscard]] mirvok_radar_base::Result<std::optional<Group>, ViewError> radar_calibration() const;
  [[nodiscard]] std::optional<Group> georeferencing_correction() const;
};

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the fraction of the second dropped.
[[nodiscard]] std::string time_string(model::Instant instant);
// The same with the fraction of a second when there is one ("2024-05-01T12:00:00.75Z"), so a
// time coverage read back is the one written.
[[nodiscard]] std::string coverage_time_string(model::Instant instant);

// The per-ray values in view order: borrowed without an order, copied in that order with one
// (indices past the array are skipped).
template <class T>
[[nodiscard]] Values ray_values(std::span<const T> values, const RayOrder& order);

// The ray dimension and order of a sweep group, given to extra_variable.
struct RayContext {
  std::string_view dim;
  const RayOrder* order = nullptr;
};

// A volume or sweep extra variable as a tree variable; `ray` is given for sweep variables.
[[nodiscard]] Variable extra_variable(const model::ExtraVariable& extra,
                                      std::optional<RayContext> ray);

// Adds the kept source-variable attributes to the variables of `group` and the groups below it.
void source_variable_attrs(const model::Volume& volume, Group& group, std::string_view path);

// The fill of a field's mapping: the coding's fill code or marker, else 0 (integers) or NaN.
[[nodiscard]] model::ScalarValue storage_fill(const model::Field& field);

// The view ray order of a sweep (null when the rays already are in key order) and the name of
// the ray dimension; `warn` is set when time-ordered rays are not strictly increasing.
struct RayOrdering {
  RayOrder order;
  std::string_view dim;
  bool warn = false;
};
[[nodiscard]] RayOrdering view_ray_order(const model::Sweep& sweep, const ViewOptions& options,
                                         model::SourceFormat format);

}  // namespace mirvok_radar_core::fm301
