/*
 * Turns variables of a CfRadial file into plain lists and range values into the model's
 * coordinate. Readers build on read_f64s, which charges the decode budget; the optional forms turn
 * failures into absence but let a decode limit through. The range functions choose between an
 * evenly spaced and an explicit coordinate, and ray_geometry decides whether per-ray start and
 * spacing values override it. The numeric lookups at the end take one entry of such a list and
 * reject what the target type cannot hold.
 */
#include "mirvok_radar_io_cfradial/cfradial/coords.h"

#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_io_cfradial::cfradial {

using mirvok_radar_base::fail;
using mirvok_radar_core::model::ExplicitRange;
using mirvok_radar_core::model::UniformRange;
using netcdf3::ArrayKind;

std::string trim(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(SPACE);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(SPACE) - b + 1));
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Status charge(DecodeBudget& budget, uint64_t count, uint64_t size, std::string_view what) {
  auto r = budget.charge(count, size, what);
  if (!r) return fail(CfRadialError::limit(r.error()));
  return {};
}

Result<std::vector<double>> read_f64s(const NcFile& file, const std::string& name, DecodeBudget& budget) {
  MIRVOK_TRY_ASSIGN(auto a, file.read_var(name));
  if (!a.is_numeric()) return fail(invalid(fmt::format("variable '{}' is not numeric", name)));
  MIRVOK_TRY(charge(budget, a.size(), 8, "CfRadial numeric variable"));
  std::vector<double> out;
  out.reserve(a.size());
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The text alternatives are excluded so that the cast compiles for every alternative;
        // is_numeric has already turned them away at run time.
        if constexpr (!std::is_same_v<T, netcdf3::CharData> && !std::is_same_v<T, std::vector<std::string>>) {
          for (auto e : x) out.push_back(static_cast<double>(e));
        }
      },
      a.v);
  return out;
}

Result<std::optional<std::vector<double>>> optional_f64s(const NcFile& file, const std::string& name,
                                                         DecodeBudget& budget) {
  auto r = read_f64s(file, name, budget);
  if (r) return std::optional<std::vector<double>>(std::move(*r));
  // A limit error must reach the caller. Reported as an absent list, it would let the decode go on
  // past its budget.
  if (r.error().kind == CfRadialError::Kind::LimitExceeded) return fail(std::move(r).error());
  return std::optional<std::vector<double>>();
}

Result<std::optional<std::vector<double>>> aligned_time_values(const NcFile& file, const std::string& name,
                                                               size_t time_dim, uint64_t time_len, DecodeBudget& budget) {
  const auto* v = file.var(name);
  // The shape is tested before the read, so a variable on other dimensions costs no budget.
  if (!v || v->dims.size() != 1 || v->dims[0] != time_dim) return std::optional<std::vector<double>>();
  MIRVOK_TRY_ASSIGN(auto list, optional_f64s(file, name, budget));
  if (list && list->size() != time_len) list.reset();
  return list;
}

std::vector<std::optional<std::string>> read_sweep_strings(const NcFile& file, const std::string& name, size_t count) {
  std::vector<std::optional<std::string>> out(count);
  const auto* v = file.var(name);
  if (!v) return out;
  auto a = file.read_var(*v);
  if (!a) return out;
  if (v->dims.size() == 2 && a->kind() == ArrayKind::Char) {
    const auto& bytes = std::get<netcdf3::CharData>(a->v).bytes;
    const uint64_t n = file.dim_len(v->dims[0]), w = file.dim_len(v->dims[1]);
    for (size_t i = 0; i < count && i < n; ++i) {
      uint64_t end = 0;
      // Short data or an overflowing row end stops the loop, and the remaining sweeps stay without
      // a text. With w = 32, row 2 needs 96 bytes.
      if (__builtin_mul_overflow(i + 1, w, &end) || end > bytes.size()) break;
      out[i] = netcdf3::text_of(std::span(bytes).subspan(i * w, w));
    }
  } else if (v->dims.size() == 1 && a->kind() == ArrayKind::Strings) {
    const auto& s = std::get<std::vector<std::string>>(a->v);
    for (size_t i = 0; i < count && i < s.size(); ++i) out[i] = trim(s[i]);
  }
  return out;
}

// Needs at least one value. A single value makes the spacing 0/0, which is NaN, so it takes the
// explicit form.
RangeCoord range_coordinate(std::span<const double> v, uint32_t gates) {
  const size_t n = v.size();
  const double s = (v[n - 1] - v[0]) / static_cast<double>(n - 1);
  bool uniform = std::isfinite(s) && s > 0.0;
  for (size_t i = 0; uniform && i < n; ++i) {
    // Each centre may lie up to 1 % of the mean spacing off the straight line. Centres 1000, 1250
    // and 1503 give s = 251.5 and an expected middle of 1251.5; the error of 1.5 is within 2.515,
    // so they count as uniform.
    uniform = std::fabs(v[i] - (v[0] + static_cast<double>(i) * s)) <= 0.01 * s;
  }
  if (uniform) return UniformRange{gates, v[0], s};
  ExplicitRange e;
  e.centers_m.reserve(n);
  for (double x : v) e.centers_m.push_back(static_cast<float>(x));
  return e;
}

