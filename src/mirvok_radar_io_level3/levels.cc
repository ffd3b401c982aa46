/*
 * Turns the codes stored in a product's data arrays into physical values, classes or flags.
 * from_description picks one kind of scale by product code and fills it from the description's
 * halfwords; packet_levels does so by packet code and puts fixed scales in place for two packets.
 * The resulting DataLevels keeps its parameters, so level can then be called for one code after
 * another without the description. Codes that a scale does not cover become Undefined instead of
 * an error. threshold_label works apart from this and renders a threshold word as legend text.
 */
#include "mirvok_radar_io_level3/levels.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

namespace mirvok_radar_io_level3::levels {

namespace {

using FK = FlagKind;

// One label of a threshold word whose top bit is set.
struct LabelRow {
  std::string_view abbreviation;
  std::string_view name;
};
// The low byte of the word is the index, so the order is fixed: 0x8005 gives row 5, "GC". Valid
// indexes are 0 to 16 and have to be checked before the lookup.
constexpr LabelRow LABELS[17] = {
    {"BLANK", "Blank"}, {"TH", "Below threshold"}, {"ND", "No data"}, {"RF", "Range folded"},
    {"BI", "Biological"}, {"GC", "AP/Ground clutter"}, {"IC", "Ice crystals"}, {"GR", "Graupel"},
    {"WS", "Wet snow"}, {"DS", "Dry snow"}, {"RA", "Light and moderate rain"}, {"HR", "Heavy rain"},
    {"BD", "Big drops"}, {"HA", "Hail and rain mixed"}, {"UK", "Unknown"}, {"LH", "Large hail"}, {"GH", "Giant hail"},
};

// Wraps a class as a Level, so that class rows and flag rows can stand in the same table. The
// callers pass string literals, which live as long as the program.
constexpr Level cls(std::string_view a, std::string_view n, uint16_t c) { return ClassLevel{a, n, c}; }

// For product 34 with version 0.
constexpr ClassRow CLUTTER_V0[] = {
    {0, cls("Filter off", "Disable filter", 0)},   {1, cls("No clutter", "Bypass map in control", 1)},
    {2, cls("Low", "Bypass map in control", 2)},    {3, cls("Medium", "Bypass map in control", 3)},
    {4, cls("High", "Bypass map in control", 4)},   {5, cls("Low", "Force filter", 5)},
    {6, cls("Medium", "Force filter", 6)},          {7, cls("High", "Force filter", 7)},
};
// For product 34 with another version. The remaining classes keep their old numbers, so 2, 3, 5
// and 6 have no row and decode to Undefined.
constexpr ClassRow CLUTTER_V1[] = {
    {0, cls("Filter off", "Disable filter", 0)},
    {1, cls("No clutter", "Bypass map in control", 1)},
    {4, cls("Clutter", "Bypass map in control", 4)},
    {7, cls("Force filter", "Force filter", 7)},
};
constexpr ClassRow POWER_REMOVED[] = {
    {0, cls("No filter applied", "No filter applied", 0)},
    {1, cls("No clutter", "Bypass map in control", 1)},
    {2, cls("Low", "Bypass map in control", 2)},
    {3, cls("Medium", "Bypass map in control", 3)},
    {4, cls("High", "Bypass map in control", 4)},
    {5, cls("No filter", "Disable filter", 5)},
    {6, cls("No clutter", "Force filter", 6)},
    {7, cls("Low", "Force filter", 7)},
    {8, cls("Medium", "Force filter", 8)},
    {9, cls("High", "Force filter", 9)},
    {10, cls("Point clutter", "Point clutter removed", 10)},
    {11, cls("Filter error", "Filtering in \"filter disabled\"", 11)},
    {12, cls("Dual-pol filtered", "Filtering only in dual-pol moments", 12)},
};
// For product 165 with a nonzero version. Codes go in steps of ten and must match exactly: 15 or
// 130 is Undefined. The first and last rows are flags, not classes.
constexpr ClassRow HYDRO_LONG[] = {
    {0, FK::BelowThreshold},
    {10, cls("BI", "Biological", 10)},
    {20, cls("GC", "Anomalous propagation/ground clutter", 20)},
    {30, cls("IC", "Ice crystals", 30)},
    {40, cls("DS", "Dry snow", 40)},
    {50, cls("WS", "Wet snow", 50)},
    {60, cls("RA", "Light and/or moderate rain", 60)},
    {70, cls("HR", "Heavy rain", 70)},
    {80, cls("BD", "Big drops (rain)", 80)},
    {90, cls("GR", "Graupel", 90)},
    {100, cls("HA", "Hail, possibly with rain", 100)},
    {110, cls("LH", "Large hail", 110)},
    {120, cls("GH", "Giant hail", 120)},
    {140, cls("UK", "Unknown classification", 140)},
    {150, FK::RangeFolded},
};
// The same table without the two hail sizes 110 and 120, for product 165 with version 0 and for
// product 177.
constexpr ClassRow HYDRO_SHORT[] = {
    {0, FK::BelowThreshold},
    {10, cls("BI", "Biological", 10)},
    {20, cls("GC", "Anomalous propagation/ground clutter", 20)},
    {30, cls("IC", "Ice crystals", 30)},
    {40, cls("DS", "Dry snow", 40)},
    {50, cls("WS", "Wet snow", 50)},
    {60, cls("RA", "Light and/or moderate rain", 60)},
    {70, cls("HR", "Heavy rain", 70)},
    {80, cls("BD", "Big drops (rain)", 80)},
    {90, cls("GR", "Graupel", 90)},
    {100, cls("HA", "Hail, possibly with rain", 100)},
    {140, cls("UK", "Unknown classification", 140)},
    {150, FK::RangeFolded},
};
constexpr ClassRow RAIN_RATE[] = {
    {0, cls("NP", "No precipitation (biota or no echo)", 0)},
    {10, cls("UF", "Unfilled", 10)},
    {20, cls("CZ", "Convective R(Z,ZDR)", 20)},
    {30, cls("TZ", "Tropical R(Z,ZDR)", 30)},
    {40, cls("SA", "Specific attenuation", 40)},
    {50, cls("KL", "R(KDP) 27 coefficient", 50)},
    {60, cls("KH", "R(KDP) 44 coefficient", 60)},
    {70, cls("Z1", "R(Z)", 70)},
    {80, cls("Z6", "R(Z) * 0.6", 80)},
    {90, cls("Z8", "R(Z) * 0.8", 90)},
    {100, cls("SI", "R(Z) * multiplier", 100)},
};
// The numbers are no plain scale of strength: 7 and 8 tell only whether an echo beyond 124 nmi
// reaches the threshold, so they must not be ranked above 6.
constexpr ClassRow RCM_INTENSITY[] = {
    {0, FK::BelowThreshold},
    {1, cls("1", "Intensity level 1 within 124 nmi", 1)},
    {2, cls("2", "Intensity level 2 within 124 nmi", 2)},
    {3, cls("3", "Intensity level 3 within 124 nmi", 3)},
    {4, cls("4", "Intensity level 4 within 124 nmi", 4)},
    {5, cls("5", "Intensity level 5 within 124 nmi", 5)},
    {6, cls("6", "Intensity level 6 within 124 nmi", 6)},
    {7, cls("7", "Beyond 124 nmi, at or above the threshold", 7)},
    {8, cls("8", "Beyond 124 nmi, below the threshold", 8)},
};

// Both ends of a range belong to it; a single code is written as {33, 33}.
bool in(int16_t code, std::initializer_list<std::pair<int, int>> ranges) {
  for (auto [a, b] : ranges)
    if (code >= a && code <= b) return true;
  return false;
}

// The first entry for a code wins; nullopt means that the code is no listed flag.
std::optional<FlagKind> listed(const std::vector<std::pair<uint16_t, FlagKind>>& flags, uint16_t code) {
  for (const auto& [c, k] : flags)
    if (c == code) return k;
  return std::nullopt;
}

// Scales come from the message and may be zero. The division then gives infinity or NaN, which
// becomes Undefined here instead of reaching a caller as a value.
Level finite_value(double v) { return std::isfinite(v) ? Level{Value{v}} : Level{Undefined{}}; }

}  // namespace

// The enumerator's number is the index, so the texts must stay in the order of FlagKind, and a new
// kind needs its text at the same place.
std::string_view meaning(FlagKind kind) {
  constexpr std::string_view TEXTS[] = {"below_threshold", "missing", "range_folded", "no_data", "", "flagged",
                                        "bad_data", "reserved", "no_accumulation", "outside_coverage", "edited_removed",
                                        "chaff"};
  return TEXTS[static_cast<size_t>(kind)];
}

// A 16-bit float with sign, 5-bit exponent and 10-bit fraction, but not the IEEE half: the
// exponent bias is 16, so 0x4000 is 1.0 and not 2.0. Exponent 0 means twice the fraction, so
// 0x0200 is 2 * 0.5 = 1.0. Exponent 31 is an ordinary number, with no infinity or NaN.
double f16(uint16_t bits) {
  const unsigned e = (bits >> 10) & 0x1F;
  const double f = (bits & 0x3FF) / 1024.0;
  const double v = e == 0 ? 2.0 * f : std::ldexp(1.0 + f, static_cast<int>(e) - 16);
  return (bits & 0x8000) ? -v : v;
}

std::optional<DataLevels> DataLevels::from_description(const header::ProductDescription& d) {
  const int16_t code = d.product_code;
  // Halfwords are numbered from 1 here, while the array starts at 0.
  auto hw = [&](size_t n) { return d.halfwords[n - 1]; };
  // The signed reading is needed for minimums below zero: 0xFEC0 is -320, with divisor 10 a
  // minimum of -32.0.
  auto shw = [&](size_t n) { return static_cast<int16_t>(d.halfwords[n - 1]); };
  DataLevels out;
  out.product_code = code;
  // Halfwords 31 to 33 give minimum, increment and number of codes. max_count caps the number so
  // that the values end at the last code meant for them: first 129 with at most 127 codes ends at
  // 255.
  auto linear = [&](double div_min, double div_inc, uint16_t first, uint16_t max_count,
                    std::vector<std::pair<uint16_t, FlagKind>> flags, std::string_view units) {
    out.levels = Linear{shw(31) / div_min, shw(32) / div_inc, first, std::min<uint16_t>(hw(33), max_count), std::move(flags)};
    out.units = units;
    return out;
  };
  // Halfwords 31-32 and 33-34 each join to one 32-bit float, high half first: 0x4000 and 0x0000
  // make 2.0.
  auto scale_offset = [&](std::vector<std::pair<uint16_t, FlagKind>> flags, std::string_view units) {
    out.levels = ScaleOffset{hw(36), hw(37), hw(38), std::bit_cast<float>((uint32_t{hw(31)} << 16) | hw(32)),
                             std::bit_cast<float>((uint32_t{hw(33)} << 16) | hw(34)), std::move(flags)};
    out.units = units;
    return out;
  };
  const std::vector<std::pair<uint16_t, FlagKind>> th_rf = {{0, FK::BelowThreshold}, {1, FK::RangeFolded}};
  // Products with 16 levels, each described by its own threshold word in halfwords 31 to 46. This
  // test runs before the switch, so a code added here no longer reaches a case below.
  if (in(code, {{16, 31}, {33, 33}, {35, 46}, {48, 53}, {55, 57}, {63, 72}, {78, 80}, {84, 90}, {95, 98}, {132, 133},
                {137, 137}, {144, 147}, {150, 151}, {158, 158}, {160, 160}, {162, 162}, {164, 164}, {169, 169},
                {171, 171}, {181, 181}, {183, 185}, {187, 187}})) {
    Thresholds t;
    for (size_t k = 0; k < 16; ++k) t.thresholds[k] = hw(31 + k);
    out.levels = t;
    return out;
  }
  switch (code) {
    case 32: case 94: case 153: case 180: case 186: case 195:
      // With minimum -320 and increment 5, code 2 is -32.0 and code 66 is -32.0 + 64 * 0.5 = 0.0.
      return linear(10, 10, 2, 254, {{0, FK::BelowThreshold}, {1, FK::Missing}}, "dBZ");
    case 93: case 99: case 154: case 182: return linear(10, 10, 2, 254, th_rf, "m s-1");
    // Values start at 129; codes 2 to 128 are neither values nor flags and become Undefined.
    case 155: return linear(10, 10, 129, 127, th_rf, "m s-1");
    case 193:
      // Flags 2 and 254 lie inside the range of values. This works because level looks at a Linear
      // scale's flags first.
      return linear(10, 10, 2, 254,
                    {{0, FK::BelowThreshold}, {1, FK::Missing}, {2, FK::EditedRemoved}, {254, FK::Chaff}}, "dBZ");
    // The minimum is in tenths but the increment in thousandths: 125 is a step of 0.125.
    case 81: return linear(10, 1000, 1, 254, {{0, FK::NoAccumulation}, {255, FK::OutsideCoverage}}, "dBA");
    case 138: return linear(100, 100, 0, 256, {}, "in");
    case 159: case 191: return scale_offset(th_rf, "dB");
    case 161: case 167: case 190: return scale_offset(th_rf, "1");
    case 163: case 192: return scale_offset(th_rf, "deg km-1");
    case 168: return scale_offset(th_rf, "deg");
    case 189: return scale_offset(th_rf, "dBZ");
    // No flag has a name here, so a code in the leading or trailing flag range comes out as plain
    // Flagged.
    case 176: return scale_offset({}, "in h-1");
    case 170: case 172: case 173: case 174: case 175: return scale_offset({{0, FK::NoData}}, "0.01 in");
    case 134:
      // Halfword 33 is a plain integer, the four others are 16-bit floats in the form f16 reads.
      out.levels = Vil{hw(33), f16(hw(31)), f16(hw(32)), f16(hw(34)), f16(hw(35))};
      out.units = "kg m-2";
      return out;
    case 135:
      out.levels = EchoTops{hw(31), hw(32), hw(33), hw(34)};
      out.units = "kft";
      return out;
    // Minimum and increment are stored in thousandths. No unit is set.
    case 156: case 157: out.levels = Edr{hw(33), hw(34), shw(31) / 1000.0, shw(32) / 1000.0}; return out;
    case 34:
      // The tables have different lengths and thus different types; the explicit spans give both
      // branches one type.
      out.levels = Classes{d.version == 0 ? std::span<const ClassRow>(CLUTTER_V0) : std::span<const ClassRow>(CLUTTER_V1)};
      return out;
    case 113: out.levels = Classes{POWER_REMOVED}; return out;
    case 165:
      out.levels = Classes{d.version != 0 ? std::span<const ClassRow>(HYDRO_LONG) : std::span<const ClassRow>(HYDRO_SHORT)};
      return out;
    case 177: out.levels = Classes{HYDRO_SHORT}; return out;
    case 197: out.levels = Classes{RAIN_RATE}; return out;
    // A product without a known scale gives nullopt, not a guess.
    default: return std::nullopt;
  }
}

// Finds the scale by packet, as a packet may have a scale of its own that differs from the
// product's.
std::optional<DataLevels> packet_levels(const header::ProductDescription& d, uint16_t packet_code) {
  switch (packet_code) {
    case 16: case 17: case 28: case 33: case 0xAF1F: case 0xBA07: case 0xBA0F: return DataLevels::from_description(d);
    case 18: {
      // Fixed threshold words in the format of the description: code 4 is 0x100A, 10 tenths or
      // 1.0; code 7 is No data, and 8 to 15 are blank.
      Thresholds t{{0x0000, 0x1001, 0x1003, 0x1005, 0x100A, 0x0002, 0x0004, 0x8002, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000,
                    0x8000, 0x8000, 0x8000}};
      return DataLevels{t, "in h-1", d.product_code};
    }
    // Product code 74 is recorded whatever the description says.
    case 32: return DataLevels{Classes{RCM_INTENSITY}, std::nullopt, 74};
    default: return std::nullopt;
  }
}

// Decodes one code by the kind of scale held. A code outside the scale gives Undefined, so a
// caller may pass any 16-bit number.
Level DataLevels::level(uint16_t code) const {
  return std::visit(
      [&](const auto& s) -> Level {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Thresholds>) {
          if (code > 15) return Undefined{};
          const uint16_t t = s.thresholds[code];
          const unsigned low = t & 0xFF;
          // The top bit marks a label instead of a number. Labels 0 to 3 become flags and 4 to 16
          // classes; the check against 16 keeps the index inside LABELS.
          if (t & 0x8000) {
            switch (low) {
              case 0: return FK::Blank;
              case 1: return FK::BelowThreshold;
              case 2: return FK::NoData;
              case 3: return FK::RangeFolded;
              default:
                if (low > 16) return Undefined{};
                return ClassLevel{LABELS[low].abbreviation, LABELS[low].name, static_cast<uint16_t>(low)};
            }
          }
          // The highest scale bit decides: hundredths, twentieths, tenths or whole numbers. 0x2003
          // is 3 / 20 = 0.15. The comparisons work because words with the top bit set have already
          // returned.
          double v = t >= 0x4000 ? low / 100.0 : t >= 0x2000 ? low / 20.0 : t >= 0x1000 ? low / 10.0 : double(low);
          if (t & 0x0100) v = -v;
          return Value{v};
        } else if constexpr (std::is_same_v<S, Linear>) {
          // Flags go before the range, as some products have flag codes among their values.
          if (auto k = listed(s.flags, code)) return *k;
          if (s.first_code <= code && code - s.first_code < s.code_count)
            return finite_value(s.minimum + (code - s.first_code) * s.increment);
          return Undefined{};
        } else if constexpr (std::is_same_v<S, ScaleOffset>) {
          if (code > s.max_code) return Undefined{};
          // Here the range goes before the flags, so a listed code is a flag only if the counts
          // leave it out of the values. With max_code 255, two leading flags and one trailing
          // flag, 2 to 254 are values. With scale 2 and offset 66, code 106 is (106 - 66) / 2 =
          // 20.
          if (code >= s.leading_flags && s.max_code - code >= s.trailing_flags)
            return finite_value((code - double{s.offset}) / double{s.scale});
          if (auto k = listed(s.flags, code)) return *k;
          return FK::Flagged;
        } else if constexpr (std::is_same_v<S, Vil>) {
          if (code == 0) return FK::BelowThreshold;
          if (code == 1) return FK::Flagged;
          if (code == 255) return FK::Reserved;
          if (code > 255) return Undefined{};
          // Linear below log_start and exponential from there on. With log_offset 80, code 80
          // gives exp(0) = 1.0.
          return finite_value(code < s.log_start ? (code - s.linear_offset) / s.linear_scale
                                                 : std::exp((code - s.log_offset) / s.log_scale));
        } else if constexpr (std::is_same_v<S, EchoTops>) {
          if (code == 0) return FK::BelowThreshold;
          if (code == 1) return FK::BadData;
          if (code > 255) return Undefined{};
          // One byte holds both the height and the topped bit, so the mask comes first. With data
          // mask 127, topped mask 128, scale 1 and offset 2, code 165 is 37 - 2 = 35 and topped.
          const double v = double(code & s.data_mask) / s.data_scale - s.data_offset;
          // Checked here because the result may become a Topped, which finite_value cannot make.
          if (!std::isfinite(v)) return Undefined{};
          if (code & s.topped_mask) return Topped{v};
          return Value{v};
        } else if constexpr (std::is_same_v<S, Classes>) {
          for (const auto& row : s.table)
            if (row.code == code) return row.level;
          return Undefined{};
        } else {
          // This branch takes the one kind not named above, Edr. A further kind added to the
          // variant would land here too and needs its own branch.
          if (code >= s.code_count) return Undefined{};
          if (code < s.leading_flags) return FK::Flagged;
          return finite_value(code * s.scale + s.offset);
        }
      },
      levels);
}

// Builds the legend text of one threshold word. It shows the "<" and ">" marks, which level
// ignores: 0x0805 is ">5" here and the value 5 there.
std::string threshold_label(uint16_t word) {
  std::string out;
  if (word & 0x0400) {
    out = "<";
  } else if (word & 0x0800) {
    out = ">";
  }
  const unsigned low = word & 0xFF;
  // Labels return before the sign bits are read, so they can carry "<" or ">" but no sign. An
  // index above 16 gives "?".
  if (word & 0x8000) return out + (low <= 16 ? std::string(LABELS[low].abbreviation) : std::string("?"));
  if (word & 0x0100) {
    out += "-";
  } else if (word & 0x0200) {
    out += "+";
  }
  // The same scale order as in level, with enough decimals for the step: twentieths need two.
  // 0x1105 gives "-0.5".
  if (word >= 0x4000) return out + fmt::format("{:.2f}", low / 100.0);
  if (word >= 0x2000) return out + fmt::format("{:.2f}", low / 20.0);
  if (word >= 0x1000) return out + fmt::format("{:.1f}", low / 10.0);
  return out + fmt::format("{}", low);
}

}  // namespace mirvok_radar_io_level3::levels
