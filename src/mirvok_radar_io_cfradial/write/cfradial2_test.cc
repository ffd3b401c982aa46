// The FM301 writer: refusals, the fill-code search, chunking, attribute and name rules, and
// files read back by our own reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "mirvok_radar_base/sample_test.h"
#include "mirvok_radar_core/fm301/view.h"
#include "mirvok_radar_io_cfradial/test_util.h"
#include "mirvok_radar_io_cfradial/write/cfradial2.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io_cfradial::write {
namespace {

namespace model = mirvok_radar_core::model;
namespace fm = mirvok_radar_core::fm301;
namespace nc4 = mirvok_radar_hdf5::write::netcdf4;
using model::FieldData;
using model::FieldName;
using model::IntData;
using model::UniformRange;
using model::Volume;

// One sweep of `rays` rays × `gates` gates holding one field.
Volume volume_with(FieldData data, uint32_t rays, uint32_t gates, uint32_t field_gates, uint32_t first_gate = 0,
                   uint32_t stride = 1) {
  // Rays are one second apart and evenly spread in azimuth: four rays point to 0, 90, 180 and 270
  // degrees. field_gates, first_gate and stride may leave part of the sweep's gates uncovered,
  // which the NeedsFill cases rely on.
  Volume v;
  v.global_attrs.instrument_name = "TEST";
  v.time_reference = *model::Instant::from_civil(2024, 5, 1, 12, 0, 0);
  model::Sweep s;
  for (uint32_t r = 0; r < rays; ++r) s.push_ray(r * 1.0, 360.0f / static_cast<float>(rays) * static_cast<float>(r), 0.5f);
  s.range = UniformRange{gates, 125.0, 250.0};
  auto f = model::Field::make(FieldName::parse("DBZH"), first_gate, stride, field_gates, std::move(data));
  EXPECT_TRUE(s.add_field(std::move(f)));
  v.sweeps.push_back(std::move(s));
  return v;
}

// Leaves the fill code unset, so the writer has to find one if the field has gaps. An undetect
// code given here blocks that code in the search even when no value uses it.
template <class T>
FieldData ints(std::vector<T> values, std::optional<T> undetect = std::nullopt) {
  IntData<T> d;
  d.values = std::move(values);
  d.coding.transform = model::IcdScaleOffset{2.0f, 66.0f};
  d.coding.undetect = undetect;
  return FieldData(std::move(d));
}

std::vector<std::byte> as_bytes(const std::vector<uint8_t>& b) {
  std::vector<std::byte> out(b.size());
  std::memcpy(out.data(), b.data(), b.size());
  return out;
}

TEST(WriteFm301, Refusals) {
  EXPECT_EQ(write_cfradial2(Volume{}, {}).error().message(), "CfRadial cannot represent a volume without sweeps");
  // Tests both sides of the limit: a ray of 16385 gates is refused, and one of 16384 is written.
  auto wide = volume_with(ints<uint8_t>(std::vector<uint8_t>(16385, 1)), 1, 16385, 16385);
  EXPECT_EQ(write_cfradial2(wide, {}).error().message(), "too large: sweep 0: 16385 gates per ray (at most 16384)");
  auto widest = volume_with(ints<uint8_t>(std::vector<uint8_t>(16384, 1)), 1, 16384, 16384);
  EXPECT_TRUE(write_cfradial2(widest, {}));
  // All 256 codes used in present rows and one absent row: no code is left for the gap.
  std::vector<uint8_t> all(512);
  // Row 0 holds each code from 0 to 255 once. Row 1 stays at zero, but it is marked absent below,
  // so its content doesn't count.
  for (size_t i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  auto full = volume_with(ints<uint8_t>(all), 2, 256, 256);
  full.sweeps[0].fields[0].absent_rows = {1};
  EXPECT_EQ(write_cfradial2(full, {}).error().message(),
            "CfRadial cannot represent field DBZH: no free code for _FillValue (rows or gates without values)");
  full.sweeps[0].fields[0].absent_rows.clear();
  // Row 1 now holds every code too, and no row of the new volume is absent. Nothing needs a fill
  // code, so using all 256 codes must be written without an error and come back without a fill.
  for (size_t i = 0; i < 256; ++i) all[256 + i] = static_cast<uint8_t>(i);
  auto covered = volume_with(ints<uint8_t>(all), 2, 256, 256);
  auto bytes = write_cfradial2(covered, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = testing::decode_bytes(as_bytes(*bytes));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(std::get<IntData<uint8_t>>(back->sweeps[0].fields[0].data.base()).coding.fill);
}

// One run of choose_fill. The values are cut into rows of `gates`, so absent row 1 with 3 gates
// means values 3 to 5.
struct FillCase {
  const char* name;
  FieldData data;
  uint32_t gates;
  std::vector<uint32_t> absent;
  std::optional<int64_t> fill;  // none: no free code
};

// Integer data without a fill code and data whose coding has no valid_range both give -1. A signed
// field whose fill code is really -1 would look the same, so a case can't usefully expect that
// code.
int64_t fill_of(const model::Field& f) {
  return std::visit(
      [](const auto& d) -> int64_t {
        if constexpr (requires { d.coding.valid_range; }) return d.coding.fill ? static_cast<int64_t>(*d.coding.fill) : -1;
        else return -1;
      },
      f.data.base());
}

TEST(WriteFm301, FillSearch) {
  std::vector<int16_t> i16_both{-32768, 32767, 5, 6};
  // In the first case row 0 uses 0, so the search moves to 255. In the third, 0, 255 and 1 are
  // used, which leaves 2. In the fifth no value is -32768, yet the undetect code takes it. In the
  // sixth both ends are gone and the next step up is -32767.
  FillCase cases[] = {
      {"u8 max when 0 is used", ints<uint8_t>({0, 1, 2, 9, 9, 9}), 3, {1}, 255},
      {"u8 0 used only in an absent row", ints<uint8_t>({0, 0, 0, 7, 255, 8}), 3, {0}, 0},
      {"u8 min and max used", ints<uint8_t>({0, 255, 1, 3, 3, 3}), 3, {1}, 2},
      {"i8 minimum", ints<int8_t>({1, 2, 3, 4}), 2, {1}, -128},
      {"i16 max past the undetect minimum", ints<int16_t>({1, 2, 3, 4}, int16_t{-32768}), 2, {1}, 32767},
      {"i16 both ends taken goes on upward", ints<int16_t>({-32768, 32767, 1, 1, 1, 1}, int16_t{-32768}), 2, {2}, -32767},
      {"i32 minimum", ints<int32_t>({1, 2}), 1, {1}, INT32_MIN},
  };
  for (auto& c : cases) {
    auto f = model::Field::make(FieldName::parse("DBZH"), 0, 1, c.gates, std::move(c.data));
    f.absent_rows = c.absent;
    const bool ok = choose_fill(f);
    ASSERT_EQ(ok, c.fill.has_value()) << c.name;
    EXPECT_EQ(fill_of(f), *c.fill) << c.name;
    // Absent rows must still read as NoData once their cells hold the fill code.
    for (uint32_t row : c.absent) {
      for (uint32_t g = 0; g < c.gates; ++g) EXPECT_EQ(f.gate(row, g)->status, model::GateStatus::NoData) << c.name;
    }
  }
}

TEST(WriteFm301, FillCodeReachesTheFileAndLeavesTheCallerAlone) {
  // Row 2 holds the codes 4 and 5 and is made absent. Code 0 is used in row 0, so 255 becomes the
  // fill code.
  auto v = volume_with(ints<uint8_t>({0, 1, 2, 3, 4, 5, 6, 7}), 4, 2, 2);
  v.sweeps[0].fields[0].absent_rows = {2};
  auto bytes = write_cfradial2(v, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The fill code must have gone into the writer's clone: the caller's field still has none, and
  // value 4, the first cell of absent row 2, is untouched.
  EXPECT_FALSE(std::get<IntData<uint8_t>>(v.sweeps[0].fields[0].data.base()).coding.fill);
  EXPECT_EQ(std::get<IntData<uint8_t>>(v.sweeps[0].fields[0].data.base()).values[4], 4);
  auto back = testing::decode_bytes(as_bytes(*bytes));
  ASSERT_TRUE(back) << back.error().message();
  const auto& f = back->sweeps[0].fields[0];
  EXPECT_EQ(fill_of(f), 255);
  for (uint32_t r = 0; r < 4; ++r) {
    // Rows are compared under the same number, which works as long as the writer keeps the stored
    // ray order for this volume.
    for (uint32_t g = 0; g < 2; ++g) EXPECT_EQ(f.gate(r, g), v.sweeps[0].fields[0].gate(r, g)) << r << " " << g;
  }
}

TEST(WriteFm301, NeedsFill) {
  struct Case {
    const char* name;
    FieldData data;
    uint32_t rays, gates, field_gates, first, stride;
    std::vector<uint32_t> absent;
    bool needs;
  };
  // One gate short means 1 * 2 + 0 = 2 < 3. Starting at gate 1 reaches the end, 2 + 1 = 3, but
  // leaves gate 0 empty. Stride 2 reaches 2 * 2 = 4 of 4 gates. Two values at two gates a row make
  // one row for two rays. The float case has gaps of both kinds and still gives false, because it
  // doesn't store integer codes.
  Case cases[] = {
      {"covering every gate", ints<uint8_t>({1, 2, 3, 4}), 2, 2, 2, 0, 1, {}, false},
      {"one gate short", ints<uint8_t>({1, 2, 3, 4}), 2, 3, 2, 0, 1, {}, true},
      {"starting at gate 1", ints<uint8_t>({1, 2, 3, 4}), 2, 3, 2, 1, 1, {}, true},
      {"stride 2 over half the gates", ints<uint8_t>({1, 2, 3, 4}), 2, 4, 2, 0, 2, {}, false},
      {"an absent row", ints<uint8_t>({1, 2, 3, 4}), 2, 2, 2, 0, 1, {1}, true},
      {"fewer rows than rays", ints<uint8_t>({1, 2}), 2, 2, 2, 0, 1, {}, true},
      {"float storage", FieldData(model::FloatData<float>{{1, 2, 3, 4}, {}}), 2, 3, 2, 0, 1, {1}, false},
  };
  for (auto& c : cases) {
    auto v = volume_with(std::move(c.data), c.rays, c.gates, c.field_gates, c.first, c.stride);
    v.sweeps[0].fields[0].absent_rows = c.absent;
    EXPECT_EQ(needs_fill(v.sweeps[0].fields[0], v.sweeps[0]), c.needs) << c.name;
  }
}

// A group holding one field-backed variable of `rays` × `gates` elements of T.
template <class T>
struct FieldGroup {
  // The group's variable refers to this vector instead of owning the values, so the FieldGroup has
  // to stay alive while the group is in use. The group inside a copy would still refer to the
  // first object's vector.
  std::vector<T> values;
  fm::Group group;
  FieldGroup(uint64_t rays, uint64_t gates) : values(rays * gates) {
    group.name = "sweep_0";
    group.dims = {{"time", rays}, {"range", gates}};
    fm::Variable v;
    v.name = "DBZH";
    v.dims = {"time", "range"};
    v.values = fm::RefValues{fm::ArrayRef(std::span<const T>(values))};
    // Marks the variable as backed by a field; without a source, chunking() declines it.
    v.source = fm::FieldSource{0, 0};
    group.variables.push_back(std::move(v));
  }
};

template <class T>
std::optional<nc4::Chunking> chunks_of(uint64_t rays, uint64_t gates, uint32_t deflate, uint32_t level) {
  FieldGroup<T> g(rays, gates);
  nc4::NcWriter w;
  EXPECT_TRUE(write_group(w, 0, g.group, deflate, level));
  return w.groups[0].variables.at(0).chunking;
}

TEST(WriteFm301, Chunking) {
  // 720 * 1000 * 2 = 1,440,000 bytes stays under 4 MiB, so the whole variable is one chunk.
  auto a = chunks_of<int16_t>(720, 1000, 1, 4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->chunk, (std::vector<uint64_t>{720, 1000}));
  EXPECT_TRUE(a->shuffle);
  EXPECT_EQ(a->deflate, 4u);
  // 3600 * 2000 = 7,200,000 bytes pass 4 MiB, and at 2000 bytes a row 1048576 / 2000 gives 524
  // rows.
  auto b = chunks_of<int16_t>(3600, 1000, 1, 4);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->chunk, (std::vector<uint64_t>{524, 1000}));
  // One-byte elements aren't shuffled, and level 12 is cut to 9.
  auto c = chunks_of<uint8_t>(720, 1000, 1, 12);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->shuffle);
  EXPECT_EQ(c->deflate, 9u);
  // One row is 131073 * 8 = 1,048,584 bytes, 8 more than 1 MiB. Dividing would give 0 rows, so
  // this pins the lower bound of 1.
  auto d = chunks_of<double>(5, 131073, 1, 4);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->chunk, (std::vector<uint64_t>{1, 131073}));
  // deflate 0 turns chunking off, whatever the level.
  EXPECT_FALSE(chunks_of<int16_t>(720, 1000, 0, 4));
  // Without a field source a variable is stored whole.
  FieldGroup<int16_t> g(4, 4);
  g.group.variables[0].source.reset();
  nc4::NcWriter w;
  ASSERT_TRUE(write_group(w, 0, g.group, 1, 4));
  EXPECT_FALSE(w.groups[0].variables[0].chunking);
}

TEST(WriteFm301, AttributesAreFilteredAndMapped) {
  fm::Group g;
  // Four of these eight remain. The two reserved names go, a/b turns into a_b and shuts out the
  // later a_b, and the empty numeric array is dropped while the empty string array stays.
  g.attrs = {{"_NCProperties", model::AttrValue(std::string("x"))},
             {"CLASS", model::AttrValue(std::string("x"))},
             {"a/b", model::AttrValue(std::string("first"))},
             {"a_b", model::AttrValue(std::string("second"))},
             {"empty_numbers", model::AttrValue(model::ArrayBuf(std::vector<float>{}))},
             {"empty_texts", model::AttrValue(model::ArrayBuf(std::vector<std::string>{}))},
             {"flag", model::AttrValue(true)},
             {"n", model::AttrValue(model::ScalarValue(uint64_t{7}))}};
  nc4::NcWriter w;
  ASSERT_TRUE(write_group(w, 0, g, 1, 4));
  const auto& attrs = w.groups[0].attrs;
  ASSERT_EQ(attrs.size(), 4u);
  EXPECT_EQ(attrs[0].first, "a_b");
  EXPECT_EQ(std::get<nc4::NcAttr::Text>(attrs[0].second.v).text, "first");
  EXPECT_EQ(attrs[1].first, "empty_texts");
  EXPECT_TRUE(std::get<nc4::NcAttr::Strings>(attrs[1].second.v).texts.empty());
  EXPECT_EQ(std::get<nc4::NcAttr::Text>(attrs[2].second.v).text, "true");
  // A scalar comes out as an array of one element that keeps its own type.
  EXPECT_EQ(std::get<std::vector<uint64_t>>(std::get<nc4::NcAttr::Array>(attrs[3].second.v).data.v), std::vector<uint64_t>{7});
}

TEST(WriteFm301, NameRules) {
  {
    // The child group gets the name of a variable in the same group. Variables go in before
    // children, so the child is the one refused and the variable is already in the writer:
    // write_group doesn't undo its work on an error.
    FieldGroup<float> g(2, 2);
    fm::Group child;
    child.name = "DBZH";
    g.group.groups.push_back(std::move(child));
    nc4::NcWriter w;
    auto r = write_group(w, 0, g.group, 1, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "duplicate name \"DBZH\"");
    EXPECT_EQ(w.groups[0].variables.size(), 1u);
  }
  {
    // The dimension comes from the root; the sweep group declares none.
    fm::Group root;
    root.dims = {{"time", 2}, {"range", 2}};
    FieldGroup<float> g(2, 2);
    g.group.dims.clear();
    // Moving the group leaves g.values where it is, so g still has to outlive the write_group
    // call.
    root.groups.push_back(std::move(g.group));
    nc4::NcWriter w;
    ASSERT_TRUE(write_group(w, 0, root, 1, 4));
    // Group 1 is the sweep group. Its variable passes the size check because that lookup climbs to
    // the root, but chunking() looks in the group itself, finds no sizes and chooses no chunks.
    EXPECT_FALSE(w.groups[1].variables[0].chunking);
    EXPECT_TRUE(std::move(w).finish());
  }
  {
    FieldGroup<float> g(2, 2);
    // Removes range, the last dimension. The group has no parent that could supply it, so the
    // lookup runs out of groups and fails.
    g.group.dims.pop_back();
    nc4::NcWriter w;
    EXPECT_EQ(write_group(w, 0, g.group, 1, 4).error().message(), "invalid value: variable DBZH: dimension range is not defined");
  }
}

TEST(WriteFm301, FractionalReferenceShiftsTimes) {
  auto v = volume_with(ints<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8}), 4, 2, 2);
  // With a reference of 12:00:00.75, ray 1 at 1.0 seconds has to be written as 1.75 seconds after
  // 12:00:00.
  v.time_reference = *model::Instant::from_civil(2024, 5, 1, 12, 0, 0, 750000000);
  auto bytes = write_cfradial2(v, {});
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = testing::decode_bytes(as_bytes(*bytes));
  ASSERT_TRUE(back) << back.error().message();
  // The raw times of the two volumes differ by the shift, so full instants are compared.
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(back->instant(back->sweeps[0].time[r]), v.instant(v.sweeps[0].time[r])) << r;
  // The shift was made on the writer's clone, so the caller's reference keeps its fraction.
  EXPECT_EQ(v.time_reference.nanosecond, 750000000u);
}

