/*
 * Turns a tar archive held in memory into one volume per radar station. decode_tar_volumes drives
 * the work: it lists the members, reads each candidate's station from its header, applies the
 * filter, decodes what is left and joins volumes that share an instrument name. Members are views
 * into the archive buffer, which must outlive them. A member that cannot be decoded is skipped and
 * the first such error kept for the case where nothing decodes, whereas a damaged listing, an
 * exceeded limit or a failed join ends the whole call. Sorting, numbering and sealing wait until
 * all members are joined, since each join adds sweeps and may shift times.
 */
#include "mirvok_radar_io_jma/tar.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "mirvok_radar_base/text.h"
#include "mirvok_radar_io_jma/decode.h"

namespace mirvok_radar_io_jma::tar {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;
using mirvok_radar_core::model::Attrs;
using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ExtraVariable;
using mirvok_radar_core::model::ScalarValue;
using mirvok_radar_core::model::Sweep;
using mirvok_radar_core::model::Volume;
using mirvok_radar_core::model::WmoAttrs;

namespace {

// The tar unit: a header fills one block and a body is padded to a whole number of them.
constexpr size_t BLOCK = 512;

// An unsigned octal size: one leading '+' allowed, digits 0-7 only, no overflow.
std::optional<uint64_t> parse_octal(std::string_view text) {
  // A blank field counts as size 0, but a lone '+' is refused.
  if (text.empty()) return 0;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // Above this bound the shift by three would lose high bits. Below it the new digit only fills
    // the three bits just freed.
    if (v > (std::numeric_limits<uint64_t>::max() >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<uint64_t>(c - '0');
  }
  return v;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Folds only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, must be
// identical.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Sticking at the maximum keeps a huge total above the limit it is compared with, where wrapping
// could make it look small.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

// 24 bytes a ray and the reserved storage of every field.
uint64_t output_estimate(const Volume& v) {
  uint64_t total = 0;
  for (const Sweep& s : v.sweeps) {
    total = saturating_add(total, saturating_mul(24, s.ray_count()));
    for (const auto& f : s.fields) total = saturating_add(total, saturating_mul(f.data.capacity(), f.data.element_size()));
  }
  return total;
}

bool same_wmo(const WmoAttrs& a, const WmoAttrs& b) {
  return a.wsi == b.wsi && a.id == b.id && a.originating_centre == b.originating_centre &&
         a.originating_sub_centre == b.originating_sub_centre && a.data_category == b.data_category &&
         a.data_policy == b.data_policy && a.update_sequence_number == b.update_sequence_number;
}

// Ray times are seconds counted from the volume's reference time, so moving the reference needs
// this shift to keep each ray at the same instant.
void shift_ray_times(Volume& v, int64_t seconds) {
  if (seconds == 0) return;
  for (Sweep& s : v.sweeps) {
    for (double& t : s.time) t += static_cast<double>(seconds);
  }
}

bool name_used(const std::vector<ExtraVariable>& vars, std::string_view name) {
  return std::any_of(vars.begin(), vars.end(), [&](const ExtraVariable& x) { return x.name == name; });
}

// Joins a later member's volume of the same station into the station's volume.
Result<void, std::string> join(Volume& w, Volume v) {
  // The joined volume keeps the earlier reference. If `w` starts at 12:05 and `v` at 12:00, the
  // rays of `w` gain 300 seconds and those of `v` none; if `v` starts at 12:10, only its own rays
  // move, by 600. The shift of `w` must come before its reference is overwritten, as it is
  // computed from the old one.
  if (v.time_reference < w.time_reference) {
    shift_ray_times(w, w.time_reference.whole_seconds_since(v.time_reference));
    w.time_reference = v.time_reference;
  }
  shift_ray_times(v, v.time_reference.whole_seconds_since(w.time_reference));

  // When everything matches, the station's copy already speaks for both members and nothing is
  // added to the sweeps.
  const bool compatible = v.global_attrs.attrs == w.global_attrs.attrs && same_wmo(v.global_attrs.wmo, w.global_attrs.wmo);
  if (!compatible) {
    // The member's own metadata travels with its sweeps.
    Attrs pushed = v.global_attrs.attrs;
    if (const auto c = v.global_attrs.wmo.originating_centre) pushed.emplace_back("wmo__originating_centre", AttrValue(ScalarValue(*c)));
    if (const auto c = v.global_attrs.wmo.originating_sub_centre) {
      pushed.emplace_back("wmo__originating_sub_centre", AttrValue(ScalarValue(*c)));
    }
    for (Sweep& s : v.sweeps) s.attrs.insert(s.attrs.end(), pushed.begin(), pushed.end());
  }

  for (ExtraVariable& var : v.extra_variables) {
    if (name_used(w.extra_variables, var.name)) {
      std::string renamed;
      // Takes the lowest free suffix: a second `x` becomes `x_member1`, and a third `x_member2`.
      for (uint64_t k = 1;; ++k) {
        renamed = fmt::format("{}_member{}", var.name, k);
        if (!name_used(w.extra_variables, renamed)) break;
      }
      // Dimensions named after the variable follow it, `x_len` becoming `x_member1_len`; otherwise
      // two variables could share a dimension name with different lengths. This has to happen
      // while `var.name` still holds the old name.
      for (std::string& dim : var.dims) {
        if (dim.starts_with(var.name)) dim = renamed + dim.substr(var.name.size());
      }
      var.name = std::move(renamed);
    }
    w.extra_variables.push_back(std::move(var));
  }

  try {
    // Growing once here turns a failed allocation into an error, and the moves below then need no
    // further growth.
    w.sweeps.reserve(w.sweeps.size() + v.sweeps.size());
  } catch (const std::bad_alloc& e) {
    return fail(fmt::format("cannot grow JMA station sweep table: {}", e.what()));
  }
  for (Sweep& s : v.sweeps) w.sweeps.push_back(std::move(s));
  return {};
}

// IEEE total order of f32 as a signed key: -NaN, negatives, -0, +0, positives, +NaN.
int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<int32_t>(f);
  // For a negative number the mask is 0x7FFFFFFF, which reverses the order of magnitudes: -1
  // becomes 0xC07FFFFF and -2 the lower 0xBFFFFFFF. Positive numbers are unchanged. Comparing keys
  // also gives NaN a fixed place, which the sort needs because plain `<` on NaN is not a valid
  // ordering.
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// An attribute of another type counts as absent; nothing is converted.
std::optional<int16_t> i16_attr(const Attrs& attrs, std::string_view name) {
  const AttrValue* v = mirvok_radar_core::model::find_attr(attrs, name);
  if (v == nullptr) return std::nullopt;
  const ScalarValue* s = v->as_scalar();
  if (s == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<int16_t>(s)) return *i;
  return std::nullopt;
}

Result<void, std::string> finish_station(Volume& v) {
  // The sort is stable, so sweeps at the same angle stay in the order in which they were joined.
  // Numbers are handed out afterwards and therefore rise with the angle.
  std::stable_sort(v.sweeps.begin(), v.sweeps.end(), [](const Sweep& a, const Sweep& b) {
    return total_order_key(a.fixed_angle) < total_order_key(b.fixed_angle);
  });
  size_t rays = 0;
  for (size_t i = 0; i < v.sweeps.size(); ++i) {
    v.sweeps[i].sweep_number = static_cast<uint32_t>(i);
    // Elevation numbers start at 1 and must fit 16 bits, so index 65534 gets 65535 and later
    // sweeps get none.
    v.sweeps[i].elevation_number = i < 65535 ? std::optional(static_cast<uint16_t>(i + 1)) : std::nullopt;
    rays += v.sweeps[i].ray_count();
  }
  v.provenance.message_count = v.sweeps.size();
  v.provenance.decoded_ray_count = rays;
  for (Sweep& s : v.sweeps) {
    // Sealing comes after the last change to the sweeps' numbers and times.
    if (auto sealed = s.seal(); !sealed) {
      return fail(fmt::format("JMA volume violates the model invariants: {}", sealed.error().message()));
    }
  }
  const auto extent = v.ray_time_extent();
  if (!extent) {
    v.time_coverage = std::nullopt;
    return {};
  }
  // Looks for the latest end of observation among the sweeps, which can lie after the last ray
  // time.
  std::optional<double> latest;
  for (const Sweep& s : v.sweeps) {
    if (s.time.empty()) continue;
    const double t0 = s.time.front();
    double candidate = t0;
    if (const auto end = i16_attr(s.attrs, "jma_pdt_observation_end_offset_s")) {
      const int16_t start = i16_attr(s.attrs, "jma_pdt_observation_start_offset_s").value_or(0);
      // Taking the start offset from the first ray time gives the moment both offsets count from.
      // A first ray at 605 with offsets 5 and 295 ends at 605 - 5 + 295 = 895.
      candidate = t0 - static_cast<double>(start) + static_cast<double>(*end);
    }
    // If NaN became `latest`, no later candidate would compare greater and it would stay there.
    if (std::isnan(candidate)) continue;
    if (!latest || candidate > *latest) latest = candidate;
  }
  auto end = extent->second;
  if (latest) {
    // The end is only ever moved later, and a time that cannot be turned into an instant leaves it
    // as it was.
    if (const auto at = v.instant(*latest); at && *at > end) end = *at;
  }
  v.time_coverage = std::pair(extent->first, end);
  return {};
}

}  // namespace

std::string tar_field_str(Bytes field) {
  size_t n = 0;
  while (n < field.size() && field[n] != std::byte{0}) ++n;
  // `text` is a named variable because trimming yields a view into it, which is copied before it
  // goes out of scope.
  const std::string text = mirvok_radar_base::utf8_lossy(field.first(n));
  return std::string(mirvok_radar_base::trim_unicode_space(text));
}

bool is_jma_member_name(std::string_view name) {
  // Only the part after the last slash is tested, so a matching directory name does not count.
  const size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.size() >= 10 && base.starts_with("Z__C_RJTD_") && base.find("_RDR_JMAGPV") != std::string_view::npos;
}

bool is_jma_data_member(std::string_view name) {
  return is_jma_member_name(name) && name.size() >= 4 && equals_ascii_nocase(name.substr(name.size() - 4), ".bin");
}

Result<std::vector<TarMember>, std::string> ustar_members(Bytes archive) {
  if (archive.size() > ARCHIVE_LIMIT) {
    return fail(grib2::limit_error(fmt::format("JMA tar is {} bytes (limit {})", archive.size(), ARCHIVE_LIMIT)));
  }
  std::vector<TarMember> members;
  size_t h = 0;
  // `h` never passes the archive's end, because `next` is checked below, so the subtraction cannot
  // wrap. A tail shorter than a block is ignored.
  while (archive.size() - h >= BLOCK) {
    const Bytes block = archive.subspan(h, BLOCK);
    // Has to come before the name check, which would report a zero block as a member with an empty
    // name.
    if (std::all_of(block.begin(), block.end(), [](std::byte b) { return b == std::byte{0}; })) break;
    std::string name = tar_field_str(block.first(100));
    if (name.empty()) return fail(fmt::format("tar header at offset {} has an empty member name", h));
    const std::string size_text = tar_field_str(block.subspan(124, 12));
    const auto size = parse_octal(trim_spaces(size_text));
    if (!size) return fail(fmt::format("tar member '{}' has an unparsable size field", name));
    // Applies to every entry, regular or not, and keeps the rounding below far from overflow.
    if (*size > MEMBER_SIZE_LIMIT) {
      return fail(grib2::limit_error(
          fmt::format("tar member '{}' declares {} bytes (limit {})", name, *size, MEMBER_SIZE_LIMIT)));
    }
    const size_t c = h + BLOCK;
    // Compares with the space left instead of adding to `c`. A full block was available at `h`, so
    // `c` is within the archive.
    if (*size > archive.size() - c) return fail(fmt::format("tar member '{}' overruns the archive", name));
    // Rounds the body up to whole blocks: 0 stays 0, 512 stays 512 and 513 becomes 1024.
    const size_t next = c + (*size + BLOCK - 1) / BLOCK * BLOCK;
    if (next > archive.size()) return fail(fmt::format("tar member '{}' padded body overruns the archive", name));
    const auto type = static_cast<uint8_t>(block[156]);
    // Either value marks a regular file. Other entries, such as directories, are stepped over
    // without being listed or counted.
    if (type == 0 || type == '0') {
      if (members.size() >= MAX_REGULAR_MEMBERS) {
        return fail(grib2::limit_error(
            fmt::format("JMA tar contains more than {} regular members (limit)", MAX_REGULAR_MEMBERS)));
      }
      try {
        members.push_back({std::move(name), archive.subspan(c, *size)});
      } catch (const std::bad_alloc& e) {
        return fail(fmt::format("cannot reserve JMA tar member table: {}", e.what()));
      }
    }
    h = next;
  }
  return members;
}

Result<StationHeader, std::string> parse_station_header(Bytes member, std::string_view label) {
  MIRVOK_TRY_ASSIGN(const Bytes message, grib2::grib2_message(member, label));
  MIRVOK_TRY_ASSIGN(const auto table, grib2::scan_sections(message, label));
  // Only the first product section is consulted, so the station it names stands for the whole
  // member.
  const auto it = std::find_if(table.begin(), table.end(), [](const grib2::SectionRef& r) { return r.number == 4; });
  if (it == table.end()) return fail(fmt::format("{}: GRIB2 message has no product section", label));
  MIRVOK_TRY_ASSIGN(const Bytes product, grib2::expect_section(grib2::section_bytes(message, *it), 4, 60, label));
  MIRVOK_TRY_ASSIGN(const uint16_t templ, grib2::be_u16(product, 7, label));
  // Field positions depend on the template, so this check must pass before the station is read
  // from the section.
  if (templ != 51022) {
    return fail(fmt::format("{}: unsupported GRIB2 product template 4.{} (need 4.{})", label, templ, 51022));
  }
  return grib2::parse_station_from_product(product, label);
}

bool station_matches(std::string_view filter, const StationHeader& station) {
  const std::string_view f = mirvok_radar_base::trim_unicode_space(filter);
  const std::string number = fmt::format("{}", station.number);
  // The number is compared as text, so "047401" does not match station 47401.
  if (equals_ascii_nocase(f, station.id) || f == number) return true;
  // The prefix must be all upper or all lower case: "RS47401" and "rs47401" match, "Rs47401" does
  // not.
  return f.size() >= 2 && (f.starts_with("RS") || f.starts_with("rs")) && f.substr(2) == number;
}

Result<std::vector<Volume>, std::string> decode_tar_volumes(Bytes archive, std::optional<std::string_view> filter) {
  MIRVOK_TRY_ASSIGN(const auto members, ustar_members(archive));
  size_t candidates = 0;
  size_t attempts = 0;
  std::optional<std::string> first_message;
  uint64_t estimate = 0;
  std::vector<Volume> stations;
  for (const TarMember& m : members) {
    if (!is_jma_data_member(m.name)) continue;
    ++candidates;
    // Reading the header first lets the filter turn a member away without a full decode.
    auto station = parse_station_header(m.data, m.name);
    if (!station) {
      if (!first_message) first_message = std::move(station).error();
      continue;
    }
    if (filter && !station_matches(*filter, *station)) continue;
    ++attempts;
    auto volume = decode::decode_jma_grib2_volume(m.data, m.name);
    if (!volume) {
      if (!first_message) first_message = std::move(volume).error();
      continue;
    }
    // The sum covers all volumes decoded so far, over all stations, and is tested before this one
    // is stored.
    estimate = saturating_add(estimate, output_estimate(*volume));
    if (estimate > OUTPUT_ESTIMATE_LIMIT) {
      return fail(grib2::limit_error(
          fmt::format("JMA decode output exceeds the {}-byte aggregate limit", OUTPUT_ESTIMATE_LIMIT)));
    }
    // Stations are told apart by instrument name alone, and a new one goes to the end, which keeps
    // them in order of first appearance.
    const auto w = std::find_if(stations.begin(), stations.end(),
                                [&](const Volume& s) { return s.instrument_name() == volume->instrument_name(); });
    if (w == stations.end()) {
      try {
        stations.push_back(std::move(*volume));
      } catch (const std::bad_alloc& e) {
        return fail(fmt::format("cannot grow JMA volume table: {}", e.what()));
      }
    } else {
      MIRVOK_TRY(join(*w, std::move(*volume)));
    }
  }
  // Picks the most telling reason, in order: no member has a fitting name, the filter matched
  // none, or else the first error met. With a filter and no match, the filter message wins even if
  // some headers could not be read.
  if (stations.empty()) {
    if (candidates == 0) return fail(std::string("tar archive holds no Z__C_RJTD_*_RDR_JMAGPV GRIB2 members"));
    if (filter && attempts == 0) {
      return fail(fmt::format("no JMA station matched site filter '{}' ({} GRIB2 members)", *filter, candidates));
    }
    if (first_message) return fail(std::move(*first_message));
    return fail(std::string("no JMA GRIB2 member decoded into a radar volume"));
  }
  // One station that fails here fails the whole archive, including those already finished.
  for (Volume& v : stations) MIRVOK_TRY(finish_station(v));
  return stations;
}

}  // namespace mirvok_radar_io_jma::tar
