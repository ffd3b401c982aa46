// The ODIM_H5 writer: a sealed volume as the bytes of an ODIM_H5 polar volume (PVOL), built in
// memory through the HDF5 writer. Kept attributes of an ODIM source go back to the groups they
// were read from; integer planes keep their codes and element type.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirvok_radar_base/result.h"
#include "mirvok_radar_core/model/instant.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_hdf5/write/writer.h"

namespace mirvok_radar_io_odim::write {

namespace hw = mirvok_radar_hdf5::write;

struct OdimWriteOptions {
  uint32_t deflate = 6;  // levels above 9 act as 9
};

struct OdimWriteError {
  enum class Kind : uint8_t { Hdf5, Unrepresentable, TooLarge };
  Kind kind = Kind::Unrepresentable;
  std::string text;  // Unrepresentable, TooLarge
  hw::WriteError hdf5;

  [[nodiscard]] static OdimWriteError unrepresentable(std::string t) { return {Kind::Unrepresentable, std::move(t), {}}; }
  [[nodiscard]] static OdimWriteError too_large(std::string t) { return {Kind::TooLarge, std::move(t), {}}; }
  [[nodiscard]] static OdimWriteError from(hw::WriteError e) { return {Kind::Hdf5, {}, std::move(e)}; }
  [[nodiscard]] std::string message() const;
  friend bool operator==(const OdimWriteError&, const OdimWriteError&) = default;
};

template <class T>
using Result = mirvok_radar_base::Result<T, OdimWriteError>;

// Where an attribute goes relative to the object being written; sorted in this order.
struct Target {
  enum class Kind : uint8_t { What, Where, How, HowGroup, PlaneDataset };
  Kind kind = Kind::What;
  std::string name;  // HowGroup only

  static Target what() { return {Kind::What, {}}; }
  static Target where() { return {Kind::Where, {}}; }
  static Target how() { return {Kind::How, {}}; }
  static Target how_group(std::string n) { return {Kind::HowGroup, std::move(n)}; }
  static Target plane_dataset() { return {Kind::PlaneDataset, {}}; }
  friend auto operator<=>(const Target&, const Target&) = default;
  friend bool operator==(const Target&, const Target&) = default;
};

using AttrList = std::vector<std::pair<std::string, hw::Value>>;

class Attrs {
 public:
  // Adds unless the target already holds the name (the first derived value wins).
  void derived(const Target& target, std::string name, hw::Value value);
  // Places kept attributes and adds them, replacing a same-named attribute of that target.
  [[nodiscard]] mirvok_radar_base::Status<OdimWriteError> kept(const mirvok_radar_core::model::Attrs& attributes,
                                                              uint8_t level);
  // Sets an attribute of a target, replacing in place whatever was derived or kept under its name.
  void force(const Target& target, std::string name, hw::Value value);
  // Creates the groups and attributes under `parent`; hands back the PlaneDataset list. A kept
  // attribute that cannot be placed (an empty name, a how subgroup whose name HDF5 refuses, a
  // group prefix ahead of the group's what and where) is left out and named in `left_out`,
  // prefixed with `location`.
  [[nodiscard]] Result<AttrList> write(hw::Writer& writer, hw::ObjectId parent, bool root,
                                       std::vector<std::string>& left_out, std::string_view location) &&;

  [[nodiscard]] const std::map<Target, AttrList>& lists() const { return lists_; }

 private:
  std::map<Target, AttrList> lists_;
  std::vector<std::pair<std::string, std::string_view>> unplaced_;  // kept attributes left out: full name, why
};

// The target and plain name of every kept attribute, in input order. No target (and the full
// name) for an explicit name that precedes the what and where names its target would move.
[[nodiscard]] std::vector<std::pair<std::optional<Target>, std::string>> place_all(
    const mirvok_radar_core::model::Attrs& attributes, uint8_t level);

// "YYYYMMDD" and "HHMMSS".
[[nodiscard]] std::pair<std::string, std::string> date_time(const mirvok_radar_core::model::Instant& t);
[[nodiscard]] hw::Value f64_value(double x);
[[nodiscard]] hw::Value i64_value(int64_t x);
// A one-dimensional fixed-width string array (width of the longest text + 1); refused as too
// large when the padded array would exceed what readers accept for one value.
[[nodiscard]] Result<hw::Value> text_array(const std::vector<std::string>& texts);
inline constexpr uint64_t MAX_TEXT_ARRAY_BYTES = 16777216;

// One plane's values and coding.
struct PlaneData {
  hw::Data values;
  std::optional<double> nodata;
  std::optional<double> undetect;
  double gain = 1.0;
  double offset = 0.0;
  // The plane of an ODIM source needed a nodata code its field did not have; a kept nodata
  // attribute must then not replace it.
  bool nodata_chosen = false;
};

// None when an integer plane has no free code for nodata.
[[nodiscard]] std::optional<PlaneData> plane_data(const mirvok_radar_core::model::Field& field,
                                                  std::span<const uint64_t> ray_order, uint64_t rows, uint64_t gates,
                                                  bool odim_source);

struct PlaneClasses {
  std::vector<std::string> data_names;
  std::vector<std::tuple<std::string, uint32_t, const mirvok_radar_core::model::Field*>> per_data;
  std::vector<std::pair<uint32_t, const mirvok_radar_core::model::Field*>> dataset;
  std::vector<std::string> placed;

  [[nodiscard]] static PlaneClasses of(std::span<const mirvok_radar_core::model::Field> fields);
  [[nodiscard]] bool is_placed(std::string_view name) const;
};

// The ODIM quantity of a field's quantity and polarization class; none without an entry.
[[nodiscard]] std::optional<std::string_view> standard_quantity(const mirvok_radar_core::model::Field& field);

// `left_out`, when given, receives one line per kept attribute the file cannot hold.
[[nodiscard]] Result<std::vector<uint8_t>> write_odim_h5_volume(const mirvok_radar_core::model::Volume& volume,
                                                                const OdimWriteOptions& options,
                                                                std::vector<std::string>* left_out = nullptr);

}  // namespace mirvok_radar_io_odim::write
