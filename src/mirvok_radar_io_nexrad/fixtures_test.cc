// Byte-level fixtures (testdata/level2/make_fixtures.py): every wrapping of one small volume,
// the LDM record limits, cut files, the Message 1 codings and frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "mirvok_radar_io_nexrad/ldm.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"

namespace mirvok_radar_io_nexrad {
namespace {

namespace model = mirvok_radar_core::model;
using testing::fixture;
using testing::read_file;
using testing::view;

struct Row {
  const char* name;
  const char* file;
  const char* compression;  // nullptr: the read fails with `error`
  std::vector<size_t> rays;
  bool last_complete;
  const char* error;
};

TEST(Level2Fixtures, EveryWrappingReadsTheSameVolumeAndLimitsFailWithTheirText) {
  const Row rows[] = {
      {"uncompressed", "m31.ar2v", "uncompressed", {4, 4}, true, nullptr},
      {"LDM records, a frame spanning two records", "m31_ldm.ar2v", "bzip2-blocks", {4, 4}, true, nullptr},
      {"two gzip members and a garbage byte", "m31_two_members.gz", "gzip", {4, 4}, true, nullptr},
      {"two concatenated bzip2 streams are both decoded", "m31_two_streams.bz2", "bzip2-whole-file", {4, 4}, true,
       nullptr},
      {"last record cut: shorter volume, last sweep not complete", "m31_ldm_cut.ar2v", "bzip2-blocks", {4, 2}, false,
       nullptr},
      {"first byte count zero", "ldm_zero_count.ar2v", nullptr, {}, false,
       "unsupported or corrupt compression wrapper: LDM-compressed volume has no record: its first byte count is "
       "zero"},
      // Empty records: past the record limit, the read finds no message.
      {"4096 records are accepted", "ldm_4096.ar2v", nullptr, {}, false,
       "invalid message at offset 24: no message follows the volume header"},
      {"4097 records", "ldm_4097.ar2v", nullptr, {}, false,
       "unsupported or corrupt compression wrapper: block-bzip volume contains more than 4096 blocks"},
      {"a record beyond 16 MiB fails the read even after radials", "ldm_big_record.ar2v", nullptr, {}, false,
       "unsupported or corrupt compression wrapper: LDM record 4 at offset 1578: block-bzip chunk expands beyond the "
       "16777216-byte limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = read_file(fixture(row.file));
    ASSERT_FALSE(bytes.empty());
    auto vol = read_volume_from_bytes(view(bytes));
    if (row.compression == nullptr) {
      ASSERT_FALSE(vol.has_value());
      EXPECT_EQ(vol.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(vol.has_value()) << vol.error().message();
    EXPECT_EQ(vol->provenance.compression, row.compression);
    ASSERT_EQ(vol->sweeps.size(), row.rays.size());
    for (size_t s = 0; s < row.rays.size(); ++s) EXPECT_EQ(vol->sweeps[s].ray_count(), row.rays[s]);
    if (!row.rays.empty()) {
      EXPECT_EQ(vol->sweeps.back().complete, row.last_complete);
    }
  }
}

// The finishing step attaches the passthrough of the kept messages first and appends the eight
// message header variables after it, one value per kept frame in file order (VCP, RDA status).
TEST(Level2Fixtures, MessageHeaderVariablesFollowThePassthrough) {
  const auto bytes = read_file(fixture("m31.ar2v"));
  auto vol = read_volume_from_bytes(view(bytes));
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  const auto& ev = vol->extra_variables;
  ASSERT_GT(ev.size(), 8u);
  const size_t first = ev.size() - 8;
  EXPECT_EQ(ev[first].name, "nexrad_metadata_message_type");
  EXPECT_EQ(ev[first].values, model::ArrayBuf(std::vector<uint8_t>{5, 2}));
  EXPECT_EQ(ev.back().name, "nexrad_metadata_message_segment_number");
  EXPECT_EQ(ev.front().name, "nexrad_rda_status_time");
  for (size_t i = 0; i < first; ++i) EXPECT_FALSE(ev[i].name.starts_with("nexrad_metadata_message_")) << ev[i].name;
}

TEST(Level2Fixtures, MessageThirtyOneVolumeCarriesItsBlocksAndCodes) {
  const auto bytes = read_file(fixture("m31.ar2v"));
  auto vol = read_volume_from_bytes(view(bytes));
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  EXPECT_EQ(vol->global_attrs.instrument_name, "KTST");
  EXPECT_EQ(vol->provenance.source_version, "AR2V0006.185");
  EXPECT_EQ(vol->scan_strategy.vcp, 212);
  EXPECT_EQ(vol->scan_strategy.scan_name, "VCP-212");
  ASSERT_TRUE(vol->latitude && vol->longitude && vol->altitude);
  EXPECT_FLOAT_EQ(static_cast<float>(*vol->latitude), 33.654f);
  EXPECT_DOUBLE_EQ(*vol->altitude, 1013.0);
  const model::Sweep& sw = vol->sweeps[0];
  // The fixed angle comes from the coverage pattern's first cut (code 91 of 65536 turns).
  EXPECT_FLOAT_EQ(sw.fixed_angle, 91.0f * 360.0f / 65536.0f);
  ASSERT_TRUE(sw.ray_variables.nyquist_velocity.has_value());
  EXPECT_FLOAT_EQ((*sw.ray_variables.nyquist_velocity)[0], 26.51f);
  EXPECT_FLOAT_EQ((*sw.ray_variables.unambiguous_range)[0], 117000.0f);
  ASSERT_EQ(sw.polarization_mode->kind, model::PolarizationMode::Kind::HvSim);
  const model::Field* ref = sw.field("DBZH");
  const model::Field* phi = sw.field("PHIDP");
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(phi, nullptr);
  const auto& refv = std::get<model::IntData<uint8_t>>(ref->data.base()).values;
  const auto& phiv = std::get<model::IntData<uint16_t>>(phi->data.base()).values;
  // Ray 2, gate 5: (2 * 7 + 5 * 3) % 254 + 2 and (2 * 1000 + 5 * 97) % 65000 + 2.
  EXPECT_EQ(refv[2 * ref->gates + 5], 31);
  EXPECT_EQ(phiv[2 * phi->gates + 5], 2487);
  auto g = ref->gate(2, 5);
  ASSERT_TRUE(g.has_value());
  EXPECT_FLOAT_EQ(g->value, (31.0f - 66.0f) / 2.0f);
  // Ray 2 of sweep 0 has another SNR threshold: the three moment header variables appear.
  std::vector<std::string> names;
  for (const auto& ev : sw.extra_variables) names.push_back(ev.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "nexrad_snr_threshold_db_DBZH"), names.end());
  EXPECT_TRUE(vol->sweeps[1].extra_variables.empty() ||
              std::none_of(vol->sweeps[1].extra_variables.begin(), vol->sweeps[1].extra_variables.end(),
                           [](const auto& ev) { return ev.name.starts_with("nexrad_tover_db"); }));
  EXPECT_EQ(vol->global_attrs.ray_times_increase, true);
}

// Message 1 radials take the legacy codings, and their moments are read within the fixed frame:
// the messages of m1_odd.ar2v are of odd length, declared a byte short (sizes count halfwords),
// their last SW gate in the frame's padding; SW reads whole there too, as Py-ART and MetPy read it.
TEST(Level2Fixtures, MessageOneRadialsUseTheLegacyCodingsWithinTheirFrames) {
  for (const auto& [file, ref_gates] : {std::pair{"m1.ar2v", 4u}, std::pair{"m1_odd.ar2v", 5u}}) {
    SCOPED_TRACE(file);
    const auto bytes = read_file(fixture(file));
    auto vol = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(vol.has_value()) << vol.error().message();
    ASSERT_EQ(vol->sweeps.size(), 1u);
    const model::Sweep& sw = vol->sweeps[0];
    ASSERT_EQ(sw.ray_count(), 3u);
    EXPECT_FLOAT_EQ(sw.azimuth[1], 90.0f);
    const model::Field* vel = sw.field("VRADH");
    ASSERT_NE(vel, nullptr);
    // Doppler velocity resolution 4: scale 1.
    auto g = vel->gate(0, 0);
    ASSERT_TRUE(g.has_value());
    EXPECT_FLOAT_EQ(g->value, 10.0f - 129.0f);
    const model::Field* ref = sw.field("DBZH");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->gates, ref_gates);
    auto geo = ref->native_geometry(sw.range);
    ASSERT_TRUE(geo.has_value());
    EXPECT_DOUBLE_EQ(geo->first, 0.0);
    EXPECT_DOUBLE_EQ(geo->second, 1000.0);
    const model::Field* width = sw.field("WRADH");
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->gates, 8u);
    for (uint32_t r = 0; r < 3; ++r) {
      for (uint32_t k = 0; k < 8; ++k) {
        const auto w = width->gate(r, k);
        ASSERT_TRUE(w.has_value()) << r << " " << k;
        EXPECT_FLOAT_EQ(w->value, (20.0f + static_cast<float>(k) - 129.0f) / 2.0f) << r << " " << k;
      }
    }
  }
}

// A Message 1 moment is read only within its message and the one byte its halfword size can
// lose, never from the rest of its frame: m1.ar2v (bodies of 120 bytes: REF at 100, VEL at 104
// and SW at 112, 8 Doppler gates) with one halfword of its second radial changed.
TEST(Level2Fixtures, MessageOneMomentsBeyondTheirMessageAreAbsent) {
  const auto original = read_file(fixture("m1.ar2v"));
  ASSERT_FALSE(original.empty());
  auto whole = read_volume_from_bytes(view(original));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  constexpr size_t SECOND = 24 + 2432 + 12;  // the second radial's message header
  struct Case {
    const char* name;
    size_t at;  // offset from the message header
    uint16_t value;
    size_t rays;
    std::vector<uint32_t> velocity_absent;  // rays without VEL; REF and SW are read on every ray
    uint64_t passed_over;                   // radials passed over beyond the original's
  };
  const Case cases[] = {
      {"VEL reaching one byte past the body", 16 + 38, 113, 3, {}, 0},
      {"VEL reaching two bytes past the body", 16 + 38, 114, 3, {1}, 0},
      {"VEL starting past the body", 16 + 38, 120, 3, {1}, 0},
      {"the size of the message header and the radial header alone", 0, (16 + 100) / 2, 2, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = original;
    bytes[SECOND + c.at] = static_cast<uint8_t>(c.value >> 8);
    bytes[SECOND + c.at + 1] = static_cast<uint8_t>(c.value);
    auto vol = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(vol.has_value()) << vol.error().message();
    ASSERT_EQ(vol->sweeps.size(), 1u);
    const model::Sweep& sw = vol->sweeps[0];
    EXPECT_EQ(sw.ray_count(), c.rays);
    EXPECT_EQ(vol->provenance.skipped_message_count, whole->provenance.skipped_message_count + c.passed_over);
    for (const char* name : {"DBZH", "VRADH", "WRADH"}) {
      const model::Field* f = sw.field(name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(f->rows, c.rays) << name;
      EXPECT_EQ(f->absent_rows, std::string_view(name) == "VRADH" ? c.velocity_absent : std::vector<uint32_t>{})
          << name;
    }
  }
}

TEST(Level2Fixtures, OnePoolThreadDecodesEveryRecordOnTheReader) {
  const auto bytes = read_file(fixture("m31_ldm.ar2v"));
  tbb::task_arena one(1);
  one.execute([&] {
    auto vol = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(vol.has_value()) << vol.error().message();
    EXPECT_EQ(vol->provenance.decoded_ray_count, 8u);
  });
}

// A complete record that does not decode fails the read at any thread count (the worker that
// claimed it publishes the error; nobody waits for it forever).
TEST(Level2Fixtures, ACorruptCompleteRecordFailsTheReadAtAnyThreadCount) {
  const auto bytes = read_file(fixture("ldm_corrupt_record.ar2v"));
  for (int threads : {1, 2, tbb::task_arena::automatic}) {
    SCOPED_TRACE(threads);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto vol = read_volume_from_bytes(view(bytes));
      ASSERT_FALSE(vol.has_value());
      EXPECT_EQ(vol.error().kind, NexradError::Kind::Compression);
      // The error names the record and where it sits in the file.
      EXPECT_TRUE(vol.error().message().starts_with("unsupported or corrupt compression wrapper: LDM record "))
          << vol.error().message();
      EXPECT_NE(vol.error().message().find(": block-bzip chunk: bzip2: "), std::string::npos) << vol.error().message();
    });
  }
}

// Later radials whose REF gates start elsewhere or are spaced otherwise than the first radial's
// land at their true ranges when they can be re-sampled onto the field's gates, and are left out
// and reported when they cannot; a moment that cannot align with the sweep's range is reported
// with the rays it lost.
TEST(Level2Fixtures, RadialsOfAnotherGateGeometryLandAtTheirRangesOrAreReported) {
  const auto bytes = read_file(fixture("m31_geometry.ar2v"));
  auto read = read_volume_with_metadata(view(bytes), false);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  const model::Sweep& sw = read->volume.sweeps.at(0);
  const model::Field* ref = sw.field("DBZH");
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(sw.field("DOP"), nullptr);
  auto geo = ref->native_geometry(sw.range);
  ASSERT_TRUE(geo.has_value());
  EXPECT_DOUBLE_EQ(geo->first, 2125.0);
  EXPECT_DOUBLE_EQ(geo->second, 250.0);
  // The code a radial of the fixture holds at a range: 10 + its gate index there, none before
  // its first gate or past its last.
  struct Own {
    double first, spacing;
    int gates;
  };
  const Own own[] = {{2125, 250, 20}, {2250, 500, 10}, {2375, 250, 19}};
  for (uint32_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    for (uint32_t g = 0; g < ref->gates; ++g) {
      const double centre = 2125.0 + 250.0 * g;
      const double k = std::floor((centre - (own[r].first - own[r].spacing / 2)) / own[r].spacing);
      auto reading = ref->gate(r, g);
      ASSERT_TRUE(reading.has_value());
      if (k < 0 || k >= own[r].gates) {
        EXPECT_EQ(reading->status, model::GateStatus::NoData) << g;
        continue;
      }
      ASSERT_EQ(reading->status, model::GateStatus::Value) << g;
      EXPECT_FLOAT_EQ(reading->value, (10.0f + static_cast<float>(k) - 66.0f) / 2.0f) << g;
    }
  }
  // Ray 3 sits between the field's gates: its REF row is absent.
  EXPECT_EQ(ref->absent_rows, std::vector<uint32_t>{3});
  EXPECT_EQ(read->metadata.errors,
            (std::vector<std::string>{
                "sweep 0: moment DOP left out of 4 ray(s) from ray 0: gates (first centre 2125 m, spacing 333 m) do "
                "not align with the sweep range (first centre 2125 m, spacing 250 m)",
                "sweep 0: moment DBZH left out of 1 ray(s) from ray 3: gates (first centre 2200 m, spacing 250 m) "
                "cannot be placed on the field's gates (first centre 2125 m, spacing 250 m)"}));
}

// Gates past a ray's last gate hold no data, whichever ray of the sweep is the longest and
// whatever the word size; the ray's own below-threshold and range-folded codes keep their status.
TEST(Level2Fixtures, GatesPastARaysLastGateAreNoData) {
  struct Case {
    const char* field;
    std::string_view storage;
    uint32_t gates;
    std::vector<uint32_t> own;  // gates each ray holds
    float scale, offset;
    int base, per_ray;  // code of gate g of ray r: base + per_ray * r + g
  };
  const Case cases[] = {
      {"DBZH", "uint16", 20, {16, 20, 12, 20}, 2.0f, 66.0f, 10, 20},
      {"PHIDP", "int32", 10, {10, 6, 10, 10}, 2.8361f, 2.0f, 1000, 100},
  };
  const auto bytes = read_file(fixture("m31_short.ar2v"));
  auto vol = read_volume_from_bytes(view(bytes));
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  const model::Sweep& sw = vol->sweeps.at(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const model::Field* f = sw.field(c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->data.storage_name(), c.storage);
    ASSERT_EQ(f->rows, 4u);
    ASSERT_EQ(f->gates, c.gates);
    EXPECT_TRUE(f->absent_rows.empty());
    for (uint32_t r = 0; r < 4; ++r) {
      std::vector<model::GateReading> row(f->gates);
      ASSERT_TRUE(f->read_row(r, row));
      for (uint32_t g = 0; g < f->gates; ++g) {
        SCOPED_TRACE(::testing::Message() << "ray " << r << " gate " << g);
        model::GateReading want = model::GateReading::of_status(model::GateStatus::NoData);
        if (g < c.own[r]) {
          if (g == 1) want = model::GateReading::of_status(model::GateStatus::Undetect);
          else if (g == 2) want = model::GateReading::of_status(model::GateStatus::RangeFolded);
          else want = model::GateReading::of((static_cast<float>(c.base + c.per_ray * r + g) - c.offset) / c.scale);
        }
        EXPECT_EQ(row[g], want);
        EXPECT_EQ(f->gate(r, g), want);
      }
    }
  }
}

// A VOL block position never reaches the volume off the Earth: TDWR volumes may hold
// thousandths of a degree (read so, with a word), and any other position off the Earth leaves
// the volume without one. TDWR volumes hold the antenna's height in both height fields.
TEST(Level2Fixtures, VolBlockPositionsAreOnEarthOrAbsent) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<double> latitude, longitude, altitude;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"TDWR thousandths of a degree", "tdwr_position.ar2v", 32.926, -96.968, 1013,
       {"VOL block position 32926 N -96968 E is off the Earth in degrees: read as thousandths of a degree, as TDWR "
        "volumes hold it: 32.926 N -96.968 E"}},
      {"off the Earth either way", "bad_position.ar2v", std::nullopt, std::nullopt, std::nullopt,
       {"VOL block position 95000 N 12.5 E is not on Earth: the volume has no position"}},
      {"a WSR-88D volume off the Earth is not divided", "wsr88d_position.ar2v", std::nullopt, std::nullopt,
       std::nullopt, {"VOL block position 95 N -101.8 E is not on Earth: the volume has no position"}},
      {"TDWR site and feedhorn heights equal: taken once", "tdwr_height.ar2v", 32.926, -96.968, 189, {}},
      {"TDWR latitude alone in thousandths", "tdwr_latitude.ar2v", 32.926, -96.968, 1013,
       {"VOL block position 32926 N -96.968 E is off the Earth in degrees: its latitude read as thousandths of a "
        "degree, as TDWR volumes hold it: 32.926 N -96.968 E"}},
      {"off the Earth in the first radial, true in the later ones", "late_position.ar2v", 33.654, -101.814, 1013,
       {"VOL block position 95 N -101.8 E is not on Earth: the volume takes the position of a later radial, 33.654 N "
        "-101.814 E"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = read_file(fixture(c.file));
    auto read = read_volume_with_metadata(view(bytes), false);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const model::Volume& v = read->volume;
    ASSERT_EQ(v.latitude.has_value(), c.latitude.has_value());
    ASSERT_EQ(v.longitude.has_value(), c.longitude.has_value());
    if (c.latitude) {
      EXPECT_NEAR(*v.latitude, *c.latitude, 1e-5);
      EXPECT_NEAR(*v.longitude, *c.longitude, 1e-5);
    }
    EXPECT_EQ(v.altitude, c.altitude);
    EXPECT_EQ(read->metadata.errors, c.errors);
    EXPECT_EQ(v.provenance.warnings, c.errors);
  }
}

// The position rule on the builder itself, over the cases of the VOL block's numbers.
TEST(Level2Builder, VolPositionAndHeight) {
  struct Case {
    const char* name;
    const char* archive;
    const char* icao;
    double latitude, longitude;
    int16_t site;
    uint16_t feedhorn;
    std::optional<double> want_latitude, want_longitude, want_altitude;
    bool warned;
  };
  const Case cases[] = {
      {"WSR-88D in degrees", "AR2V0006.185", "KLBB", 33.654, -101.814, 993, 20, 33.654, -101.814, 1013, false},
      {"WSR-88D site and tower apart", "AR2V0006.185", "KABX", 35.15, -106.82, 1789, 24, 35.15, -106.82, 1813, false},
      {"WSR-88D latitude off the Earth", "AR2V0006.185", "KLBB", 95.0, -101.8, 993, 20, std::nullopt, std::nullopt,
       std::nullopt, true},
      {"WSR-88D longitude off the Earth", "AR2V0006.185", "KLBB", 33.6, -200.0, 993, 20, std::nullopt, std::nullopt,
       std::nullopt, true},
      {"WSR-88D equal heights are added", "AR2V0006.185", "KLBB", 33.6, -101.8, 189, 189, 33.6, -101.8, 378, false},
      {"San Juan is a T site but no TDWR", "AR2V0006.185", "TJUA", 18115.0, -66078.0, 852, 29, std::nullopt,
       std::nullopt, std::nullopt, true},
      {"TDWR thousandths", "AR2V0008.185", "TDAL", 32926.0, -96968.0, 189, 189, 32.926, -96.968, 189, true},
      {"TDWR in degrees, equal heights once", "AR2V0008.185", "TORD", 41.797, -87.858, 226, 226, 41.797, -87.858, 226,
       false},
      {"TDWR heights apart are added", "AR2V0008.185", "TORD", 41.797, -87.858, 200, 26, 41.797, -87.858, 226, false},
      {"TDWR off the Earth in thousandths too", "AR2V0008.185", "TDAL", 95000.0, 12.5, 189, 189, std::nullopt,
       std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder::VolumeBuilder b(c.icao, c.archive, 0, Level2Wrapper::Uncompressed);
    b.set_volume_position(c.latitude, c.longitude, c.site, c.feedhorn);
    b.set_volume_position(c.latitude, c.longitude, c.site, c.feedhorn);  // reported once
    EXPECT_EQ(b.volume.altitude, c.want_altitude);
    ASSERT_EQ(b.volume.latitude.has_value(), c.want_latitude.has_value());
    if (c.want_latitude) {
      EXPECT_NEAR(*b.volume.latitude, *c.want_latitude, 1e-9);
      EXPECT_NEAR(*b.volume.longitude, *c.want_longitude, 1e-9);
    }
    EXPECT_EQ(b.problems.size(), c.warned ? 1u : 0u);
  }
}

// Each position warning says what the volume did, over radials one after another.
TEST(Level2Builder, APositionWarningSaysWhatTheVolumeTook) {
  struct Case {
    const char* name;
    const char* archive;
    const char* icao;
    std::vector<std::pair<double, double>> positions;  // in radial order
    double want_latitude, want_longitude;
    std::string warning;
  };
  const Case cases[] = {
      {"off the Earth, then true", "AR2V0006.185", "KLBB", {{95.0, -101.8}, {33.654, -101.814}}, 33.654, -101.814,
       "VOL block position 95 N -101.8 E is not on Earth: the volume takes the position of a later radial, 33.654 N "
       "-101.814 E"},
      {"true, then off the Earth", "AR2V0006.185", "KLBB", {{33.654, -101.814}, {95.0, -101.8}}, 33.654, -101.814,
       "VOL block position 95 N -101.8 E is not on Earth: the volume keeps the position of an earlier radial, 33.654 "
       "N -101.814 E"},
      {"TDWR longitude alone in thousandths", "AR2V0008.185", "TORD", {{41.797, -87858.0}}, 41.797, -87.858,
       "VOL block position 41.797 N -87858 E is off the Earth in degrees: its longitude read as thousandths of a "
       "degree, as TDWR volumes hold it: 41.797 N -87.858 E"},
      {"TDWR off the Earth, then in thousandths", "AR2V0008.185", "TDAL", {{95000.0, 12.5}, {32926.0, -96968.0}},
       32.926, -96.968,
       "VOL block position 95000 N 12.5 E is not on Earth (neither in degrees nor in thousandths of a degree): the "
       "volume takes the position of a later radial, 32.926 N -96.968 E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder::VolumeBuilder b(c.icao, c.archive, 0, Level2Wrapper::Uncompressed);
    // No pattern number: the volume constants stay incomplete and every radial's VOL block is read.
    for (const auto& [lat, lon] : c.positions) b.set_volume_position(static_cast<float>(lat), static_cast<float>(lon), 993, 20);
    ASSERT_TRUE(b.volume.latitude && b.volume.longitude);
    EXPECT_NEAR(*b.volume.latitude, c.want_latitude, 1e-5);
    EXPECT_NEAR(*b.volume.longitude, c.want_longitude, 1e-5);
    ASSERT_FALSE(b.problems.empty());
    EXPECT_EQ(b.problems.front(), c.warning);
  }
}

// A volume cut short says so in its metadata errors, beside the last sweep's flag.
TEST(Level2Fixtures, APartialVolumeIsReported) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"complete", "m31_ldm.ar2v", {}},
      {"last record cut", "m31_ldm_cut.ar2v",
       {"the input ends inside a record: truncated LDM record 3 at offset 1154: need 420 bytes, have 380",
        "incomplete volume: the input ends inside sweep 1"}},
      {"last radial missing, the data ending between frames", "m31_no_end.ar2v",
       {"incomplete volume: sweep 1 has no end-of-elevation radial"}},
      {"cut where a sweep ends", "m31_sweep_end.ar2v",
       {"incomplete volume: the input ends after sweep 0 with no end-of-volume radial; VCP 212 declares 2 cuts"}},
      {"ended early by its end-of-volume radial", "m31_avset.ar2v", {}},
      {"Message 1 cut where a sweep ends", "m1_sweep_end.ar2v",
       {"incomplete volume: the input ends after sweep 0 with no end-of-volume radial; VCP 21 (the volume carries no "
        "list of its cuts)"}},
      {"twelve radials a sweep", "m31_twelve.ar2v", {}},
      {"radials out of the middle of a sweep", "m31_gap.ar2v", {"sweep 0: 3 radials missing after azimuth number 4"}},
      {"an LDM record out of the middle, across two sweeps", "m31_ldm_gap.ar2v",
       {"sweep 0: radials missing after azimuth number 10, where it ends with no end-of-elevation radial",
        "sweep 1: 3 radials missing before azimuth number 4"}},
      {"Message 1 numbers skipping one, no radial missing", "m1_skip.ar2v", {}},
      {"Message 1 frames out of the middle of a sweep", "m1_gap.ar2v",
       {"sweep 0: 3 radials missing after azimuth number 4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = read_file(fixture(c.file));
    auto read = read_volume_with_metadata(view(bytes), false);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const model::Volume& v = read->volume;
    EXPECT_EQ(read->metadata.errors, c.errors);
    // The same texts are the volume's warnings; the last one says why it is incomplete.
    EXPECT_EQ(v.provenance.warnings, c.errors);
    EXPECT_EQ(v.complete(), c.errors.empty());
    // Radials lost inside a volume cut their sweeps; the volume stops short only at its end.
    const bool inside = !c.errors.empty() && c.errors.back().starts_with("sweep ");
    EXPECT_EQ(v.provenance.incomplete,
              c.errors.empty() || inside ? std::nullopt : std::optional(c.errors.back()));
    for (size_t i = 0; i < v.sweeps.size(); ++i) {
      const std::string named = "sweep " + std::to_string(i) + ":";
      const bool cut = std::any_of(c.errors.begin(), c.errors.end(), [&](const std::string& e) {
        return e.starts_with(named) || e.ends_with("inside sweep " + std::to_string(i)) ||
               e.ends_with("sweep " + std::to_string(i) + " has no end-of-elevation radial");
      });
      EXPECT_EQ(v.sweeps[i].complete, !cut) << i;
    }
    auto plain = read_volume_from_bytes(view(bytes));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->provenance.warnings, c.errors);
  }
}

// A file cut anywhere in an LDM record's byte count or its stream's magic reads what came
// before, the cut named as the other cuts inside a record are; the records are those of
// m31_ldm.ar2v, whose fourth record (sweep 1's last two radials) starts at byte 1154.
TEST(Level2Fixtures, ACutInsideARecordsByteCountOrMagicKeepsTheRecordsBefore) {
  const auto whole = read_file(fixture("m31_ldm.ar2v"));
  const std::string count_cut = "incomplete volume: sweep 1 has no end-of-elevation radial";
  auto in_record = [](size_t have) {
    return std::vector<std::string>{
        "the input ends inside a record: truncated LDM record 3 at offset 1154: need 420 bytes, have " +
            std::to_string(have),
        "incomplete volume: the input ends inside sweep 1"};
  };
  const std::pair<size_t, std::vector<std::string>> cases[] = {
      {1154, {count_cut}}, {1155, {count_cut}}, {1157, {count_cut}},  // at the record's start, in its byte count
      {1158, in_record(0)}, {1159, in_record(1)}, {1160, in_record(2)}, {1161, in_record(3)},
  };
  for (const auto& [keep, errors] : cases) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    auto read = read_volume_with_metadata(view(cut), false);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    const model::Volume& v = read->volume;
    ASSERT_EQ(v.sweeps.size(), 2u);
    EXPECT_EQ(v.sweeps[0].ray_count(), 4u);
    EXPECT_EQ(v.sweeps[1].ray_count(), 2u);
    EXPECT_TRUE(v.sweeps[0].complete);
    EXPECT_FALSE(v.sweeps[1].complete);
    EXPECT_EQ(v.provenance.warnings, errors);
  }
  // A byte count off inside the file is damage, not a cut: the read fails. (Record 1's count,
  // one more: record 2 is looked for a byte after its start.)
  std::vector<uint8_t> off = whole;
  const auto count_at = [&](size_t p) {
    return static_cast<int32_t>(uint32_t{off[p]} << 24 | uint32_t{off[p + 1]} << 16 | uint32_t{off[p + 2]} << 8 |
                                uint32_t{off[p + 3]});
  };
  const size_t record1 = 24 + 4 + static_cast<size_t>(std::abs(count_at(24)));
  ASSERT_GT(count_at(record1), 0);
  ASSERT_LT(off[record1 + 3], 255);
  off[record1 + 3] += 1;
  auto damaged = read_volume_from_bytes(view(off));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().message().find("is not a bzip2 stream"), std::string::npos) << damaged.error().message();
}

