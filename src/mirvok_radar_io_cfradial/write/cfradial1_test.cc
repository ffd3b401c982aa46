// The classic writer's bytes, the CfRadial 1 writer's refusals and round trips through our reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "mirvok_radar_io_cfradial/test_util.h"
#include "mirvok_radar_io_cfradial/write/cfradial1.h"
#include "mirvok_radar_io_cfradial/write/cfradial2.h"
#include "mirvok_radar_io_cfradial/write/writer.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io_cfradial::write {
namespace {

using mirvok_radar_core::model::FieldData;
using mirvok_radar_core::model::FieldName;
using mirvok_radar_core::model::IntData;
using mirvok_radar_core::model::UniformRange;

// The size is 4 bytes of magic and version, 4 for the record count, and 8 zero bytes for each of
// the three empty lists (dimensions, attributes, variables): 4 + 4 + 24 = 32.
TEST(Nc3Writer, EmptyFileIs32Bytes) {
  auto bytes = Nc3Writer{}.finish();
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> want(32, 0);
  want[0] = 'C', want[1] = 'D', want[2] = 'F', want[3] = 2;
  EXPECT_EQ(*bytes, want);
}

// Five one-byte values are padded to 8, so the int32 starts at offset 8 after the header. Values
// are big-endian, which puts the 7 in its last byte, at offset 11.
TEST(Nc3Writer, PaddingAndBegins) {
  Nc3Writer w;
  auto d = w.add_dim("abc", 5);
  ASSERT_TRUE(d);
  ASSERT_TRUE(w.add_var(Nc3Variable{Nc3Values{std::vector<int8_t>{1, 2, 3, 4, 5}}, "b", {*d}, {}}));
  ASSERT_TRUE(w.add_var(Nc3Variable{Nc3Values{std::vector<int32_t>{7}}, "s", {}, {attr("e", "")}}));
  EXPECT_TRUE(w.has_var("s"));
  std::vector<uint8_t> header;
  // Encoded without offsets just to learn the header's length. This has to happen before finish(),
  // which consumes the writer.
  w.encode_header(header, {});
  auto bytes = std::move(w).finish();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), header.size() + 8 + 4);
  EXPECT_EQ((*bytes)[header.size()], 1);
  EXPECT_EQ((*bytes)[header.size() + 7], 0);
  EXPECT_EQ((*bytes)[header.size() + 11], 7);
}

// The calls build on one another: the two refused lengths must leave "x" unused, or the valid
// 4294967295 after them would fail as a duplicate. A variable without dimensions has one element,
// hence "0 values for 1 elements". The final check shows that a refused variable is not kept.
TEST(Nc3Writer, Refusals) {
  Nc3Writer w;
  EXPECT_EQ(w.add_dim("x", 0).error().message(), "invalid: dimension x of length 0 (1 to 4,294,967,295 in a classic file)");
  EXPECT_EQ(w.add_dim("x", 4294967296ULL).error().message(),
            "invalid: dimension x of length 4294967296 (1 to 4,294,967,295 in a classic file)");
  ASSERT_TRUE(w.add_dim("x", 4294967295ULL));
  EXPECT_EQ(w.add_dim("x", 3).error().message(), "invalid: duplicate dimension x");
  EXPECT_EQ(w.add_dim("a/b", 3).error().message(), "invalid: dimension name \"a/b\"");
  EXPECT_EQ(w.add_var(Nc3Variable{Nc3Values{std::vector<int32_t>{}}, "s", {}, {}}).error().message(),
            "invalid: variable s: 0 values for 1 elements");
  EXPECT_EQ(w.add_var(Nc3Variable{Nc3Values{std::vector<int32_t>{1}}, "s", {4}, {}}).error().message(),
            "invalid: variable s: dimension 4 undefined");
  EXPECT_FALSE(w.has_var("s"));
}

