// The standard ODIM attribute names of the what and where groups at each level of a file (0
// root, 1 dataset, 2 data or quality plane): the reader names kept attributes by them and the
// writer places kept attributes back with them.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace mirvok_radar_io_odim {

struct StandardNames {
  std::span<const std::string_view> what;
  std::span<const std::string_view> where;

  [[nodiscard]] bool in_what(std::string_view n) const { return std::find(what.begin(), what.end(), n) != what.end(); }
  [[nodiscard]] bool in_where(std::string_view n) const { return std::find(where.begin(), where.end(), n) != where.end(); }
};

inline StandardNames standard_names(uint8_t level) {
  static constexpr std::array<std::string_view, 5> ROOT_WHAT = {"object", "version", "date", "time", "source"};
  static constexpr std::array<std::string_view, 3> ROOT_WHERE = {"lon", "lat", "height"};
  static constexpr std::array<std::string_view, 11> DATASET_WHAT = {
      "product", "prodpar", "quantity", "startdate", "starttime", "enddate", "endtime", "gain", "offset", "nodata",
      "undetect"};
  static constexpr std::array<std::string_view, 10> DATASET_WHERE = {
      "elangle", "nbins", "rstart", "rscale", "nrays", "a1gate", "startaz", "stopaz", "startel", "stopel"};
  static constexpr std::array<std::string_view, 5> PLANE_WHAT = {"quantity", "gain", "offset", "nodata", "undetect"};
  switch (level) {
    case 0: return {ROOT_WHAT, ROOT_WHERE};
    case 1: return {DATASET_WHAT, DATASET_WHERE};
    default: return {PLANE_WHAT, {}};
  }
}

}  // namespace mirvok_radar_io_odim
