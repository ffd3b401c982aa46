/*
 * Turns gate values into Level II codes and gathers the facts about a field's values from which a
 * coding is chosen. A field is first summarised, by counting its raw codes or by reading it gate
 * by gate, and the summaries of several fields are merged into one. Encoding then measures how
 * well the chosen coding holds the field and settles where the codes come from: the source itself,
 * a lookup table or a computation per gate. Distinct values are keyed by bit pattern and sorted in
 * IEEE total order, so results do not depend on the hash map's order.
 */
#include "mirvok_radar_io_nexrad/write/coding.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "mirvok_radar_base/checked.h"

namespace mirvok_radar_io_nexrad::write {

namespace {

// Rows of STANDARD_CODINGS, indexed by the numeric value of Moment, so the order here must follow
// that enumeration. Rows 2 and 5 are nobody's default and serve only as second candidates.
constexpr std::array<uint8_t, MOMENT_COUNT> DEFAULT_ROW = {0, 1, 3, 4, 6, 7, 8};
constexpr std::array<uint8_t, 1> ROWS_REF = {0};
constexpr std::array<uint8_t, 2> ROWS_VEL = {1, 2};
constexpr std::array<uint8_t, 1> ROWS_SW = {3};
constexpr std::array<uint8_t, 2> ROWS_ZDR = {4, 5};
constexpr std::array<uint8_t, 1> ROWS_PHI = {6};
constexpr std::array<uint8_t, 1> ROWS_RHO = {7};
constexpr std::array<uint8_t, 1> ROWS_CFP = {8};

// Sort key of the IEEE total order of 32-bit floats.
uint32_t total_order_key(float v) {
  // Flipping all bits of a negative float makes larger magnitudes sort lower, and setting the top
  // bit of a positive one lifts it above all negatives. So -1.0 becomes 0x407FFFFF and 1.0 becomes
  // 0xBF800000, while -0 lands just below +0.
  const auto bits = std::bit_cast<uint32_t>(v);
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

void sort_total_order(std::vector<std::pair<float, uint64_t>>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.first) < total_order_key(b.first);
  });
}

// The two conventions are inverse to each other: an ICD scale of 2 means a step of 0.5, while a CF
// scale factor is the step itself. A zero or non-finite step is dropped, so callers can divide by
// what they get.
std::optional<double> step_of(const model::LinearTransform& t) {
  std::optional<double> step;
  if (const auto* icd = std::get_if<model::IcdScaleOffset>(&t.base())) {
    step = 1.0 / std::fabs(static_cast<double>(icd->scale));
  } else if (const auto* cf = std::get_if<model::CfScaleOffset>(&t.base())) {
    step = std::fabs(cf->scale_factor);
  }
  if (step && (!std::isfinite(*step) || *step == 0.0)) step.reset();
  return step;
}

// Calls f(row) for every row of the field that is not absent.
template <class F>
void for_present_rows(const model::Field& field, F&& f) {
  // `a` only moves forward along with the rows, which needs `absent_rows` in ascending order.
  size_t a = 0;
  const auto& absent = field.absent_rows;
  for (uint32_t row = 0; row < field.rows; ++row) {
    while (a < absent.size() && absent[a] < row) ++a;
    if (a < absent.size() && absent[a] == row) continue;
    f(row);
  }
}

// Keying by bits keeps -0 and +0 apart; a value seen before only has its count raised.
void add_value(DistinctValues& map, float v, uint64_t count) {
  auto [it, inserted] = map.try_emplace(std::bit_cast<uint32_t>(v), v, count);
  if (!inserted) it->second.second += count;
}

