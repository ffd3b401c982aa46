/*
 * Gathers runs of gates stored end to end along one flat dimension into rectangular rows. The read
 * step loads the gate count and start index of the rays and rejects a run that leaves the points
 * or the range, so the later steps can index by ray. A caller then takes the widest ray of a sweep
 * from sweep_gates and passes it to gather as the row width. There the runs are copied in ray
 * order and short ones are padded at the far end. The width must be no smaller than the largest
 * count among the rows, because the pad length is an unsigned difference.
 */
#include "mirvok_radar_io_cfradial/cfradial/ragged.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_io_cfradial/cfradial/coords.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_base::fail;
using mirvok_radar_base::saturating_cast;

namespace {

// Without a declared fill, the pad is the netCDF default fill of the element type, for example
// -32767 for int16_t and, through the last branch, 255 for uint8_t. The type must match the stored
// one, since the defaults differ by type.
template <class T>
T pad_value(std::optional<double> fill) {
  if constexpr (std::is_floating_point_v<T>) {
    return fill ? static_cast<T>(*fill) : static_cast<T>(9.969209968386869e36);
  } else {
    if (!fill) {
      if constexpr (std::is_same_v<T, int8_t>) return -127;
      else if constexpr (std::is_same_v<T, int16_t>) return -32767;
      else if constexpr (std::is_same_v<T, int32_t>) return -2147483647;
      else if constexpr (std::is_same_v<T, int64_t>) return -9223372036854775806LL;
      else if constexpr (std::is_same_v<T, uint64_t>) return 18446744073709551614ULL;
      else return std::numeric_limits<T>::max();
    }
    return saturating_cast<T>(*fill);
  }
}

// Looks at _FillValue before missing_value and takes the first that yields a number. Attributes
// stored as text are passed over, even when the text holds digits.
std::optional<double> fill_of(const netcdf::NcVar& var) {
  for (const char* name : {"_FillValue", "missing_value"}) {
    const auto* v = var.attrs.get(name);
    if (v && !std::holds_alternative<std::string>(*v) && !std::holds_alternative<netcdf3::StringList>(*v)) {
      if (auto n = netcdf3::first_number(*v)) return n;
    }
  }
  return std::nullopt;
}

}  // namespace

// Both variables are required, and a missing one is an error. The counts and starts are checked
// together at the end, once both lists are loaded.
Result<Ragged> Ragged::read(const netcdf::NcFile& file, size_t time_dim, uint64_t time_len, uint64_t points,
                            uint64_t range_len, mirvok_radar_core::DecodeBudget& budget) {
  Ragged r;
  r.points = points;
  for (const char* name : {"ray_n_gates", "ray_start_index"}) {
    MIRVOK_TRY_ASSIGN(auto values, aligned_time_values(file, name, time_dim, time_len, budget));
    if (!values) return fail(invalid(fmt::format("CfRadial n_points storage without a {}(time) variable", name)));
    auto& out = std::string_view(name) == "ray_n_gates" ? r.n_gates : r.start;
    out.reserve(values->size());
    for (double v : *values) {
      // The values arrive as doubles, so NaN, negatives and fractions such as 12.5 are refused
      // before the cast to an unsigned index.
      if (!std::isfinite(v) || v < 0 || std::trunc(v) != v) {
        return fail(invalid(fmt::format("CfRadial {} value {}", name, mirvok_radar_base::shortest_float_text(v))));
      }
      out.push_back(saturating_cast<uint64_t>(v));
    }
  }
  const size_t n = std::min(r.n_gates.size(), r.start.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t end = 0;
    // The addition runs before `end` is compared, so a wrapped sum cannot pass as a small one.
    // With 100 points, start 90 and 20 gates give end 110 and fail; 10 gates give end 100 and fit.
    if (r.n_gates[i] > range_len || __builtin_add_overflow(r.start[i], r.n_gates[i], &end) || end > points) {
      return fail(invalid(fmt::format("CfRadial ray {}: {} gates from n_points index {} do not fit {} points and {} range gates",
                                      i, r.n_gates[i], r.start[i], points, range_len)));
    }
  }
  return r;
}