std::vector<std::vector<uint32_t>> view_orders(const Volume& v) {
  // These options have to match the ones write_cfradial2 passes under default write options, or
  // the order found here could differ from the one in the file.
  auto view = fm::VolumeView::build(v, fm::ViewOptions{true, false, true}, nullptr);
  EXPECT_TRUE(view);
  return view_ray_orders(*view);
}

// Every gate of every field read back from the written file equals the source's (under the
// sanitizers, where each gate read costs about ten times as much, on every SAMPLE_STRIDE-th ray).
void expect_same_gates(const Volume& src, const Volume& back) {
  // A failed ASSERT returns from this helper alone; the calling test goes on with its next file.
  ASSERT_EQ(back.sweeps.size(), src.sweeps.size());
  const auto orders = view_orders(src);
  for (size_t s = 0; s < src.sweeps.size(); ++s) {
    const auto& a = src.sweeps[s];
    const auto& b = back.sweeps[s];
    ASSERT_EQ(b.ray_count(), a.ray_count());
    const auto& order = orders[s];
    for (const auto& f : a.fields) {
      const auto* g = b.field(f.name);
      ASSERT_NE(g, nullptr) << f.name.as_str();
      ASSERT_EQ(order.size(), a.ray_count());
      // Offset of the source field's first gate within the field read back. If the source starts
      // at gate 3 and the written field at gate 0, source gate k is found at k + 3. A source that
      // starts no later than the written field gives 0.
      const uint32_t start = f.first_gate - std::min(f.first_gate, g->first_gate);
      for (uint32_t j = 0; j < order.size(); j += mirvok_radar_base::testing::SAMPLE_STRIDE) {
        // Row j of the file came from stored row r; the exact azimuth match below confirms the
        // pairing before gates are compared.
        const uint32_t r = order[j];
        ASSERT_EQ(b.azimuth[j], a.azimuth[r]);
        for (uint32_t k = 0; k < f.gates; ++k) {
          const auto x = f.gate(r, k);
          const auto y = g->gate(j, k + start);
          ASSERT_TRUE(x && y);
          // This separates finite values from everything else. NaN, NoData and the other statuses
          // count as equal to each other here, while finite values must match exactly.
          ASSERT_EQ(x->status == model::GateStatus::Value && std::isfinite(x->value),
                    y->status == model::GateStatus::Value && std::isfinite(y->value))
              << f.name.as_str() << " " << s << " " << r << " " << k;
          if (x->status == model::GateStatus::Value && std::isfinite(x->value)) {
            ASSERT_EQ(x->value, y->value) << f.name.as_str() << " " << s << " " << r << " " << k;
          }
        }
      }
    }
  }
}

