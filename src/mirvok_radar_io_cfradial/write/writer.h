// The state the sections of the CfRadial 1 writer fill: queued variables and the classic file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_io_cfradial/write/cfradial1.h"

namespace mirvok_radar_io_cfradial::write {

inline constexpr float NANF = std::numeric_limits<float>::quiet_NaN();

// The attributes a reader kept for the variables of the source file.
struct AttrSource {
  const Volume* volume = nullptr;
  bool defaults = true;
  [[nodiscard]] const mirvok_radar_core::model::Attrs* source(std::string_view name) const;
};

struct Writer {
  // Decides the shape of field data: when set, field_dims() returns this single dimension, and
  // when empty the fields are laid out as time by range.
  std::optional<size_t> n_points_dim;
  std::vector<std::pair<uint64_t, Nc3Variable>> slotted_vars;
  std::vector<Nc3Variable> field_vars;
  std::vector<Nc3Variable> other_vars;
  Nc3Writer nc;
  // Not owned: the struct never frees it, and vol() dereferences it unchecked, so it must be set
  // before anything calls vol().
  const Volume* volume = nullptr;
  AttrSource attr_source;
  Grid grid;
  // These dimension ids start at 0, so field_dims() gives {0, 0} for a time-by-range file until
  // the real ids are stored here.
  size_t time_dim = 0, range_dim = 0, sweep_dim = 0;
  bool from_cfradial1 = false;
  // Whole seconds of the time reference are written; its fraction is added to every ray time.
  double time_shift = 0.0;

  [[nodiscard]] const Volume& vol() const { return *volume; }
  [[nodiscard]] WStatus global(std::string_view name, Nc3Values value);
  void slotted(std::string name, std::vector<size_t> dims, Nc3Values values, Nc3Attrs defaults, Nc3Attrs required);
  [[nodiscard]] WResult<size_t> string_dim(uint64_t length);
  [[nodiscard]] WStatus text_variable(std::string name, std::string_view value, Nc3Attrs defaults);
  [[nodiscard]] WStatus sweep_strings(std::string name, const std::vector<std::string>& texts, std::string_view long_name);
  [[nodiscard]] bool queued(std::string_view name) const;
  // Cells in one ray of the given sweep. A ragged grid takes the sweep's own count, otherwise
  // every ray has n_range cells and the argument is ignored. The index is not range-checked, so it
  // must lie within grid.sweeps.
  [[nodiscard]] uint64_t row_len(size_t sweep) const { return grid.ragged ? grid.sweeps[sweep].cells : grid.n_range; }
  // Call this only after the dimensions are defined, since it returns whatever ids are stored at
  // that moment.
  [[nodiscard]] std::vector<size_t> field_dims() const {
    if (n_points_dim) return {*n_points_dim};
    return {time_dim, range_dim};
  }

  [[nodiscard]] WStatus global_attrs();
  [[nodiscard]] WStatus root_variables();
  [[nodiscard]] WStatus sweep_variables();
  [[nodiscard]] WStatus sweep_attributes();
  [[nodiscard]] WStatus calibration();
  [[nodiscard]] WStatus coordinates();
  [[nodiscard]] WStatus ray_variables();
  void gate_geometry();
  [[nodiscard]] WStatus fields();
  [[nodiscard]] WStatus extras();
  [[nodiscard]] WResult<std::optional<Nc3Variable>> extra_variable(const mirvok_radar_core::model::ExtraVariable& record,
                                                                   std::optional<std::string_view> lead_dim);
  void restore_empty_variables();
};

// The largest 64-bit value, so in an ascending order no other key can come after it.
inline constexpr uint64_t NO_KEY = std::numeric_limits<uint64_t>::max();

// The helpers here take their vector by value and move it on, so a caller passing a temporary or a
// moved vector does not copy the elements.
inline Nc3Values floats(std::vector<float> v) { return Nc3Values{std::move(v)}; }
inline Nc3Values doubles(std::vector<double> v) { return Nc3Values{std::move(v)}; }
inline Nc3Values ints(std::vector<int32_t> v) { return Nc3Values{std::move(v)}; }
inline std::pair<std::string, Nc3Values> attr(std::string name, Nc3Values v) { return {std::move(name), std::move(v)}; }
// Overload for text attributes: the characters pass through text() to become Nc3Values, while the
// name is moved into the pair.
inline std::pair<std::string, Nc3Values> attr(std::string name, std::string_view t) { return {std::move(name), text(t)}; }

}  // namespace mirvok_radar_io_cfradial::write
