/*
 * Checks the field-name vocabulary against a tab-separated fixture and runs small literal tables
 * through the name parser, the Py-ART naming and the quantity classifier. The fixture test ties
 * the table's order, the parser and the variant index together, so a new name has to enter the
 * fixture and the table at the same position. Parsing is strict while classification is lenient:
 * the same text, such as "dbzh", is an unknown name to one and horizontal reflectivity to the
 * other. The tests share no state and may run in any order.
 */
#include "mirvok_radar_core/model/names.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace {

using Q = Quantity;
using P = Polarization;

// A file that cannot be opened gives no rows, which the caller's row count check then reports.
// getline yields no cell after a final tab, so a line ending in an empty column comes back one
// cell short.
std::vector<std::vector<std::string>> read_tsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// An absent text becomes "-", the mark the fixture uses for it. A present but empty text stays
// empty, so the two cases still compare as different.
std::string opt(std::optional<std::string_view> v) { return v ? std::string(*v) : "-"; }

TEST(FieldNameTable, MatchesTheVocabularyFixture) {
  const auto rows = read_tsv(std::string(MIRVOK_SOURCE_DIR) + "/testdata/model/field_names.tsv");
  // The extra row is the fixture's header. ASSERT ends the test here on a mismatch, which keeps
  // rows[i + 1] in range below.
  ASSERT_EQ(rows.size(), FieldName::KNOWN_COUNT + 1) << "fixture missing";
  const auto& table = field_name_table();
  for (size_t i = 0; i < FieldName::KNOWN_COUNT; ++i) {
    const auto& r = rows[i + 1];
    // Has to stop the test rather than just record a failure, because cells up to r[11] are read
    // next.
    ASSERT_EQ(r.size(), 12u);
    const auto& info = table[i];
    SCOPED_TRACE(r[1]);
    EXPECT_EQ(r[0], std::to_string(i));
    EXPECT_EQ(r[1], info.short_name);
    EXPECT_EQ(r[2], variant_name(info.quantity));
    EXPECT_EQ(r[3], variant_name(info.polarization));
    EXPECT_EQ(r[4], info.wmo_standard_name);
    EXPECT_EQ(r[5], info.wmo_long_name);
    EXPECT_EQ(r[6], info.wmo_units);
    EXPECT_EQ(r[7], opt(info.xradar_standard_name));
    EXPECT_EQ(r[8], opt(info.xradar_long_name));
    EXPECT_EQ(r[9], opt(info.xradar_units));
    EXPECT_EQ(r[10], opt(info.pyart_config_name));
    EXPECT_EQ(r[11], opt(info.pyart_odim_name));
    // The variant order is the table order, and parse finds every name.
    const FieldName n = FieldName::parse(r[1]);
    EXPECT_EQ(n.variant_index(), i);
    // Compares addresses: the parsed name must lead to the table's own entry, not to an equal
    // copy.
    EXPECT_EQ(n.info(), &info);
    EXPECT_EQ(n.as_str(), r[1]);
    // The xradar standard name and units are either both present or both absent in an entry.
    EXPECT_EQ(info.xradar_standard_name.has_value(), info.xradar_units.has_value());
  }
}

TEST(FieldName, ParseIsExactAndCaseSensitive) {
  struct Row {
    const char* text;
    bool other;
  };
  // Text outside the vocabulary is kept exactly as given and has no table entry. " DBZH" counts as
  // such text because parsing does not trim, unlike classify below.
  for (const Row& r : {Row{"DBZH", false}, Row{"dbzh", true}, Row{" DBZH", true}, Row{"", true},
                       Row{"URHOHV", false}, Row{"QIND", true}}) {
    const FieldName n = FieldName::parse(r.text);
    EXPECT_EQ(n.is_other(), r.other) << r.text;
    EXPECT_EQ(n.as_str(), r.text);
    EXPECT_EQ(n.info() == nullptr, r.other);
  }
  EXPECT_EQ(FieldName::parse("dbzh").variant_index(), FieldName::OTHER_INDEX);
  EXPECT_EQ(FieldName(FieldName::Known::ZDR), FieldName::parse("ZDR"));
  EXPECT_EQ(FieldName(), FieldName::parse(""));
  EXPECT_TRUE(FieldName().is_other());
  EXPECT_NE(FieldName::parse("ZDR"), FieldName::parse("zdr"));
  // Display is the bare text, whatever the width or fill asked for.
  EXPECT_EQ(fmt::format("[{:>10}]", FieldName::parse("VRADH")), "[VRADH]");
  // "my name" has 7 characters, so a width of 9 that was honoured would give "*my name*".
  EXPECT_EQ(fmt::format("{:*^9}", FieldName::parse("my name")), "my name");
}