// Counts raw codes first and resolves each code that occurs just once, which spares a conversion
// per gate. With at most 65536 codes the result cannot exceed MAX_DISTINCT_VALUES, so the list of
// values is always kept.
template <class T>
ValueSummary histogram_summary(const model::Field& field, const model::IntData<T>& data) {
  using U = std::make_unsigned_t<T>;
  // One counter per bit pattern. Signed codes are indexed through their unsigned twin, so an 8-bit
  // -1 counts at 255 and is cast back before it is resolved.
  std::vector<uint64_t> hist(size_t{1} << (8 * sizeof(T)), 0);
  const size_t gates = field.gates;
  for_present_rows(field, [&](uint32_t row) {
    const size_t start = static_cast<size_t>(row) * gates;
    // Values may end before the last row does: rows beyond the end add nothing, and a row cut
    // short is counted up to the end.
    if (start >= data.values.size()) return;
    const size_t end = std::min(start + gates, data.values.size());
    for (size_t i = start; i < end; ++i) ++hist[static_cast<U>(data.values[i])];
  });
  DistinctValues map;
  for (size_t c = 0; c < hist.size(); ++c) {
    if (hist[c] == 0) continue;
    const auto reading = data.coding.resolve(static_cast<T>(static_cast<U>(c)));
    if (!reading.is_value() || !std::isfinite(reading.value)) continue;
    add_value(map, reading.value, hist[c]);
  }
  ValueSummary s = finish_summary(map);
  s.step = step_of(data.coding.transform);
  return s;
}

// Used for storage with too many possible codes to count. It collects distinct values until there
// are more than MAX_DISTINCT_VALUES, then drops the list and goes on with the minimum and maximum
// alone.
ValueSummary gate_summary(const model::Field& field, std::optional<double> step) {
  ValueSummary s;
  DistinctValues map;
  bool keep = true;
  std::vector<model::GateReading> row_values(field.gates);
  for_present_rows(field, [&](uint32_t row) {
    if (!field.read_row(row, row_values)) return;
    for (const auto& g : row_values) {
      if (!g.is_value() || !std::isfinite(g.value)) continue;
      s.min = std::min(s.min, g.value);
      s.max = std::max(s.max, g.value);
      if (keep) {
        add_value(map, g.value, 1);
        if (map.size() > MAX_DISTINCT_VALUES) {
          keep = false;
          map = DistinctValues{};
        }
      }
    }
  });
  if (keep) {
    ValueSummary full = finish_summary(map);
    full.step = step;
    return full;
  }
  // The limits start at plus and minus infinity, so they are in order only once a value has been
  // seen.
  s.any = s.min <= s.max;
  s.step = step;
  return s;
}

}  // namespace

Coding::Coded Coding::code(float value) const {
  // Such a scale cannot be undone when decoding. These cases, like a NaN or infinite value below,
  // answer code 0 and count as outside.
  if (scale == 0.0f || !std::isfinite(scale)) return {0, true};
  const double f = static_cast<double>(offset) + static_cast<double>(value) * static_cast<double>(scale);
  if (!std::isfinite(offset) || !std::isfinite(f)) return {0, true};
  const double q = std::round(f);
  const double m = std::clamp(q, 2.0, static_cast<double>(max_code));
  const auto code = mirvok_radar_base::saturating_cast<uint16_t>(m);
  // Rounded values within 2 to max_code are held as they are. With scale 2, offset 66 and 255
  // codes, 94.75 gives 255.5, rounds to 256 and is clamped to 255, which decodes to 94.5: an error
  // of 0.25, half a step, so it is still held. The value 95 misses by 0.5 and is outside.
  if (q == m) return {code, false};
  const float back = (static_cast<float>(code) - offset) / scale;
  const double err = std::fabs(static_cast<double>(back) - static_cast<double>(value));
  const double allowed =
      std::fabs(static_cast<double>(value)) * std::ldexp(1.0, -23) + 0.5 / std::fabs(static_cast<double>(scale));
  // Written as a negation so that a NaN error counts as outside.
  return {code, !(err <= allowed)};
}

const Coding& default_coding(Moment m) { return STANDARD_CODINGS[DEFAULT_ROW[static_cast<size_t>(m)]]; }

std::span<const uint8_t> candidate_rows(Moment m) {
  switch (m) {
    case Moment::Ref: return ROWS_REF;
    case Moment::Vel: return ROWS_VEL;
    case Moment::Sw: return ROWS_SW;
    case Moment::Zdr: return ROWS_ZDR;
    case Moment::Phi: return ROWS_PHI;
    case Moment::Rho: return ROWS_RHO;
    case Moment::Cfp: return ROWS_CFP;
  }
  return ROWS_REF;
}

