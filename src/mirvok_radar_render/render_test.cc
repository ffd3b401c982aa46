/*
 * Tests both renderers, the whole-image one and the cached viewport, on small synthetic volumes
 * whose pixels can be worked out by hand. Expected colours come from the same built-in tables the
 * renderers use, so the tests pin which gate and which ray a pixel shows rather than the colours
 * themselves. One test repaints whole images with a plain per-pixel loop and demands identical
 * bytes. The viewport tests build a cache from a volume first and render with it afterwards, then
 * change the volume or the request in between to see which mismatch is reported.
 */
#include "mirvok_radar_render/render.h"

#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "mirvok_radar_render/color/builtin.h"
#include "mirvok_radar_render/color/sampler.h"
#include "mirvok_radar_render/rows.h"
#include "mirvok_radar_render/test_volume.h"
#include "mirvok_radar_render/viewport.h"

namespace mirvok_radar_render {
namespace {

using color::Rgba;
using color::TRANSPARENT;
using mirvok_radar_core::model::ExplicitRange;
using mirvok_radar_core::model::IntCoding;
using namespace testing;

// Rows run from the top. The row is widened to size_t before multiplying, so the offset is not
// computed in 32 bits.
Rgba pixel(const RgbaImage& img, uint32_t col, uint32_t row) {
  Rgba p;
  std::memcpy(p.data(), img.rgba.data() + (size_t{row} * img.width + col) * 4, 4);
  return p;
}

// Ray i points at i degrees, so row numbers and azimuths agree.
std::vector<float> every_degree() {
  std::vector<float> az;
  for (int i = 0; i < 360; ++i) az.push_back(static_cast<float>(i));
  return az;
}

// 360 rays, 100 gates of 1 km from 0 to 100 km, every gate 30 dBZ.
Volume uniform_volume() {
  // The first gate is centred at 500 m, so with 1000 m spacing the gates cover 0 to 100 km without
  // a gap.
  Sweep s = sweep_of(every_degree(), 100, 500.0, 1000.0);
  EXPECT_TRUE(s.add_field(float_field("DBZH", 100, std::vector<float>(360 * 100, 30.0f))).has_value());
  return volume_of(std::move(s));
}

TEST(RenderFieldImage, UniformFieldFillsTheDataCircle) {
  const auto volume = uniform_volume();
  const Rgba expected = color::builtin_reflectivity_table().sample(30.0f);
  for (uint8_t fraction : {100, 50}) {
    auto img = render_field_image(volume, 0, FieldName::parse("DBZH"), 256, fraction);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->width, 256u);
    ASSERT_EQ(img->rgba.size(), 256u * 256u * 4u);
    // The centre of a 256-pixel image is (256 - 1) / 2. The circle's radius is then 127.5 pixels
    // at fraction 100 and 63.75 at 50.
    const double c = 127.5;
    const double radius = c * fraction / 100.0;
    size_t painted = 0;
    for (uint32_t r = 0; r < 256; ++r) {
      for (uint32_t col = 0; col < 256; ++col) {
        // The last gate ends at 100 km; the rim of the circle is half a gate further out.
        const double frac = std::hypot(col - c, c - r) / radius * 100.5 / 100.0;
        const auto p = pixel(*img, col, r);
        // A fraction of 1 marks 100 km, where rounding moves on to gate 100, which does not exist.
        // Pixels between 0.995 and 1.001 are left unchecked, since float rounding may put them on
        // either side.
        if (frac < 0.995) {
          ASSERT_EQ(p, expected) << col << "," << r;
        } else if (frac > 1.001) {
          ASSERT_EQ(p, TRANSPARENT) << col << "," << r;
        }
        painted += p != TRANSPARENT;
      }
    }
    // Rules out an image with nothing painted.
    EXPECT_GT(painted, 0u);
  }
  // With range fraction 100 the circle reaches the middle of each edge (but not the corners).
  auto full = render_field_image(volume, 0, FieldName::parse("DBZH"), 256, 100);
  // The corner is about 180 pixels from the centre, well past the radius of 127.5.
  EXPECT_EQ(pixel(*full, 0, 0), TRANSPARENT);
}

// Derived fields with reflectivity units draw with the reflectivity table, whatever their
// name; a derived field in other units keeps the generic one.
TEST(RenderFieldImage, DerivedReflectivitiesDrawAsReflectivity) {
  Sweep s = sweep_of(every_degree(), 100, 500.0, 1000.0);
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"CREF", "dBZ"}, {"LLCREF", "dBZ"}, {"ET", "m"}, {"REF_GRAD_R", "dBZ/km"}};
  for (const auto& [name, units] : fields) {
    Field f = float_field(name, 100, std::vector<float>(360 * 100, 30.0f));
    // The quantity is set to Other so that it cannot lead to the reflectivity table; the units
    // have to.
    f.quantity = mirvok_radar_core::model::Quantity::Other;
    f.attrs.units = std::string(units);
    ASSERT_TRUE(s.add_field(std::move(f)).has_value());
  }
  const auto volume = volume_of(std::move(s));
  const Rgba reflectivity = color::builtin_reflectivity_table().sample(30.0f);
  const Rgba generic = color::builtin_generic_table().sample(30.0f);
  // If both tables gave the same colour at 30, the comparisons below could not tell which one was
  // used.
  ASSERT_NE(reflectivity, generic);
  for (const auto& [name, units] : fields) {
    auto img = render_field_image(volume, 0, FieldName::parse(name), 64, 100);
    ASSERT_TRUE(img.has_value());
    // Each gate holds 30, so it does not matter which one lies under the pixel next to the centre.
    // Units of dBZ/km must not be taken for dBZ.
    EXPECT_EQ(pixel(*img, 32, 32), units == "dBZ" ? reflectivity : generic) << name;
  }
}

