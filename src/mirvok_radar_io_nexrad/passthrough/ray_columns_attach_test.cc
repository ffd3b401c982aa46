/*
 * Checks how one sweep's ray columns end up on the sweep: opening values become attributes when
 * the rays agree and per-ray variables when one differs, while other values set typed slots such
 * as the calibration index. Each test fills a RayColumns by hand, through push31 and by assigning
 * whole columns, and moves it into RayColumns::attach with a sweep, a calibration table and a byte
 * budget. Expected budget figures and error texts are exact, so a change in what attach charges
 * shows up here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "mirvok_radar_io_nexrad/passthrough/ray_columns_attach.h"

namespace mirvok_radar_io_nexrad::passthrough {
namespace {

using mirvok_radar_core::model::Sweep;
namespace model = mirvok_radar_core::model;
using radial_extras::CalibrationKey;
using radial_extras::Opening;
using radial_extras::OpeningVolume;
using radial_extras::RayColumns;

// Compares only some of the fields. Latitude goes by its bits, so a NaN equals itself. The values
// inside the elevation and fields such as zdr_bias_estimate are not looked at, so a test that
// varies one of them has to extend this first.
bool same_opening(const Opening& a, const Opening& b) {
  auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
  if (a.channel != b.channel || a.azimuthal_spacing != b.azimuthal_spacing || a.azimuth_indexing != b.azimuth_indexing)
    return false;
  if (a.volume.has_value() != b.volume.has_value()) return false;
  if (a.volume && (bits(a.volume->latitude) != bits(b.volume->latitude) || a.volume->site_height != b.volume->site_height))
    return false;
  return a.elevation.has_value() == b.elevation.has_value();
}

// Appends one Message 31 ray with the given opening, key and identifier.
void push31(RayColumns& c, const Opening& o, std::optional<CalibrationKey> key = CalibrationKey{1, 2, 3}) {
  c.radial_status.push_back(1);
  // Numbers run from 1, because the size is read before the push.
  c.azimuth_number.push_back(uint16_t(c.azimuth_number.size() + 1));
  c.cut_sector_number.push_back(1);
  c.spot_blanking_status.push_back(0);
  c.message_size.push_back(1200);
  c.message_sequence_number.push_back(7);
  c.message_date.push_back(17000);
  c.message_milliseconds.push_back(54000000);
  c.message_segments.push_back(1);
  c.message_segment_number.push_back(1);
  c.header.push(o, same_opening);
  c.calibration_key.push(key, [](const auto& a, const auto& b) { return a == b; });
  c.radar_identifier.push(std::array<uint8_t, 4>{'K', 'L', 'B', 'B'}, [](const auto& a, const auto& b) { return a == b; });
}

// The elevation stays unset, and the twelve attribute names expected when all rays agree depend on
// that.
Opening opening() {
  Opening o;
  o.channel = 8;
  o.azimuthal_spacing = 1;
  o.azimuth_indexing = 50;
  o.volume = OpeningVolume{};
  o.volume->latitude = 33.65f;
  o.volume->zdr_bias_estimate = 420;
  return o;
}

// Only the azimuths are filled, since their number is what the ray count of the columns is matched
// against.
Sweep sweep_of(size_t rays) {
  Sweep s;
  s.azimuth.assign(rays, 0.0f);
  return s;
}

// Returns null when no variable has the name, which the tests use to check absence. The pointer
// goes into extra_variables and holds only until that vector changes.
const mirvok_radar_core::model::ExtraVariable* var(const Sweep& s, std::string_view name) {
  for (const auto& v : s.extra_variables) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

TEST(RayColumnsAttach, AgreeingRadialsGiveSweepAttributes) {
  RayColumns c;
  for (int i = 0; i < 720; ++i) push31(c, opening());
  Sweep s = sweep_of(720);
  radial_extras::CalibrationTable table;
  mirvok_radar_core::DecodeBudget budget;
  ASSERT_EQ(RayColumns::attach(std::move(c), table.calibrations, s, table.positions, budget), std::nullopt);
  // All rays share one key, so a single 448-byte calibration record is the whole charge, and
  // agreeing openings cost nothing per ray.
  EXPECT_EQ(budget.used, 448u);
  // Spacing code 1 gives 0.5 degrees, and a non-zero indexing angle marks the rays as indexed.
  EXPECT_EQ(s.rays_angle_resolution, 0.5f);
  EXPECT_EQ(s.rays_are_indexed, true);
  EXPECT_EQ(s.ray_variables.calib_index, std::vector<int32_t>(720, 0));
  ASSERT_EQ(table.calibrations.size(), 1u);
  // The key holds the bits of floats, so its first word, 1, comes back as the float with that bit
  // pattern and not as 1.0.
  EXPECT_EQ(table.calibrations[0].base_1km_hc, std::bit_cast<float>(1u));
  std::vector<std::string> names;
  for (const auto& [k, _] : s.attrs) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"nexrad_message_channels", "nexrad_azimuthal_spacing_code",
                                             "nexrad_azimuth_indexing_angle_deg", "nexrad_volume_block_version_major",
                                             "nexrad_volume_block_version_minor", "nexrad_latitude_deg",
                                             "nexrad_longitude_deg", "nexrad_site_height_m", "nexrad_feedhorn_height_m",
                                             "nexrad_volume_coverage_pattern", "nexrad_processing_status",
                                             "nexrad_zdr_bias_estimate_raw"}));
  // The raw angle counts hundredths of a degree. The product is formed in float and then widened,
  // as in the stored value.
  EXPECT_EQ(s.attrs[2].second.as_f64(), double(50 * 0.01f));
  EXPECT_EQ(var(s, "nexrad_latitude_deg"), nullptr);
  // An identifier shared by all rays becomes neither a variable nor one of the attributes listed
  // above.
  EXPECT_EQ(var(s, "nexrad_radar_identifier"), nullptr);
  EXPECT_EQ(var(s, "nexrad_radial_status")->values.kind_name(), "U8");
  std::vector<std::string> order;
  for (const auto& v : s.extra_variables) order.push_back(v.name);
  EXPECT_EQ(order, (std::vector<std::string>{"nexrad_radial_status", "nexrad_azimuth_number", "nexrad_cut_sector_number",
                                             "nexrad_spot_blanking_status", "nexrad_message_size",
                                             "nexrad_message_sequence_number", "nexrad_message_date",
                                             "nexrad_message_milliseconds", "nexrad_message_segments",
                                             "nexrad_message_segment_number"}));
  for (const auto& v : s.extra_variables) EXPECT_TRUE(v.shape_matches()) << v.name;
}

TEST(RayColumnsAttach, DisagreeingRadialsGivePerRayVariablesWithFillValues) {
  RayColumns c;
  for (int i = 0; i < 720; ++i) {
    Opening o = opening();
    // One differing latitude turns the whole opening into per-ray variables, not just the
    // latitude.
    if (i == 300) o.volume->latitude = 33.66f;
    if (i == 400) o.volume.reset();  // a radial without VOL block: fills in the VOL columns
    push31(c, o);
  }
  Sweep s = sweep_of(720);
  radial_extras::CalibrationTable table;
  mirvok_radar_core::DecodeBudget budget;
  ASSERT_EQ(RayColumns::attach(std::move(c), table.calibrations, s, table.positions, budget), std::nullopt);
  // 720 rays at 40 bytes each make 28800. The ray without a volume block still has the common key,
  // so only one calibration record is added.
  EXPECT_EQ(budget.used, 28800u + 448u);
  EXPECT_EQ(s.rays_angle_resolution, 0.5f);
  ASSERT_GE(s.extra_variables.size(), 15u);
  // The fifteen opening variables come before the other columns, and the elevation ones are among
  // them although no ray here has an elevation.
  EXPECT_EQ(s.extra_variables[0].name, "nexrad_message_channels");
  EXPECT_EQ(s.extra_variables[14].name, "nexrad_elevation_calibration_constant_db");
  const auto* lat = var(s, "nexrad_latitude_deg");
  EXPECT_EQ(std::get<std::vector<float>>(lat->values.base())[299], 33.65f);
  EXPECT_EQ(std::get<std::vector<float>>(lat->values.base())[300], 33.66f);
  // A missing float is NaN and needs no _FillValue, while a missing integer is a reserved value
  // such as -32768, which the attribute has to announce.
  EXPECT_TRUE(std::isnan(std::get<std::vector<float>>(lat->values.base())[400]));
  EXPECT_EQ(model::find_attr(lat->attrs, "_FillValue"), nullptr);
  const auto* height = var(s, "nexrad_site_height_m");
  EXPECT_EQ(std::get<std::vector<int16_t>>(height->values.base())[400], -32768);
  EXPECT_NE(model::find_attr(height->attrs, "_FillValue"), nullptr);
  EXPECT_NE(model::find_attr(var(s, "nexrad_volume_block_version_major")->attrs, "_FillValue"), nullptr);
  // Channel and spacing lie outside the volume block, so ray 400 still has them and no fill value
  // is needed.
  EXPECT_EQ(model::find_attr(var(s, "nexrad_message_channels")->attrs, "_FillValue"), nullptr);
  EXPECT_EQ(model::find_attr(var(s, "nexrad_azimuthal_spacing_code")->attrs, "_FillValue"), nullptr);
  for (const auto& v : s.extra_variables) EXPECT_TRUE(v.shape_matches()) << v.name;
}

TEST(RayColumnsAttach, Message1RadialBlockAndTransmitPower) {
  RayColumns c;
  for (int i = 0; i < 6; ++i) {
    Opening o;
    // With no key on any ray, calib_index must stay unset instead of becoming a column of fill
    // values.
    push31(c, o, std::nullopt);
  }
  // Makes both the status values and their flag_masks 16 bits wide.
  c.wide_status = true;
  c.message_1_seen = true;
  c.calibration_constant.assign(6, -33.0f);
  c.atmospheric_attenuation.assign(6, -12);
  c.tover.assign(6, 60);
  c.radial_block_seen = true;
  // Five fills and then a value is the shape push_ray leaves when the radial block first appears
  // on the sixth ray.
  c.horizontal_noise_level = {NAN, NAN, NAN, NAN, NAN, -80.0f};
  c.vertical_noise_level.assign(6, NAN);
  c.radial_flags = {65535, 65535, 65535, 65535, 65535, 0};
  c.transmit_power_seen = true;
  c.horizontal_transmit_power.assign(6, 750.0f);
  c.vertical_transmit_power.assign(6, 0.0f);
  Sweep s = sweep_of(6);
  radial_extras::CalibrationTable table;
  mirvok_radar_core::DecodeBudget budget;
  ASSERT_EQ(RayColumns::attach(std::move(c), table.calibrations, s, table.positions, budget), std::nullopt);
  EXPECT_FALSE(s.ray_variables.calib_index.has_value());
  EXPECT_EQ(s.attrs.size(), 1u);
  EXPECT_EQ(var(s, "nexrad_radial_status")->values.kind_name(), "U16");
  EXPECT_EQ(model::find_attr(var(s, "nexrad_radial_status")->attrs, "flag_masks")->as_array()->kind_name(), "U16");
  EXPECT_NE(model::find_attr(var(s, "nexrad_radial_flags")->attrs, "_FillValue"), nullptr);
  EXPECT_NE(model::find_attr(var(s, "nexrad_tover")->attrs, "scale_factor"), nullptr);
  // 750 kW is 750,000,000 mW, and 10 * log10 of that is 88.75 dBm. Zero power gives minus infinity
  // and is not treated as missing.
  EXPECT_NEAR((*s.monitoring->radar_measured_transmit_power_h)[0], 88.75f, 0.01f);
  EXPECT_EQ((*s.monitoring->radar_measured_transmit_power_v)[0], -INFINITY);
}

TEST(RayColumnsAttach, BudgetAndMismatchedCounts) {
  RayColumns c;
  for (int i = 0; i < 3; ++i) push31(c, opening());
  Sweep four = sweep_of(4);
  radial_extras::CalibrationTable table;
  mirvok_radar_core::DecodeBudget budget;
  // The columns are moved into attach, so the mismatch case takes a copy and leaves c for the
  // budget case below.
  RayColumns copy = c;
  EXPECT_EQ(RayColumns::attach(std::move(copy), table.calibrations, four, table.positions, budget), std::nullopt);
  EXPECT_TRUE(four.extra_variables.empty());
  Sweep three = sweep_of(3);
  // Leaves 447 bytes, one too few for a calibration record.
  budget.used = budget.limit - 447;
  EXPECT_EQ(RayColumns::attach(std::move(c), table.calibrations, three, table.positions, budget),
            "Level II calibration entries needs 448 more decoded bytes with 1073741377 of the 1073741824-byte limit "
            "already used");
  RayColumns wide;
  Opening a = opening(), b = opening();
  // Differing latitudes force per-ray variables: 2 rays times 40 bytes is 80, one more than the
  // limit of 79. The failed charge must leave the sweep without variables.
  b.volume->latitude = 1.0f;
  push31(wide, a);
  push31(wide, b);
  Sweep two = sweep_of(2);
  mirvok_radar_core::DecodeBudget tight{0, 79};
  EXPECT_EQ(RayColumns::attach(std::move(wide), table.calibrations, two, table.positions, tight),
            "Level II per-ray sweep values needs 80 more decoded bytes with 0 of the 79-byte limit already used");
  EXPECT_TRUE(two.extra_variables.empty());
}

TEST(RayColumnsAttach, SpacingAndIndexingCodes) {
  RayColumns c;
  Opening o = opening();
  o.azimuthal_spacing = 3;
  o.azimuth_indexing = 0;
  push31(c, o);
  Sweep s = sweep_of(1);
  // Set beforehand to show that spacing code 3 clears the slot and does not leave the earlier
  // value standing.
  s.rays_angle_resolution = 1.0f;
  radial_extras::CalibrationTable table;
  mirvok_radar_core::DecodeBudget budget;
  ASSERT_EQ(RayColumns::attach(std::move(c), table.calibrations, s, table.positions, budget), std::nullopt);
  EXPECT_FALSE(s.rays_angle_resolution.has_value());
  // An indexing angle of 0 gives false, not an unset value.
  EXPECT_EQ(s.rays_are_indexed, false);
  // The raw code is kept as an attribute even though the slot was cleared.
  EXPECT_EQ(s.attrs[1].second.as_f64(), 3.0);
  EXPECT_EQ(s.attrs[2].second.as_f64(), 0.0);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::passthrough
