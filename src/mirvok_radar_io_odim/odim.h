// The ODIM_H5 reader: polar volumes and scans of an opened HDF5 file into one sealed Volume,
// with the attributes the model has no slot for kept on the volume, sweep and field they came
// from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_hdf5/file.h"
#include "mirvok_radar_io_odim/h5.h"

namespace mirvok_radar_io_odim::odim {

using h5::Entries;
using h5::H5File;
using h5::OdimError;
using h5::Result;
using Status = mirvok_radar_base::Status<OdimError>;
using KeySet = std::set<std::string, std::less<>>;

// Decodes an ODIM_H5 PVOL or SCAN; the file is only read.
[[nodiscard]] Result<mirvok_radar_core::model::Volume> decode(const mirvok_radar_hdf5::file::H5File& file);
[[nodiscard]] Result<mirvok_radar_core::model::Volume> decode(const H5File& file);

// The two named text attributes of a group parsed as "%Y%m%d" and "%H%M%S".
[[nodiscard]] std::optional<mirvok_radar_core::model::Instant> parse_datetime_pair(const H5File& file,
                                                                                   const std::string& group,
                                                                                   std::string_view date_name,
                                                                                   std::string_view time_name);
// A scalar number attribute (float or integer); none for texts, arrays and absence.
[[nodiscard]] std::optional<double> attr_f64(const H5File& file, const std::string& group, std::string_view name);
// A number or list of numbers as f64; none for texts and absence.
[[nodiscard]] std::optional<std::vector<double>> attr_array(const H5File& file, const std::string& group,
                                                            std::string_view name);

// "dataset", "data" or "quality" followed by an unsigned 32-bit number: the number.
[[nodiscard]] std::optional<uint32_t> numbered(std::string_view name, std::string_view prefix);

// The attribute list of one "how" group: its own attributes, then those of its subgroups.
struct How {
  Entries entries;

  [[nodiscard]] static How read(const H5File& file, const std::string& path);
  // The first entry of that name that is a finite numeric scalar.
  [[nodiscard]] std::optional<double> number(std::string_view name) const;
  // Copies of the entries whose names are not consumed.
  [[nodiscard]] Entries unused(const KeySet& consumed) const;
};

// The byte size a kept attribute costs the decode budget.
[[nodiscard]] uint64_t attr_cost(const mirvok_radar_core::model::AttrValue& value);
// Charges a list of kept attributes under "ODIM_H5 attributes".
[[nodiscard]] Status charge_attrs(mirvok_radar_core::DecodeBudget& budget, const Entries& attributes);

// The collector of kept attributes of one level (0 root, 1 dataset, 2 plane). Every entry is
// charged to the budget as it is added, so a list can never grow past it before a charge.
class Passthrough {
 public:
  Passthrough(uint8_t level, mirvok_radar_core::DecodeBudget& budget) : level_(level), budget_(&budget) {}

  // One attribute of the child group `group` ("what", "where", "how"; empty: the level's own group).
  [[nodiscard]] Status push(std::string_view group, std::string_view name, mirvok_radar_core::model::AttrValue value);
  // The attributes of every object below `path` up to nine levels down, named by their paths.
  [[nodiscard]] Status push_tree(const H5File& file, const std::string& path,
                                 const std::function<bool(std::string_view)>& skip);
  // Every attribute of an object through `push` under `group`, except those `skip` names.
  [[nodiscard]] Status push_object(const H5File& file, const std::string& path, std::string_view group,
                                   const std::function<bool(std::string_view)>& skip);

  [[nodiscard]] Entries take() && { return std::move(entries_); }
  [[nodiscard]] const Entries& entries() const { return entries_; }

 private:
  [[nodiscard]] Status append(std::string name, mirvok_radar_core::model::AttrValue value);

  Entries entries_;
  KeySet names_;
  uint8_t level_;
  mirvok_radar_core::DecodeBudget* budget_;
};

// Antenna values of the volume that sweeps compare their own with.
struct VolumeAntenna {
  std::optional<float> beam_width_h_deg;
  std::optional<float> beam_width_v_deg;
  std::optional<float> antenna_gain_h_db;
  std::optional<float> antenna_gain_v_db;
  std::optional<float> receiver_bandwidth_hz;
};

struct DecodedSweep {
  std::optional<mirvok_radar_core::model::RadarCalibration> calibration;
  mirvok_radar_core::model::Sweep sweep;
  uint64_t left_out = 0;
  KeySet root_keys;
  std::vector<double> ray_times;  // seconds since 1970, NaN where unknown
};

[[nodiscard]] Result<DecodedSweep> decode_sweep(const H5File& file, const std::string& dataset, uint32_t sweep_number,
                                                const How& root_how, const VolumeAntenna& antenna,
                                                mirvok_radar_core::DecodeBudget& budget);

struct Layout {
  uint64_t rays = 0;
  uint64_t gates = 0;
};

// A plane turned into a field, or left out (none).
[[nodiscard]] Result<std::optional<mirvok_radar_core::model::Field>> plane_field(
    const H5File& file, const std::string& plane, h5::H5Dataset dataset, mirvok_radar_core::model::FieldName name,
    Layout layout, mirvok_radar_core::DecodeBudget& budget);
[[nodiscard]] Result<std::optional<mirvok_radar_core::model::Field>> quality_field(
    const H5File& file, const std::string& plane, mirvok_radar_core::model::FieldName name,
    std::vector<mirvok_radar_core::model::FieldName> qualified, Layout layout, mirvok_radar_core::DecodeBudget& budget);
// The "qualityN" children of a group, sorted stably by N.
[[nodiscard]] std::vector<std::string> quality_names(const H5File& file, const std::string& group);

}  // namespace mirvok_radar_io_odim::odim
