/*
 * Turns a product's data-level description into a `Coding`: how codes convert to values, which
 * codes are valid, and which have a special meaning. `of` selects the rules by the kind of levels
 * and passes special codes to `flag`, which gives the first suitable ones the dedicated roles and
 * lists the rest. Tables that consist of named classes go to `discrete_classes` instead. Because
 * roles go to the first code that asks, the order in which codes are flagged affects the result.
 */
#include "mirvok_radar_io_level3/volume.h"

#include <algorithm>
#include <limits>
#include <set>

namespace mirvok_radar_io_level3::volume {

using levels::FlagKind;

namespace {

bool listed(const std::vector<std::pair<uint16_t, FlagKind>>& flags, uint16_t code) {
  return std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f.first == code; });
}

}  // namespace

// Runs of other characters become one underscore, with none at either end: "Light/Moderate  Rain"
// gives "light_moderate_rain". Bytes outside ASCII count as separators, and a text without letters
// or digits gives an empty string.
std::string snake_case(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// Assigns a special code to a role, or to the flag lists once that role is taken. Below-threshold
// code 0 first becomes both `undetect` and `fill`; a missing code 1 then takes over `fill`, and a
// second missing code 2 is listed.
void Coding::flag(uint16_t code, FlagKind kind) {
  // Values and meanings are parallel lists, so they must grow together.
  auto append = [&] {
    flag_values.push_back(code);
    flag_meanings.emplace_back(levels::meaning(kind));
  };
  const bool fill_free = !fill || fill == undetect;  // a fill borrowed from the below-threshold code
  switch (kind) {
    case FlagKind::BelowThreshold:
    case FlagKind::NoAccumulation:
      if (!undetect) {
        undetect = code;
        if (!fill) fill = code;
      } else {
        append();
      }
      break;
    case FlagKind::Missing:
    case FlagKind::NoData:
    case FlagKind::OutsideCoverage:
      if (fill_free) {
        fill = code;
      } else {
        append();
      }
      break;
    case FlagKind::RangeFolded:
      if (!range_folded) {
        range_folded = code;
      } else {
        append();
      }
      break;
    case FlagKind::Blank:
      // A blank code that finds the fill taken is dropped without an entry in the flag lists.
      if (fill_free) fill = code;
      break;
    default: append();
  }
}

// Walks the codes in ascending order, collecting classes and flagging special codes; a level that
// is neither is skipped.
Coding Coding::discrete_classes(const levels::DataLevels& lv, uint16_t code_count) {
  Coding c;
  c.name = "classes";
  c.discrete = true;
  std::vector<std::pair<uint16_t, levels::ClassLevel>> classes;
  for (uint16_t code = 0; code < code_count; ++code) {
    const auto level = lv.level(code);
    if (const auto* k = std::get_if<levels::ClassLevel>(&level)) {
      classes.emplace_back(code, *k);
    } else if (const auto* f = std::get_if<FlagKind>(&level)) {
      c.flag(code, *f);
    }
  }
  std::set<std::string_view> names;
  for (const auto& [code, k] : classes) names.insert(k.name);
  // A single repeated name makes every meaning take its abbreviation in front, so the labels
  // follow one pattern.
  const bool distinct = names.size() == classes.size();
  std::vector<int64_t> values;
  std::vector<std::string> meanings;
  for (const auto& [code, k] : classes) {
    values.push_back(code);
    meanings.push_back(distinct ? snake_case(k.name) : snake_case(std::string(k.abbreviation) + " " + std::string(k.name)));
  }
  // Classes come first and the flags gathered by `flag` after them, in both lists alike, which
  // keeps each value beside its meaning.
  values.insert(values.end(), c.flag_values.begin(), c.flag_values.end());
  meanings.insert(meanings.end(), c.flag_meanings.begin(), c.flag_meanings.end());
  c.flag_values = std::move(values);
  c.flag_meanings = std::move(meanings);
  return c;
}

// Without levels the result is a default `Coding`.
Coding Coding::of(const std::optional<levels::DataLevels>& lv) {
  Coding c;
  if (!lv) return c;
  return std::visit(
      [&](const auto& s) -> Coding {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, levels::Linear>) {
          // The offset is moved back to code 0: with increment 0.5, minimum -32 and first code 2
          // it is -33, and 2 * 0.5 - 33 gives -32 again.
          c.conversion = LinearConversion{s.increment, s.minimum - s.first_code * s.increment};
          c.name = "linear";
          for (const auto& [code, kind] : s.flags) c.flag(code, kind);
          // A count of zero leaves the valid range unset and keeps the subtraction below from
          // going under the first code.
          if (s.code_count != 0) {
            uint16_t lo = s.first_code;
            // The sum is done in 32 bits and capped at 65535. Flagged codes are then trimmed from
            // both ends, though at least one code remains and flags in the middle stay inside the
            // range.
            uint16_t hi = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{s.first_code} + s.code_count - 1, 65535));
            while (lo < hi && listed(s.flags, lo)) ++lo;
            while (hi > lo && listed(s.flags, hi)) --hi;
            c.valid = std::pair{lo, hi};
          }
        } else if constexpr (std::is_same_v<S, levels::ScaleOffset>) {
          c.conversion = ScaleAndOffset{s.scale, s.offset};
          c.name = "scale_offset";
          // With maximum 255, two leading flags and one trailing flag, the range is 2 to 254.
          // Signed arithmetic with a floor of 0 stops it wrapping when the flags outnumber the
          // codes.
          c.valid = std::pair{s.leading_flags, static_cast<uint16_t>(std::max(0, int{s.max_code} - int{s.trailing_flags}))};
          // Flags with a known kind go first, so they claim their roles; the loops below mark only
          // the codes left over as generic flags.
          for (const auto& [code, kind] : s.flags) c.flag(code, kind);
          // At most 16 leading codes are listed one by one, however many are declared.
          const uint16_t lead_end = std::min<uint16_t>(std::min<uint16_t>(static_cast<uint16_t>(s.max_code + 1), s.leading_flags), 16);
          for (uint16_t code = 0; code < lead_end; ++code)
            if (!listed(s.flags, code)) c.flag(code, FlagKind::Flagged);
          if (s.trailing_flags != 0) {
            // Again at most the last 16 codes, and never one from the leading block. The counter
            // is an `int` so that the loop can end when the maximum is 65535.
            const int start = std::max({int{s.max_code} - 15, int{s.max_code} - int{s.trailing_flags} + 1, int{lead_end}});
            for (int code = start; code <= s.max_code; ++code)
              if (!listed(s.flags, static_cast<uint16_t>(code))) c.flag(static_cast<uint16_t>(code), FlagKind::Flagged);
          }
          if (s.leading_flags != 0 && !c.fill) c.fill = 0;
        } else if constexpr (std::is_same_v<S, levels::Vil>) {
          c.conversion = LinearExponential{s.log_start, static_cast<float>(s.linear_scale), static_cast<float>(s.linear_offset),
                                           static_cast<float>(s.log_scale), static_cast<float>(s.log_offset)};
          c.name = "vil";
          c.flag(0, FlagKind::BelowThreshold);
          c.flag(1, FlagKind::Flagged);
          c.flag(255, FlagKind::Reserved);
          c.valid = std::pair<uint16_t, uint16_t>{2, 254};
        } else if constexpr (std::is_same_v<S, levels::EchoTops>) {
          c.conversion = MaskedLinear{s.data_mask, static_cast<float>(s.data_scale), static_cast<float>(s.data_offset)};
          c.name = "echo_tops";
          // Code 0 becomes `undetect` and `fill` and adds nothing to the lists, so assigning them
          // next loses no entry.
          c.flag(0, FlagKind::BelowThreshold);
          c.flag_values = {1, s.topped_mask};
          // Mask 255 compares the whole byte with 1, while the topped mask looks at its own bits
          // alone, so "topped" can apply to a code that also carries a value.
          c.flag_masks = {255, s.topped_mask};
          c.flag_meanings = {"bad_data", "topped"};
          c.valid = std::pair<uint16_t, uint16_t>{2, 255};
        } else if constexpr (std::is_same_v<S, levels::Classes>) {
          return discrete_classes(*lv, 256);
        } else if constexpr (std::is_same_v<S, levels::Edr>) {
          c.conversion = LinearConversion{s.scale, s.offset};
          c.name = "edr";
          if (s.leading_flags != 0) c.fill = 0;
          // Starts at 1 because code 0 already serves as the fill.
          for (uint16_t code = 1; code < s.leading_flags; ++code) c.flag(code, FlagKind::Flagged);
          c.valid = std::pair{s.leading_flags, static_cast<uint16_t>(std::max(0, int{s.code_count} - 1))};
        } else {
          // The first pass over the 16 codes picks the form: at least one class and no numeric
          // level means a class table. Special codes do not prevent that.
          bool any_class = false, only_classes = true;
          for (uint16_t code = 0; code < 16; ++code) {
            const auto level = lv->level(code);
            any_class = any_class || std::holds_alternative<levels::ClassLevel>(level);
            only_classes = only_classes && !std::holds_alternative<levels::Value>(level) &&
                           !std::holds_alternative<levels::Topped>(level);
          }
          if (only_classes && any_class) return discrete_classes(*lv, 16);
          LevelTableConversion t;
          // Codes without a number stay NaN, so they cannot be read as a real value.
          t.table.fill(std::numeric_limits<float>::quiet_NaN());
          std::optional<uint16_t> lo, hi;
          for (uint16_t code = 0; code < 16; ++code) {
            const auto level = lv->level(code);
            if (const auto* v = std::get_if<levels::Value>(&level)) {
              t.table[code] = static_cast<float>(v->value);
            } else if (const auto* tp = std::get_if<levels::Topped>(&level)) {
              t.table[code] = static_cast<float>(tp->value);
            } else if (const auto* k = std::get_if<levels::ClassLevel>(&level)) {
              // In a mixed table a class cannot be a number, so it is listed as a flag and skips
              // the range update below.
              c.flag_values.push_back(code);
              c.flag_meanings.push_back(snake_case(k->name));
              continue;
            } else if (const auto* f = std::get_if<FlagKind>(&level)) {
              c.flag(code, *f);
              continue;
            } else {
              continue;
            }
            // Only numeric codes get here. The range runs from the first to the last of them and
            // may include flagged codes in between.
            if (!lo) lo = code;
            hi = code;
          }
          c.conversion = t;
          c.name = "thresholds";
          if (lo) c.valid = std::pair{*lo, *hi};
        }
        return c;
      },
      lv->levels);
}

}  // namespace mirvok_radar_io_level3::volume
