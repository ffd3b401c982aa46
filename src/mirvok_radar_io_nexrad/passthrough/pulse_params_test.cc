/*
 * Checks how rays are matched to Doppler sectors, which pulse parameters each kind of cut yields,
 * and which coverage pattern wins when a volume carries two. The helpers cut and sweep build small
 * inputs whose sectors, PRF numbers and pulse counts differ, so an expected value shows which path
 * produced it. The first test calls doppler_sector alone, the second runs set_pulse_parameters
 * over a list of sweeps with one special case each, and the last goes through
 * MetadataMessages::attach.
 */
#include <gtest/gtest.h>

#include "mirvok_radar_io_nexrad/messages/test_bytes.h"
#include "mirvok_radar_io_nexrad/passthrough/metadata_messages.h"
#include "mirvok_radar_io_nexrad/passthrough/pulse_params.h"

namespace mirvok_radar_io_nexrad::passthrough {
namespace {

using namespace messages;
using mirvok_radar_core::model::PrtMode;
using mirvok_radar_core::model::Sweep;

// Sector i gets a pulse count of 40 + i, so an expected sample count of 41 proves that sector 1
// was chosen.
VcpCut cut(uint16_t waveform, std::array<float, 3> edges, std::array<uint16_t, 3> prf_numbers) {
  VcpCut c;
  c.waveform = waveform_from_code(waveform);
  c.azimuth_rate_deg_per_s = 21.0f;
  for (size_t i = 0; i < 3; ++i) c.doppler_sectors[i] = {edges[i], prf_numbers[i], uint16_t(40 + i)};
  return c;
}

Sweep sweep(uint16_t number, std::vector<float> azimuths) {
  Sweep s;
  s.elevation_number = number;
  s.azimuth = std::move(azimuths);
  return s;
}

TEST(PulseParameters, DopplerSectorRule) {
  const VcpCut c = cut(2, {10, 150, 270}, {1, 2, 3});
  struct Row {
    float azimuth;
    size_t sector;
  };
  // Azimuth 5 lies before the first edge and wraps to sector 2; -20 becomes 340, also sector 2;
  // 370 becomes 10, which equals an edge and so belongs to the sector starting there.
  for (Row r : {Row{100, 0}, Row{200, 1}, Row{300, 2}, Row{5, 2}, Row{-20, 2}, Row{10, 0}, Row{370, 0}}) {
    EXPECT_EQ(doppler_sector(c, r.azimuth), r.sector) << r.azimuth;
  }
  // The only active sector serves azimuth 3 as well, although its edge is at 150.
  EXPECT_EQ(doppler_sector(cut(2, {10, 150, 270}, {0, 5, 0}), 3.0f), 1u);
  EXPECT_EQ(doppler_sector(cut(2, {10, 150, 270}, {0, 0, 0}), 3.0f), std::nullopt);
  EXPECT_EQ(doppler_sector(cut(2, {10, 10, 270}, {1, 1, 0}), 50.0f), 1u);  // later sector wins a tie
  EXPECT_EQ(doppler_sector(cut(2, {0.0f, -0.0f, 270}, {1, 1, 0}), 300.0f), 0u);  // -0 lies below +0
}

TEST(PulseParameters, SurveillanceAndDopplerCuts) {
  VolumeCoveragePattern p;
  p.pulse_width = PulseWidth{PulseWidthKnown::Short};
  VcpCut surv = cut(1, {0, 0, 0}, {0, 0, 0});
  surv.surveillance_pulse_count = 17;
  surv.surveillance_prf_number = 1;
  // The order matters, because sweep number k reads cut k: surveillance, Doppler, staggered, batch
  // with a PRF number past the table, batch with a valid one, and Doppler with no active sector.
  p.cuts = {surv, cut(2, {10, 150, 270}, {1, 2, 3}), cut(5, {10, 150, 270}, {1, 2, 3}), cut(4, {0, 0, 0}, {9, 0, 0}),
            cut(4, {0, 0, 0}, {1, 0, 0}), cut(2, {0, 0, 0}, {0, 0, 0})};
  RdaAdaptationData adaptation;
  adaptation.values = *decode_table(ADAPTATION_TABLE, messages::testing::Body(9468).u32(1264, 1570).bytes(), "RDA adaptation data");
  RdaPrfData prf;
  // Values are in millihertz. The second entry serves the Doppler and batch cuts alike, and its
  // eight values make PRF number 9 out of range.
  prf.waveforms = {{waveform_from_code(1), {322000}}, {waveform_from_code(2), {1000000, 500000, 250000, 1, 2, 3, 4, 5}}};
  std::vector<Sweep> sweeps;
  sweeps.push_back(sweep(1, {0, 1, 2}));
  sweeps.push_back(sweep(2, {100, 200, 300}));
  sweeps.push_back(sweep(3, {100}));
  sweeps.push_back(sweep(4, {100}));
  sweeps.push_back(sweep(5, {100}));
  sweeps.push_back(sweep(6, {100}));
  sweeps.push_back(sweep(7, {100}));
  sweeps.push_back(sweep(0, {100}));
  set_pulse_parameters(p, &adaptation, &prf, sweeps);

  EXPECT_EQ(sweeps[0].target_scan_rate, 21.0f);
  EXPECT_EQ(sweeps[0].ray_variables.pulse_width, std::vector<float>(3, float(1570 * 1e-9)));
  EXPECT_EQ(sweeps[0].ray_variables.n_samples, std::vector<int32_t>(3, 17));
  EXPECT_EQ(sweeps[0].ray_variables.prt, std::vector<float>(3, float(1.0 / 322.0)));
  EXPECT_EQ(sweeps[0].prt_mode, PrtMode::of(PrtMode::Kind::Fixed));

  EXPECT_EQ(sweeps[1].ray_variables.n_samples, (std::vector<int32_t>{40, 41, 42}));
  // Azimuths 100, 200 and 300 fall in sectors 0, 1 and 2, whose PRF numbers pick 1000, 500 and 250
  // Hz.
  EXPECT_EQ(sweeps[1].ray_variables.prt, (std::vector<float>{0.001f, 0.002f, 0.004f}));
  EXPECT_EQ(sweeps[1].prt_mode, PrtMode::of(PrtMode::Kind::Fixed));

  EXPECT_EQ(sweeps[2].prt_mode, PrtMode::of(PrtMode::Kind::Staggered));  // staggered pulse pair
  EXPECT_FALSE(sweeps[2].ray_variables.prt.has_value());
  EXPECT_TRUE(sweeps[3].ray_variables.n_samples.has_value());  // PRF number 9 of 8 values
  EXPECT_FALSE(sweeps[3].ray_variables.prt.has_value());
  EXPECT_TRUE(sweeps[4].ray_variables.prt.has_value());  // batch: prt but no PRT mode
  EXPECT_FALSE(sweeps[4].prt_mode.has_value());
  EXPECT_FALSE(sweeps[5].ray_variables.n_samples.has_value());  // no active sector
  EXPECT_FALSE(sweeps[6].target_scan_rate.has_value());  // beyond the pattern's cuts
  EXPECT_FALSE(sweeps[7].target_scan_rate.has_value());  // elevation number 0

  std::vector<Sweep> no_rays;
  no_rays.push_back(sweep(1, {}));
  // With no rays there is nothing to size the per-ray columns by, yet the scan rate must still
  // arrive, even with both tables null.
  set_pulse_parameters(p, nullptr, nullptr, no_rays);
  EXPECT_EQ(no_rays[0].target_scan_rate, 21.0f);
  adaptation.values = *decode_table(ADAPTATION_TABLE, messages::testing::Body(9468).bytes(), "RDA adaptation data");  // tau_sp 0
  std::vector<Sweep> unset;
  unset.push_back(sweep(1, {5}));
  set_pulse_parameters(p, &adaptation, nullptr, unset);
  EXPECT_FALSE(unset[0].ray_variables.pulse_width.has_value());
}

TEST(PulseParameters, AttachPrefersMessage5Pattern) {
  MetadataMessages m;
  MessageHeader h7, h5;
  h7.message_type = 7;
  h5.message_type = 5;
  VolumeCoveragePattern first, second;
  first.cuts = {cut(1, {0, 0, 0}, {0, 0, 0})};
  second.cuts = {cut(1, {0, 0, 0}, {0, 0, 0})};
  second.cuts[0].azimuth_rate_deg_per_s = 12.5f;
  // Both patterns have a cut for sweep 1 and differ only in rate, 21 against 12.5, so the rate
  // tells which was used; the message 5 pattern wins although it is added second.
  m.vcp.push_back({h7, first});
  m.vcp.push_back({h5, second});
  mirvok_radar_core::model::Volume v;
  v.sweeps.push_back(sweep(1, {1}));
  MetadataMessages::attach(std::move(m), v);
  EXPECT_EQ(v.sweeps[0].target_scan_rate, 12.5f);
  EXPECT_EQ(v.extra_variables.front().name, "nexrad_vcp_message_time");
  EXPECT_EQ(v.extra_variables[2 + 29].name, "nexrad_vcp_message_time_message1");
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad::passthrough
