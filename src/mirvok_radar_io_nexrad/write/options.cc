/*
 * Turns the writer's moment and quantization enumerators into text, and builds and words its
 * errors. The name tables are indexed by the enumerators' numeric values, so table and enum must
 * change together. Each factory with a body here starts from with_kind, which sets the kind and
 * leaves the rest at defaults, then fills the fields that message() reads for that kind. Several
 * fields serve more than one kind, so a stored value has a meaning only together with `kind`.
 */
#include "mirvok_radar_io_nexrad/write/options.h"

#include <array>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"

namespace mirvok_radar_io_nexrad::write {

namespace {
// The order must follow the numeric values of Moment, because moment_name uses the enumerator as
// the index. A swapped pair would still compile and would mislabel moments in error texts.
constexpr std::array<std::string_view, MOMENT_COUNT> NAMES = {"REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"};
// Differs from NAMES only at index 2, where a space fills up the third byte. Keep both tables in
// the same order.
constexpr std::array<std::string_view, MOMENT_COUNT> BLOCKS = {"REF", "VEL", "SW ", "ZDR", "PHI", "RHO", "CFP"};
// Position is the numeric value of Quantization: Precise is 0, Compatible 1, Standard 2. A new
// enumerator needs a word here and a larger array size.
constexpr std::array<std::string_view, 3> WORDS = {"precise", "compatible", "standard"};
using mirvok_radar_base::shortest_float_text;
}  // namespace

// Precondition: `m` is one of the seven enumerators, since the index is not range-checked.
std::string_view moment_name(Moment m) { return NAMES[static_cast<size_t>(m)]; }
std::string_view moment_block_name(Moment m) { return BLOCKS[static_cast<size_t>(m)]; }
std::string_view quantization_word(Quantization q) { return WORDS[static_cast<size_t>(q)]; }

// The inverse of quantization_word. The match is exact and case-sensitive: "compatible" matches at
// i = 1 and gives Compatible, while "Compatible" gives nullopt and leaves the caller to report it.
std::optional<Quantization> parse_quantization(std::string_view word) {
  for (size_t i = 0; i < WORDS.size(); ++i) {
    if (WORDS[i] == word) return static_cast<Quantization>(i);
  }
  return std::nullopt;
}

namespace {
// Fields a factory does not set keep their defaults from the struct, such as sweep 0 or an empty
// text, so a reader cannot tell an unset sweep from sweep 0 except by the kind.
WriteError with_kind(WriteError::Kind k) {
  WriteError e;
  e.kind = k;
  return e;
}
}  // namespace

WriteError WriteError::no_moments() { return with_kind(Kind::NoMoments); }

WriteError WriteError::unplanned_moment(size_t sweep, Moment moment, std::string field) {
  WriteError e = with_kind(Kind::UnplannedMoment);
  e.sweep = sweep;
  e.moment = moment;
  e.field = std::move(field);
  return e;
}

// `low` and `high` are the limits of the coding, not of the data, and `gates` goes into the shared
// `count`. `planned` selects one word of the message: "planned" when true, "chosen" when false.
WriteError WriteError::value_outside_coding(size_t sweep, Moment moment, std::string field, uint64_t gates, float low,
                                            float high, bool planned) {
  WriteError e = with_kind(Kind::ValueOutsideCoding);
  e.sweep = sweep;
  e.moment = moment;
  e.field = std::move(field);
  e.count = gates;
  e.low = low;
  e.high = high;
  e.planned = planned;
  return e;
}

WriteError WriteError::unsupported_sweep_mode(size_t sweep, std::string mode) {
  WriteError e = with_kind(Kind::UnsupportedSweepMode);
  e.sweep = sweep;
  e.text = std::move(mode);
  return e;
}

WriteError WriteError::too_many_sweeps(uint64_t count, uint64_t max) {
  WriteError e = with_kind(Kind::TooManySweeps);
  e.count = count;
  e.max = max;
  return e;
}

WriteError WriteError::invalid_site_id(std::string text) {
  WriteError e = with_kind(Kind::InvalidSiteId);
  e.text = std::move(text);
  return e;
}

WriteError WriteError::geometry(size_t sweep, std::string field, std::string reason) {
  WriteError e = with_kind(Kind::Geometry);
  e.sweep = sweep;
  e.field = std::move(field);
  e.text = std::move(reason);
  return e;
}

WriteError WriteError::ray_error(size_t sweep, size_t ray, std::string reason) {
  WriteError e = with_kind(Kind::Ray);
  e.sweep = sweep;
  e.ray = ray;
  e.text = std::move(reason);
  return e;
}

WriteError WriteError::inconsistent(size_t sweep, std::string reason) {
  WriteError e = with_kind(Kind::Inconsistent);
  e.sweep = sweep;
  e.text = std::move(reason);
  return e;
}

// The size goes into `count`, the same field that holds gates or sweeps for other kinds.
WriteError WriteError::radial_too_large(size_t sweep, size_t ray, uint64_t bytes) {
  WriteError e = with_kind(Kind::RadialTooLarge);
  e.sweep = sweep;
  e.ray = ray;
  e.count = bytes;
  return e;
}

WriteError WriteError::mixed_scan_cycles(model::CycleBreak begins) {
  WriteError e = with_kind(Kind::MixedScanCycles);
  e.begins = std::move(begins);
  return e;
}

WriteError WriteError::invalid_option(std::string text) {
  WriteError e = with_kind(Kind::InvalidOption);
  e.text = std::move(text);
  return e;
}

// `value` separates two cases in message(): without it the text says the volume has no such
// coordinate, and with it, say latitude 95, the text quotes 95 as out of range.
WriteError WriteError::missing_location(std::string_view what, std::optional<double> value) {
  WriteError e = with_kind(Kind::MissingLocation);
  e.text = std::string(what);
  e.location = value;
  return e;
}

WriteError WriteError::limit_exceeded(std::string text) {
  WriteError e = with_kind(Kind::LimitExceeded);
  e.text = std::move(text);
  return e;
}

WriteError WriteError::compression(std::string text) {
  WriteError e = with_kind(Kind::Compression);
  e.text = std::move(text);
  return e;
}

// The failure is kept whole, so that source() can hand out the error code as well as the text.
WriteError WriteError::io_error(IoFailure failure) {
  WriteError e = with_kind(Kind::Io);
  e.io = std::move(failure);
  return e;
}

// Builds the text on demand from the stored fields. The switch has no default, so a compiler's
// switch warning can point at a new Kind that has no text yet. The empty string at the end is
// reached only by a value outside the enumerators.
std::string WriteError::message() const {
  switch (kind) {
    case Kind::EmptyVolume:
      return "the volume has no sweep with rays";
    case Kind::NoMoments:
      return "no ray has data of a Message 31 moment (REF, VEL, SW, ZDR, PHI, RHO, CFP); see "
             "WriteOptions::field_map";
    case Kind::UnplannedMoment:
      return fmt::format(
          "sweep {}: {} (from {}) is not in the planned volume, whose moments fix the codings; plan with a volume "
          "that has it",
          sweep, moment_name(moment), field);
    case Kind::ValueOutsideCoding:
      return fmt::format(
          "sweep {}: {} gate(s) of {} ({}) lie outside {} to {}, the values the moment's {} coding holds; the writer "
          "does not clip values",
          sweep, count, field, moment_name(moment), shortest_float_text(low), shortest_float_text(high),
          planned ? "planned" : "chosen");
    case Kind::UnsupportedSweepMode:
      return fmt::format("sweep {}: {} sweeps cannot be written as Level II Message 31 cuts", sweep, text);
    case Kind::TooManySweeps:
      return fmt::format("{} sweeps to write; Level II elevation numbers run from 1 to {}", count, max);
    case Kind::InvalidSiteId:
      return fmt::format("site identifier: {}", text);
    case Kind::Geometry:
      return fmt::format("sweep {} field {}: {}", sweep, field, text);
    case Kind::Ray:
      return fmt::format("sweep {} ray {}: {}", sweep, ray, text);
    case Kind::Inconsistent:
      return fmt::format("sweep {}: {}; seal the sweep (Sweep::seal) before writing it", sweep, text);
    case Kind::RadialTooLarge:
      return fmt::format("sweep {} ray {}: radial of {} bytes exceeds the 65535-byte Message 31 limit", sweep, ray,
                         count);
    case Kind::MixedScanCycles:
      // `begins` is optional, so it is tested before use; without it the parentheses stay empty.
      return fmt::format(
          "the volume holds more than one scan cycle ({}); a Level II file holds one volume scan: write each cycle "
          "on its own (split_scan_cycles), or keep one cycle's sweeps",
          begins ? begins->message() : std::string());
    case Kind::InvalidOption:
      return fmt::format("invalid option: {}", text);
    case Kind::MissingLocation:
      // A present value means the coordinate was there but out of range, which needs a different
      // text from a missing one.
      if (location) {
        return fmt::format("the volume's site {} {} is out of range ({}); set Volume::location to the radar's position",
                           text, mirvok_radar_base::shortest_float_text(*location), POSITION_RANGE);
      }
      return fmt::format("the volume has no site {}; set Volume::location to the radar's position", text);
    case Kind::LimitExceeded:
      return fmt::format("limit exceeded: {}", text);
    case Kind::Compression:
      return fmt::format("compression: {}", text);
    case Kind::Io:
      // The text takes just the message; the error code stays reachable through source().
      return fmt::format("I/O error: {}", io.message);
  }
  return {};
}

}  // namespace mirvok_radar_io_nexrad::write
