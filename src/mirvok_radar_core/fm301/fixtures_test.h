// Small hand-built volumes for the FM301 builder's tests and golden dumps.
#pragma once

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "mirvok_radar_core/fm301/extra_attrs.h"
#include "mirvok_radar_core/fm301/model_access.h"
#include "mirvok_radar_core/model/volume.h"

namespace mirvok_radar_core::fm301::testing {

using namespace std::chrono_literals;

// Builds three volumes in memory whose values are chosen to reach the special cases of the tree
// builder: rays out of angle order, fields that cover part of the range, marker codes, clashing
// names and optional parts. The field helpers wrap raw values and their coding into a model field,
// the sweep functions assemble rays, range and fields, and the volume functions add site, time and
// source details. Array lengths must stay in step by hand: one entry per ray, and rays times gates
// for a field. Instants need a valid date, since the result is dereferenced unchecked.
inline model::Instant instant_of(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  return *model::Instant::from_civil(y, mo, d, h, mi, s);
}

// Values are given row by row, one row of `gates` values per ray. No ray count is passed, so 16
// values with 4 gates stand for 4 rays. T ties the values and the coding to one storage type.
template <class T>
model::Field int_field(std::string_view name, uint32_t first_gate, uint32_t stride, uint32_t gates,
                       std::vector<T> values, model::IntCoding<T> coding) {
  return model::Field::make(model::FieldName::parse(name), first_gate, stride, gates,
                            model::FieldData(model::IntData<T>{std::move(values), std::move(coding)}));
}

// Works like int_field, but the coding may be left out, which gives a field with a default coding,
// as ZDR below has.
template <class T>
model::Field float_field(std::string_view name, uint32_t first_gate, uint32_t stride, uint32_t gates,
                         std::vector<T> values, model::FloatCoding<T> coding = {}) {
  return model::Field::make(model::FieldName::parse(name), first_gate, stride, gates,
                            model::FieldData(model::FloatData<T>{std::move(values), std::move(coding)}));
}

// Four rays in time order whose azimuths start at 90 and end at 0, so sorting by azimuth must move
// the last ray to the front, and the rows of every field with it.
inline model::Sweep ppi_sweep0() {
  model::Sweep s;
  s.sweep_number = 0;
  s.fixed_angle = 0.5f;
  s.sweep_mode = model::SweepMode::of(model::SweepMode::Kind::AzimuthSurveillance);
  s.prt_mode = model::PrtMode::of(model::PrtMode::Kind::Fixed);
  s.polarization_mode = model::PolarizationMode::of(model::PolarizationMode::Kind::Horizontal);
  s.time = {0.0, 1.0, 2.0, 3.0};
  s.azimuth = {90.0f, 180.0f, 270.0f, 0.0f};
  s.elevation = {0.5f, 0.5f, 0.5f, 0.5f};
  s.range = model::RangeCoord(model::UniformRange{4, 125.0, 250.0});

  // Covers all four gates at stride 1. The last row starts with 0 and 1, the fill and undetect
  // codes, so both markers occur in the data.
  model::IntCoding<uint8_t> dbz;
  dbz.transform = model::IcdScaleOffset{2.0f, 66.0f};
  dbz.fill = 0;
  dbz.undetect = 1;
  s.fields.push_back(int_field<uint8_t>("DBZH", 0, 1, 4, {10, 20, 30, 40, 11, 21, 31, 41, 12, 22, 32, 42, 0, 1, 2, 3}, dbz));

  // Starts at gate 1 and holds two gates of the sweep's four, so gates 0 and 3 need padding. No
  // fill code is set here; a padding code must avoid the stored values, the range-folded code 1
  // and the flag value 2.
  model::IntCoding<uint16_t> vel;
  vel.transform = model::CfScaleOffset{0.5, -64.0, model::AttrWidth::F32};
  vel.range_folded = 1;
  model::Field v = int_field<uint16_t>("VRADH", 1, 1, 2, {100, 101, 200, 201, 300, 301, 400, 1}, vel);
  v.attrs.flag_values = {2};
  v.attrs.flag_meanings = {"spare"};
  s.fields.push_back(std::move(v));

  // Stride 2 makes each stored value span two gates: the first row 0.5, 1.5 becomes 0.5, 0.5, 1.5,
  // 1.5 on the four gates of the range.
  model::Field zdr = float_field<float>("ZDR", 0, 2, 2, {0.5f, 1.5f, -0.5f, 2.5f, 1.0f, 1.25f, 0.0f, -1.0f});
  zdr.attrs.extra.emplace_back("units", model::AttrValue("dB from source"));
  zdr.attrs.extra.emplace_back("elangles", model::AttrValue(access::array(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f})));
  zdr.attrs.extra.emplace_back("source_note", model::AttrValue("kept"));
  zdr.attrs.is_discrete = false;
  zdr.attrs.sampling_ratio = 1.0f;
  s.fields.push_back(std::move(zdr));

