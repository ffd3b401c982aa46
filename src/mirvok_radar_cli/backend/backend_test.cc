// The output registry, its placeholders, format names and the volume edits.
#include <gtest/gtest.h>

#include <cmath>

#include "mirvok_radar_cli/backend/edits.h"
#include "mirvok_radar_cli/backend/registry.h"

namespace mirvok_radar_cli::backend {
namespace {

namespace model = mirvok_radar_core::model;

TEST(Backends, BuiltinOrderAndAnswers) {
  const auto b = Backends::builtin();
  ASSERT_EQ(b.writers.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    // The position in the registry is checked against OUTPUT_FORMATS, so a change in the order of
    // registration fails here.
    EXPECT_EQ(b.writers[i]->format(), OUTPUT_FORMATS[i]);
    EXPECT_TRUE(b.writers[i]->is_available());
    // Index 0 is Level II, the one built-in writer expected to produce chunks.
    EXPECT_EQ(b.writers[i]->supports_chunks(), i == 0);
  }
  EXPECT_TRUE(b.publisher->is_available());
  const model::Volume v;
  const WriteSource source{&v, nullptr, std::nullopt};
  // Index 1 is CfRadial 1. An empty volume is enough, since the refusal does not depend on the
  // data.
  EXPECT_EQ(b.writers[1]->write_chunks(source, {}).error().message(), "the CfRadial 1 writer in this build cannot write real-time chunks");
}

TEST(Backends, PlaceholdersAndReplacement) {
  Backends b;
  b.writers.push_back(std::make_unique<UnavailableWriter>(OutputFormat::Level2));
  // The placeholder is registered but reports itself unavailable, so find passes over it and gives
  // the same kind of error as for a format with no entry.
  EXPECT_EQ(b.find(OutputFormat::Level2).error().message(), "the NEXRAD Level II writer is not available in this build");
  const model::Volume v;
  EXPECT_EQ(b.writers[0]->write_chunks({&v, nullptr, {}}, {}).error().kind, BackendError::Kind::WriterUnavailable);
  EXPECT_EQ(b.publisher->publish({&v, nullptr, {}}, {}).error().message(),
            "the GR2Analyst polling-directory publisher is not available in this build");
  // with_writer can only be called on an rvalue, so the registry is moved in and assigned back.
  // Odim has no entry yet and is appended, making two writers.
  b = std::move(b).with_writer(std::make_unique<UnavailableWriter>(OutputFormat::Odim));
  // This replaces the Level2 placeholder instead of adding a third writer. The old entry is erased
  // and the new one appended, which leaves Odim at index 0 and Level2 at index 1.
  b = std::move(b).with_writer(std::make_unique<UnavailableWriter>(OutputFormat::Level2));
  ASSERT_EQ(b.writers.size(), 2u);
  EXPECT_EQ(b.writers[1]->format(), OutputFormat::Level2);
  EXPECT_EQ(b.find(OutputFormat::Fm301).error().message(), "the FM301 (CfRadial 2) writer is not available in this build");
}

TEST(Backends, NamesAndAliases) {
  const std::pair<const char*, OutputFormat> cases[] = {
      {"level2", OutputFormat::Level2},  {"nexrad", OutputFormat::Level2}, {"ar2v", OutputFormat::Level2},
      {"cfradial1", OutputFormat::CfRadial1}, {"cfradial", OutputFormat::CfRadial1}, {"odim", OutputFormat::Odim},
      {"odim-h5", OutputFormat::Odim},   {"odim_h5", OutputFormat::Odim},  {"fm301", OutputFormat::Fm301},
      {"cfradial2", OutputFormat::Fm301}};
  for (const auto& [name, f] : cases) EXPECT_EQ(parse_output_format(name), f) << name;
  // Formats with a single alias have an empty string in the second slot, and empty text must not
  // match it.
  EXPECT_FALSE(parse_output_format(""));
  // Names are matched exactly, including case.
  EXPECT_FALSE(parse_output_format("CfRadial1"));
  EXPECT_EQ(format_name(OutputFormat::Odim), "odim");
  EXPECT_EQ(parse_quantization("standard"), Level2Quantization::Standard);
  EXPECT_EQ(parse_compression("none"), Level2Compression::None);
  EXPECT_FALSE(parse_compression("gzip"));
}

TEST(ChunkKey, Form) {
  ChunkedOutput c;
  c.site = "KTLX";
  c.volume_number = 7;
  c.start_time = *model::Instant::from_civil(2024, 5, 20, 21, 4, 9);
  EXPECT_EQ(ChunkedOutput::chunk_key(c, OutputChunk{1, ChunkKind::Start, {}}), "KTLX/7/20240520-210409-001-S");
  EXPECT_EQ(ChunkedOutput::chunk_key(c, OutputChunk{12, ChunkKind::End, {}}), "KTLX/7/20240520-210409-012-E");
  // Three digits are a minimum width: 1 becomes 001 and 12 becomes 012, while 1234 is written in
  // full.
  EXPECT_EQ(ChunkedOutput::chunk_key(c, OutputChunk{1234, ChunkKind::Intermediate, {}}), "KTLX/7/20240520-210409-1234-I");
}

TEST(SitePosition, FromStr) {
  const char* three = "is not LAT,LON,HEIGHT (three numbers)";
  const char* range = ": latitude within 90 degrees, longitude within 360 and a finite height";
  struct Case {
    const char* text;
    std::optional<SitePosition> ok;
    const char* error_tail;
  };
  const Case cases[] = {
      {"35.3,-97.3,370", SitePosition{35.3, -97.3, 370}, nullptr},
      {" 35.3 , -97.3 ,\t370 ", SitePosition{35.3, -97.3, 370}, nullptr},
      {"90,360,0", SitePosition{90, 360, 0}, nullptr},
      {"-90,-360,0", SitePosition{-90, -360, 0}, nullptr},
      {"1,2", std::nullopt, three},
      {"1,2,3,4", std::nullopt, three},
      {"1,x,3", std::nullopt, three},
      {"91,0,0", std::nullopt, range},
      {"0,361,0", std::nullopt, range},
      {"0,0,inf", std::nullopt, range},
  };
  for (const auto& c : cases) {
    auto r = SitePosition::from_str(c.text);
    if (c.ok) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.ok) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      const std::string quoted = std::string("`") + c.text + "`";
      // The two messages join the quoted text differently, with a space or with the colon that
      // starts range. Comparing pointers is enough to tell them apart, because the rows store
      // these same two variables.
      EXPECT_EQ(r.error(), c.error_tail == three ? quoted + " " + three : quoted + range) << c.text;
    }
  }
}

