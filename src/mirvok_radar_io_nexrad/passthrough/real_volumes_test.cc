// Real Level II volumes read end to end: the read carries the passthrough of every metadata
// message, the message header variables come after it, the volume still seals, and the FM301 tree
// of a Level II volume carries its root and sweep attributes.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/passthrough/nexrad_volume.h"
#include "mirvok_radar_io_nexrad/read.h"
#include "mirvok_radar_io_nexrad/test_util.h"

namespace mirvok_radar_io_nexrad::passthrough {
namespace real_volumes_test {

namespace model = mirvok_radar_core::model;
namespace fm301 = mirvok_radar_core::fm301;
namespace testing = mirvok_radar_io_nexrad::testing;

struct RealFile {
  const char* name;
  size_t performance_copies;
  size_t adaptation_copies;
  uint16_t pattern;  // 0: no coverage pattern message
  const char* site;
  size_t root_attrs;  // Level II attributes at the end of the root group
};

const RealFile FILES[] = {
    {"KLBB20160601_150025_V06", 1, 1, 21, "KLBB", 15},
    {"example_nexrad_archive_msg31_compressed.ar2v", 1, 1, 11, "KATX", 15},
    {"example_nexrad_archive_msg1.bz2", 0, 0, 0, "", 2},
    {"KTLX19990503_235621.gz", 0, 0, 0, "", 2},
};

const char* const HEADER_VARIABLES[] = {
    "nexrad_metadata_message_type",     "nexrad_metadata_message_channels",
    "nexrad_metadata_message_size",     "nexrad_metadata_message_sequence_number",
    "nexrad_metadata_message_date",     "nexrad_metadata_message_milliseconds",
    "nexrad_metadata_message_segments", "nexrad_metadata_message_segment_number",
};

const ExtraVariable* find(const std::vector<ExtraVariable>& vs, std::string_view name) {
  for (const auto& v : vs) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// The metadata a caller keeps beside the volume: every message of the file walked and collected
// as the read's finishing step collects its kept messages (radials left out).
NexradMetadata metadata_of_file(const std::vector<uint8_t>& file) {
  auto walker = messages::MessageWalker::open(testing::view(file));
  EXPECT_TRUE(walker.has_value());
  MetadataMessages m;
  if (!walker) return {};
  mirvok_radar_core::DecodeBudget budget;
  uint64_t allowance = messages::RDA_LOG_LIMIT;
  const Bytes stream = walker->stream();
  const std::span<const uint8_t> frames(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  while (auto item = walker->next()) {
    if (*item && item->value().header.message_type != 1) m.handle(std::move(**item), frames, budget, allowance);
  }
  return metadata_of(m);
}

TEST(RealLevel2Volumes, CarryEveryMetadataMessageThenTheMessageHeaders) {
  for (const RealFile& rf : FILES) {
    const auto path = testing::shared_data() / "nexrad_l2" / rf.name;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared data";
    const auto file = testing::read_file(path);
    auto read = read_volume_from_bytes(testing::view(file));
    ASSERT_TRUE(read.has_value()) << rf.name << ": " << read.error().message();
    model::Volume& v = *read;
    const std::vector<ExtraVariable>& out = v.extra_variables;

    std::set<std::string> names;
    size_t performance = 0, adaptation = 0;
    for (const auto& x : out) {
      EXPECT_TRUE(x.shape_matches()) << rf.name << " " << x.name;
      EXPECT_TRUE(names.insert(x.name).second) << rf.name << " " << x.name;
      performance += x.name.starts_with("nexrad_performance_");
      adaptation += x.name.starts_with("nexrad_adaptation_");
    }
    // Message 3 gives 247 variables a copy, Message 18 212.
    EXPECT_EQ(performance, 247 * rf.performance_copies) << rf.name;
    EXPECT_EQ(adaptation, 212 * rf.adaptation_copies) << rf.name;
    // Nothing failed to decode (no count variable), and no unparsed frames from the real files.
    EXPECT_EQ(find(out, "nexrad_metadata_messages_not_decoded"), nullptr) << rf.name;
    // The passthrough's step order, RDA status rows first, and the eight message header
    // variables after every passthrough variable.
    ASSERT_GE(out.size(), 9u) << rf.name;
    EXPECT_EQ(out.front().name, "nexrad_rda_status_time") << rf.name;
    const size_t first_header = out.size() - std::size(HEADER_VARIABLES);
    for (size_t i = 0; i < std::size(HEADER_VARIABLES); ++i) {
      EXPECT_EQ(out[first_header + i].name, HEADER_VARIABLES[i]) << rf.name;
      EXPECT_EQ(out[first_header + i].dims, std::vector<std::string>{"nexrad_metadata_message"}) << rf.name;
    }
    for (size_t i = 0; i < first_header; ++i) {
      EXPECT_FALSE(out[i].name.starts_with("nexrad_metadata_message_")) << rf.name << " " << out[i].name;
    }
    if (rf.pattern != 0) {
      EXPECT_NE(find(out, "nexrad_vcp_message_time"), nullptr) << rf.name;
      EXPECT_NE(find(out, "nexrad_bypass_map_bins"), nullptr) << rf.name;
      EXPECT_NE(find(out, "nexrad_clutter_filter_map_zone_count"), nullptr) << rf.name;
      const ExtraVariable* site = find(out, "nexrad_adaptation_site_name");
      ASSERT_NE(site, nullptr) << rf.name;
      EXPECT_EQ(site->values, model::ArrayBuf(std::vector<std::string>{rf.site})) << rf.name;
    }
    EXPECT_TRUE(v.seal().has_value()) << rf.name;
  }
}

TEST(RealLevel2Volumes, Fm301TreeCarriesTheLevel2RootAndSweepAttributes) {
  for (const RealFile& rf : FILES) {
    const auto path = testing::shared_data() / "nexrad_l2" / rf.name;
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared data";
    const auto file = testing::read_file(path);
    auto read = read_volume_from_bytes(testing::view(file));
    ASSERT_TRUE(read.has_value()) << rf.name << ": " << read.error().message();
    NexradVolume nv;
    nv.volume = std::move(*read);
    nv.metadata = metadata_of_file(file);
    EXPECT_EQ(nv.metadata.vcp ? nv.metadata.vcp->pattern_number : 0, rf.pattern) << rf.name;
    auto view = fm301::VolumeView::build(nv.volume, fm301::ViewOptions{}, &nv);
    ASSERT_TRUE(view.has_value()) << rf.name << ": " << view.error().message();

    const AttrList expected_root = nv.root_attrs(false);
    ASSERT_EQ(expected_root.size(), rf.root_attrs) << rf.name;
    const auto& root = view->root().attrs;
    ASSERT_GE(root.size(), expected_root.size()) << rf.name;
    for (size_t i = 0; i < expected_root.size(); ++i) {
      const auto& got = root[root.size() - expected_root.size() + i];
      EXPECT_EQ(got.name.view(), expected_root[i].first) << rf.name;
      EXPECT_EQ(got.value, expected_root[i].second) << rf.name << " " << expected_root[i].first;
    }
    EXPECT_EQ(root.back().name, "actual_elevation_cuts") << rf.name;
    EXPECT_EQ(root.back().value.as_f64(), static_cast<double>(nv.volume.sweeps.size())) << rf.name;
    if (rf.pattern != 0) {
      EXPECT_EQ(root[root.size() - rf.root_attrs].name, "dynamic_scan_type") << rf.name;
    } else {
      EXPECT_EQ(root[root.size() - 2].name, "operational_mode") << rf.name;
    }

    // Sweep i carries the attributes of cut i; sweeps past the pattern's cuts carry none.
    size_t sweep = 0, with_attrs = 0;
    for (const auto& g : view->root().groups) {
      if (!g.name.view().starts_with("sweep_")) continue;
      const AttrList expected = nv.sweep_attrs(sweep, false);
      const size_t cuts = nv.metadata.vcp ? nv.metadata.vcp->cuts.size() : 0;
      EXPECT_EQ(expected.size(), sweep < cuts ? 9u : 0u) << rf.name << " sweep " << sweep;
      ASSERT_GE(g.attrs.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        const auto& got = g.attrs[g.attrs.size() - expected.size() + i];
        EXPECT_EQ(got.name.view(), expected[i].first) << rf.name << " sweep " << sweep;
        EXPECT_EQ(got.value, expected[i].second) << rf.name << " sweep " << sweep;
      }
      with_attrs += !expected.empty();
      ++sweep;
    }
    EXPECT_EQ(sweep, nv.volume.sweeps.size()) << rf.name;
    if (rf.pattern != 0) {
      EXPECT_GT(with_attrs, 0u) << rf.name;
    }
  }
}

}  // namespace real_volumes_test
}  // namespace mirvok_radar_io_nexrad::passthrough
