// DORADE ray data: RDAT blocks into per-parameter rows (plain, HRD run-length coded or
// floating point), the per-sweep cell limits and the completion of rays.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

namespace {

// Reads count values without checking the reads, so count times the size of T must fit in payload.
// parse_rdat ensures this by dividing the payload size by the same width; leftover bytes at the
// end are ignored.
template <class T>
std::vector<T> decode_values(Bytes payload, size_t count, bool big_endian) {
  std::vector<T> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = *read_num<T>(payload, i * sizeof(T), big_endian);
  return out;
}

size_t row_len(const ParamRow& row) {
  return std::visit([](const auto& v) { return v.size(); }, row);
}

}  // namespace

// Starts from a row full of bad values, so whatever the code does not reach stays bad. A control
// word with the top bit set is followed by that many literal values; without it, the count is a
// run of bad cells. With 6 cells, the words 0x8002, 10, 20, 3, 1 give 10, 20 and then bad values:
// two literals, a run of three, and the end mark before the last cell.
Result<std::vector<int16_t>, DoradeError> decode_hrd_rle(std::span<const uint16_t> words, uint64_t cells, int16_t bad) {
  MIRVOK_TRY(validate_gate_count(cells, 0, "HRD RLE"));
  std::vector<int16_t> out(static_cast<size_t>(cells), bad);
  size_t p = 0;
  size_t i = 0;
  while (p < out.size()) {
    if (i >= words.size() || words[i] == 1) break;  // 1 ends the coded ray
    const uint16_t control = words[i++];
    const size_t k = control & 0x7FFFu;
    // The word has already been consumed, so an empty run still moves the loop forward.
    if (k == 0) continue;
    const size_t m = std::min(k, out.size() - p);
    if ((control & 0x8000u) != 0) {
      const size_t available = words.size() - i;
      // Bounded by both the room left in the row and the words left in the input, so a literal run
      // that claims too much is cut rather than read past either end.
      const size_t copied = std::min(m, available);
      for (size_t j = 0; j < copied; ++j) out[p + j] = static_cast<int16_t>(words[i + j]);
      p += copied;
      i += std::min(k, available);
    } else {
      p += m;  // a run of bad values
    }
  }
  return out;
}

