// Value coding of Message 31 moments: the code rule, the NOAA codings, the recognition of
// fields already coded as Level II moments, summaries of the values a field holds, and the
// per-field result of the coding choice that the radial encoder applies gate by gate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "mirvok_radar_core/model/field.h"
#include "mirvok_radar_io_nexrad/write/options.h"

namespace mirvok_radar_io_nexrad::write {

// code = value × scale + offset; code 0 is no data, 1 range folded, 2 … max_code values.
struct Coding {
  float scale = 1.0f;
  float offset = 0.0f;
  uint16_t max_code = 255;
  uint8_t word_bits = 8;

  struct Coded {
    uint16_t code = 0;
    bool outside = false;
  };
  // The code of a value and whether the coding fails to hold it (a value up to half a step
  // beyond either end still counts as held and gets the end code).
  [[nodiscard]] Coded code(float value) const;
  // The value a code stands for, in 32-bit arithmetic as readers compute it.
  [[nodiscard]] float value_of(uint16_t code) const {
    return (static_cast<float>(code) - offset) / scale;
  }
  friend bool operator==(const Coding&, const Coding&) = default;
};

// The nine NOAA codings.
inline constexpr std::array<Coding, 9> STANDARD_CODINGS = {{
    {2.0f, 66.0f, 255, 8},                  // REF, 0.5 dB
    {2.0f, 129.0f, 255, 8},                 // VEL, 0.5 m/s
    {1.0f, 129.0f, 255, 8},                 // VEL, 1 m/s
    {2.0f, 129.0f, 255, 8},                 // SW
    {32.0f, 418.0f, 2047, 16},              // ZDR
    {16.0f, 128.0f, 255, 8},                // ZDR, 8-bit
    {2.8361001014709473f, 2.0f, 1023, 16},  // PHI
    {300.0f, -60.5f, 255, 8},               // RHO
    {1.0f, 8.0f, 255, 8},                   // CFP
}};

// The default (and standard) row of a moment and its candidate rows in the order tried.
[[nodiscard]] const Coding& default_coding(Moment m);
[[nodiscard]] std::span<const uint8_t> candidate_rows(Moment m);

// The room a fitted coding may take in a quantization mode.
[[nodiscard]] bool wide_allowed(Quantization mode, Moment m);
[[nodiscard]] uint16_t largest_fitted_code(Quantization mode, Moment m);

// The coding of a field whose codes follow the Level II reader's conventions exactly (fill and
// undetect 0, folded 1, valid codes 2 up to the type's maximum, (code − offset) / scale), also
// when they were moved to the next wider storage with a fill code one past the word's codes.
[[nodiscard]] std::optional<Coding> nexrad_coding(const model::Field& field);

struct ValueSummary {
  std::optional<double> step;
  std::optional<std::vector<std::pair<float, uint64_t>>> values;  // ascending, IEEE total order
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  bool any = false;
};

inline constexpr size_t MAX_DISTINCT_VALUES = 65536;

// Distinct values keyed by their bit pattern.
using DistinctValues = std::unordered_map<uint32_t, std::pair<float, uint64_t>>;

[[nodiscard]] ValueSummary finish_summary(const DistinctValues& values);
// The summary of every gate of the field's present rows (step filled for integer storage).
[[nodiscard]] ValueSummary summarize(const model::Field& field);
// The moment's summary over several fields.
[[nodiscard]] ValueSummary merge(std::span<const ValueSummary* const> summaries);

struct SourceCodes {};
struct PerGateCodes {};
using CodeTable = std::vector<uint16_t>;

struct FieldEncoding {
  std::variant<SourceCodes, CodeTable, PerGateCodes> codes;
  uint64_t outside = 0;
  Coding coding;
  float max_error = 0.0f;
  bool exact = true;
};

// The field's encoding against the moment's chosen coding; `summary` is the field's own (absent
// for a field with a Level II coding, which keeps its codes).
[[nodiscard]] FieldEncoding encode_field(const model::Field& field, const ValueSummary* summary, const Coding& chosen);

}  // namespace mirvok_radar_io_nexrad::write