// Counts of 80, 100 and 60 give 100. A `last` beyond the rays gives 0, and so does `first` above
// `last`, because the loop does not run.
uint64_t Ragged::sweep_gates(uint64_t first, uint64_t last) const {
  if (last >= n_gates.size()) return 0;
  uint64_t g = 0;
  for (uint64_t i = first; i <= last; ++i) g = std::max(g, n_gates[i]);
  return g;
}

// With starts 0 and 3, counts 3 and 2 and `gates` 3, row 0 copies points 0 to 2, row 1 copies
// points 3 and 4 and adds one pad value. Needs `first` <= `last` and `last` within the ray lists.
Result<std::pair<netcdf::NcArray, bool>> Ragged::gather(const netcdf::NcArray& array, uint64_t first, uint64_t last,
                                                        uint64_t gates, const netcdf::NcVar& var,
                                                        mirvok_radar_core::DecodeBudget& budget) const {
  const uint64_t rows = last - first + 1;
  uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, gates, &cells)) return fail(invalid("CfRadial ragged sweep size overflow"));
  if (array.kind() == netcdf3::ArrayKind::Strings) return std::make_pair(netcdf::NcArray{std::vector<std::string>{}}, false);
  // Charged before the reserve calls below, so an oversized sweep is refused before its memory is
  // requested.
  MIRVOK_TRY(charge(budget, cells, array.element_size(), "CfRadial ragged field rows"));
  const auto fill = fill_of(var);
  bool short_ray = false;
  for (uint64_t i = first; i <= last; ++i) short_ray = short_ray || n_gates[i] < gates;
  // True when pad values are written and the variable declares no fill. The caller then has to
  // treat the default fill as missing.
  const bool request = !fill && short_ray;
  netcdf::NcArray out;
  // Carries an error out of the visitor, where a return would leave just the lambda. The row loops
  // also stop on it.
  Status status;
  std::visit(
      [&](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, netcdf3::CharData>) {
          netcdf3::CharData rowsout;
          rowsout.bytes.reserve(cells);
          // Character data pads with zero bytes when no fill is declared, unlike the numeric
          // types.
          const uint8_t pad = fill ? saturating_cast<uint8_t>(*fill) : 0;
          for (uint64_t i = first; i <= last && status; ++i) {
            uint64_t end = 0;
            if (__builtin_add_overflow(start[i], n_gates[i], &end) || end > x.bytes.size()) {
              status = fail(invalid(fmt::format("CfRadial ray {} lies outside its field", i)));
              break;
            }
            rowsout.bytes.insert(rowsout.bytes.end(), x.bytes.begin() + start[i], x.bytes.begin() + end);
            rowsout.bytes.insert(rowsout.bytes.end(), gates - n_gates[i], pad);
          }
          out.v = std::move(rowsout);
        } else if constexpr (!std::is_same_v<V, std::vector<std::string>>) {
          using T = typename V::value_type;
          V rowsout;
          rowsout.reserve(cells);
          const T pad = pad_value<T>(fill);
          for (uint64_t i = first; i <= last && status; ++i) {
            uint64_t end = 0;
            // The runs were checked against the declared point count in `read`; this checks them
            // against the values the array really holds, before iterators are formed.
            if (__builtin_add_overflow(start[i], n_gates[i], &end) || end > x.size()) {
              status = fail(invalid(fmt::format("CfRadial ray {} lies outside its field", i)));
              break;
            }
            rowsout.insert(rowsout.end(), x.begin() + static_cast<ptrdiff_t>(start[i]), x.begin() + static_cast<ptrdiff_t>(end));
            rowsout.insert(rowsout.end(), gates - n_gates[i], pad);
          }
          out.v = std::move(rowsout);
        }
      },
      array.v);
  MIRVOK_TRY(status);
  return std::make_pair(std::move(out), request);
}

}  // namespace mirvok_radar_io_cfradial::cfradial