// A slash, a tab and a trailing space each become an underscore. A leading '-' gets an underscore
// in front, while a leading digit is allowed. UTF-8 letters pass through byte for byte, and an
// empty name becomes "_".
TEST(SanitizeName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a_b"}, {"1st", "1st"}, {"", "_"}, {"-x", "_-x"}, {"ab ", "ab_"}, {"a\tb", "a_b"}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

// A small volume of one sweep of 4 rays × 3 gates of u8 codes.
Volume small_volume() {
  Volume v;
  v.global_attrs.instrument_name = "TEST";
  v.time_reference = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 1, 12, 0, 0);
  mirvok_radar_core::model::Sweep s;
  // Rays lie one second apart from 0 to 3 s, at azimuths 0, 90, 180 and 270 degrees.
  for (int r = 0; r < 4; ++r) s.push_ray(r * 1.0, 90.0f * static_cast<float>(r), 0.5f);
  s.range = UniformRange{3, 125.0, 250.0};
  IntData<uint8_t> d;
  // Twelve codes laid out ray by ray, so gate (1, 2) holds code 6. None of them is 0 or 255, which
  // leaves both free for the undetect and fill codes of a later test.
  d.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  d.coding.transform = mirvok_radar_core::model::IcdScaleOffset{2.0f, 66.0f};
  auto f = mirvok_radar_core::model::Field::make(FieldName::parse("DBZH"), 0, 1, 3, FieldData(std::move(d)));
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a Volume.
  EXPECT_TRUE(s.add_field(std::move(f)));
  v.sweeps.push_back(std::move(s));
  EXPECT_TRUE(v.seal());
  return v;
}

TEST(WriteCfRadial1, RoundTripThroughOurReader) {
  const auto v = small_volume();
  auto bytes = write_cfradial1(v);
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The writer returns uint8_t and the reader takes std::byte, so the bytes are copied across.
  std::vector<std::byte> b(bytes->size());
  std::memcpy(b.data(), bytes->data(), b.size());
  auto back = testing::decode_bytes(b);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->sweeps.size(), 1u);
  const auto* f = back->sweeps[0].field("DBZH");
  ASSERT_NE(f, nullptr);
  for (uint32_t r = 0; r < 4; ++r) {
    // The comparison is exact: codes and scaling have to come back so that each gate reads the
    // same as before.
    for (uint32_t g = 0; g < 3; ++g) EXPECT_EQ(f->gate(r, g), v.sweeps[0].fields[0].gate(r, g)) << r << " " << g;
  }
  EXPECT_EQ(back->sweeps[0].azimuth, v.sweeps[0].azimuth);
}

TEST(WriteCfRadial1, Refusals) {
  Volume empty;
  EXPECT_EQ(write_cfradial1(empty).error().message(), "CfRadial cannot represent a volume without sweeps");

  auto nan_start = small_volume();
  nan_start.sweeps[0].range = UniformRange{3, std::nan(""), 250.0};
  EXPECT_EQ(write_cfradial1(nan_start).error().message(),
            "CfRadial cannot represent sweep 0: a first gate centre that is not a finite number");

  // The writer queues its own "time" variable and places it before the fields, so the clash
  // appears when the field is added at the very end. An error is expected here, not a file that
  // lacks the field.
  auto clash = small_volume();
  clash.sweeps[0].fields[0].name = FieldName::parse("time");
  EXPECT_EQ(write_cfradial1(clash).error().message(), "CfRadial cannot represent field time: its name is taken by another variable");
}

