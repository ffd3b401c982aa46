/*
 * Pins the three texts of the source formats and the numeric order of the enum, which the lookup
 * table relies on for its indexing.
 */
#include "mirvok_radar_core/model/source_format.h"

#include <gtest/gtest.h>

namespace mirvok_radar_core::model {
namespace {

TEST(SourceFormat, TextsInVariantOrder) {
  struct Row {
    SourceFormat f;
    const char* variant;
    const char* display;
    const char* key;
  };
  const Row rows[] = {
      {SourceFormat::NexradLevel2, "NexradLevel2", "NEXRAD Level II", "nexrad_level2"},
      {SourceFormat::NexradLevel3, "NexradLevel3", "NEXRAD Level III", "nexrad_level3"},
      {SourceFormat::OdimH5, "OdimH5", "ODIM_H5", "odim_h5"},
      {SourceFormat::CfRadial1, "CfRadial1", "CfRadial 1", "cfradial1"},
      {SourceFormat::CfRadial2, "CfRadial2", "CfRadial 2", "cfradial2"},
      {SourceFormat::Dorade, "Dorade", "DORADE", "dorade"},
      {SourceFormat::JmaGrib2, "JmaGrib2", "JMA GRIB2", "jma_grib2"},
      {SourceFormat::Simulated, "Simulated", "simulated", "simulated"},
      {SourceFormat::Unknown, "Unknown", "unknown", "unknown"},
  };
  // Stops the test if a format was added to the list but not here, since the loop indexes both by
  // the same i.
  ASSERT_EQ(std::size(rows), ALL_SOURCE_FORMATS.size());
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(ALL_SOURCE_FORMATS[i], rows[i].f);
    // The enum value must equal the row position; swapping two enumerators would otherwise give
    // one format the other's texts.
    EXPECT_EQ(static_cast<size_t>(rows[i].f), i);
    EXPECT_EQ(variant_name(rows[i].f), rows[i].variant);
    EXPECT_EQ(display_name(rows[i].f), rows[i].display);
    EXPECT_EQ(key(rows[i].f), rows[i].key);
  }
}

}  // namespace
}  // namespace mirvok_radar_core::model