TEST(RenderFieldImage, SingleRayColoursEveryDirectionByRange) {
  // One ray at 90 degrees with values rising along the range: every direction shows that ray.
  Sweep s = sweep_of({90.0f}, 10, 500.0, 1000.0);
  std::vector<float> values;
  // Gate g holds 10 + 6g, so each ring has its own value and a pixel off by one gate reads a
  // different one.
  for (int g = 0; g < 10; ++g) values.push_back(10.0f + 6.0f * static_cast<float>(g));
  values[4] = NAN;  // a gap: no other candidate, so its ring stays empty
  ASSERT_TRUE(s.add_field(float_field("DBZH", 10, values)).has_value());
  const auto volume = volume_of(std::move(s));
  auto img = render_field_image(volume, 0, FieldName::parse("DBZH"), 64, 100);
  ASSERT_TRUE(img.has_value());
  const auto table = color::builtin_reflectivity_table();
  const float c = 31.5f;
  const float radius = c;
  // 500 m plus 10 gates of 1000 m, the same sum the renderer forms.
  const float max_range = 10500.0f;
  for (uint32_t r = 0; r < 64; ++r) {
    for (uint32_t col = 0; col < 64; ++col) {
      const float x = static_cast<float>(col) - c;
      const float y = c - static_cast<float>(r);
      // The fused form rounds once. Writing x * x + y * y could differ in the last bit and move a
      // pixel on a gate edge to the other ring.
      const float d2 = std::fma(x, x, y * y);
      Rgba want = TRANSPARENT;
      if (d2 <= radius * radius) {
        // For column 52, row 32 the offset is 20.5 and -0.5, a distance of 20.51 pixels. That is
        // 10500 × 20.51 / 31.5 = 6835 m, and (6835 - 500) / 1000 rounds to gate 6.
        const auto gate = static_cast<int64_t>(std::round((max_range * (std::sqrt(d2) / radius) - 500.0f) / 1000.0f));
        // At the rim the formula gives gate 10, one past the last, so the outermost ring stays
        // transparent although it lies inside the circle.
        if (gate >= 0 && gate < 10 && !std::isnan(values[static_cast<size_t>(gate)])) {
          want = table.sample(values[static_cast<size_t>(gate)]);
        }
      }
      ASSERT_EQ(pixel(*img, col, r), want) << col << "," << r;
    }
  }
}

