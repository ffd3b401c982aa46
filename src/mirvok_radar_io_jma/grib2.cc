/*
 * Frames a GRIB2 message and reads fields from it by offset. grib2_message cuts the member to its
 * declared length, scan_sections walks the section headers of that message into a table, and
 * section_bytes and expect_section give the single sections from which the field readers take
 * their values. Failures come back as texts that start with the caller's label, behind the limit
 * prefix where a limit is exceeded. The byte ranges returned are views into the caller's buffer,
 * which must outlive them.
 */
#include "mirvok_radar_io_jma/grib2.h"

#include <new>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"

namespace mirvok_radar_io_jma::grib2 {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ScalarValue;

namespace {

// The first comparison must precede the subtraction: with `at` past the end, the unsigned
// difference would wrap to a huge number and the reads would leave the buffer.
bool is_end_marker(Bytes b, uint64_t at) {
  return at <= b.size() && b.size() - at >= 4 && b[at] == std::byte{'7'} && b[at + 1] == std::byte{'7'} &&
         b[at + 2] == std::byte{'7'} && b[at + 3] == std::byte{'7'};
}

uint8_t octet(Bytes b, size_t i) { return static_cast<uint8_t>(b[i]); }

}  // namespace

std::string limit_error(std::string_view message) { return fmt::format("{}{}", LIMIT_PREFIX, message); }

Result<Bytes, std::string> grib2_message(Bytes member, std::string_view label) {
  if (member.size() > MEMBER_LIMIT) {
    return fail(limit_error(fmt::format("{}: GRIB member is {} bytes (limit {})", label, member.size(), MEMBER_LIMIT)));
  }
  if (member.size() < 20 || member[0] != std::byte{'G'} || member[1] != std::byte{'R'} ||
      member[2] != std::byte{'I'} || member[3] != std::byte{'B'}) {
    return fail(fmt::format("{}: missing GRIB indicator", label));
  }
  if (octet(member, 7) != 2) return fail(fmt::format("{}: expected GRIB edition 2, got {}", label, octet(member, 7)));
  const uint64_t total = *load_be<uint64_t>(member, 8);
  // 20 octets is the least a message can have: 16 of indicator section and 4 of end marker. It
  // also keeps `total - 4` from wrapping. Octets of the member after the declared length are
  // dropped.
  if (total < 20 || total > member.size()) {
    return fail(fmt::format("{}: message declares {} bytes but member has {}", label, total, member.size()));
  }
  if (!is_end_marker(member, total - 4)) return fail(fmt::format("{}: missing GRIB end marker 7777", label));
  return member.first(total);
}

Result<std::vector<SectionRef>, std::string> scan_sections(Bytes message, std::string_view label) {
  std::vector<SectionRef> table;
  // The indicator section has a fixed 16 octets and no section header, so the walk starts behind
  // it.
  uint64_t at = 16;
  try {
    table.reserve(16);
    while (true) {
      if (at >= message.size()) return fail(fmt::format("{}: GRIB2 message missing end marker", label));
      const uint64_t left = message.size() - at;
      // Tested before the header, because the marker has only 4 octets and would fail the check
      // for 5. A real section cannot be mistaken for it: read as a length, "7777" is 926365495,
      // far above MEMBER_LIMIT.
      if (is_end_marker(message, at)) {
        // The marker takes a table entry too, so at most 511 sections can precede it.
        if (table.size() >= MAX_SECTIONS) {
          return fail(limit_error(fmt::format("{}: more than {} GRIB sections (limit)", label, MAX_SECTIONS)));
        }
        table.push_back({at, 4, 8});
        return table;
      }
      if (left < 5) return fail(fmt::format("{}: truncated GRIB2 section header", label));
      const uint64_t length = *load_be<uint32_t>(message, at);
      const uint8_t number = octet(message, at + 4);
      // The length includes the 5 header octets. Refusing smaller values also guarantees progress,
      // since a length of 0 would leave `at` where it is.
      if (length < 5 || length > left) {
        return fail(fmt::format("{}: GRIB2 section {} has invalid length {}", label, number, length));
      }
      if (table.size() >= MAX_SECTIONS) {
        return fail(limit_error(fmt::format("{}: more than {} GRIB sections (limit)", label, MAX_SECTIONS)));
      }
      table.push_back({at, length, number});
      at += length;
    }
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("{}: cannot reserve GRIB section table: {}", label, e.what()));
  }
}

Bytes section_bytes(Bytes message, const SectionRef& ref) { return message.subspan(ref.offset, ref.length); }

