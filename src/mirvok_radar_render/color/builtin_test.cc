/*
 * Checks the built-in tables and the rules that choose one for a field. The first test builds the
 * default set and reads names, units, modes and stops through it. The next two run lists of cases
 * through both forms of color_family, and the last looks up validation tables by id. The expected
 * values are literals, so changing a checked value in a built-in table means changing it here too.
 */
#include "mirvok_radar_render/color/builtin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mirvok_radar_render::color {
namespace {

using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::Quantity;

TEST(BuiltinTables, DefaultSet) {
  const auto set = ColorTableSet::make_default();
  const std::pair<uint8_t, std::string_view> names[] = {
      {0, "Analyst Reflectivity HD"}, {1, "Analyst Velocity HD"}, {2, "Analyst Spectrum Width"},
      {3, "Analyst CC"},  {4, "Analyst ZDR"}, {11, "Analyst PHI"}, {12, "Analyst KDP"}, {13, "Analyst Generic"}};
  // table() takes the family number, not the slot: 11 must give the sixth table.
  for (const auto& [family, name] : names) EXPECT_EQ(set.table(family).name(), name);
  const auto& ref = set.table(0);
  EXPECT_EQ(ref.product(), "BR");
  EXPECT_EQ(ref.units(), "dBZ");
  EXPECT_EQ(ref.sample_mode(), SampleMode(Quantized{1.0f, 0.0f}));
  EXPECT_EQ(ref.stops().size(), 17u);
  EXPECT_EQ(set.table(1).sample_mode(), SampleMode(Quantized{2.0f, 0.0f}));
  EXPECT_EQ(set.table(1).stops().size(), 23u);
  EXPECT_EQ(set.table(3).stops()[1].value, 0.45f);
  // Building the set again must give an equal one.
  EXPECT_EQ(ColorTableSet::make_default(), set);
}

TEST(BuiltinTables, Families) {
  struct Case {
    Quantity quantity;
    std::string_view name;
    uint8_t family;
  };
  // The quantity decides first, so DifferentialPhase gives 11 even under the name X. For Other the
  // name counts: THU and the padded, lower-case dbuz give 0, while an empty name falls to 13. Both
  // total power quantities go to 13, not to the reflectivity table.
  const Case cases[] = {
      {Quantity::DifferentialPhase, "X", 11},
      {Quantity::DealiasedRadialVelocity, "VRADDH", 1},
      {Quantity::LinearTotalPower, "TH", 13},
      {Quantity::TotalPower, "DBTH", 13},
      {Quantity::Other, "THU", 0},
      {Quantity::Other, "  dbuz ", 0},
      {Quantity::Reflectivity, "DBZH", 0},
      {Quantity::CorrelationCoefficient, "URHOHV", 3},
      {Quantity::Other, "", 13},
      {Quantity::SpecificDifferentialPhase, "KDP", 12},
      {Quantity::SpectrumWidth, "WRADH", 2},
      {Quantity::DifferentialReflectivity, "ZDR", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(color_family(c.quantity, FieldName::parse(c.name)), c.family) << c.name;
}

// A field of no quantity class of its own draws as a reflectivity when its units (its own, or
// its known name's) are dBZ; other units, and fields of any other class, keep their family.
TEST(BuiltinTables, FamiliesOfFieldsByUnits) {
  struct Case {
    Quantity quantity;
    std::string_view name;
    std::optional<std::string> units;
    uint8_t family;
  };
  // Units match whatever their case and outer blanks, but only as a whole: dBZ/km and dB do not
  // count as dBZ. THU is found by its name, so its dB units change nothing.
  const Case cases[] = {
      {Quantity::Other, "CREF", "dBZ", 0},
      {Quantity::Other, "LLCREF", " dbz ", 0},
      {Quantity::Other, "DBZH_CORR", "DBZ", 0},
      {Quantity::Other, "ET", "m", 13},
      {Quantity::Other, "REF_GRAD_R", "dBZ/km", 13},
      {Quantity::Other, "REF_TEX", "dB", 13},
      {Quantity::Other, "CREF", std::nullopt, 13},
      {Quantity::Other, "THU", "dB", 0},
      {Quantity::TotalPower, "DBTH", "dBZ", 13},
      {Quantity::PrecipitationRate, "RR", "dBZ", 13},
      {Quantity::RadialVelocity, "VRADH", "dBZ", 1},
  };
  for (const auto& c : cases) {
    auto field = mirvok_radar_core::model::Field::make(FieldName::parse(c.name), 0, 1, 1,
                                                       mirvok_radar_core::model::FieldData(
                                                           mirvok_radar_core::model::FloatData<float>{{0.0f}, {}}));
    // Set after make, so that the case alone decides the quantity and units.
    field.quantity = c.quantity;
    field.attrs.units = c.units;
    EXPECT_EQ(color_family(field), c.family) << c.name << " " << c.units.value_or("-");
  }
}

TEST(BuiltinTables, ValidationIds) {
  EXPECT_EQ(validation_table_for_moment_id("dif_ref")->name(), "Reflectivity difference");
  EXPECT_EQ(validation_table_for_moment_id(" IREF ")->name(), "Analyst Reflectivity HD");
  EXPECT_EQ(validation_table_for_moment_id("MCOV")->name(), "Synthetic radar gate quality");
  // Ids match whole: one letter more than a known id gives none.
  EXPECT_FALSE(validation_table_for_moment_id("DIF_REFX").has_value());
  EXPECT_FALSE(validation_table_for_moment_id("DBZH").has_value());
  const auto kdp = *validation_table_for_moment_id("DIF_KDP");
  // Ends the test on a wrong count, since the next lines index into the stops.
  ASSERT_EQ(kdp.stops().size(), 7u);
  EXPECT_EQ(kdp.stops().front().value, -8.0f);
  EXPECT_EQ(kdp.stops()[2].value, -0.5f);
  EXPECT_EQ(kdp.stops()[3].color, (Rgba{238, 238, 236, 255}));
  const auto fallback = invalid_table_fallback();
  EXPECT_EQ(fallback.name(), "Invalid color table");
  // Two stops are the fewest that from_parts accepts.
  EXPECT_EQ(fallback.stops().size(), 2u);
}

}  // namespace
}  // namespace mirvok_radar_render::color