RangeCoord truncated(const RangeCoord& c, uint32_t gates) {
  if (const auto* u = c.uniform()) return UniformRange{gates, u->first_center_m, u->spacing_m};
  ExplicitRange e = *c.explicit_centers();
  if (e.centers_m.size() > gates) e.centers_m.resize(gates);
  return e;
}

Result<RangeCoord> row_coordinate(std::span<const double> row, uint32_t gates) {
  const size_t m = row.size();
  // One gate still reads two centres, because a spacing needs two; truncated then cuts the result
  // back to one gate. Values after the first t are not looked at, so they may be non-finite.
  const size_t t = std::min<size_t>(std::max<uint32_t>(gates, 2), m);
  bool finite = m > 1;
  for (size_t i = 0; finite && i < t; ++i) finite = std::isfinite(row[i]);
  if (!finite) return fail(invalid("CfRadial range row without two finite gate centres"));
  RangeCoord c = range_coordinate(row.first(t), static_cast<uint32_t>(t));
  return truncated(c, gates);
}

RayGeometry ray_geometry(const std::optional<std::vector<double>>& starts, const std::optional<std::vector<double>>& spacings,
                         uint64_t first, uint64_t last, const RangeCoord& coordinate) {
  const auto* u = coordinate.uniform();
  if (!starts || !spacings || !u) return {};
  const double f = u->first_center_m, s = u->spacing_m;
  // The tolerance is a thousandth of the spacing, but not below 0.001: a spacing of 250 allows
  // 0.25.
  const double tol = 0.001 * std::max(s, 1.0);
  const size_t n = std::min(starts->size(), spacings->size());
  bool differs = false;
  std::optional<std::pair<double, double>> ref;
  for (uint64_t r = first; r <= last && r < n; ++r) {
    const double start = (*starts)[r], spacing = (*spacings)[r];
    // Rays without a usable start and spacing have no say. If no ray in the range has them, the
    // coordinate is kept as it is.
    if (!(std::isfinite(start) && start > MISSING && std::isfinite(spacing) && spacing > 0.0)) continue;
    if (std::fabs(start - f) > tol || std::fabs(spacing - s) > tol) differs = true;
    if (!ref) {
      ref = {start, spacing};
      continue;
    }
    if (std::fabs(ref->first - start) > tol || std::fabs(ref->second - spacing) > tol) {
      return differs ? RayGeometry{RayGeometry::Kind::Mixed} : RayGeometry{};
    }
  }
  // When all usable rays agree with each other but not with the coordinate, their common geometry
  // replaces it. ref is set here, since differs can only become true in a pass that also finds or
  // sets ref.
  if (differs) return RayGeometry{RayGeometry::Kind::Use, ref->first, ref->second};
  return {};
}

namespace {

std::optional<double> usable_at(const std::optional<std::vector<double>>& list, size_t i) {
  if (!list || i >= list->size()) return std::nullopt;
  const double v = (*list)[i];
  if (!std::isfinite(v) || v == MISSING) return std::nullopt;
  return v;
}

template <class T>
std::optional<T> whole_at(const std::optional<std::vector<double>>& list, size_t i) {
  auto v = usable_at(list, i);
  if (!v || std::trunc(*v) != *v) return std::nullopt;
  // The saturating cast keeps huge values defined: 1e300 becomes the largest int64_t and then
  // fails the range test, as 256 does for uint8_t.
  const int64_t n = mirvok_radar_base::saturating_cast<int64_t>(*v);
  if (n < 0 || n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

}  // namespace

std::optional<float> numeric_f32_at(const std::optional<std::vector<double>>& list, size_t i) {
  auto v = usable_at(list, i);
  // The bound comes before the cast, because converting a double outside the float range is
  // undefined behaviour.
  if (!v || std::fabs(*v) > F32_MAX) return std::nullopt;
  return static_cast<float>(*v);
}

std::optional<uint16_t> numeric_u16_at(const std::optional<std::vector<double>>& list, size_t i) {
  return whole_at<uint16_t>(list, i);
}

std::optional<uint8_t> numeric_u8_at(const std::optional<std::vector<double>>& list, size_t i) {
  return whole_at<uint8_t>(list, i);
}

}  // namespace mirvok_radar_io_cfradial::cfradial
