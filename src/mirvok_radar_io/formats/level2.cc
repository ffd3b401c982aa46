// NEXRAD Level II: the claim of everything no other format claims, and the read with or without
// the metadata record.
#include "mirvok_radar_io/formats/rows.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io::formats {
namespace {

namespace nx = mirvok_radar_io_nexrad;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

IoError nexrad_error(const nx::NexradError& e) {
  IoError out{IoError::Kind::Nexrad, e.message(), false};
  out.no_volume_header = e.kind == nx::NexradError::Kind::NoVolumeHeader;
  return out;
}

Result<Routed, IoError> read(Probe& probe, const ReadRequest& request) {
  const Bytes payload = probe.bytes();
  if (request.with_metadata) {
    auto read = nx::read_volume_with_metadata(payload, probe.gunzipped());
    if (!read) return fail(nexrad_error(read.error()));
    Routed routed{std::move(read->volume), {}};
    routed.format_metadata.value =
        std::make_shared<const nx::passthrough::NexradMetadata>(std::move(read->metadata));
    return routed;
  }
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