// ZDR and PHI may take 16-bit words in every mode, the other moments only in Precise.
bool wide_allowed(Quantization mode, Moment m) {
  return mode == Quantization::Precise || m == Moment::Zdr || m == Moment::Phi;
}

// The limits for ZDR and PHI equal the max_code of their 16-bit rows in STANDARD_CODINGS.
uint16_t largest_fitted_code(Quantization mode, Moment m) {
  if (mode == Quantization::Precise) return 65535;
  if (m == Moment::Zdr) return 2047;
  if (m == Moment::Phi) return 1023;
  return 255;
}

std::optional<Coding> nexrad_coding(const model::Field& field) {
  // The reader's conventions with codes up to `max_code` and fill code `fill`: 0 as read, or one
  // past the word's codes once the reader moved them to wider storage for gates its rays did
  // not fill.
  const auto check = [](const auto& coding, auto max_code, auto fill) -> std::optional<model::IcdScaleOffset> {
    using T = decltype(max_code);
    const auto* icd = std::get_if<model::IcdScaleOffset>(&coding.transform.base());
    // Comparing against filled optionals makes a field with a missing marker fail too. All of them
    // must match, because the codes are later passed on without being recomputed.
    if (icd == nullptr || coding.fill != std::optional<T>(fill) || coding.undetect != std::optional<T>(0) ||
        coding.range_folded != std::optional<T>(1) ||
        coding.valid_range != std::optional<std::pair<T, T>>(std::pair<T, T>{2, max_code})) {
      return std::nullopt;
    }
    return *icd;
  };
  if (const auto* d = std::get_if<model::IntData<uint8_t>>(&field.data.base())) {
    if (auto icd = check(d->coding, uint8_t{255}, uint8_t{0})) return Coding{icd->scale, icd->offset, 255, 8};
  } else if (const auto* d16 = std::get_if<model::IntData<uint16_t>>(&field.data.base())) {
    if (auto icd = check(d16->coding, uint16_t{65535}, uint16_t{0})) return Coding{icd->scale, icd->offset, 65535, 16};
    // An 8-bit moment in 16-bit storage: valid codes still end at 255 and 256 marks unfilled
    // gates, so the coding is reported with 8-bit words.
    if (auto icd = check(d16->coding, uint16_t{255}, uint16_t{256})) return Coding{icd->scale, icd->offset, 255, 8};
  } else if (const auto* d32 = std::get_if<model::IntData<int32_t>>(&field.data.base())) {
    if (auto icd = check(d32->coding, int32_t{65535}, int32_t{65536})) return Coding{icd->scale, icd->offset, 65535, 16};
  }
  return std::nullopt;
}

// After the sort the first and last entries are the minimum and maximum. An empty map leaves the
// infinite limits and `any` false, but still yields an empty list, which differs from having no
// list.
ValueSummary finish_summary(const DistinctValues& values) {
  ValueSummary s;
  std::vector<std::pair<float, uint64_t>> pairs;
  pairs.reserve(values.size());
  for (const auto& [bits, pair] : values) pairs.push_back(pair);
  sort_total_order(pairs);
  if (!pairs.empty()) {
    s.min = pairs.front().first;
    s.max = pairs.back().first;
    s.any = true;
  }
  s.values = std::move(pairs);
  return s;
}

// Storage of up to 16 bits is counted by code, wider integers are read by gate but keep their
// step, and other storage has no step to report.
ValueSummary summarize(const model::Field& field) {
  return std::visit(
      [&](const auto& data) -> ValueSummary {
        using D = std::decay_t<decltype(data)>;
        using T = typename D::Element;
        if constexpr (std::is_same_v<D, model::IntData<T>>) {
          if constexpr (sizeof(T) <= 2) {
            return histogram_summary(field, data);
          } else {
            return gate_summary(field, step_of(data.coding.transform));
          }
        } else {
          return gate_summary(field, std::nullopt);
        }
      },
      field.data.base());
}

