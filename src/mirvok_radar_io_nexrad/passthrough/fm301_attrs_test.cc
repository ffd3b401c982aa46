/*
 * Checks which FM301 attributes a Level II volume gets, in what order and with what values. The
 * first tests call the two attribute functions on metadata built by hand; the later ones go
 * through nexrad_volume, which also chooses the pattern, and the last one through the tree
 * builder. Bit words are picked so that neighbouring fields differ, which shows a shift that is
 * off by one. Comparing whole name lists fixes the order as well as the set of attributes.
 */
#include <gtest/gtest.h>

#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_volume.h"

namespace mirvok_radar_io_nexrad::passthrough {
namespace {

using messages::VolumeCoveragePattern;

// Keeps the order and any duplicates of the list, so comparing the result also checks the order in
// which attributes were added.
std::vector<std::string> names(const AttrList& a) {
  std::vector<std::string> n;
  for (const auto& [k, _] : a) n.push_back(k);
  return n;
}

// Returns a reference into the list, so a result taken from a temporary list must be used within
// the same full expression, as the calls below do.
const mirvok_radar_core::model::AttrValue& get(const AttrList& a, std::string_view name) {
  for (const auto& [k, v] : a) {
    if (k == name) return v;
  }
  ADD_FAILURE() << "no attribute " << name;
  // Static, so there is still something to refer to after the failure is recorded. ADD_FAILURE
  // does not end the test.
  static const mirvok_radar_core::model::AttrValue none;
  return none;
}

TEST(Fm301Attrs, WmoAndNoMetadata) {
  NexradMetadata m;
  // A pattern is present, so it is the flavour that empties the root list. The pattern has no
  // cuts, so the sweep list would be empty here either way.
  m.vcp = VolumeCoveragePattern{};
  EXPECT_TRUE(fm301_root_attrs(m, 14, true).empty());
  EXPECT_TRUE(fm301_sweep_attrs(m, uint16_t{1}, true).empty());
  // With neither pattern nor status the root list still has one entry, the sweep count.
  NexradMetadata none;
  auto root = fm301_root_attrs(none, 14, false);
  ASSERT_EQ(names(root), std::vector<std::string>{"actual_elevation_cuts"});
  EXPECT_EQ(root[0].second, mirvok_radar_core::model::AttrValue(mirvok_radar_core::model::ScalarValue(int64_t{14})));
  EXPECT_TRUE(fm301_sweep_attrs(none, uint16_t{1}, false).empty());
}

TEST(Fm301Attrs, DynamicScanTypeAndPatternFlags) {
  struct Row {
    uint16_t supplemental;
    const char* text;
  };
  // 0x0011 sets bits 0 and 4 together and shows that SAILS wins; its bits 1 to 3 are zero, so no
  // number follows. 0x0070 has bit 4 set and 3 in bits 5 to 7.
  for (const Row& r : {Row{0x0001, "SAILS"}, Row{0x0005, "SAILS x 2"}, Row{0x0011, "SAILS"},
                       Row{0x0070, "MRLE x 3"}, Row{0x0000, "standard"}}) {
    NexradMetadata m;
    m.vcp = VolumeCoveragePattern{};
    m.vcp->supplemental.code = r.supplemental;
    EXPECT_EQ(*get(fm301_root_attrs(m, 1, false), "dynamic_scan_type").as_text(), r.text) << r.supplemental;
  }
  NexradMetadata m;
  m.vcp = VolumeCoveragePattern{};
  // Sets bits 13 and 14 and leaves bit 12 clear. The number of base tilts is therefore 3 while
  // base_tilt_vcp stays false, which tells the two fields apart.
  m.vcp->supplemental.code = 0x6000;
  // 7 is not a named pulse width, so the attribute falls back to the text "7".
  m.vcp->pulse_width = messages::PulseWidth{uint8_t{7}};
  m.vcp->doppler_velocity_resolution = messages::DopplerVelocityResolution{uint8_t{3}};
  auto root = fm301_root_attrs(m, 3, false);
  EXPECT_EQ(names(root), (std::vector<std::string>{"dynamic_scan_type", "mpda_vcp", "base_tilt_vcp", "num_base_tilts",
                                                   "vcp_truncated", "vcp_sequence_active", "number_elevation_cuts",
                                                   "doppler_velocity_resolution", "vcp_pulse_width",
                                                   "actual_elevation_cuts"}));
  EXPECT_EQ(get(root, "num_base_tilts").as_f64(), 3.0);
  EXPECT_EQ(*get(root, "base_tilt_vcp").as_bool(), false);
  EXPECT_EQ(*get(root, "vcp_pulse_width").as_text(), "7");
  EXPECT_EQ(get(root, "doppler_velocity_resolution").as_f64(), 1.0);
}

TEST(Fm301Attrs, RdaStatusAndCuts) {
  NexradMetadata m;
  messages::OrdaRdaStatus o;
  // 0x000A is binary 1010: bits 1 and 3, the AVSET and EBC flags, are set.
  o.scan_data_flags.value = 0x000A;
  o.operational_mode = {messages::OperationalModeKind::Operational, 4};
  m.rda_status = o;
  auto root = fm301_root_attrs(m, 1, false);
  EXPECT_EQ(names(root), (std::vector<std::string>{"avset_enabled", "ebc_enabled", "super_res_status",
                                                   "rda_build_number", "operational_mode", "actual_elevation_cuts"}));
  EXPECT_TRUE(*get(root, "avset_enabled").as_bool());
  EXPECT_TRUE(*get(root, "ebc_enabled").as_bool());
  // Putting a legacy status in the same metadata drops the four attributes that are taken from the
  // ORDA layout alone.
  m.rda_status = messages::LegacyRdaStatus{};
  EXPECT_EQ(names(fm301_root_attrs(m, 1, false)), (std::vector<std::string>{"operational_mode", "actual_elevation_cuts"}));

  m.vcp = VolumeCoveragePattern{};
  messages::VcpCut cut;
  // Code 9 has no name, so the configuration is written as the text "9".
  cut.channel_configuration = messages::ChannelConfiguration{uint8_t{9}};
  cut.super_resolution.code = 0x0B;
  cut.waveform = messages::waveform_from_code(0);
  // 0x0603 sets bits 0, 1, 9 and 10: a SAILS cut with sequence number 1 that is both an MPDA and a
  // base tilt cut. Bits 4 to 7 stay zero.
  cut.supplemental.code = 0x0603;
  m.vcp->cuts = {cut};
  auto s = fm301_sweep_attrs(m, uint16_t{1}, false);
  EXPECT_EQ(names(s), (std::vector<std::string>{"waveform_type", "channel_config", "super_resolution", "sails_cut",
                                                "sails_sequence_number", "mrle_cut", "mrle_sequence_number", "mpda_cut",
                                                "base_tilt_cut"}));
  EXPECT_EQ(*get(s, "waveform_type").as_text(), "not_applicable");
  EXPECT_EQ(*get(s, "channel_config").as_text(), "9");
  EXPECT_EQ(get(s, "super_resolution").as_f64(), 11.0);
  EXPECT_TRUE(*get(s, "sails_cut").as_bool());
  EXPECT_EQ(get(s, "sails_sequence_number").as_f64(), 1.0);
  EXPECT_TRUE(*get(s, "mpda_cut").as_bool());
  EXPECT_TRUE(*get(s, "base_tilt_cut").as_bool());
  // The pattern has one cut, so number 2 lies past the end, 0 is below the first, and no number
  // names no cut.
  EXPECT_TRUE(fm301_sweep_attrs(m, uint16_t{2}, false).empty());
  EXPECT_TRUE(fm301_sweep_attrs(m, uint16_t{0}, false).empty());
  EXPECT_TRUE(fm301_sweep_attrs(m, std::nullopt, false).empty());
}

TEST(Fm301Attrs, NexradVolumeKeepsTheMatchedPatternAndFirstStatus) {
  MetadataMessages messages;
  MessageHeader h7, h5;
  h7.message_type = 7;
  h5.message_type = 5;
  VolumeCoveragePattern a, b;
  a.pattern_number = 7;
  b.pattern_number = 5;
  b.number_of_cuts = 2;
  // The type 7 pattern comes first on purpose: taking simply the first pattern would give number 7
  // and not the expected 5.
  messages.vcp.push_back({h7, a});
  messages.vcp.push_back({h5, b});
  messages.rda_status.push_back({MessageHeader{}, messages::OrdaRdaStatus{}});
  mirvok_radar_core::model::Volume v;
  v.sweeps.resize(3);
  NexradVolume nv = nexrad_volume(std::move(v), std::move(messages));
  EXPECT_EQ(nv.metadata.vcp->pattern_number, 5);
  auto root = nv.root_attrs(false);
  // Nine attributes from the pattern, five from the ORDA status and the sweep count make 15.
  EXPECT_EQ(root.size(), 15u);
  // The last entry is the 3 sweeps of the volume, not the 2 cuts that the pattern declares.
  EXPECT_EQ(root.back().second.as_f64(), 3.0);
  EXPECT_EQ(get(root, "number_elevation_cuts").as_f64(), 2.0);
  EXPECT_TRUE(nv.sweep_attrs(0, true).empty());
  EXPECT_FALSE(nv.volume.extra_variables.empty());
}

// Sweeps take the cut their elevation number names, also when a tilt is skipped, repeated (a
// SAILS or MRLE tilt) or missing from the pattern.
TEST(Fm301Attrs, SweepsTakeTheCutOfTheirElevationNumber) {
  MetadataMessages messages;
  MessageHeader h5;
  h5.message_type = 5;
  VolumeCoveragePattern p;
  // Three cuts with different waveforms, so the text alone shows which cut a sweep was given. The
  // third, code 4, also carries the SAILS bit.
  for (uint8_t w : {1, 2, 4}) {
    messages::VcpCut cut;
    cut.waveform = messages::waveform_from_code(w);
    cut.supplemental.code = w == 4 ? 0x0001 : 0x0000;
    p.cuts.push_back(cut);
  }
  p.number_of_cuts = 3;
  messages.vcp.push_back({h5, p});
  struct Case {
    const char* name;
    std::optional<uint16_t> elevation_number;
    const char* waveform;  // nullptr: no sweep attributes
    bool sails;
  };
  const Case cases[] = {
      {"first cut", uint16_t{1}, "contiguous_surveillance", false},
      {"second cut skipped, third cut", uint16_t{3}, "batch", true},
      {"first cut repeated", uint16_t{1}, "contiguous_surveillance", false},
      {"a tilt beyond the pattern", uint16_t{4}, nullptr, false},
      {"no elevation number", std::nullopt, nullptr, false},
  };
  mirvok_radar_core::model::Volume v;
  // Sweeps are added in the order of the cases, so index i below means the same one in both. The
  // elevation numbers do not follow that index: sweep 1 has number 3.
  for (const Case& c : cases) {
    v.sweeps.emplace_back();
    v.sweeps.back().elevation_number = c.elevation_number;
  }
  NexradVolume nv = nexrad_volume(std::move(v), std::move(messages));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const AttrList a = nv.sweep_attrs(i, false);
    if (cases[i].waveform == nullptr) {
      EXPECT_TRUE(a.empty());
      // A case without a waveform expects no attributes at all, so the lookups below must be
      // skipped.
      continue;
    }
    EXPECT_EQ(*get(a, "waveform_type").as_text(), cases[i].waveform);
    EXPECT_EQ(*get(a, "sails_cut").as_bool(), cases[i].sails);
  }
}

// The FM301 tree of a Level II volume carries the root attributes at the end of its root group.
TEST(Fm301Attrs, TreeBuilderTakesTheRootAttributes) {
  MetadataMessages messages;
  MessageHeader h5;
  h5.message_type = 5;
  VolumeCoveragePattern p;
  p.number_of_cuts = 1;
  // Bit 0 is set and bits 1 to 3 hold 1, hence "SAILS x 1" below.
  p.supplemental.code = 0x0003;
  messages.vcp.push_back({h5, p});
  NexradVolume nv = nexrad_volume(mirvok_radar_core::model::Volume{}, std::move(messages));
  using mirvok_radar_core::fm301::VolumeView;
  // The volume wrapper is passed as the source of extra attributes; without it the builder would
  // see just the plain volume.
  auto view = VolumeView::build(nv.volume, mirvok_radar_core::fm301::ViewOptions{}, &nv);
  ASSERT_TRUE(view.has_value()) << view.error().message();
  const auto& attrs = view->root().attrs;
  bool found = false;
  for (const auto& a : attrs) {
    if (a.name == "dynamic_scan_type") {
      found = true;
      EXPECT_EQ(*a.value.as_text(), "SAILS x 1");
    }
  }
  EXPECT_TRUE(found);
  // The builder's own root attributes come first, so the sweep count, last in the root list, is
  // also last in the group.
  EXPECT_EQ(attrs.back().name, "actual_elevation_cuts");
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::passthrough
