/*
 * Turns the octets of a grid or product definition section into a list of named attributes. Two
 * constant tables give the place, coding and missing-value rule of each attribute; grid_attrs and
 * product_attrs pick a table, and build walks it in order, reading through the bounds-checked
 * read_raw. The result keeps table order, with missing optional fields left out. A read past the
 * section end stops the walk with an error, so a caller gets a complete list or none.
 */
#include "mirvok_radar_io_jma/attrs.h"

#include <span>
#include <vector>

#include <fmt/format.h>

#include "mirvok_radar_io_jma/grib2.h"

namespace mirvok_radar_io_jma::attrs {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_core::model::ArrayBuf;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ScalarValue;
using grib2::sign_magnitude;

namespace {

// How an entry's octets become its value.
enum class Coding : uint8_t {
  U8,           // as stored
  U32,          // as stored (3 or 4 octets)
  I16SignMag,   // sign-magnitude as i16
  F32SignMag,   // sign-magnitude / divisor, f32
  F64SignMag,   // sign-magnitude / divisor, f64
  F32Unsigned,  // unsigned / divisor, f32
  F32Tenths7,   // one octet: bits 0-6 / 10, negative when bit 7 is set
  PrfArray,     // three u16 entries / 10 as an f32 array, all-ones entries left out
};

// One table row. The position counts from 1, and build subtracts 1 to index the section. The
// divisor matters only to codings that divide, and PrfArray applies its own all-ones test without
// looking at optional.
struct Entry {
  const char* name;
  uint8_t octet;  // first octet, from 1
  uint8_t width;  // octets
  Coding coding;
  // Float holds 1'000'000 exactly, so widening it for the f64 coding loses nothing.
  float divisor;
  bool optional;  // left out when its field is all ones
};

constexpr Entry GRID_ENTRIES[] = {
    {"jma_gdt_source_of_grid_definition", 6, 1, Coding::U8, 1, false},
    {"jma_gdt_optional_list_octets", 11, 1, Coding::U8, 1, false},
    {"jma_gdt_optional_list_interpretation", 12, 1, Coding::U8, 1, false},
    {"jma_gdt_center_latitude_deg", 23, 4, Coding::F64SignMag, 1'000'000, true},
    {"jma_gdt_center_longitude_deg", 27, 4, Coding::F64SignMag, 1'000'000, true},
    {"jma_gdt_bin_spacing_mm", 31, 4, Coding::U32, 1, false},
    {"jma_gdt_first_bin_offset_mm", 35, 4, Coding::U32, 1, false},
    {"jma_gdt_scanning_mode", 39, 1, Coding::U8, 1, false},
    {"jma_gdt_start_azimuth_deg", 40, 2, Coding::F32Unsigned, 100, false},
};

constexpr Entry PRODUCT_ENTRIES[] = {
    {"jma_pdt_type_of_generating_process", 12, 1, Coding::U8, 1, false},
    {"jma_pdt_number_of_radars", 13, 1, Coding::U8, 1, false},
    {"jma_pdt_time_range_unit", 14, 1, Coding::U8, 1, false},
    {"jma_pdt_magnetic_declination_deg", 31, 2, Coding::F32SignMag, 100, true},
    {"jma_pdt_transmitted_frequency_khz", 33, 4, Coding::U32, 1, true},
    {"jma_pdt_polarization", 37, 1, Coding::U8, 1, false},
    {"jma_pdt_operation_mode", 38, 1, Coding::U8, 1, false},
    {"jma_pdt_reflectivity_correction_db", 39, 1, Coding::F32Tenths7, 10, true},
    {"jma_pdt_quality_control_indicator", 40, 1, Coding::U8, 1, false},
    {"jma_pdt_clutter_filter_indicator", 41, 1, Coding::U8, 1, false},
    {"jma_pdt_antenna_elevation_setting_deg", 42, 2, Coding::F32SignMag, 100, true},
    {"jma_pdt_number_of_prfs", 44, 1, Coding::U8, 1, false},
    {"jma_pdt_representative_prf_hz", 45, 6, Coding::PrfArray, 10, true},
    {"jma_pdt_observation_start_offset_s", 51, 2, Coding::I16SignMag, 1, true},
    {"jma_pdt_observation_end_offset_s", 53, 2, Coding::I16SignMag, 1, true},
    {"jma_pdt_echo_top_reference_reflectivity_db", 55, 1, Coding::U8, 1, true},
    {"jma_pdt_range_bin_spacing_m", 56, 3, Coding::U32, 1, true},
    {"jma_pdt_radial_spacing_deg", 59, 2, Coding::F32Unsigned, 10, true},
};

// The big-endian number of `width` octets at 0-based `offset`, with the reader's texts.
Result<uint32_t, std::string> read_raw(Bytes s, size_t offset, unsigned width, std::string_view label) {
  // Testing the offset first keeps the unsigned subtraction from wrapping. With 30 octets, offset
  // 30 and width 4, the remainder 0 is below 4 and the read fails.
  if (offset > s.size() || s.size() - offset < width) {
    // The text knows two sizes only: a one-octet field is reported as u16 and a three-octet field
    // as u32.
    return fail(fmt::format("{}: {} read past section end at offset {}", label, width <= 2 ? "u16" : "u32", offset));
  }
  uint32_t v = 0;
  // The first octet ends up highest: 00 01 F4 becomes 0x1F4, which is 500.
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(s[offset + i]);
  return v;
}

Result<Attrs, std::string> build(Bytes section, std::span<const Entry> entries, std::string_view label) {
  Attrs out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    const size_t offset = e.octet - 1u;
    if (e.coding == Coding::PrfArray) {
      std::vector<float> prfs;
      // The three slots lie two octets apart, and a stored 12000 gives 1200.0. Dropped slots close
      // up, so the array holds one to three values and does not tell which slot each came from.
      for (size_t k = 0; k < 3; ++k) {
        MIRVOK_TRY_ASSIGN(const uint32_t raw, read_raw(section, offset + 2 * k, 2, label));
        if (raw != 0xFFFF) prfs.push_back(static_cast<float>(raw) / e.divisor);
      }
      // With all three slots missing the attribute is omitted rather than stored as an empty
      // array.
      if (!prfs.empty()) out.emplace_back(e.name, AttrValue(ArrayBuf(std::move(prfs))));
      continue;
    }
    MIRVOK_TRY_ASSIGN(const uint32_t raw, read_raw(section, offset, e.width, label));
    // Shifting a 32-bit 1 by 32 is undefined, so four octets need the constant; three octets give
    // 0xFFFFFF.
    const uint32_t all_ones = e.width >= 4 ? 0xFFFFFFFFu : (1u << (8 * e.width)) - 1;
    if (e.optional && raw == all_ones) continue;
    const unsigned bits = 8u * e.width;
    ScalarValue v;
    switch (e.coding) {
      case Coding::U8: v = static_cast<uint8_t>(raw); break;
      case Coding::U32: v = raw; break;
      // The top bit is the sign and the rest the magnitude, not two's complement: 0x801E is -30.
      case Coding::I16SignMag: v = static_cast<int16_t>(sign_magnitude(raw, bits)); break;
      case Coding::F32SignMag: v = static_cast<float>(sign_magnitude(raw, bits)) / e.divisor; break;
      // Dividing in double keeps millionths of a degree, which a float near 140 cannot hold.
      case Coding::F64SignMag: v = static_cast<double>(sign_magnitude(raw, bits)) / static_cast<double>(e.divisor); break;
      case Coding::F32Unsigned: v = static_cast<float>(raw) / e.divisor; break;
      // 0x85 has bit 7 set over a magnitude of 5, which gives -0.5.
      case Coding::F32Tenths7: v = static_cast<float>(sign_magnitude(raw, 8)) / e.divisor; break;
      // Dealt with before the switch; listed so that the switch names every coding.
      case Coding::PrfArray: break;
    }
    out.push_back(attr(e.name, v));
  }
  return out;
}

}  // namespace

std::pair<std::string, AttrValue> attr(std::string_view name, ScalarValue value) {
  return {std::string(name), AttrValue(value)};
}

Result<Attrs, std::string> grid_attrs(Bytes section, std::string_view label) {
  return build(section, GRID_ENTRIES, label);
}

Result<Attrs, std::string> product_attrs(Bytes section, std::string_view label) {
  return build(section, PRODUCT_ENTRIES, label);
}

}  // namespace mirvok_radar_io_jma::attrs
