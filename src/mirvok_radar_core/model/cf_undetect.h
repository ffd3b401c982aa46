// How CF files state an undetect code so that readers without "_Undetect" keep it out of the
// values; shared by the CfRadial 1 and FM301 writers and the CfRadial reader that takes it back.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "mirvok_radar_core/model/field.h"

namespace mirvok_radar_core::model {

// What a CF file states besides "_Undetect" (which CF readers do not know) so that they keep the
// undetect code out of the values: a valid range that leaves it out (when the coding has no valid
// range of its own: the codes of T less the run of undetect, fill and range-folded codes at
// either end, when the undetect code is among them), and the undetect code among flag_values
// with the meaning "undetect" (unless `flag_values` holds it), and the code as `missing_value`,
// the one marker xarray (and so xradar) masks besides `_FillValue`. Nothing when the coding has
// no undetect code or it is also the fill code, which readers mask.
template <class T>
struct CfUndetect {
  std::optional<std::pair<T, T>> valid_range;
  std::optional<T> flag;
  std::optional<T> missing_value;
};

inline constexpr std::string_view UNDETECT_MEANING = "undetect";

template <class T>
[[nodiscard]] CfUndetect<T> cf_undetect(const IntCoding<T>& coding, std::span<const int64_t> flag_values) {
  CfUndetect<T> out;
  if (!coding.undetect || coding.fill == coding.undetect) return out;
  const T u = *coding.undetect;
  out.missing_value = u;
  if (!coding.valid_range) {
    const auto special = [&](T c) { return c == u || coding.fill == c || coding.range_folded == c; };
    T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    while (lo < hi && special(lo)) ++lo;
    while (hi > lo && special(hi)) --hi;
    if (!special(lo) && (u < lo || u > hi)) out.valid_range = std::pair<T, T>{lo, hi};
  }
  bool listed = coding.range_folded == coding.undetect;
  for (int64_t v : flag_values) listed = listed || v == static_cast<int64_t>(u);
  if (!listed) out.flag = u;
  return out;
}

}  // namespace mirvok_radar_core::model
