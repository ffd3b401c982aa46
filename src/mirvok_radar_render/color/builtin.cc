/*
 * Supplies the built-in color tables and decides which one a field is drawn with. color_family
 * reduces a field's quantity, name and units to a family number, and ColorTableSet::slot turns
 * that number into a place in the set that make_default fills. Families without a place of their
 * own share the last one, so a lookup by family always yields a table.
 * validation_table_for_moment_id is a separate route that goes by identifier alone, builds a new
 * table on each call and can come back empty.
 */
#include "mirvok_radar_render/color/builtin.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_render::color {

using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Quantity;

namespace {

// The two color4 stops carry a fourth channel, 0 here, while the color stops from 10 up give only
// red, green and blue. Stops are listed in ascending order of value.
constexpr std::string_view REFLECTIVITY_TEXT = R"(
product: BR
units: dBZ
step: 1
color4: -30 0 0 0 0
color4: 7.5 0 0 0 0
color: 10 110 120 150
color: 15 44 110 214
color: 20 36 168 188
color: 25 44 190 96
color: 30 30 150 44
color: 35 166 206 44
color: 40 244 232 56
color: 45 248 186 40
color: 50 238 110 28
color: 55 224 38 38
color: 60 176 22 28
color: 65 240 72 180
color: 70 168 60 200
color: 75 214 158 232
color: 80 255 255 255
)";

// The stops mirror each other around the gray at 0: each negative value has a positive twin, with
// greens and blues below zero and reds and yellows above. They lie 2 to 5 apart near zero and 16
// apart at the ends, which keeps the detail at low speeds.
constexpr std::string_view VELOCITY_TEXT = R"(
product: BV
units: m/s
step: 2
color: -80 204 236 255
color: -64 150 208 255
color: -50 74 168 255
color: -40 18 120 240
color: -32 0 150 208
color: -26 0 196 168
color: -20 0 214 110
color: -15 24 208 74
color: -10 48 190 70
color: -6 46 150 74
color: -2 78 116 88
color: 0 105 105 105
color: 2 132 94 84
color: 6 180 70 56
color: 10 214 44 40
color: 15 244 34 34
color: 20 255 74 28
color: 26 255 120 0
color: 32 255 160 0
color: 40 255 200 0
color: 50 255 230 90
color: 64 255 244 170
color: 80 255 255 235
)";

// A stop without alpha; from_stops makes each one opaque.
struct Stop {
  float value;
  uint8_t r, g, b;
};

// Builds an interpolated table, where from_text asks for a stepped one. A list that from_parts
// refuses does not raise an error: the caller gets the black and white fallback, recognizable by
// its name.
ColorTable from_stops(std::string name, std::initializer_list<Stop> list) {
  std::vector<ColorStop> stops;
  stops.reserve(list.size());
  for (const Stop& s : list) stops.push_back(ColorStop{s.value, Rgba{s.r, s.g, s.b, 255}, std::nullopt});
  auto t = ColorTable::from_parts(std::move(name), std::nullopt, std::nullopt, DEFAULT_RANGE_FOLDED, Interpolated{},
                                  std::move(stops));
  return t ? std::move(*t) : invalid_table_fallback();
}

// Stepped is passed as the default mode for the text. Text that does not parse ends in the same
// fallback as in from_stops, so a typing error in a table above shows up as wrong colors and not
// as a failure.
ColorTable from_text(std::string name, std::string_view text) {
  auto t = ColorTable::parse_with_default_mode(std::move(name), text, Stepped{});
  return t ? std::move(*t) : invalid_table_fallback();
}

// Seven stops around a near-white zero, blue below and red above. The arguments are the outer,
// middle and inner distance from zero and must satisfy 0 < b < e < f to keep the stops ascending:
// 5, 1.5, 0.5 gives -5, -1.5, -0.5, 0, 0.5, 1.5, 5.
ColorTable difference_table(std::string name, float f, float e, float b) {
  return from_stops(std::move(name), {{-f, 27, 48, 112},
                                      {-e, 44, 112, 190},
                                      {-b, 152, 202, 230},
                                      {0, 238, 238, 236},
                                      {b, 244, 184, 154},
                                      {e, 210, 80, 70},
                                      {f, 112, 20, 40}});
}

