#include "mirvok_radar_cli/records.h"

#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_io/sniff.h"

#include "mirvok_radar_io_nexrad/bzip2_stream.h"
#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/messages/raw_message.h"

namespace mirvok_radar_cli::records {
namespace {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
using mirvok_radar_base::Result;

nlohmann::json angle_json(float v) {
  const double wide = static_cast<double>(v);
  if (!std::isfinite(wide)) return nullptr;
  // The shortest text that reads back to the widened value, as a JSON number.
  return nlohmann::json::parse(mirvok_radar_base::shortest_float_text(wide));
}

bool begins(Bytes b, std::string_view s) {
  if (b.size() < s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (b[i] != static_cast<std::byte>(s[i])) return false;
  }
  return true;
}

// Day 1 is 1970-01-01; none outside the calendar.
std::optional<Instant> mjd_instant(uint32_t date, uint32_t millis) {
  const auto base = Instant::unix_epoch().plus_nanos((static_cast<int64_t>(date) - 1) * Instant::SECONDS_PER_DAY *
                                                     Instant::NANOS_PER_SECOND);
  if (!base) return std::nullopt;
  return base->plus_nanos(static_cast<int64_t>(millis) * 1'000'000);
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

std::string rfc3339_millis(const Instant& t) {
  const auto ymd = t.date();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.hour(),
                              t.minute(), t.second());
  const uint32_t ns = t.subsec_nanos();
  if (ns != 0) s += fmt::format(".{:03}", ns / 1'000'000);
  s += 'Z';
  return s;
}

nlohmann::json RecordSummary::json() const {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json elev = nlohmann::json::array();
  for (const ElevationRadials& e : elevations) {
    nlohmann::json o = nlohmann::json::object();
    o["elevation_deg"] = angle_json(e.elevation_deg);
    o["elevation_number"] = e.elevation_number;
    o["first_azimuth_deg"] = angle_json(e.first_azimuth_deg);
    o["first_time"] = rfc3339_millis(e.first_time);
    o["last_azimuth_deg"] = angle_json(e.last_azimuth_deg);
    o["last_time"] = rfc3339_millis(e.last_time);
    o["moments"] = e.moments;
    o["radial_statuses"] = e.radial_statuses;
    o["radials"] = e.radials;
    elev.push_back(std::move(o));
  }
  out["elevations"] = std::move(elev);
  if (!errors.empty()) out["errors"] = errors;
  if (header_time) out["header_time"] = rfc3339_millis(*header_time);
  nlohmann::json msgs = nlohmann::json::object();
  for (const auto& [type, count] : messages) msgs[std::to_string(type)] = count;
  out["messages"] = std::move(msgs);
  if (more_errors != 0) out["more_errors"] = more_errors;
  out["record_bytes"] = record_bytes;
  if (site) out["site"] = *site;
  if (tape) out["tape"] = *tape;
  return out;
}

namespace {

namespace nx = mirvok_radar_io_nexrad;

constexpr uint64_t LDM_RECORD_CAP = 16'777'216;
constexpr uint64_t LDM_JOINED_CAP = 536'870'912;

std::string moment_name(const nx::messages::DataMomentBlock& block) {
  static constexpr std::array<std::string_view, 7> KNOWN = {"REF", "VEL", "SW", "ZDR", "PHI", "RHO", "CFP"};
  if (block.moment) return std::string(KNOWN[static_cast<size_t>(*block.moment)]);
  return nx::ascii_trim(std::as_bytes(std::span(block.name)));
}

// What one decoded Message 31 radial adds to its elevation's entry.
void add_radial(RecordSummary& s, const nx::messages::DigitalRadarDataGeneric& radial) {
  const auto& h = radial.header;
  const float az = h.azimuth_angle_deg;
  const float el = h.elevation_angle_deg;
  const Instant t = mjd_instant(h.julian_date == 0 ? 1u : h.julian_date, h.collection_time_ms).value_or(Instant{});
  ElevationRadials* e = nullptr;
  for (ElevationRadials& x : s.elevations) {
    if (x.elevation_number == h.elevation_number) e = &x;
  }
  if (e == nullptr) {
    ElevationRadials fresh;
    fresh.elevation_number = h.elevation_number;
    fresh.elevation_deg = el;
    fresh.first_azimuth_deg = az;
    fresh.last_azimuth_deg = az;
    fresh.first_time = t;
    fresh.last_time = t;
    s.elevations.push_back(std::move(fresh));
    e = &s.elevations.back();
  }
  e->radials += 1;
  e->first_time = std::min(e->first_time, t);
  e->last_time = std::max(e->last_time, t);
  e->last_azimuth_deg = az;
  for (const auto& block : radial.moments) {
    std::string name = moment_name(block);
    if (std::find(e->moments.begin(), e->moments.end(), name) == e->moments.end()) e->moments.push_back(name);
  }
  const uint8_t st = h.radial_status_code & 0x7F;
  if (std::find(e->radial_statuses.begin(), e->radial_statuses.end(), st) == e->radial_statuses.end()) {
    e->radial_statuses.push_back(st);
  }
}

void add_error(RecordSummary& s, const nx::NexradError& e) {
  if (s.errors.size() < 20) {
    s.errors.push_back(e.message());
  } else {
    ++s.more_errors;
  }
}

}  // namespace

std::optional<RecordSummary> summarize(Bytes bytes) {
  RecordSummary s;
  if (bytes.size() >= 24 && (begins(bytes, "AR2V") || begins(bytes, "ARCHIVE2"))) {
    s.tape = ascii(bytes.first(12));
    s.site = ascii(bytes.subspan(20, 4));
    const uint32_t date = *load_be<uint32_t>(bytes, 12);
    if (date != 0) s.header_time = mjd_instant(date, *load_be<uint32_t>(bytes, 16));
  }
  auto expanded = nx::messages::expand_whole_file(bytes, "whole-file compressed Level II payload");
  if (!expanded) return std::nullopt;
  Bytes data = *expanded ? nx::view_of(**expanded) : bytes;
  data = data.subspan(nx::messages::volume_header_len(data));
  auto ldm = nx::messages::ldm_blocks(data);
  if (!ldm) return std::nullopt;
  std::vector<uint8_t> joined;
  if (*ldm) {
    for (Bytes record : **ldm) {
      std::vector<uint8_t> out;
      if (!nx::decompress_bzip2_stream_into(record, out, LDM_RECORD_CAP, "block-bzip chunk")) return std::nullopt;
      if (joined.size() + out.size() > LDM_JOINED_CAP) return std::nullopt;
      joined.insert(joined.end(), out.begin(), out.end());
    }
    data = nx::view_of(joined);
  }
  s.record_bytes = data.size();
  nx::messages::RawMessages walk(data);
  while (auto item = walk.next()) {
    if (!*item) {
      add_error(s, item->error());
      continue;
    }
    const uint8_t type = (*item)->header.message_type;
    if (type == 31) {
      auto radial = nx::messages::DigitalRadarDataGeneric::decode((*item)->body);
      if (!radial) {
        add_error(s, radial.error());
        continue;
      }
      s.messages[type] += 1;
      add_radial(s, *radial);
      continue;
    }
    auto decoded = nx::messages::decode(std::move(**item));
    if (!decoded) {
      add_error(s, decoded.error());
      continue;
    }
    s.messages[type] += 1;
  }
  if (s.messages.empty()) return std::nullopt;
  return s;
}

Result<open::Contents, std::string> route_or_records(Bytes bytes, bool with_metadata) {
  auto routed = open::route(bytes, with_metadata);
  if (routed) {
    const bool usable = !routed->volume.sweeps.empty() ||
                        routed->volume.source_format() != mirvok_radar_core::model::SourceFormat::NexradLevel2;
    if (usable) {
      open::Contents c;
      c.volumes.push_back(std::move(*routed));
      return c;
    }
  } else if (!mirvok_radar_io::starts_like_level2(bytes)) {
    return fail(std::move(routed).error());
  }
  auto summary = summarize(bytes);
  if (!summary) {
    if (!routed) return fail(std::move(routed).error());
    open::Contents c;
    c.volumes.push_back(std::move(*routed));
    return c;
  }
  open::Contents c;
  c.records = std::make_shared<const RecordSummary>(std::move(*summary));
  return c;
}

}  // namespace mirvok_radar_cli::records
