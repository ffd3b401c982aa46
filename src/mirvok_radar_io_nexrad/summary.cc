/*
 * Builds a record summary in one pass over the message stream. An optional volume header is read
 * straight from the input, then a walker yields messages one by one, and each is counted by type
 * only once its body has decoded. Message 31 radials are also folded into a per-elevation entry. A
 * failed message adds an error and the walk goes on, so the result can hold both counts and
 * errors.
 */
#include "mirvok_radar_io_nexrad/summary.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"

namespace mirvok_radar_io_nexrad::summary {
namespace {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::load_be;

bool begins(Bytes b, std::string_view s) {
  if (b.size() < s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (b[i] != static_cast<std::byte>(s[i])) return false;
  }
  return true;
}

// Day 1 is 1970-01-01; none outside the calendar. The arithmetic is checked: a hostile date
// must not overflow on the way to nanoseconds.
std::optional<Instant> mjd_instant(uint32_t date, uint32_t millis) {
  // Widening before the subtraction makes date 0 come out as day -1 rather than wrap to a huge
  // unsigned value.
  int64_t nanos = 0;
  if (__builtin_mul_overflow(static_cast<int64_t>(date) - 1, Instant::SECONDS_PER_DAY * Instant::NANOS_PER_SECOND,
                             &nanos)) {
    return std::nullopt;
  }
  const auto base = Instant::unix_epoch().plus_nanos(nanos);
  if (!base) return std::nullopt;
  return base->plus_nanos(static_cast<int64_t>(millis) * 1'000'000);
}

std::string moment_name(const messages::DataMomentBlock& block) {
  // Indexed by the enumerator's value, so the order here must match that of the moment enum.
  static constexpr std::array<std::string_view, 7> KNOWN = {"REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"};
  if (block.moment) return std::string(KNOWN[static_cast<size_t>(*block.moment)]);
  return ascii_trim(std::as_bytes(std::span(block.name)));
}

// What one decoded Message 31 radial adds to its elevation's entry.
void add_radial(RecordSummary& s, const messages::DigitalRadarDataGeneric& radial) {
  const auto& h = radial.header;
  const float az = h.azimuth_angle_deg;
  const float el = h.elevation_angle_deg;
  // Date 0 is read as day 1, which keeps the time of day usable; a date outside the calendar falls
  // back to a default Instant.
  const Instant t = mjd_instant(h.julian_date == 0 ? 1u : h.julian_date, h.collection_time_ms).value_or(Instant{});
  ElevationRadials* e = nullptr;
  for (ElevationRadials& x : s.elevations) {
    if (x.elevation_number == h.elevation_number) e = &x;
  }
  if (e == nullptr) {
    // The count stays 0 here because the shared update below also counts this first radial.
    ElevationRadials fresh;
    fresh.elevation_number = h.elevation_number;
    fresh.elevation_deg = el;
    fresh.first_azimuth_deg = az;
    fresh.last_azimuth_deg = az;
    fresh.first_time = t;
    fresh.last_time = t;
    s.elevations.push_back(std::move(fresh));
    // Taken after the push, which may move the entries; nothing grows the vector again while the
    // pointer is in use.
    e = &s.elevations.back();
  }
  e->radials += 1;
  // Times widen by value, so radials out of order are handled, while the last azimuth simply
  // follows arrival order.
  e->first_time = std::min(e->first_time, t);
  e->last_time = std::max(e->last_time, t);
  e->last_azimuth_deg = az;
  for (const auto& block : radial.moments) {
    std::string name = moment_name(block);
    if (std::find(e->moments.begin(), e->moments.end(), name) == e->moments.end()) e->moments.push_back(name);
  }
  // The top bit is dropped, so 0x81 and 0x01 are listed once, as 1.
  const uint8_t st = h.radial_status_code & 0x7F;
  if (std::find(e->radial_statuses.begin(), e->radial_statuses.end(), st) == e->radial_statuses.end()) {
    e->radial_statuses.push_back(st);
  }
}

void add_error(RecordSummary& s, const NexradError& e) {
  if (s.errors.size() < MAX_ERROR_TEXTS) {
    s.errors.push_back(e.message());
  } else {
    ++s.more_errors;
  }
}


}  // namespace

uint64_t RecordSummary::message_total() const {
  uint64_t n = 0;
  for (const auto& [type, count] : messages) n += count;
  return n;
}

std::string ascii(Bytes bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::byte b : bytes) {
    const auto c = static_cast<uint8_t>(b);
    out.push_back(c >= 0x21 && c <= 0x7E ? static_cast<char>(c) : ' ');
  }
  const size_t a = out.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  const size_t e = out.find_last_not_of(' ');
  return out.substr(a, e - a + 1);
}

std::optional<RecordSummary> summarize(Bytes bytes) {
  RecordSummary s;
  // The 24-byte minimum keeps every header read below in range, which is why the loads are
  // dereferenced unchecked.
  if (bytes.size() >= 24 && (begins(bytes, "AR2V") || begins(bytes, "ARCHIVE2"))) {
    s.tape = ascii(bytes.first(12));
    s.site = ascii(bytes.subspan(20, 4));
    const uint32_t date = *load_be<uint32_t>(bytes, 12);
    const uint32_t millis = *load_be<uint32_t>(bytes, 16);
    // A zero date leaves the time empty without reporting an error.
    if (date != 0) s.header_time = mjd_instant(date, millis);
    if (date != 0 && !s.header_time) {
      s.errors.push_back(fmt::format("volume header: date {} with {} ms past midnight is not a valid time", date, millis));
    }
  }
  auto walker = messages::MessageWalker::open(bytes);
  if (!walker) return std::nullopt;
  s.record_bytes = walker->stream().size();
  while (auto item = walker->next()) {
    if (!*item) {
      add_error(s, item->error());
      continue;
    }
    // Copied out now, because the message is moved into the decoder before its type is counted.
    const uint8_t type = (*item)->header.message_type;
    if (type == 31) {
      auto radial = messages::DigitalRadarDataGeneric::decode((*item)->body);
      if (!radial) {
        add_error(s, radial.error());
        continue;
      }
      s.messages[type] += 1;
      add_radial(s, *radial);
      continue;
    }
    auto decoded = messages::decode(std::move(**item));
    if (!decoded) {
      add_error(s, decoded.error());
      continue;
    }
    s.messages[type] += 1;
  }
  return s;
}

}  // namespace mirvok_radar_io_nexrad::summary
