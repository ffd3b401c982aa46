// The generated sweep files of testdata/dorade: big- and little-endian files and HRD run-length
// coded data decode to the gate values their generator wrote down, and to the same volume; a
// ship's sweep with repeated parameter names and its position only in the rays' platform blocks,
// and that sweep cut short.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "mirvok_radar_io_dorade/blocks_test.h"
#include "mirvok_radar_io_dorade/builder.h"
#include "mirvok_radar_io_dorade/parse.h"

namespace mirvok_radar_io_dorade {
namespace {

using testing::fixture;
using testing::read_file;
using testing::view;

const std::vector<std::string> RENAMED = {
    "DORADE parameter name 'RATE_CSU' is repeated; the repeat is read as field 'RATE_CSU_2'",
    "DORADE parameter name 'RHOHV_NN' is repeated; the repeat is read as field 'RHOHV_NN_2'"};

model::Volume decode(const std::string& name) {
  DoradeVolumeBuilder b;
  auto appended = b.append(view(read_file(fixture(name))));
  EXPECT_TRUE(appended) << name << ": " << appended.error().message();
  auto v = std::move(b).finish();
  EXPECT_TRUE(v) << name << ": " << v.error().message();
  return v ? std::move(*v) : model::Volume{};
}

TEST(DoradeFixtures, GateValuesOfEveryByteOrderAndCoding) {
  std::ifstream in(fixture("fixtures.txt"));
  ASSERT_TRUE(in) << "run testdata/dorade/make_fixtures.py";
  std::map<std::string, model::Volume> volumes;
  std::string line;
  size_t checked = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string file, field, value;
    uint32_t ray = 0, gate = 0;
    row >> file >> field >> ray >> gate >> value;
    if (!volumes.contains(file)) volumes.emplace(file, decode(file));
    const model::Volume& v = volumes.at(file);
    ASSERT_EQ(v.sweeps.size(), 1u) << file;
    const model::Field* f = v.sweeps[0].field(std::string_view(field));
    ASSERT_NE(f, nullptr) << file << " " << field;
    const auto reading = f->gate(ray, gate);
    ASSERT_TRUE(reading) << line;
    if (value == "nan") {
      EXPECT_FALSE(reading->is_value()) << line;
    } else {
      ASSERT_TRUE(reading->is_value()) << line;
      EXPECT_NEAR(reading->value, std::stod(value), 1e-5) << line;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3u * 4 * 4 * 6 + 4 * 4 * 6);
  EXPECT_EQ(volumes.at("hrd.swp").provenance.compression, "dorade-hrd-rle");
  EXPECT_EQ(volumes.at("be.swp").provenance.compression, "dorade-uncompressed");
}

std::vector<model::GateReading> gates_of(const model::Field& f) {
  std::vector<model::GateReading> out(static_cast<size_t>(f.rows) * f.gates);
  for (uint32_t r = 0; r < f.rows; ++r) f.read_row(r, std::span(out).subspan(static_cast<size_t>(r) * f.gates, f.gates));
  return out;
}

TEST(DoradeFixtures, ByteOrdersGiveTheSameVolume) {
  const model::Volume be = decode("be.swp");
  const model::Volume le = decode("le.swp");
  const model::Volume hrd = decode("hrd.swp");
  ASSERT_EQ(be.sweeps.size(), 1u);
  ASSERT_EQ(le.sweeps.size(), 1u);
  const model::Sweep& a = be.sweeps[0];
  const model::Sweep& b = le.sweeps[0];
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(a.azimuth, (std::vector<float>{0.0f, 90.0f, 180.0f, 270.0f}));
  EXPECT_EQ(a.azimuth, b.azimuth);
  EXPECT_EQ(a.time, (std::vector<double>{0.0, 1.25, 2.5, 3.75}));
  EXPECT_EQ(a.range, b.range);
  EXPECT_EQ(a.range, model::RangeCoord(model::UniformRange{6, 1000.0, 500.0}));
  EXPECT_EQ(a.attrs, b.attrs);
  EXPECT_EQ(a.extra_variables, b.extra_variables);
  EXPECT_EQ(be.time_reference, model::Instant::from_civil(2021, 6, 15, 12, 30, 0));
  EXPECT_EQ(be.global_attrs.history, "generated");
  EXPECT_EQ(be.latitude, le.latitude);
  for (size_t i = 0; i < a.fields.size(); ++i) {
    EXPECT_EQ(a.fields[i].data.storage_name(), b.fields[i].data.storage_name());
    EXPECT_EQ(gates_of(a.fields[i]), gates_of(b.fields[i])) << a.fields[i].name.as_str();
    EXPECT_EQ(a.fields[i].absent_rows, b.fields[i].absent_rows);
  }
  // HRD coding changes only how DBZ was stored.
  EXPECT_EQ(gates_of(*hrd.sweeps[0].field("DBZ")), gates_of(*a.field("DBZ")));
  EXPECT_EQ(a.field("NCP")->absent_rows, std::vector<uint32_t>{1});
}

// Parameters whose 8-character names repeat each become a field of their own, with their own
// description and coding; the repeat is named with a suffix and the volume's comment says so.
TEST(DoradeFixtures, RepeatedParameterNamesKeepEveryParameter) {
  const model::Volume v = decode("ship.swp");
  ASSERT_EQ(v.sweeps.size(), 1u);
  const model::Sweep& s = v.sweeps[0];
  struct Expected {
    std::string_view name, long_name, storage;
    std::optional<std::string_view> stored_name;
  };
  const Expected expected[] = {
      {"RATE_CSU", "rain rate CSU blended", "int16", std::nullopt},
      {"RHOHV_NN", "copolar correlation NN", "int8", std::nullopt},
      {"RATE_CSU_2", "rain rate CSU HIDRO", "float32", "RATE_CSU"},
      {"RHOHV_NN_2", "copolar correlation NN QC", "int16", "RHOHV_NN"},
  };
  ASSERT_EQ(s.fields.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const model::Field& f = s.fields[i];
    const Expected& e = expected[i];
    EXPECT_EQ(f.name.as_str(), e.name);
    EXPECT_EQ(f.attrs.long_name, std::string(e.long_name)) << e.name;
    EXPECT_EQ(f.data.storage_name(), e.storage) << e.name;
    const model::AttrValue* stored = nullptr;
    for (const auto& [key, value] : f.attrs.extra) {
      if (key == "dorade_parm_parameter_name") stored = &value;
    }
    if (e.stored_name) {
      ASSERT_NE(stored, nullptr) << e.name;
      EXPECT_EQ(*stored, model::AttrValue(std::string(*e.stored_name)));
    } else {
      EXPECT_EQ(stored, nullptr) << e.name;
    }
  }
  EXPECT_EQ(v.provenance.skipped_message_count, 0u);
  EXPECT_EQ(v.global_attrs.comment,
            "DORADE parameter name 'RATE_CSU' is repeated; the repeat is read as field 'RATE_CSU_2'\n"
            "DORADE parameter name 'RHOHV_NN' is repeated; the repeat is read as field 'RHOHV_NN_2'");
  EXPECT_EQ(v.provenance.warnings, RENAMED);
  EXPECT_TRUE(s.complete);
}

// A sweep cut short is incomplete however the cut falls: inside a block, on a block boundary,
// inside the next block's header, or before a ray; so is one whose ray lacks a parameter's data.
// The volume's warnings say what is missing.
TEST(DoradeFixtures, CutSweepsAndRaysLackingAParameterAreIncomplete) {
  const std::string lacks = "DORADE sweep 0 is incomplete: ray 3 lacks 2 of the 4 parameters (RATE_CSU_2, RHOHV_NN_2)";
  struct Case {
    std::string file;
    size_t rays;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"ship_cut_rays.swp", 3, "DORADE sweep 0 is incomplete: 3 of the 4 rays its SWIB declares"},
      {"ship_cut_boundary.swp", 4, lacks},
      {"ship_cut_header.swp", 4, lacks},
      {"ship_cut_inside.swp", 4,
       "DORADE sweep 0 is incomplete: the file ends inside a block; ray 3 lacks 2 of the 4 parameters (RATE_CSU_2, "
       "RHOHV_NN_2)"},
      {"ship_cut_end.swp", 4, std::nullopt},
      {"be.swp", 4, "DORADE sweep 0 is incomplete: ray 1 lacks 1 of the 4 parameters (NCP)"},
  };
  for (const Case& c : cases) {
    const model::Volume v = decode(c.file);
    ASSERT_EQ(v.sweeps.size(), 1u) << c.file;
    EXPECT_EQ(v.sweeps[0].ray_count(), c.rays) << c.file;
    EXPECT_EQ(v.sweeps[0].complete, !c.warning) << c.file;
    std::vector<std::string> warnings = c.file == "be.swp" ? std::vector<std::string>{} : RENAMED;
    if (c.warning) warnings.push_back(*c.warning);
    EXPECT_EQ(v.provenance.warnings, warnings) << c.file;
  }
}

// A ship's descriptors hold the position 0/0 while its rays' platform blocks hold the track:
// the volume is placed where the first ray puts it, and the per-ray track stays as recorded.
TEST(DoradeFixtures, MovingPlatformTakesItsPositionFromTheTrack) {
  const model::Volume v = decode("ship.swp");
  ASSERT_EQ(v.sweeps.size(), 1u);
  EXPECT_EQ(v.platform_type, model::PlatformType::Ship);
  EXPECT_EQ(v.latitude, 10.25);
  EXPECT_EQ(v.longitude, -120.5);
  EXPECT_EQ(v.altitude, 15.625);
  const auto& track = v.sweeps[0].platform_track;
  ASSERT_TRUE(track);
  EXPECT_EQ(track->latitude, (std::vector<double>{10.25, 10.375, 10.5, 10.625}));
  EXPECT_EQ(track->longitude, (std::vector<double>{-120.5, -120.4375, -120.375, -120.3125}));
  // A fixed radar keeps the position its descriptor gives, platform blocks or not.
  const model::Volume fixed = decode("be.swp");
  EXPECT_EQ(fixed.latitude, 35.25);
  EXPECT_EQ(fixed.longitude, -97.5);
}

}  // namespace
}  // namespace mirvok_radar_io_dorade