  // A level-coded field: code 3 stands for 15, code 0 maps to NaN through the table, and the final
  // code 20 lies beyond the last table index, 15.
  model::IntCoding<uint8_t> rec;
  model::Sixteen table;
  for (int i = 0; i < 16; ++i) table.levels[static_cast<std::size_t>(i)] = static_cast<float>(i) * 5.0f;
  table.levels[0] = std::numeric_limits<float>::quiet_NaN();
  rec.transform = model::LinearTransform(model::LevelTable(table));
  model::Field r = int_field<uint8_t>("REC", 0, 1, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 20}, rec);
  r.attrs.ancillary_variables = {model::FieldName::parse("DBZH")};
  s.fields.push_back(std::move(r));

  s.ray_variables.nyquist_velocity = std::vector<float>{26.0f, 26.5f, 27.0f, 27.5f};
  s.ray_variables.n_samples = std::vector<int32_t>{64, 64, 32, 32};
  // The optional block must be created before its members can be set through the arrow.
  s.monitoring.emplace();
  s.monitoring->radar_measured_transmit_power_h = std::vector<float>{80.0f, 80.1f, 80.2f, 80.3f};
  s.monitoring->zdr_offset = std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f};
  model::ExtraVariable status;
  status.name = "ray_status";
  // With in_sweep set, declare_extra_dims skips a leading "time", so this variable adds no
  // dimension of its own.
  status.dims = {"time"};
  status.shape = {4};
  status.values = access::array(std::vector<uint16_t>{1, 2, 3, 4});
  status.attrs.emplace_back("long_name", model::AttrValue("Radial status"));
  s.extra_variables.push_back(std::move(status));
  // The ZDR field has an attribute of the same name with other numbers, so a mix-up between sweep
  // and field attributes shows.
  s.attrs.emplace_back("elangles", model::AttrValue(access::array(std::vector<float>{0.4f, 0.5f, 0.6f, 0.7f})));
  s.attrs.emplace_back("note", model::AttrValue("first cut"));
  return s;
}

// A second sweep that differs from the first in ray count, range type and optional members. Its
// azimuths 30, 10, 20 sort to rows 1, 2, 0, and its first two rays share one time.
inline model::Sweep ppi_sweep1() {
  model::Sweep s;
  s.sweep_number = 1;
  s.fixed_angle = 1.5f;
  s.sweep_mode = model::SweepMode::of(model::SweepMode::Kind::AzimuthSurveillance);
  s.follow_mode = model::FollowMode::parse("custom follow");
  s.time = {5.0, 5.0, 6.0};
  s.azimuth = {30.0f, 10.0f, 20.0f};
  s.elevation = {1.5f, 1.5f, 1.5f};
  s.polarization_sequence = std::vector<std::string>{"h", "v"};
  s.rays_are_indexed = true;
  s.rays_angle_resolution = 1.0f;
  s.qc_procedures = "none applied";
  s.target_scan_rate = 18.0f;
  // Six values at two per ray, matching the three rays.
  s.ray_variables.prt_sequence = model::PrtSequence{{0.001f, 0.0012f, 0.002f, 0.0022f, 0.003f, 0.0032f}, 2};
  s.ray_variables.antenna_transition = std::vector<uint8_t>{0, 1, 0};
  s.ray_variables.calib_index = std::vector<int32_t>{0, 0, 1};
  s.ray_variables.independent_samples = std::vector<float>{10.0f, 11.0f, 12.0f};
  s.ray_variables.unambiguous_range = std::vector<float>{150000.0f, 150000.0f, 151000.0f};
  s.platform_track.emplace();
  s.platform_track->latitude = {35.0, 35.1, 35.2};
  s.platform_track->longitude = {-97.0, -97.1, -97.2};
  s.platform_track->altitude = {300.0, 301.0, 302.0};
  s.platform_track->heading = std::vector<float>{90.0f, 91.0f, 92.0f};
  // The steps are 100 and then 200, so no single gate spacing describes this range.
  s.range = model::RangeCoord(model::ExplicitRange{{100.0f, 200.0f, 400.0f}});
  // The fill value appears in the middle of the second row, between 4 and 6.
  model::FloatCoding<double> c;
  c.fill = -9999.0;
  s.fields.push_back(float_field<double>("XYZ", 0, 1, 3, {1, 2, 3, 4, -9999, 6, 7, 8, 9}, c));
  return s;
}