// A volume header followed by no message is no volume: nothing, a torn frame header, empty frames.
TEST(Level2Fixtures, AHeaderWithoutAMessageIsRefused) {
  const auto whole = read_file(fixture("m31.ar2v"));
  std::vector<uint8_t> zeros(whole.begin(), whole.begin() + 24);
  zeros.resize(24 + 2432);
  for (const size_t keep : {size_t{24}, size_t{30}, size_t{51}}) {
    SCOPED_TRACE(keep);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
    auto read = read_volume_from_bytes(view(cut));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), "invalid message at offset 24: no message follows the volume header");
    EXPECT_FALSE(read_volume_with_metadata(view(cut), false).has_value());
  }
  EXPECT_FALSE(read_volume_from_bytes(view(zeros)).has_value());
}

TEST(Level2Fixtures, NormalizedReadReportsGzipAndRefusesAWrapper) {
  const auto plain = read_file(fixture("m31.ar2v"));
  auto vol = read_normalized_volume_bytes(view(plain));
  ASSERT_TRUE(vol.has_value()) << vol.error().message();
  EXPECT_EQ(vol->provenance.compression, "gzip");
  const auto gz = read_file(fixture("m31_two_members.gz"));
  auto refused = read_normalized_volume_bytes(view(gz));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, NexradError::Kind::NoVolumeHeader);
}

}  // namespace
}  // namespace mirvok_radar_io_nexrad
