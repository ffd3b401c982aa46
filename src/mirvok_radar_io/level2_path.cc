/*
 * Turns Level II bytes into a Routed value, with reader failures mapped to an IoError of kind
 * Nexrad. Without metadata, read() makes one call into the NEXRAD reader and leaves the format
 * metadata empty. With metadata, the same bytes are gone over twice: once for the volume, with a
 * collector attached, and once for the messages of the metadata record.
 */
#include "mirvok_radar_io/level2_path.h"

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/gzip.h"
#include "mirvok_radar_io_nexrad/messages/raw_message.h"
#include "mirvok_radar_io_nexrad/messages/walker.h"
#include "mirvok_radar_io_nexrad/metadata/sweep_collector.h"
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"
#include "mirvok_radar_io_nexrad/read.h"

namespace mirvok_radar_io::level2 {

using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

Result<std::vector<uint8_t>, std::string> inflate_gzip_payload(Bytes bytes) {
  return mirvok_radar_io_nexrad::gzip::inflate_gzip_members_limited(bytes, "gzip radar payload");
}

namespace {

IoError nexrad_error(const mirvok_radar_io_nexrad::NexradError& e) {
  return IoError{IoError::Kind::Nexrad, e.message(), false};
}

namespace nx = mirvok_radar_io_nexrad;

// The volume read while a collector watches its radials, then the metadata record (the first
// 134 frames) found in whatever wrapping the file has and its messages decoded. Only the volume
// read can fail; every later problem is kept as a text in the metadata's errors.
Result<Routed, IoError> read_with_metadata(Bytes bytes) {
  nx::metadata::SweepCollector collector;
  auto builder = nx::builder_observed(bytes, collector);
  if (!builder) return fail(nexrad_error(builder.error()));
  auto finished = std::move(*builder).finish();
  if (!finished) return fail(nexrad_error(finished.error()));

  auto metadata = std::make_shared<nx::passthrough::NexradMetadata>();
  const auto problem = [&](const nx::NexradError& e) {
    metadata->errors.push_back(fmt::format("metadata record: {}", e.message()));
  };
  auto record = nx::messages::metadata_record(bytes);
  if (!record) {
    problem(record.error());
  } else {
    nx::messages::RawMessages walk(record->bytes);
    // An empty item ends the walk. An item that holds an error is noted and the walk goes on, so
    // one bad message does not hide those after it.
    while (auto item = walk.next()) {
      if (!*item) {
        problem(item->error());
        continue;
      }
      const uint8_t type = (*item)->header.message_type;
      // The type is tested before the body is decoded, so a message of any other type is dropped
      // without an entry in errors.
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
      // The first RDA status and the first coverage pattern win; later ones are decoded and
      // dropped. Other decoded bodies are not stored, but their decode failures still reach
      // errors.
      if (auto* rda = std::get_if<nx::messages::RdaStatus>(&body); rda != nullptr && !metadata->rda_status) {
        metadata->rda_status = std::move(*rda);
      } else if (auto* vcp = std::get_if<nx::messages::VolumeCoveragePattern>(&body); vcp != nullptr && !metadata->vcp) {
        metadata->vcp = std::move(*vcp);
      }
    }
  }
  for (std::string& e : collector.errors) metadata->errors.push_back(std::move(e));
  Routed routed{std::move(finished->first), {}};
  routed.format_metadata.nexrad = std::move(metadata);
  return routed;
}

}  // namespace

// The flag `gunzipped` has no effect when metadata is wanted, because read_with_metadata takes the
// payload as it is.
Result<Routed, IoError> read(Bytes payload, bool gunzipped, bool with_metadata) {
  if (with_metadata) return read_with_metadata(payload);
  auto volume = gunzipped ? mirvok_radar_io_nexrad::read_normalized_volume_bytes(payload)
                          : mirvok_radar_io_nexrad::read_volume_from_bytes(payload);
  if (!volume) return fail(nexrad_error(volume.error()));
  return Routed{std::move(*volume), {}};
}

}  // namespace mirvok_radar_io::level2
