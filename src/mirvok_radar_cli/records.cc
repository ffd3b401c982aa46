#include "mirvok_radar_cli/records.h"

#include <cmath>

#include <fmt/format.h>

#include "mirvok_radar_base/float_text.h"
#include "mirvok_radar_cli/open.h"
#include "mirvok_radar_io/registry.h"

namespace mirvok_radar_cli::records {
namespace {

using mirvok_radar_base::Bytes;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

nlohmann::json angle_json(float v) {
  const double wide = static_cast<double>(v);
  if (!std::isfinite(wide)) return nullptr;
  // The shortest text that reads back to the widened value, as a JSON number.
  return nlohmann::json::parse(mirvok_radar_base::shortest_float_text(wide));
}

}  // namespace

std::string rfc3339_millis(const Instant& t) { return mirvok_radar_core::model::time_text(t); }

nlohmann::json json(const RecordSummary& s) {
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json elev = nlohmann::json::array();
  for (const ElevationRadials& e : s.elevations) {
    nlohmann::json o = nlohmann::json::object();
    o["elevation_deg"] = angle_json(e.elevation_deg);
    o["elevation_number"] = e.elevation_number;
    o["azimuth_first_deg"] = angle_json(e.first_azimuth_deg);
    o["first_time"] = rfc3339_millis(e.first_time);
    o["azimuth_last_deg"] = angle_json(e.last_azimuth_deg);
    o["last_time"] = rfc3339_millis(e.last_time);
    o["moments"] = e.moments;
    o["radial_statuses"] = e.radial_statuses;
    o["radials"] = e.radials;
    elev.push_back(std::move(o));
  }
  out["elevations"] = std::move(elev);
  if (!s.errors.empty()) out["errors"] = s.errors;
  if (s.header_time) out["header_time"] = rfc3339_millis(*s.header_time);
  nlohmann::json msgs = nlohmann::json::object();
  for (const auto& [type, count] : s.messages) msgs[std::to_string(type)] = count;
  out["messages"] = std::move(msgs);
  if (s.more_errors != 0) out["more_errors"] = s.more_errors;
  out["record_bytes"] = s.record_bytes;
  if (s.site) out["site"] = *s.site;
  if (s.tape) out["tape"] = *s.tape;
  return out;
}

namespace {

// The router's text as the user reads it: the Level II reader's hint at its own message walker
// is for callers of the library; header-less records that the walker would read are already
// summarised here, so the hint is left out.
std::string user_text(std::string text) {
  static constexpr std::string_view WALKER_HINT = "; read their messages with messages::MessageWalker";
  if (const size_t at = text.find(WALKER_HINT); at != std::string::npos) text.erase(at, WALKER_HINT.size());
  return text;
}

}  // namespace

Result<open::Contents, std::string> route_or_records(Bytes bytes, bool with_metadata) {
  auto routed = open::route_io(bytes, with_metadata);
  const auto volume = [&]() -> Result<open::Contents, std::string> {
    open::Contents c;
    c.volumes.push_back(std::move(*routed));
    return c;
  };
  if (routed) {
    const bool usable = !routed->volume.sweeps.empty() ||
                        routed->volume.source_format() != mirvok_radar_core::model::SourceFormat::NexradLevel2;
    if (usable) return volume();
  } else if (!mirvok_radar_io::starts_like_level2(bytes) || !routed.error().no_volume_header) {
    // Only records without a volume header (a later real-time chunk) are summarised; every
    // other failure is the reader's own.
    return fail(user_text(routed.error().message()));
  }
  auto summary = summarize(bytes);
  // A volume header without radials is summarised even when no message decodes, so that it is
  // refused like a header followed by a metadata record.
  if (!summary || (summary->messages.empty() && !summary->tape)) {
    if (!routed) return fail(user_text(routed.error().message()));
    return volume();
  }
  open::Contents c;
  c.records = std::make_shared<const RecordSummary>(std::move(*summary));
  return c;
}

}  // namespace mirvok_radar_cli::records