TEST(RenderFieldImage, NextCandidateShowsThroughAndCodedStorage) {
  // Two rays in one bin: the longer one (row 1) is tried first, its missing gate lets row 0 show.
  IntCoding<uint8_t> coding;
  coding.fill = 0;
  coding.range_folded = 1;
  // A code c stands for (c - 66) / 2, so 130 is 32 dBZ and 150 is 42 dBZ.
  coding.transform = mirvok_radar_core::model::IcdScaleOffset{2.0f, 66.0f};
  Sweep s = sweep_of({45.0f, 45.02f}, 4, 500.0, 1000.0);
  // row 0: codes 130 (32 dBZ) everywhere; row 1: gate 1 fill, gate 2 range folded, 3 valid.
  ASSERT_TRUE(s.add_field(int_field<uint8_t>("DBZH", 4, {130, 130, 130, 0, 140, 0, 1, 150}, coding)).has_value());
  // Gate 3 is fill in row 0 and valid in row 1, so row 1 reaches further out and only it can
  // colour that gate.
  const auto volume = volume_of(std::move(s));
  auto img = render_field_image(volume, 0, FieldName::parse("DBZH"), 64, 100);
  ASSERT_TRUE(img.has_value());
  const auto palette = color::build_byte_palette(coding, color::builtin_reflectivity_table());
  // Straight up the image (north) at the range of gate 1 and gate 2.
  const float c = 31.5f;
  // The maximum range is 500 + 4 × 1000 = 4500 m. Gate 1 lies at 1500 m, a third of the radius, so
  // its row is 31.5 - 10.5 = 21; gates 2 and 3 fall on rows 14 and 7.
  const auto at_gate = [&](int gate) {
    const float frac = (500.0f + 1000.0f * static_cast<float>(gate)) / 4500.0f;
    return pixel(*img, 32, static_cast<uint32_t>(std::lround(c - frac * c)));
  };
  EXPECT_EQ(at_gate(1), palette[130]);  // row 1 holds fill there
  // Unlike fill, a range-folded code is painted and hides the valid code of row 0 behind it.
  EXPECT_EQ(at_gate(2), palette[1]);    // range folded code: the palette's colour
  EXPECT_EQ(palette[1], color::DEFAULT_RANGE_FOLDED);
  EXPECT_EQ(at_gate(3), palette[150]);
}

TEST(RenderFieldImage, Errors) {
  auto volume = uniform_volume();
  // The volume is captured by reference, so each later call sees the changes made to it in
  // between.
  const auto msg = [&](std::string_view name, uint32_t size = 64) {
    auto r = render_field_image(volume, 0, FieldName::parse(name), size, 94);
    return r ? std::string("ok") : r.error().message();
  };
  // Field names are matched with their case.
  EXPECT_EQ(msg("dbzh"), "field dbzh is not available in sweep 0");
  EXPECT_EQ(msg("DBZH", 10), "ok");
  EXPECT_EQ(render_field_image(volume, 0, FieldName::parse("DBZH"), 10, 94)->width, 64u);
  auto& f = volume.sweeps[0].fields[0];
  // Listing all 360 rows as absent leaves the field nothing to draw.
  for (uint32_t r = 0; r < 360; ++r) f.absent_rows.push_back(r);
  EXPECT_EQ(msg("DBZH"), "field DBZH in sweep 0 has no decoded rows");
  // The row check comes before the geometry check, so the list has to be emptied for the next
  // error to be reached.
  f.absent_rows.clear();
  // The range list has two entries, and a first gate of 5 lies beyond it.
  f.first_gate = 5;
  volume.sweeps[0].range = ExplicitRange{{100.0f, 200.0f}};
  EXPECT_EQ(msg("DBZH"), "field DBZH in sweep 0 has no gate geometry on the sweep range");
}