TEST(WriteCfRadial1, FractionalReferenceShiftsTimes) {
  auto v = small_volume();
  v.time_reference = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 1, 12, 0, 0, 750000000);
  auto bytes = write_cfradial1(v);
  ASSERT_TRUE(bytes) << bytes.error().message();
  std::vector<std::byte> b(bytes->size());
  std::memcpy(b.data(), bytes->data(), b.size());
  auto back = testing::decode_bytes(b);
  ASSERT_TRUE(back) << back.error().message();
  // The same instants: reference 12:00:00 and times 0.75, 1.75, ...
  for (size_t r = 0; r < 4; ++r) {
    // Instants are compared because the raw times differ. Ray 1 has time 1.0 after a reference of
    // 12:00:00.75 in the source, and 1.75 after 12:00:00 in the file; both mean 12:00:01.75.
    EXPECT_EQ(back->instant(back->sweeps[0].time[r]), v.instant(v.sweeps[0].time[r])) << r;
  }
}

TEST(WriteCfRadial1, LevelTwoRoundTripAndNcdump) {
  const auto path = testing::shared_data() / "nexrad_l2" / "KLBB20160601_150025_V06";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared data";
  auto raw = testing::read_file(path);
  auto v = mirvok_radar_io_nexrad::read_volume_from_bytes(raw);
  ASSERT_TRUE(v) << v.error().message();
  auto bytes = write_cfradial1(*v);
  ASSERT_TRUE(bytes) << bytes.error().message();
  std::vector<std::byte> b(bytes->size());
  std::memcpy(b.data(), bytes->data(), b.size());
  auto back = testing::decode_bytes(b);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->sweeps.size(), v->sweeps.size());
  // Sweeps are written in time order; compare every gate of every field in that order.
  const auto order = time_order(*v);
  for (size_t i = 0; i < order.sweeps.size(); ++i) {
    const auto& src = v->sweeps[order.sweeps[i]];
    const auto& dst = back->sweeps[i];
    ASSERT_EQ(dst.ray_count(), src.ray_count());
    for (const auto& f : src.fields) {
      const auto* g = dst.field(f.name);
      ASSERT_NE(g, nullptr) << f.name.as_str();
      // Steps of 37 rays and 11 gates take a sample to keep the test quick: 720 rays give rows 0,
      // 37 and so on up to 703, which is 20 rows.
      for (uint32_t r = 0; r < f.rows; r += 37) {
        for (uint32_t k = 0; k < f.gates; k += 11) {
          const auto a = f.gate(r, k);
          const auto nf = g->native_geometry(dst.range);
          (void)nf;
          const auto c = dst.field(f.name)->gate(r, k + 0);
          // Just gates that hold a measured value in the source are compared; those with another
          // status are passed over here.
          if (a && a->is_value()) {
            ASSERT_TRUE(c) << f.name.as_str();
            EXPECT_NEAR(c->value, a->value, 1e-3f) << f.name.as_str() << " " << r << " " << k;
          }
        }
      }
    }
  }
  const auto out = std::filesystem::temp_directory_path() / "mirvok_cf1_klbb.nc";
  // The 82 MB file and ncdump's answer go when the test ends, however it ends.
  struct Remove {
    std::filesystem::path file;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(file, ec);
      std::filesystem::remove(file.string() + ".kind", ec);
    }
  } remove_after{out};
  {
    // The inner block closes the stream, so the whole file is on disk before ncdump opens it.
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  // The shell reports the status of its last command, so the condition depends on whether ncdump
  // can be found. Without it the round trip above still counts and only the checks with the
  // outside tool are left out.
  if (std::system("ncdump -k /dev/null >/dev/null 2>&1; command -v ncdump >/dev/null") == 0) {
    const std::string cmd = "ncdump -k '" + out.string() + "' > '" + out.string() + ".kind'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream k(out.string() + ".kind");
    std::string kind;
    std::getline(k, kind);
    EXPECT_EQ(kind, "64-bit offset");
    ASSERT_EQ(std::system(("ncdump -h '" + out.string() + "' >/dev/null").c_str()), 0);
  }
}