Result<Bytes, std::string> expect_section(Bytes section, uint8_t number, uint64_t min_length, std::string_view label) {
  if (section.size() < min_length) {
    return fail(fmt::format("{}: GRIB2 section {} too short: {} < {}", label, number, section.size(), min_length));
  }
  // A section is at least 5 octets long (the table refuses shorter ones).
  const uint8_t found = section.size() >= 5 ? octet(section, 4) : 0;
  if (found != number) return fail(fmt::format("{}: expected GRIB2 section {}, got {}", label, number, found));
  return section;
}

Result<uint16_t, std::string> be_u16(Bytes section, uint64_t offset, std::string_view label) {
  // Written as a subtraction because `offset + 2` could wrap for an offset near the top of the
  // 64-bit range.
  if (offset > section.size() || section.size() - offset < 2) {
    return fail(fmt::format("{}: u16 read past section end at offset {}", label, offset));
  }
  return *load_be<uint16_t>(section, offset);
}

Result<uint32_t, std::string> be_u32(Bytes section, uint64_t offset, std::string_view label) {
  if (offset > section.size() || section.size() - offset < 4) {
    return fail(fmt::format("{}: u32 read past section end at offset {}", label, offset));
  }
  return *load_be<uint32_t>(section, offset);
}

Result<StationHeader, std::string> parse_station_from_product(Bytes product, std::string_view label) {
  MIRVOK_TRY_ASSIGN(const uint32_t lat, be_u32(product, 14, label));
  // All bits set means no value. A missing latitude refuses the station, whereas a missing
  // altitude below just stays unset.
  if (lat == 0xFFFFFFFFu) return fail(fmt::format("{}: product section has no site latitude", label));
  MIRVOK_TRY_ASSIGN(const uint32_t lon, be_u32(product, 18, label));
  MIRVOK_TRY_ASSIGN(const uint16_t alt, be_u16(product, 22, label));
  // subspan does not check its range, so the four id octets are checked here, with the text be_u32
  // would give.
  if (product.size() < 28) return fail(fmt::format("{}: u32 read past section end at offset {}", label, 24));
  const std::string raw = mirvok_radar_base::utf8_lossy(product.subspan(24, 4));
  // NUL padding is removed before spaces, so "AB \0" becomes "AB"; in the other order the space
  // would survive. The view points into `raw` and is copied into the header before that goes away.
  std::string_view id = raw;
  while (!id.empty() && id.front() == '\0') id.remove_prefix(1);
  while (!id.empty() && id.back() == '\0') id.remove_suffix(1);
  id = mirvok_radar_base::trim_unicode_space(id);
  if (id.empty()) return fail(fmt::format("{}: product section has an empty station id", label));
  MIRVOK_TRY_ASSIGN(const uint16_t number, be_u16(product, 28, label));
  StationHeader h;
  h.id = std::string(id);
  // Millionths of a degree, with the top bit as the sign: 43000000 is 43.0. The longitude is read
  // as plain unsigned and so is never negative. The altitude is in tenths of a metre.
  h.latitude_deg = static_cast<double>(sign_magnitude(lat, 32)) / 1'000'000.0;
  h.longitude_deg = static_cast<double>(lon) / 1'000'000.0;
  if (alt != 0xFFFF) h.altitude_m = static_cast<float>(sign_magnitude(alt, 16)) / 10.0f;
  h.number = number;
  return h;
}

void describe_message(mirvok_radar_core::model::Volume& volume, Bytes message, Bytes identification) {
  auto& g = volume.global_attrs;
  g.wmo.originating_centre = *load_be<uint16_t>(identification, 5);
  g.wmo.originating_sub_centre = *load_be<uint16_t>(identification, 7);
  struct Entry {
    const char* name;
    Bytes from;
    size_t index;  // 0-based
  };
  const Entry entries[] = {
      {"jma_grib2_discipline", message, 6},
      {"jma_grib2_edition", message, 7},
      {"jma_grib2_master_tables_version", identification, 9},
      {"jma_grib2_local_tables_version", identification, 10},
      {"jma_grib2_significance_of_reference_time", identification, 11},
      {"jma_grib2_production_status", identification, 19},
      {"jma_grib2_type_of_data", identification, 20},
  };
  for (const Entry& e : entries) g.attrs.emplace_back(e.name, AttrValue(ScalarValue(octet(e.from, e.index))));
  // The text is made from the volume's reference time, not from the identification octets, so that
  // time must be set before this call.
  const auto& t = volume.time_reference;
  const auto ymd = t.date();
  g.attrs.emplace_back("jma_grib2_reference_time",
                       AttrValue(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                                             static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                             t.hour(), t.minute(), t.second())));
}

}  // namespace mirvok_radar_io_jma::grib2