TEST(RenderFieldImage, OversizedBufferIsRefusedBeforeAllocating) {
  // 4294967295² × 4 overflows 64 bits: refused with the largest expected length, nothing allocated.
  const auto volume = uniform_volume();
  // The square alone, 4294967295², still fits 64 bits; the multiplication by 4 is what overflows.
  auto r = render_field_image(volume, 0, FieldName::parse("DBZH"), std::numeric_limits<uint32_t>::max(), 94);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "RGBA buffer has 0 bytes, expected 18446744073709551615 for 4294967295x4294967295");
  EXPECT_FALSE(image_bytes(std::numeric_limits<uint32_t>::max()).has_value());
  EXPECT_EQ(image_bytes(8192), size_t{8192} * 8192 * 4);
}

TEST(RenderFieldImage, SameImageAtAnyThreadCount) {
  Sweep s = sweep_of(every_degree(), 300, 2125.0, 250.0);
  std::vector<float> v(360 * 300);
  // 7919 and 700 share no factor, so the values run through all 700 tenths from -5.0 to 64.9 and
  // neighbouring gates differ. A gate or ray mix-up between threads would show.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 7919) % 700) / 10.0f - 5.0f;
  ASSERT_TRUE(s.add_field(float_field("DBZH", 300, v)).has_value());
  const auto volume = volume_of(std::move(s));
  std::vector<uint8_t> one;
  {
    // The inner block matters: while several limits are alive TBB applies the smallest, so this
    // one has to end before the limit of 8 can take effect.
    tbb::global_control g(tbb::global_control::max_allowed_parallelism, 1);
    one = render_field_image(volume, 0, FieldName::parse("DBZH"), 512, 94)->rgba;
  }
  tbb::global_control g(tbb::global_control::max_allowed_parallelism, 8);
  EXPECT_EQ(render_field_image(volume, 0, FieldName::parse("DBZH"), 512, 94)->rgba, one);
}

// The image painted one pixel at a time, straight from the pixel-to-gate and candidate rules.
template <class Color>
std::vector<uint8_t> painted_pixel_by_pixel(uint32_t side, uint8_t fraction, const GateGeometry& gates,
                                            const AzimuthLookup& lookup, size_t stride, const Color& color) {
  // Starts transparent, so the pixels skipped below need no write.
  std::vector<uint8_t> out(size_t{side} * side * 4, 0);
  const auto g = RasterGeometry::make(side, fraction, gates);
  const auto first = static_cast<float>(gates.first_gate_m);
  // The spacing is held to at least 1 m. With a first gate at 0.2 m and 97 gates of 0.25 m the
  // range is 24.45 m, so the rim gives (24.45 - 0.2) / 1, gate 24, and gates beyond that are never
  // shown.
  const float spacing = std::max(static_cast<float>(gates.gate_spacing_m), 1.0f);
  for (uint32_t r = 0; r < side; ++r) {
    for (uint32_t c = 0; c < side; ++c) {
      // x grows to the east and y to the north, while rows grow downwards, hence the swapped
      // subtraction.
      const float x = static_cast<float>(c) - g.center_x, y = g.center_y - static_cast<float>(r);
      const float d2 = std::fma(x, x, y * y);
      if (d2 > g.radius_px_sq) continue;
      const auto gate = mirvok_radar_base::saturating_round<int64_t>(
          (g.max_range_m * (std::sqrt(d2) / g.radius_px) - first) / spacing);
      // The sign is tested before the cast, which would turn a negative gate into a huge one.
      // Negative gates occur near the radar: with the first gate at 2125 m and 250 m spacing the
      // centre gives about -8.5.
      if (gate < 0 || static_cast<uint64_t>(gate) >= gates.gate_count) continue;
      const size_t bin = exact_bin_for_xy(x, y);
      // A bin without candidate rays stays transparent.
      if (lookup.bin(bin).count == 0) continue;
      paint_pixel(out.data() + (size_t{r} * side + c) * 4, lookup.bin(bin), stride, static_cast<size_t>(gate), color);
    }
  }
  return out;
}