// What the writers put into a file our readers take back: the georeferencing correction of a
// CfRadial 1 file, the calibration time of an FM301 file, undetect codes (which peers are told
// about through valid_range and flag_values) without a flag added to the field's own, and a time
// coverage with its fraction of a second.
TEST(WriteCfRadial, OwnReadersRestoreWhatWasWritten) {
  using mirvok_radar_core::model::GateStatus;
  // edit changes a fresh small volume before it is written; check receives that edited volume
  // first and the one read back second.
  struct Case {
    const char* name;
    std::function<void(Volume&)> edit;
    std::function<void(const Volume&, const Volume&)> check;
  };
  const auto t0 = *mirvok_radar_core::model::Instant::from_civil(2024, 5, 1, 12, 0, 0);
  const std::vector<Case> cases = {
      {"georeferencing correction",
       [](Volume& v) {
         mirvok_radar_core::model::GeoreferencingCorrection g;
         // Both corrections are exact in binary, so the equality check needs no tolerance.
         g.azimuth_correction = 0.5f;
         g.tilt_correction = -1.25f;
         v.georeferencing_correction = g;
       },
       [](const Volume& v, const Volume& back) {
         ASSERT_TRUE(back.georeferencing_correction);
         EXPECT_EQ(*back.georeferencing_correction, *v.georeferencing_correction);
       }},
      {"calibration time",
       [](Volume& v) {
         mirvok_radar_core::model::RadarCalibration c;
         c.time = 2.5;
         c.radar_constant_h = 70.0f;
         v.calibrations = {c};
       },
       [](const Volume& v, const Volume& back) {
         ASSERT_EQ(back.calibrations.size(), 1u);
         EXPECT_EQ(back.calibrations[0].time, v.calibrations[0].time);
         EXPECT_EQ(back.calibrations[0].radar_constant_h, 70.0f);
       }},
      {"undetect codes",
       [](Volume& v) {
         // Gate (0, 0) is changed to code 0, which is then declared as undetect. The check also
         // reads gate (1, 2), whose code 6 is untouched, to show that ordinary values still
         // decode.
         auto& d = std::get<IntData<uint8_t>>(v.sweeps[0].fields[0].data.base());
         d.values[0] = 0;
         d.coding.undetect = 0;
         d.coding.fill = 255;
       },
       [](const Volume& v, const Volume& back) {
         const auto* f = back.sweeps[0].field("DBZH");
         ASSERT_NE(f, nullptr);
         EXPECT_EQ(f->gate(0, 0), mirvok_radar_core::model::GateReading::of_status(GateStatus::Undetect));
         EXPECT_EQ(f->gate(1, 2), v.sweeps[0].fields[0].gate(1, 2));
         EXPECT_TRUE(f->attrs.flag_values.empty());
         EXPECT_TRUE(f->attrs.flag_meanings.empty());
       }},
      {"time coverage with a fraction",
       [&](Volume& v) { v.time_coverage = std::make_pair(*t0.plus_nanos(250'000'000), *t0.plus_nanos(3'500'000'000)); },
       [](const Volume& v, const Volume& back) { EXPECT_EQ(back.time_coverage, v.time_coverage); }},
  };
  for (const auto& c : cases) {
    // Four cases in two formats make eight round trips. The volume is built anew for each, so no
    // edit carries over into the next run.
    for (const bool fm301 : {false, true}) {
      auto v = small_volume();
      c.edit(v);
      auto bytes = fm301 ? write_cfradial2(v, Fm301WriteOptions{}) : write_cfradial1(v);
      ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().message();
      std::vector<std::byte> b(bytes->size());
      std::memcpy(b.data(), bytes->data(), b.size());
      auto back = testing::decode_bytes(b);
      ASSERT_TRUE(back) << c.name << ": " << back.error().message();
      // The trace names the case and format for failures inside check, whose own messages carry
      // neither. An ASSERT in there leaves just the lambda, and the loop goes on.
      SCOPED_TRACE(std::string(c.name) + (fm301 ? " (FM301)" : " (CfRadial 1)"));
      c.check(v, *back);
    }
  }
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial::write
