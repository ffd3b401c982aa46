// NEXRAD Level II: the claim of everything no other format claims, and the two reads (with and
// without the metadata record).
#include "mirvok_radar_io/formats/rows.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirvok_radar_io_nexrad/gzip.h"
#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io::formats {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

namespace {

IoError nexrad_error(const mirvok_radar_io_nexrad::NexradError& e) {
  return IoError{IoError::Kind::Nexrad, e.message(), false};
}

namespace nx = mirvok_radar_io_nexrad;

// The volume read while a collector watches its radials, then the metadata record (the first
// 134 frames) found in whatever wrapping the file has and its messages decoded. Only the volume
// read can fail; every later problem is kept as a text in the metadata's errors.
std::string header_time_text(nx::InstantMs ms) {
  const auto t = mirvok_radar_core::model::Instant::unix_epoch().plus_nanos(ms * 1'000'000);
  if (!t) return {};
  const auto ymd = t->date();
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t->hour(),
                              t->minute(), t->second());
  if (t->subsec_nanos() != 0) s += fmt::format(".{:03}", t->subsec_nanos() / 1'000'000);
  return s + "Z";
}

// The record's JSON form: every field of the metadata record under its name; a kept message
// shows the record type it decoded into.
std::string record_json(nx::InstantMs header_time, const std::array<const char*, 8>& kept,
                        const nx::passthrough::NexradMetadata& metadata, const nx::metadata::SweepCollector& collector) {
  static constexpr std::array<const char*, 8> FIELDS = {"rda_status",         "performance",       "vcp",
                                                        "adaptation",         "clutter_filter_map", "bypass_map",
                                                        "clutter_censor_zones", "prf"};
  nlohmann::json j = nlohmann::json::object();
  j["@type"] = "NexradMetadata";
  j["volume_header_time"] = header_time_text(header_time);
  for (size_t i = 0; i < FIELDS.size(); ++i) {
    j[FIELDS[i]] = kept[i] == nullptr ? nlohmann::json(nullptr) : nlohmann::json{{"@type", kept[i]}};
  }
  j["build"] = nullptr;
  if (metadata.rda_status) {
    if (const auto* orda = std::get_if<nx::messages::OrdaRdaStatus>(&*metadata.rda_status)) {
      j["build"] = orda->rda_build.value;
    }
  }
  if (collector.saw_message_31) {
    nlohmann::json sweeps = nlohmann::json::array();
    for (const auto& s : collector.sweeps) {
      nlohmann::json e = nlohmann::json::object();
      e["@type"] = "SweepElevationData";
      e["sweep_index"] = s.sweep_index;
      e["elevation_number"] = s.elevation_number;
      e["elevation_angle_deg"] = static_cast<double>(s.elevation_angle_deg);
      e["zdr_bias_estimate_db"] =
          s.zdr_bias_estimate_db ? nlohmann::json(static_cast<double>(*s.zdr_bias_estimate_db)) : nlohmann::json(nullptr);
      e["radials"] = s.radials.size();
      sweeps.push_back(std::move(e));
    }
    j["per_sweep_elevation_data"] = std::move(sweeps);
  } else {
    j["per_sweep_elevation_data"] = nullptr;
  }
  j["errors"] = metadata.errors;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Routed, IoError> read_with_metadata(Bytes bytes, bool gunzipped) {
  nx::metadata::SweepCollector collector;
  auto builder = gunzipped ? nx::builder_from_normalized_observed(bytes, nx::Level2Wrapper::Gzip, collector)
                           : nx::builder_observed(bytes, collector);
  if (!builder) return fail(nexrad_error(builder.error()));
  const nx::InstantMs header_time = builder->header_time;
  auto finished = std::move(*builder).finish();
  if (!finished) return fail(nexrad_error(finished.error()));

  auto metadata = std::make_shared<nx::passthrough::NexradMetadata>();
  const auto problem = [&](const nx::NexradError& e) {
    metadata->errors.push_back(fmt::format("metadata record: {}", e.message()));
  };
  // The first message of each kind in the metadata record, by the record type it decoded into.
  std::array<const char*, 8> kept{};
  const auto keep = [&](size_t slot, const char* type) {
    if (kept[slot] == nullptr) kept[slot] = type;
  };
  auto record = nx::messages::metadata_record(bytes);
  if (!record) {
    problem(record.error());
  } else {
    nx::messages::RawMessages walk(record->bytes);
    while (auto item = walk.next()) {
      if (!*item) {
        problem(item->error());
        continue;
      }
      const uint8_t type = (*item)->header.message_type;
      switch (type) {
        case 2: case 3: case 5: case 7: case 8: case 13: case 15: case 18: case 32:
          break;
        default:
          continue;
      }
      auto decoded = nx::messages::decode(std::move(**item));
      if (!decoded) {
        problem(decoded.error());
        continue;
      }
      auto& body = decoded->second;
      switch (type) {
        case 2: keep(0, "RdaStatus"); break;
        case 3: keep(1, "PerformanceMaintenance"); break;
        case 5: case 7: keep(2, "VolumeCoveragePattern"); break;
        case 18: keep(3, "RdaAdaptationData"); break;
        case 15: keep(4, "ClutterFilterMap"); break;
        case 13: keep(5, "ClutterFilterBypassMap"); break;
        case 8: keep(6, "ClutterCensorZones"); break;
        case 32: keep(7, "RdaPrfData"); break;
        default: break;
      }
      if (auto* rda = std::get_if<nx::messages::RdaStatus>(&body); rda != nullptr && !metadata->rda_status) {
        metadata->rda_status = std::move(*rda);
      } else if (auto* vcp = std::get_if<nx::messages::VolumeCoveragePattern>(&body); vcp != nullptr && !metadata->vcp) {
        metadata->vcp = std::move(*vcp);
      }
    }
  }
  for (const std::string& e : collector.errors) metadata->errors.push_back(e);
  Routed routed{std::move(finished->first), {}};
  routed.format_metadata.nexrad_json =
      std::make_shared<const std::string>(record_json(header_time, kept, *metadata, collector));
  routed.format_metadata.nexrad = std::move(metadata);
  return routed;
}

Result<Routed, IoError> read(Probe& probe, const ReadRequest& request) {
  const Bytes payload = probe.bytes();
  if (request.with_metadata) return read_with_metadata(payload, probe.gunzipped());
  auto volume = probe.gunzipped() ? nx::read_normalized_volume_bytes(payload) : nx::read_volume_from_bytes(payload);
  if (!volume) return fail(nexrad_error(volume.error()));
  return Routed{std::move(*volume), {}};
}

}  // namespace

Row level2_row() {
  // Bytes that begin like a Level II file are claimed outright; anything else only when no
  // other row claims it.
  return {SupportedVolumeFormat::NexradLevel2,
          [](Probe& p) { return starts_like_level2(p.bytes()) ? Identify::Yes : Identify::Maybe; }, read};
}

}  // namespace mirvok_radar_io::formats