// Raises only ASCII letters, whatever the locale, and leaves other bytes alone: " dBZ " becomes
// "DBZ".
std::string trimmed_upper(std::string_view text) {
  std::string s(mirvok_radar_base::trim_unicode_space(text));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace

// Calls from_parts directly, because from_stops falls back to this function and would recurse
// without end if these stops were refused. The result is dereferenced unchecked, so the two stops
// must remain a list that from_parts accepts.
ColorTable invalid_table_fallback() {
  std::vector<ColorStop> stops = {{0.0f, Rgba{0, 0, 0, 255}, std::nullopt}, {1.0f, Rgba{255, 255, 255, 255}, std::nullopt}};
  return std::move(*ColorTable::from_parts("Invalid color table", std::nullopt, std::nullopt, DEFAULT_RANGE_FOLDED,
                                           Interpolated{}, std::move(stops)));
}

ColorTable builtin_reflectivity_table() { return from_text("Analyst Reflectivity HD", REFLECTIVITY_TEXT); }
ColorTable builtin_velocity_table() { return from_text("Analyst Velocity HD", VELOCITY_TEXT); }

// Stops are 1 apart up to 4 and 8 apart at the end, so narrow widths are told apart best.
ColorTable builtin_spectrum_width_table() {
  return from_stops("Analyst Spectrum Width", {{0, 9, 20, 32},
                                               {1, 24, 52, 100},
                                               {2, 22, 102, 172},
                                               {3, 18, 152, 180},
                                               {4, 36, 174, 98},
                                               {5.5f, 160, 188, 58},
                                               {7, 232, 190, 54},
                                               {9, 238, 112, 42},
                                               {12, 216, 44, 50},
                                               {16, 160, 36, 136},
                                               {24, 235, 235, 235}});
}

// Six of the eleven stops lie at 0.92 or above, because precipitation mostly gives values close to
// 1 and small drops matter there. The stop at 1.05 leaves room for estimates slightly over 1.
ColorTable builtin_correlation_coefficient_table() {
  return from_stops("Analyst CC", {{0.2f, 48, 48, 56},
                                   {0.45f, 72, 60, 150},
                                   {0.65f, 46, 96, 200},
                                   {0.8f, 0, 168, 196},
                                   {0.88f, 64, 196, 92},
                                   {0.92f, 208, 216, 52},
                                   {0.95f, 245, 158, 32},
                                   {0.97f, 226, 46, 40},
                                   {0.99f, 150, 22, 30},
                                   {1, 236, 236, 244},
                                   {1.05f, 255, 255, 255}});
}

// Gray marks zero, and the scale reaches twice as far above it as below, from -4 to 8.
ColorTable builtin_differential_reflectivity_table() {
  return from_stops("Analyst ZDR", {{-4, 60, 30, 96},
                                    {-2, 56, 70, 168},
                                    {-0.5f, 96, 150, 196},
                                    {0, 140, 140, 140},
                                    {0.5f, 150, 168, 120},
                                    {1, 120, 192, 88},
                                    {2, 224, 220, 60},
                                    {3, 245, 158, 32},
                                    {4, 226, 52, 40},
                                    {5.5f, 176, 28, 92},
                                    {7, 206, 86, 200},
                                    {8, 240, 200, 240}});
}

// The scale does not close on itself: 0 and 360 have different colors although they are the same
// angle.
ColorTable builtin_differential_phase_table() {
  return from_stops("Analyst PHI", {{0, 40, 44, 78},
                                    {30, 36, 96, 180},
                                    {60, 0, 158, 170},
                                    {90, 70, 184, 70},
                                    {120, 210, 206, 50},
                                    {150, 240, 150, 32},
                                    {180, 226, 60, 44},
                                    {270, 170, 40, 110},
                                    {360, 232, 200, 230}});
}

// The darkest stop is at 0, so both signs brighten away from it.
ColorTable builtin_specific_differential_phase_table() {
  return from_stops("Analyst KDP", {{-1, 70, 96, 170},
                                    {-0.3f, 90, 110, 140},
                                    {0, 60, 64, 70},
                                    {0.3f, 70, 120, 80},
                                    {0.75f, 90, 180, 70},
                                    {1.5f, 210, 210, 50},
                                    {2.5f, 244, 158, 32},
                                    {4, 230, 70, 44},
                                    {7, 180, 30, 96}});
}

// A fixed scale of 0 .. 100 that is not fitted to the field, so values of a much smaller or larger
// range crowd at one end.
ColorTable builtin_generic_table() {
  return from_stops("Analyst Generic", {{0, 34, 40, 64},
                                        {10, 34, 82, 130},
                                        {25, 34, 132, 172},
                                        {40, 58, 166, 140},
                                        {55, 116, 180, 92},
                                        {70, 218, 188, 74},
                                        {85, 224, 114, 56},
                                        {100, 210, 64, 68}});
}

// Expects fractions from 0 (dark red) to 1 (pale green). It has no place in make_default and is
// handed out by identifier in validation_table_for_moment_id.
ColorTable builtin_quality_fraction_table() {
  return from_stops("Synthetic radar gate quality", {{0, 92, 20, 30},
                                                     {0.2f, 190, 48, 38},
                                                     {0.4f, 238, 126, 34},
                                                     {0.6f, 232, 210, 72},
                                                     {0.8f, 62, 184, 158},
                                                     {1, 202, 250, 222}});
}

// The order has to follow FAMILIES, since slot returns a position there and table reads the same
// position here. The generic table comes last because slot sends unlisted families to the last
// place.
ColorTableSet ColorTableSet::make_default() {
  return ColorTableSet({builtin_reflectivity_table(), builtin_velocity_table(), builtin_spectrum_width_table(),
                        builtin_correlation_coefficient_table(), builtin_differential_reflectivity_table(),
                        builtin_differential_phase_table(), builtin_specific_differential_phase_table(),
                        builtin_generic_table()});
}

// Family numbers are not positions, as they jump from 4 to 11, so they are searched for. A number
// that is not listed yields the last position and never an index out of range.
size_t ColorTableSet::slot(uint8_t family) {
  for (size_t i = 0; i < FAMILIES.size(); ++i) {
    if (FAMILIES[i] == family) return i;
  }
  return FAMILIES.size() - 1;
}

const ColorTable& ColorTableSet::table(uint8_t family) const { return *tables_[slot(family)]; }

// Goes through slot as well, so replacing an unlisted family changes the table in the last place,
// which all other unlisted families share.
void ColorTableSet::replace(uint8_t family, ColorTable table) { tables_[slot(family)] = std::move(table); }

// A recognized quantity decides alone, and the name is not looked at. Plain and dealiased velocity
// share family 1, so replacing that table affects both.
uint8_t color_family(Quantity quantity, const FieldName& name) {
  switch (quantity) {
    case Quantity::Reflectivity:
      return 0;
    case Quantity::RadialVelocity:
    case Quantity::DealiasedRadialVelocity:
      return 1;
    case Quantity::SpectrumWidth:
      return 2;
    case Quantity::CorrelationCoefficient:
      return 3;
    case Quantity::DifferentialReflectivity:
      return 4;
    case Quantity::DifferentialPhase:
      return 11;
    case Quantity::SpecificDifferentialPhase:
      return 12;
    default:
      break;
  }
  // Names must match in full after trimming and raising: "dbz_u" gives 0, but "DBZ_U2" falls
  // through to 13.
  const std::string n = trimmed_upper(name.as_str());
  for (std::string_view u : {"THU", "TVU", "DBUZ", "UDBZ", "UDBZH", "DBZ_U"}) {
    if (n == u) return 0;
  }
  return 13;
}

// Units are a last resort, used only if the quantity is Other and the name told nothing. A field
// in "dBZ" then gets the reflectivity table instead of the generic one.
uint8_t color_family(const mirvok_radar_core::model::Field& field) {
  const uint8_t family = color_family(field.quantity, field.name);
  if (field.quantity != Quantity::Other || family != 13) return family;
  const auto* info = field.name.info();
  // The field's own units win even when they are an empty string; the units listed for the name
  // serve only when the attribute is absent. info can be null for a name without an entry, which
  // leaves the units empty.
  const std::string_view units = field.attrs.units ? std::string_view(*field.attrs.units) : info ? info->wmo_units : "";
  return trimmed_upper(units) == "DBZ" ? 0 : family;
}

// Ignores case and outer spaces but otherwise needs an exact match; an unknown identifier gives
// nullopt, so the caller must choose what to use instead.
std::optional<ColorTable> validation_table_for_moment_id(std::string_view id) {
  const std::string n = trimmed_upper(id);
  if (n == "ISW" || n == "MSW") return builtin_spectrum_width_table();
  if (n == "IREF" || n == "MREF") return builtin_reflectivity_table();
  if (n == "IVEL" || n == "MVEL") return builtin_velocity_table();
  if (n == "IZDR" || n == "MZDR") return builtin_differential_reflectivity_table();
  if (n == "IRHO" || n == "MRHO") return builtin_correlation_coefficient_table();
  if (n == "IKDP" || n == "MKDP") return builtin_specific_differential_phase_table();
  if (n == "MCOV" || n == "TUNB" || n == "MSIG") return builtin_quality_fraction_table();
  // Each difference table gets limits in the units of its own quantity, because the stops are not
  // scaled later: 0.02 is already a step for DIF_RHO, while DIF_PHI starts at 10.
  if (n == "DIF_SW") return difference_table("Spectrum-width difference", 12, 4, 1);
  if (n == "DIF_REF") return difference_table("Reflectivity difference", 40, 15, 5);
  if (n == "DIF_VEL") return difference_table("Velocity difference", 35, 12, 3);
  if (n == "DIF_ZDR") return difference_table("ZDR difference", 5, 1.5f, 0.5f);
  if (n == "DIF_RHO") return difference_table("RHOHV difference", 0.4f, 0.1f, 0.02f);
  if (n == "DIF_PHI") return difference_table("PHIDP difference", 180, 45, 10);
  if (n == "DIF_KDP") return difference_table("KDP difference", 8, 2, 0.5f);
  return std::nullopt;
}

}  // namespace mirvok_radar_render::color