TEST(WriteFm301, RealFilesReadBackEqual) {
  const auto dir = testing::shared_data();
  const std::filesystem::path files[] = {dir / "nexrad_l2" / "KLBB20160601_150025_V06",
                                         dir / "cfradial1" / "example_cfradial_ppi.nc",
                                         dir / "cfradial2" / "cfrad2.20140703_215739.317_to_20140703_215757.406_KLTX_SUR.nc"};
  for (const auto& path : files) {
    // GTEST_SKIP returns from the whole test, so one missing path also leaves out the files after
    // it.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared data";
    const auto raw = testing::read_file(path);
    std::optional<Volume> v;
    // Files under nexrad_l2 come in through the NEXRAD reader, so they test a change of format.
    // The other two are read by the same reader that later decodes the result.
    if (path.parent_path().filename() == "nexrad_l2") {
      auto r = mirvok_radar_io_nexrad::read_volume_from_bytes(raw);
      ASSERT_TRUE(r) << r.error().message();
      v.emplace(std::move(*r));
    } else {
      auto r = testing::decode_bytes(raw);
      ASSERT_TRUE(r) << r.error().message();
      v.emplace(std::move(*r));
    }
    auto bytes = write_cfradial2(*v, {});
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = testing::decode_bytes(as_bytes(*bytes));
    ASSERT_TRUE(back) << path << ": " << back.error().message();
    // Names the file in failures raised inside the helper, which isn't given the path.
    SCOPED_TRACE(path.filename().string());
    expect_same_gates(*v, *back);
  }
}

}  // namespace
}  // namespace mirvok_radar_io_cfradial::write