// Pixels painted together with their mirrors get what each gets on its own: even and odd sides,
// float values with gaps and one-byte codes, rays of uneven spacing and gate spacing below 1 m.
TEST(RenderFieldImage, SameBytesAsPaintingEveryPixelAlone) {
  // The fixed seed makes each run use the same rays and values.
  std::mt19937 rng(11);
  std::vector<float> az;
  // Steps are 0.5, 1.2 or 1.9 degrees, so some directions have more rays close by than others.
  for (float a = 0.0f; a < 360.0f; a += 0.5f + 0.7f * static_cast<float>(rng() % 3)) az.push_back(a);
  const uint32_t gates = 97;
  std::vector<float> values(az.size() * gates);
  std::vector<uint8_t> codes(az.size() * gates);
  for (size_t i = 0; i < values.size(); ++i) {
    // About one gate in five is missing, which makes the painter fall back to other candidate rays
    // often.
    values[i] = rng() % 5 == 0 ? NAN : static_cast<float>(rng() % 800) / 10.0f - 10.0f;
    // The codes span the whole byte, so undetect and range-folded codes turn up among the valid
    // ones.
    codes[i] = static_cast<uint8_t>(rng());
  }
  IntCoding<uint8_t> coding;
  coding.transform = mirvok_radar_core::model::IcdScaleOffset{2.0f, 66.0f};
  coding.undetect = 0;
  coding.range_folded = 1;
  struct Case {
    const char* name;
    double first_m, spacing_m;
  };
  for (const Case& k : {Case{"km gates", 2125.0, 250.0}, Case{"sub-metre gates", 0.2, 0.25}}) {
    Sweep s = sweep_of(az, gates, k.first_m, k.spacing_m);
    ASSERT_TRUE(s.add_field(float_field("DBZH", gates, values)).has_value());
    ASSERT_TRUE(s.add_field(int_field<uint8_t>("DBZC", gates, codes, coding)).has_value());
    const auto volume = volume_of(std::move(s));
    const Sweep& sweep = volume.sweeps[0];
    const auto table = color::builtin_reflectivity_table();
    const auto sampler = table.sampler();
    const Field& f = *sweep.field(FieldName::parse("DBZH"));
    const Field& c = *sweep.field(FieldName::parse("DBZC"));
    // Each field gets its own lookup, because the gaps differ and the lookup is built from the
    // field as well as the azimuths.
    const AzimuthLookup float_lookup(sweep.azimuth, f), code_lookup(sweep.azimuth, c);
    const auto& fd = std::get<FloatData<float>>(f.data.base());
    const auto& cd = std::get<IntData<uint8_t>>(c.data.base());
    const auto palette = color::build_byte_palette(cd.coding, table);
    // The slow painter takes these colour sources, built from the same values, sampler and palette
    // that the fast functions receive, so a difference can only come from choosing gates and rays.
    const SampledColor<float, mirvok_radar_core::model::FloatCoding<float>> by_value{fd.values, fd.coding, sampler};
    const PaletteColor<uint8_t> by_code{cd.values, palette};
    // With an even side the centre falls between pixels and each has distinct mirrors. With an odd
    // side the middle row and column are their own mirrors.
    for (const uint32_t side : {64u, 65u, 300u, 1023u}) {
      for (const uint8_t fraction : {uint8_t{94}, uint8_t{100}}) {
        // Computed from the float field but used for the codes too, as both have the same gates on
        // the same sweep.
        const auto geometry = *gate_geometry(sweep, f);
        const auto raster = RasterGeometry::make(side, fraction, geometry);
        std::vector<uint8_t> got(size_t{side} * side * 4, 0);
        render_float_storage(std::span(got), raster, geometry, float_lookup, gates, std::span<const float>(fd.values),
                             fd.coding, sampler, false);
        EXPECT_EQ(got, painted_pixel_by_pixel(side, fraction, geometry, float_lookup, gates, by_value))
            << k.name << " floats " << side << " " << int{fraction};
        // Old bytes are left in the buffer on purpose: with the last argument true the renderer
        // has to clear them, and any 7 left over breaks the comparison.
        std::fill(got.begin(), got.end(), uint8_t{7});
        render_compact_storage(std::span(got), raster, geometry, code_lookup, gates, std::span<const uint8_t>(cd.values),
                               std::span<const Rgba>(palette), true);
        EXPECT_EQ(got, painted_pixel_by_pixel(side, fraction, geometry, code_lookup, gates, by_code))
            << k.name << " codes " << side << " " << int{fraction};
      }
    }
  }
}