ValueSummary merge(std::span<const ValueSummary* const> summaries) {
  ValueSummary m;
  DistinctValues map;
  bool keep = true;
  bool step_agrees = !summaries.empty();
  std::optional<double> first_step;
  for (size_t i = 0; i < summaries.size(); ++i) {
    const ValueSummary& s = *summaries[i];
    m.min = std::min(m.min, s.min);
    m.max = std::max(m.max, s.max);
    m.any = m.any || s.any;
    if (i == 0) first_step = s.step;
    // One field without a step, or with one that differs from the first by more than a billionth
    // of it, leaves the merged summary without a step: 0.5 and 0.25 give none.
    if (!s.step || !first_step || std::fabs(*s.step - *first_step) > std::fabs(*first_step) * 1e-9) {
      step_agrees = false;
    }
    if (!keep) continue;
    // Once one list is missing the merged list would be incomplete, so it is given up, while the
    // limits and the step go on being merged.
    if (!s.values) {
      keep = false;
      continue;
    }
    for (const auto& [v, n] : *s.values) add_value(map, v, n);
    if (map.size() > MAX_DISTINCT_VALUES) keep = false;
  }
  if (keep) {
    std::vector<std::pair<float, uint64_t>> pairs;
    pairs.reserve(map.size());
    for (const auto& [bits, pair] : map) pairs.push_back(pair);
    sort_total_order(pairs);
    m.values = std::move(pairs);
  }
  if (step_agrees) m.step = first_step;
  return m;
}

FieldEncoding encode_field(const model::Field& field, const ValueSummary* summary, const Coding& chosen) {
  // Such a field keeps its codes, so `chosen` and `summary` play no part, and the defaults of no
  // gates outside and exact stand.
  if (auto own = nexrad_coding(field)) {
    FieldEncoding e;
    e.codes = SourceCodes{};
    e.coding = *own;
    return e;
  }
  FieldEncoding e;
  e.coding = chosen;
  e.codes = PerGateCodes{};
  // Adds up the gates the coding fails to hold and tracks the largest decoding error among the
  // others.
  const auto held = [&](float v, uint64_t count) {
    const auto c = chosen.code(v);
    if (c.outside) {
      e.outside += count;
      return;
    }
    const float err = std::fabs(chosen.value_of(c.code) - v);
    if (!(err <= e.max_error)) e.max_error = std::isnan(err) ? e.max_error : err;
  };
  // With a list each distinct value is tested once, weighted by its count; otherwise the gates
  // must be read again.
  if (summary != nullptr && summary->values) {
    for (const auto& [v, n] : *summary->values) held(v, n);
  } else {
    std::vector<model::GateReading> row_values(field.gates);
    for_present_rows(field, [&](uint32_t row) {
      if (!field.read_row(row, row_values)) return;
      for (const auto& g : row_values) {
        if (g.is_value() && std::isfinite(g.value)) held(g.value, 1);
      }
    });
  }
  const bool any = summary != nullptr ? summary->any : true;
  if (e.outside > 0) {
    e.exact = false;
  } else if (any) {
    // Exact means within a thousandth of a step, 0.0005 for scale 2, and can be claimed only when
    // the full list was tested. A field without values stays exact.
    e.exact = summary != nullptr && summary->values &&
              static_cast<double>(e.max_error) <= 0.001 / std::fabs(static_cast<double>(chosen.scale));
  }
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        using T = typename D::Element;
        if constexpr (std::is_same_v<D, model::IntData<T>> && sizeof(T) <= 2) {
          using U = std::make_unsigned_t<T>;
          // With at most 65536 source codes, every answer can be worked out ahead and looked up
          // per gate. Entries start as 0, no data, and keep it unless the code is range folded or
          // a finite value.
          CodeTable table(size_t{1} << (8 * sizeof(T)), 0);
          for (size_t c = 0; c < table.size(); ++c) {
            const auto reading = data.coding.resolve(static_cast<T>(static_cast<U>(c)));
            if (reading.status == model::GateStatus::RangeFolded) {
              table[c] = 1;
            } else if (reading.is_value() && std::isfinite(reading.value)) {
              // The `outside` flag is not needed here, as those gates were already counted above;
              // a value past an end takes the end code.
              table[c] = chosen.code(reading.value).code;
            }
          }
          e.codes = std::move(table);
        }
      },
      field.data.base());
  return e;
}

}  // namespace mirvok_radar_io_nexrad::write