// Needs a block of at least 16 bytes and an open ray; SweepParse::run checks both before calling.
// The decoded row waits in the parameter until finish_current_ray moves it into the ray.
Status<DoradeError> SweepParse::parse_rdat(Bytes block, size_t offset) {
  const std::string name = text(block.subspan(8, 8));
  // Parameter names hold 8 characters, so two parameters may carry the same one; their RDAT
  // blocks then follow the PARM order within the ray: each block goes to the first parameter of
  // that name that has none yet in this ray, a further block to the last of them.
  ParamState* found = nullptr;
  for (ParamState& s : params) {
    if (s.name != name) continue;
    found = &s;
    if (!s.claimed) break;
  }
  if (found == nullptr) {
    ++skipped_rdat;
    return {};
  }
  ParamState& param = *found;
  // Set before decoding, so a block whose format is then skipped still counts as present when
  // finish_current_ray looks for missing parameters.
  param.claimed = true;
  std::optional<uint64_t> cells;
  // Cell ranges from a CELV or CSFD block take precedence over the count in the parameter's own
  // PARM block. With neither, the row length comes from the payload.
  if (cell_ranges) {
    cells = cell_ranges->size();
  } else if (param.cell_count) {
    cells = *param.cell_count;
  }
  if (cells) MIRVOK_TRY(validate_gate_count(*cells, offset, "RDAT"));
  const Bytes payload = block.subspan(16);
  const size_t width = param.binary_format == 1 ? 1 : param.binary_format == 2 ? 2 : 4;
  const size_t count = payload.size() / width;
  const bool hrd = param.binary_format == 2 && data_compress == 1;
  // For run-length coded data count is the number of code words, not gates, so the limit is
  // applied to the cell count inside decode_hrd_rle instead.
  if (!hrd) MIRVOK_TRY(validate_gate_count(count, offset, "RDAT"));

  ParamRow row;
  switch (param.binary_format) {
    case 1: {
      std::vector<int8_t> codes(count);
      for (size_t i = 0; i < count; ++i) codes[i] = static_cast<int8_t>(payload[i]);
      row = std::move(codes);
      break;
    }
    case 2:
      if (hrd) {
        if (!cells) {
          return fail(DoradeError::invalid(offset, fmt::format("no gate count for compressed DORADE field '{}'", param.name)));
        }
        const std::vector<uint16_t> words = decode_values<uint16_t>(payload, count, big_endian);
        MIRVOK_TRY_ASSIGN(row, decode_hrd_rle(words, *cells, static_cast<int16_t>(param.bad_data & 0xFFFF)));
      } else {
        row = decode_values<int16_t>(payload, count, big_endian);
      }
      break;
    case 3: {
      const std::vector<int32_t> raw = decode_values<int32_t>(payload, count, big_endian);
      std::vector<float> values(count);
      for (size_t i = 0; i < count; ++i) {
        // The bad value is compared as a stored integer, before bias and scale change it.
        values[i] = raw[i] == param.bad_data ? NAN_F : (static_cast<float>(raw[i]) - param.bias) / param.scale;
      }
      row = std::move(values);
      break;
    }
    case 4: {
      std::vector<float> values = decode_values<float>(payload, count, big_endian);
      const auto bad = static_cast<float>(param.bad_data);
      for (float& x : values) x = (x == bad || x <= -9999.0f) ? NAN_F : (x - param.bias) / param.scale;
      row = std::move(values);
      break;
    }
    default:
      ++skipped_rdat;
      return {};
  }
  if (cells) {
    // This can shorten a row but does not pad one: with 112 cells, 120 values become 112 while 100
    // stay 100.
    std::visit([&](auto& v) { v.resize(std::min<size_t>(v.size(), static_cast<size_t>(*cells))); }, row);
  }
  uint64_t total = 0;
  if (__builtin_add_overflow(decoded_cells, static_cast<uint64_t>(row_len(row)), &total)) {
    return fail(DoradeError::invalid(offset, "DORADE decoded-cell count overflow"));
  }
  if (total > MAX_SWEEP_CELLS) {
    return fail(DoradeError::limit(fmt::format("DORADE sweep exceeds the {}-cell decode limit", MAX_SWEEP_CELLS)));
  }
  // Updated once both limits have passed. A further block for the same parameter replaces the row
  // yet adds to this total again, so the limit bounds decoding work as well as kept data.
  decoded_cells = total;
  param.row = std::move(row);
  return {};
}

// Runs when the next RYIB block arrives and once more at the end of the walk; without an open ray
// it does nothing. It must come after all RDAT blocks of the ray, because it clears the per-ray
// state of the parameters.
Status<DoradeError> SweepParse::finish_current_ray() {
  if (!pending_ray) return {};
  RayRecord record{std::move(*pending_ray), {}};
  pending_ray.reset();
  if (auto charged = budget.charge(1, RAY_WALK_BYTES, "DORADE rays"); !charged) {
    return fail(DoradeError::limit(std::move(charged).error()));
  }
  const size_t lacking = static_cast<size_t>(
      std::count_if(params.begin(), params.end(), [](const ParamState& s) { return !s.claimed; }));
  if (lacking > 0) {
    ++short_rays;
    if (!first_short_ray) {
      std::vector<size_t> missing;
      missing.reserve(lacking);
      for (size_t i = 0; i < params.size(); ++i) {
        if (!params[i].claimed) missing.push_back(i);
      }
      // The ray is appended further down, so rays.size() is the index it is about to get.
      first_short_ray.emplace(rays.size(), std::move(missing));
    }
  }
  for (size_t i = 0; i < params.size(); ++i) {
    params[i].claimed = false;
    if (params[i].row) {
      // Rows carry their parameter index, because a ray lacking a parameter has fewer rows and
      // position alone would not identify them.
      record.rows.emplace_back(i, std::move(*params[i].row));
      params[i].row.reset();
    }
  }
  rays.push_back(std::move(record));
  return {};
}

// Converts a pulse length in metres to seconds as twice the length over the speed of light: 150 m
// gives about 1.0007e-6 s. Parameters that disagree, or a length of 0 or less, give no value.
std::optional<float> SweepParse::common_pulse_width_s(std::span<const ParamState> params) {
  if (params.empty()) return std::nullopt;
  const int16_t first = params.front().pulse_width_m;
  for (const ParamState& p : params) {
    if (p.pulse_width_m != first) return std::nullopt;
  }
  if (first <= 0) return std::nullopt;
  return static_cast<float>(2.0 * first / 299'792'458.0);
}

}  // namespace mirvok_radar_io_dorade