// A PPI volume of two sweeps with mixed fields, from a CfRadial 2 file.
inline model::Volume ppi_volume() {
  model::Volume v;
  v.sweeps.push_back(ppi_sweep0());
  v.sweeps.push_back(ppi_sweep1());
  v.latitude = 35.25;
  v.longitude = -97.5;
  v.altitude = 370.0;
  v.time_reference = instant_of(2024, 3, 5, 7, 8, 9);
  v.volume_number = 7;
  v.frequency_hz = {2.8e9};
  v.prt_s = 0.001f;
  v.global_attrs.instrument_name = "KXYZ";
  v.global_attrs.title = "PPI test";
  // Has the same name as the title set above but another text, so the output shows which one was
  // used.
  v.global_attrs.attrs.emplace_back("title", model::AttrValue("kept title"));
  v.provenance.source_format = model::SourceFormat::CfRadial2;
  v.provenance.source_version = "2.0";
  v.provenance.source_conventions = "CF-1.7";
  return v;
}

// An RHI sweep from an ODIM_H5 file: elevations out of order, no site position.
inline model::Volume rhi_volume() {
  model::Volume v;
  model::Sweep s;
  s.sweep_number = 0;
  s.fixed_angle = 45.0f;
  s.sweep_mode = model::SweepMode::of(model::SweepMode::Kind::Rhi);
  s.time = {0.0, 1.0, 2.0};
  s.azimuth = {45.0f, 45.0f, 45.0f};
  // Ascending elevation takes rows 1, 2, 0, so the first field row in that order is 4, 5, 6.
  s.elevation = {10.0f, 2.0f, 6.0f};
  s.range = model::RangeCoord(model::UniformRange{3, 50.0, 100.0});
  model::Field f = float_field<float>("DBZH", 0, 1, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  f.attrs.extra.emplace_back("gain", model::AttrValue(access::scalar(0.5)));
  f.attrs.units = "dBZ (override)";
  s.fields.push_back(std::move(f));
  v.sweeps.push_back(std::move(s));
  v.time_reference = instant_of(2023, 7, 1, 12, 0, 0);
  // Ends 30 seconds after the start although the last ray is at 2 seconds, which tells a stated
  // coverage from one derived from the rays.
  v.time_coverage = std::pair{instant_of(2023, 7, 1, 12, 0, 0), instant_of(2023, 7, 1, 12, 0, 30)};
  v.global_attrs.instrument_name = "";
  v.provenance.source_format = model::SourceFormat::OdimH5;
  return v;
}

// A volume with radar parameters, calibrations, a georeferencing correction, extra variables
// and kept source-variable attributes, from a Level II file.
inline model::Volume instrument_volume() {
  model::Volume v;
  model::Sweep s;
  s.sweep_number = 0;
  s.fixed_angle = 0.5f;
  s.time = {0.0, 1.0, 2.0};
  s.azimuth = {0.0f, 120.0f, 240.0f};
  s.elevation = {0.5f, 0.5f, 0.5f};
  s.range = model::RangeCoord(model::UniformRange{2, 1000.0, 250.0});
  // Fill and undetect share code 0 here, unlike in ppi_sweep0. The valid range starts at 2, which
  // keeps codes 0 and 1 outside it.
  model::IntCoding<uint8_t> dbz;
  dbz.transform = model::IcdScaleOffset{2.0f, 66.0f};
  dbz.fill = 0;
  dbz.undetect = 0;
  dbz.range_folded = 1;
  dbz.valid_range = std::pair<uint8_t, uint8_t>{2, 255};
  s.fields.push_back(int_field<uint8_t>("DBZH", 0, 1, 2, {2, 3, 4, 5, 6, 7}, dbz));
  v.sweeps.push_back(std::move(s));

  v.latitude = 40.0;
  v.longitude = -100.0;
  v.altitude = 1000.0;
  v.altitude_agl = 20.0;
  // A year of three digits, which shows whether dates are written with four-digit padding.
  v.time_reference = instant_of(987, 1, 2, 3, 4, 5);
  v.beam_width_h_deg = 0.95f;
  v.beam_width_v_deg = 0.96f;
  // The two calibrations set different members, and their attributes come in opposite order.
  // "mixed_db" is a number in the first and text in the second, so the values cannot simply be
  // joined into one numeric array.
  model::RadarCalibration a;
  a.calib_index = 3;
  a.time = 10.5;
  a.noise_hc = -110.5f;
  a.pulse_width = 1.5e-6f;
  a.attrs.emplace_back("k_squared_water", model::AttrValue(access::scalar(0.93f)));
  a.attrs.emplace_back("mixed_db", model::AttrValue(access::scalar(2.5)));
  model::RadarCalibration b;
  b.probert_jones_correction = 1.0f;
  b.attrs.emplace_back("mixed_db", model::AttrValue("x"));
  b.attrs.emplace_back("k_squared_water", model::AttrValue(access::scalar(0.92f)));
  v.calibrations = {a, b};
  v.georeferencing_correction.emplace();
  v.georeferencing_correction->heading_correction = 1.5f;
  // Both variables use "gate", with sizes 3 and 2. Declared in this order, the first keeps "gate"
  // and the second moves to "gate_2" with a warning; swapping them would give "gate_3" instead.
  model::ExtraVariable e1;
  e1.name = "gate_counts";
  e1.dims = {"gate"};
  e1.shape = {3};
  e1.values = access::array(std::vector<uint32_t>{1, 2, 3});
  model::ExtraVariable e2;
  e2.name = "gate_levels";
  e2.dims = {"gate"};
  e2.shape = {2};
  e2.values = access::array(std::vector<float>{0.5f, 1.5f});
  v.extra_variables = {e1, e2};
  v.variable_attrs.push_back(model::VariableAttrs{{{"source_comment", model::AttrValue("any sweep")}}, "", "DBZH"});
  v.variable_attrs.push_back(model::VariableAttrs{{{"calendar", model::AttrValue("standard")}}, "sweep_0", "time"});
  // Larger than 2147483647, so it does not fit a signed 32-bit integer.
  v.scan_strategy.scan_id = 3000000000;
  v.scan_strategy.scan_name = "VCP-212";
  v.global_attrs.instrument_name = "KTLX";
  v.global_attrs.wmo.wsi = "0-20000-0-72357";
  v.global_attrs.wmo.originating_centre = 7;
  v.global_attrs.wmo.data_policy = model::WmoDataPolicy::Core;
  v.global_attrs.ray_times_increase = true;
  v.global_attrs.attrs.emplace_back("source_version", model::AttrValue("kept version"));
  v.provenance.source_format = model::SourceFormat::NexradLevel2;
  v.provenance.source_version = "AR2V0006";
  return v;
}

// Root and sweep attributes as a source format would add them.
class TestExtraAttrs final : public ExtraAttrs {
 public:
  // Records the flavour it was called with, so a wrong flag passed by the builder shows in the
  // dump.
  ExtraAttrList root_attrs(bool wmo) const override {
    return {{"vcp_pattern", model::AttrValue(access::scalar<int32_t>(212))},
            {"flavour_seen", model::AttrValue(wmo ? "wmo" : "xradar")}};
  }
  // Returns the sweep index it was given, which ties each group to its place in the sweep list.
  ExtraAttrList sweep_attrs(std::size_t sweep, bool) const override {
    return {{"cut", model::AttrValue(access::scalar<uint32_t>(static_cast<uint32_t>(sweep)))}};
  }
};

}  // namespace mirvok_radar_core::fm301::testing