// Builds one single-ray sweep per time. Each fixed angle is the sweep's original index, so the
// tests can read the order after an edit from the angles.
model::Volume three_sweeps(std::vector<double> first_times) {
  model::Volume v;
  for (double t : first_times) {
    model::Sweep s;
    s.push_ray(t, 0.0f, 0.5f);
    s.fixed_angle = static_cast<float>(v.sweeps.size());
    v.sweeps.push_back(std::move(s));
  }
  return v;
}

TEST(VolumeEdits, SweepSelectionAndOrder) {
  const auto v = three_sweeps({30, 10, 20});
  VolumeEdits none;
  auto same = none.apply(v);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->is_copy());
  // Without edits the result must refer to the caller's own volume, which comparing addresses
  // proves.
  EXPECT_EQ(&same->get(), &v);

  VolumeEdits pick;
  pick.sweeps = std::vector<size_t>{2, 0};
  auto picked = pick.apply(v);
  ASSERT_TRUE(picked);
  ASSERT_EQ(picked->get().sweeps.size(), 2u);
  // Selecting {2, 0} keeps the order of the request, not that of the volume.
  EXPECT_EQ(picked->get().sweeps[0].fixed_angle, 2.0f);
  EXPECT_EQ(picked->get().sweeps[1].fixed_angle, 0.0f);
  pick.sweeps = std::vector<size_t>{0, 0};
  EXPECT_EQ(pick.apply(v).error(), "sweep 0 is selected twice");
  pick.sweeps = std::vector<size_t>{3};
  // The same index 3 is out of range for both volumes. The empty one prints its range as 0 to 0,
  // not as an underflowed upper bound.
  EXPECT_EQ(pick.apply(v).error(), "sweep 3 is not in the volume, which has 3 sweeps (0 to 2)");
  EXPECT_EQ(pick.apply(model::Volume{}).error(), "sweep 3 is not in the volume, which has 0 sweeps (0 to 0)");

  // The sort keys are 20, infinity for the NaN, 10 and 20, then infinity for the added sweep
  // without rays. Equal keys keep their order, so the angles come out as 2, 0, 3, 1 and the last
  // sweep's default 0.
  auto tied = three_sweeps({20, std::nan(""), 10, 20});
  tied.sweeps.push_back(model::Sweep{});
  VolumeEdits order;
  order.sweeps_in_time_order = true;
  order.position = SitePosition{1, 2, 3};
  auto ordered = order.apply(tied);
  ASSERT_TRUE(ordered);
  std::vector<float> angles;
  for (const auto& s : ordered->get().sweeps) angles.push_back(s.fixed_angle);
  EXPECT_EQ(angles, (std::vector<float>{2, 0, 3, 1, 0}));
  EXPECT_EQ(ordered->get().latitude, 1.0);
  EXPECT_EQ(ordered->get().altitude, 3.0);
  // The position was set on the copy, so the input still has no latitude.
  EXPECT_FALSE(tied.latitude);

  VolumeEdits split;
  split.split_scan_cycles = true;
  auto copied = split.apply(v);
  ASSERT_TRUE(copied);
  // Asking for a split makes apply return a copy, but the split itself happens in apply_each, so
  // all three sweeps are still together here.
  EXPECT_TRUE(copied->is_copy());
  EXPECT_EQ(copied->get().sweeps.size(), 3u);
}

}  // namespace
}  // namespace mirvok_radar_cli::backend