// ---- Viewport ------------------------------------------------------------------------------

ViewportRequest whole_image(uint32_t side, std::string_view name = "DBZH") {
  ViewportRequest q;
  q.field_name = FieldName::parse(name);
  q.side = side;
  q.center_x = q.center_y = (static_cast<float>(side) - 1.0f) * 0.5f;
  q.km_per_px_x = q.km_per_px_y = 100.0f / ((static_cast<float>(side) - 1.0f) * 0.5f);
  return q;
}

TEST(Viewport, PaintsTheDataCircleAndClearsRows) {
  const auto volume = uniform_volume();
  const auto set = color::ColorTableSet::make_default();
  auto cache = ViewportFieldCache::make(volume, 0, FieldName::parse("DBZH"), set);
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(cache->storage_kind(), "float32");
  // Filled with 7 so that a pixel the renderer failed to clear would not pass for transparent.
  std::vector<uint8_t> buffer(64 * 64 * 4, 7);
  ASSERT_TRUE(render_viewport(*cache, volume, whole_image(64), buffer).has_value());
  RgbaImage img{64, 64, buffer};
  EXPECT_EQ(pixel(img, 32, 32), set.table(0).sample(30.0f));
  EXPECT_EQ(pixel(img, 0, 0), TRANSPARENT);  // cleared, outside the circle
}

TEST(Viewport, RotationTurnsTheView) {
  // Ray at 270 degrees only has data; with sine 1 and cosine 0 it shows straight above the radar.
  Sweep s = sweep_of({0.0f, 90.0f, 180.0f, 270.0f}, 10, 500.0, 1000.0);
  std::vector<float> v(40, NAN);
  // Row 3, the ray at 270 degrees, occupies values 30 to 39; the other three rays hold only gaps.
  for (int g = 0; g < 10; ++g) v[30 + g] = 40.0f;
  ASSERT_TRUE(s.add_field(float_field("DBZH", 10, v)).has_value());
  const auto volume = volume_of(std::move(s));
  auto cache = ViewportFieldCache::make(volume, 0, FieldName::parse("DBZH"), color::ColorTableSet::make_default());
  ASSERT_TRUE(cache.has_value());
  auto q = whole_image(65);
  // The centre of a 65-pixel image is 32, so 10 km reach to the edge.
  q.km_per_px_x = q.km_per_px_y = 10.0f / 32.0f;
  std::vector<uint8_t> buffer(65 * 65 * 4);
  ASSERT_TRUE(render_viewport(*cache, volume, q, buffer).has_value());
  RgbaImage north_up{65, 65, buffer};
  // 22 pixels west is 6.875 km, which rounds to gate 6 of the ray with data.
  EXPECT_NE(pixel(north_up, 10, 32), TRANSPARENT);  // west of the radar
  EXPECT_EQ(pixel(north_up, 32, 10), TRANSPARENT);
  q.rotation_sin = 1.0f;
  q.rotation_cos = 0.0f;
  // The rotation belongs to the request, so the same cache serves both views. The buffer is reused
  // too, and the last check holds only if the first picture was cleared.
  ASSERT_TRUE(render_viewport(*cache, volume, q, buffer).has_value());
  RgbaImage turned{65, 65, buffer};
  EXPECT_NE(pixel(turned, 32, 10), TRANSPARENT);
  EXPECT_EQ(pixel(turned, 10, 32), TRANSPARENT);
}

