/*
 * Checks the JSON form on a metadata record filled by hand, with no radar file involved. The
 * values are chosen to reach different branches of the renderer: known and unknown codes, a
 * variant, a newtype, unset optionals, nested lists and a float whose digits must survive.
 */
#include "mirvok_radar_io/metadata_json.h"

#include <gtest/gtest.h>

#include "mirvok_radar_io_nexrad/passthrough/nexrad_metadata.h"

namespace mirvok_radar_io {
namespace {

namespace nx = mirvok_radar_io_nexrad;
using nlohmann::json;

TEST(MetadataJson, RecordsVariantsCodesAndOptionalsFromTheFieldLists) {
  nx::passthrough::NexradMetadata m;
  nx::messages::VolumeCoveragePattern vcp;
  vcp.pattern_number = 212;
  vcp.pattern_type.value = uint16_t{9};  // no known variant: kept as its code
  vcp.pulse_width.value = nx::messages::PulseWidthKnown::Long;
  vcp.cuts.resize(1);
  vcp.cuts[0].elevation_angle_deg = 0.48339844f;
  m.vcp = vcp;
  nx::messages::LegacyRdaStatus legacy;
  legacy.rda_state = {nx::messages::RdaStateKind::Operate, 16};
  legacy.control_status = {nx::messages::ControlStatusKind::Unknown, 7};
  m.rda_status = legacy;
  m.build = nx::messages::RdaBuild{1610};
  m.errors = {"metadata record: a problem"};

  const json j = *format_metadata_json(FormatMetadata{std::make_shared<const nx::passthrough::NexradMetadata>(m)});
  ASSERT_EQ(j.size(), 1u);
  const json& r = j.at("nexrad");
  EXPECT_EQ(r.at("@type"), "NexradMetadata");
  // Unset fields must be present as null. A missing key would make at() throw, which also fails
  // the test.
  for (const char* key : {"volume_header_time", "performance", "adaptation", "clutter_filter_map", "bypass_map",
                          "clutter_censor_zones", "prf", "per_sweep_elevation_data"}) {
    EXPECT_TRUE(r.at(key).is_null()) << key;
  }
  // In a json initializer, a list made up of [string, value] pairs becomes an object, and other
  // lists become arrays; hence the doubled braces here and the single ones for errors.
  EXPECT_EQ(r.at("build"), (json{{"RdaBuild", 1610}}));
  EXPECT_EQ(r.at("errors"), (json{"metadata record: a problem"}));
  const json& v = r.at("vcp");
  EXPECT_EQ(v.at("@type"), "VolumeCoveragePattern");
  EXPECT_EQ(v.at("pattern_number"), 212);
  EXPECT_EQ(v.at("pattern_type"), (json{{"Unknown", 9}}));
  EXPECT_EQ(v.at("pulse_width"), "Long");
  EXPECT_EQ(v.at("cuts").at(0).at("elevation_angle_deg").get<double>(), 0.48339844);  // the float's shortest text
  // The test never fills this list or alarm_codes below, so their sizes are those of
  // default-constructed records.
  EXPECT_EQ(v.at("cuts").at(0).at("doppler_sectors").size(), 3u);
  EXPECT_EQ(v.at("cuts").at(0).at("doppler_sectors").at(0).at("@type"), "DopplerSector");
  const json& s = r.at("rda_status").at("Legacy");
  EXPECT_EQ(s.at("@type"), "LegacyRdaStatus");
  EXPECT_EQ(s.at("rda_state"), "Operate");
  EXPECT_EQ(s.at("control_status"), (json{{"Unknown", 7}}));
  EXPECT_EQ(s.at("alarm_codes").size(), 14u);
}

TEST(MetadataJson, NoneWithoutLevel2Metadata) { EXPECT_FALSE(format_metadata_json(FormatMetadata{})); }

}  // namespace
}  // namespace mirvok_radar_io