// One name can have three outcomes: DBZH is "reflectivity" in config mode,
// "reflectivity_horizontal" when read from ODIM, and stays "DBZH" when read from CfRadial. A name
// without a mapping for the case comes back unchanged. AH shows that the ODIM case does not fall
// back to the config name: it gives "AH", not "specific_attenuation".
TEST(FieldName, PyartName) {
  struct Row {
    const char* name;
    PyartMode mode;
    SourceFormat format;
    const char* expected;
  };
  const Row rows[] = {
      {"DBZH", PyartMode::Config, SourceFormat::Unknown, "reflectivity"},
      {"DBZH", PyartMode::Reader, SourceFormat::OdimH5, "reflectivity_horizontal"},
      {"DBZH", PyartMode::Reader, SourceFormat::CfRadial1, "DBZH"},
      {"DBZH", PyartMode::Reader, SourceFormat::CfRadial2, "DBZH"},
      {"DBZH", PyartMode::Reader, SourceFormat::NexradLevel2, "reflectivity"},
      {"DBZH", PyartMode::Reader, SourceFormat::Unknown, "reflectivity"},
      {"DBZV", PyartMode::Config, SourceFormat::Unknown, "DBZV"},
      {"QIND", PyartMode::Reader, SourceFormat::OdimH5, "quality_index"},
      {"QIND", PyartMode::Config, SourceFormat::OdimH5, "QIND"},
      {"SQI", PyartMode::Reader, SourceFormat::OdimH5, "normalized_coherent_power"},
      {"AH", PyartMode::Config, SourceFormat::Unknown, "specific_attenuation"},
      {"AH", PyartMode::Reader, SourceFormat::OdimH5, "AH"},
      {"AH", PyartMode::Reader, SourceFormat::Dorade, "specific_attenuation"},
      {"WRADH", PyartMode::Reader, SourceFormat::OdimH5, "WRADH"},
      {"DBZ_TEX", PyartMode::Config, SourceFormat::Unknown, "reflectivity_texture"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FieldName::parse(r.name).pyart_name(r.mode, r.format), r.expected)
        << r.name << " " << variant_name(r.format);
  }
}

// The words are matched with their case, and an unknown word gives no mode instead of a default.
TEST(PyartMode, Words) {
  EXPECT_EQ(parse_pyart_mode("config"), PyartMode::Config);
  EXPECT_EQ(parse_pyart_mode("reader"), PyartMode::Reader);
  EXPECT_EQ(parse_pyart_mode("Reader"), std::nullopt);
}

TEST(Quantity, Classify) {
  struct Row {
    const char* why;
    const char* name;
    std::optional<std::string_view> standard;
    Quantity q;
    Polarization p;
  };
  // The rows pin the order of precedence. A recognised standard name beats the field name and also
  // sets the polarization: DBZH with "rain_rate" loses its H. Where several records share a
  // standard name, the field name picks among them, so DBTH gives total power but XYZ gives
  // reflectivity for the same standard name.
  const Row rows[] = {
      {"lower case through upper-casing", "dbzh", std::nullopt, Q::Reflectivity, P::H},
      {"trimmed", " DBZH", std::nullopt, Q::Reflectivity, P::H},
      {"empty", "", std::nullopt, Q::Other, P::Unspecified},
      {"known name keeps its own record", "DBTH", "radar_equivalent_reflectivity_factor_h", Q::TotalPower, P::H},
      {"other name takes the first record", "XYZ", "radar_equivalent_reflectivity_factor_h", Q::Reflectivity, P::H},
      {"dealiased velocity", "VRADDH", "radial_velocity_of_scatterers_away_from_instrument_h",
       Q::DealiasedRadialVelocity, P::H},
      {"standard class wins over known name", "DBZH", "rain_rate", Q::PrecipitationRate, P::Unspecified},
      {"unknown standard name ignored", "DBZH", "no_such_name", Q::Reflectivity, P::H},
      {"blank standard name ignored", "DBZH", "   ", Q::Reflectivity, P::H},
      {"trimmed standard name", "x", "  rain_rate ", Q::PrecipitationRate, P::Unspecified},
      {"Py-ART table is case-sensitive", "Velocity", std::nullopt, Q::Other, P::Unspecified},
      {"Py-ART name", "velocity", std::nullopt, Q::RadialVelocity, P::Unspecified},
      {"derived name is not classified", "ZDR_CORR", std::nullopt, Q::Other, P::Unspecified},
      {"suffix _H then alias", "vel_h", std::nullopt, Q::RadialVelocity, P::Unspecified},
      {"suffix _F", "DBZH_F", std::nullopt, Q::Reflectivity, P::H},
      {"suffix keeps only the text", "REF_H", std::nullopt, Q::Reflectivity, P::Unspecified},
      {"suffix _HC", "dbzh_hc", std::nullopt, Q::Reflectivity, P::H},
      {"alias", "rhohx2", std::nullopt, Q::Other, P::Unspecified},
      {"alias word", "sw", std::nullopt, Q::SpectrumWidth, P::Unspecified},
      {"three letters: _HC not tried", "_HC", std::nullopt, Q::Other, P::Unspecified},
      {"HC suffix", "ZDRHC", std::nullopt, Q::DifferentialReflectivity, P::Hv},
      {"short", "Q", std::nullopt, Q::Other, P::Unspecified},
      {"standard class table", "foo", "clutter_filter_power_removed", Q::ClutterCorrection, P::H},
  };
  for (const Row& r : rows) {
    // The results are compared through their variant names so that a failure prints readable
    // words.
    const auto [q, p] = classify(r.name, r.standard);
    EXPECT_EQ(variant_name(q), variant_name(r.q)) << r.why;
    EXPECT_EQ(variant_name(p), variant_name(r.p)) << r.why;
  }
}

}  // namespace
}  // namespace mirvok_radar_core::model