TEST(Viewport, CacheRefusals) {
  auto volume = uniform_volume();
  const auto set = color::ColorTableSet::make_default();
  auto cache = *ViewportFieldCache::make(volume, 0, FieldName::parse("DBZH"), set);
  // Fills the buffer with 9 and requires it unchanged, so a refused request must be turned down
  // before any row is cleared or painted.
  const auto refusal = [&](const Volume& v, ViewportRequest q, size_t len) {
    std::vector<uint8_t> buffer(len, 9);
    auto r = render_viewport(cache, v, q, buffer);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 9; }));
    return r ? std::string("ok") : r.error().message();
  };
  EXPECT_EQ(refusal(volume, whole_image(8), 8 * 8 * 4 - 1), "RGBA buffer has 255 bytes, expected 256 for 8x8");
  // A side of 0 is treated as 1, which needs 4 bytes.
  EXPECT_EQ(refusal(volume, whole_image(0), 0), "RGBA buffer has 0 bytes, expected 4 for 1x1");
  auto other_sweep = whole_image(8);
  other_sweep.sweep_index = 1;
  EXPECT_EQ(refusal(volume, other_sweep, 256), "viewport render cache is for sweep 0, expected sweep 1");
  EXPECT_EQ(refusal(volume, whole_image(8, "VRADH"), 256), "viewport render cache is for DBZH, expected VRADH");
  auto other_table = whole_image(8);
  const auto generic = color::builtin_generic_table();
  // Only a pointer goes into the request, so the table has to outlive the call.
  other_table.table = &generic;
  EXPECT_EQ(refusal(volume, other_table, 256), "viewport sample cache was built with a different colour table");
  // An equal copy of the volume is another volume.
  const Volume copy = volume.clone();
  EXPECT_EQ(refusal(copy, whole_image(8), 256), "viewport render cache belongs to a different radar volume");
  // A volume later built at the same address is not the cached one either.
  const uint64_t before = volume.stamp.id();
  // Building the new volume in the same memory gives it the same address and equal contents, so
  // only the stamp can tell the two apart.
  volume.~Volume();
  new (&volume) Volume(uniform_volume());
  EXPECT_NE(volume.stamp.id(), before);
  EXPECT_EQ(refusal(volume, whole_image(8), 256), "viewport render cache belongs to a different radar volume");
  // Storage changed after the cache was built.
  auto fresh = *ViewportFieldCache::make(volume, 0, FieldName::parse("DBZH"), set);
  // The cache is rebuilt for the new volume first; otherwise the volume mismatch would be reported
  // again. The lambda refers to this variable and sees the new cache.
  cache = std::move(fresh);
  // The number of values stays at 360 × 100 and only the element type changes, from float to
  // one-byte codes.
  volume.sweeps[0].fields[0].data = FieldData(IntData<uint8_t>{std::vector<uint8_t>(36000, 100), {}});
  EXPECT_EQ(refusal(volume, whole_image(8), 256), "viewport render cache storage no longer matches the field storage");
  volume.sweeps.clear();
  EXPECT_EQ(refusal(volume, whole_image(8), 256), "sweep index 0 is out of range for 0 sweeps");
}

TEST(Viewport, WideCodesPastTheCachedPaletteDrawNothing) {
  // The cache's wide palette covers codes up to 10; codes written later beyond it stay transparent.
  IntCoding<uint16_t> coding;
  coding.transform = mirvok_radar_core::model::IcdScaleOffset{1.0f, 0.0f};
  Sweep s = sweep_of(every_degree(), 4, 500.0, 1000.0);
  ASSERT_TRUE(s.add_field(int_field<uint16_t>("DBZH", 4, std::vector<uint16_t>(360 * 4, 10), coding)).has_value());
  auto volume = volume_of(std::move(s));
  auto cache = *ViewportFieldCache::make(volume, 0, FieldName::parse("DBZH"), color::ColorTableSet::make_default());
  // Codes 0 to 10 make eleven entries.
  ASSERT_EQ(std::get<WidePalette>(cache.samples()).colors.size(), 11u);
  // Writing into the existing vector keeps the storage type and length, so the cache is still
  // accepted and the renderer meets codes it has no colour for.
  auto& codes = std::get<IntData<uint16_t>>(volume.sweeps[0].fields[0].data.base()).values;
  std::fill(codes.begin(), codes.end(), uint16_t{60000});
  std::vector<uint8_t> buffer(32 * 32 * 4, 5);
  auto q = whole_image(32);
  q.km_per_px_x = q.km_per_px_y = 4.0f / 15.5f;
  ASSERT_TRUE(render_viewport(cache, volume, q, buffer).has_value());
  // The buffer started at 5, so zeros show that it was cleared and that code 60000 was not looked
  // up past the eleven colours.
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace mirvok_radar_render
