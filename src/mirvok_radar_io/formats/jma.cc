// JMA radar tar archives of GRIB2 members: the station of the first member whose header reads,
// then that station's volume.
#include "mirvok_radar_io/formats/rows.h"
#include "mirvok_radar_io_jma/error.h"
#include "mirvok_radar_io_jma/tar.h"

namespace mirvok_radar_io::formats {
namespace {

using mirvok_radar_base::fail;
namespace tar = mirvok_radar_io_jma::tar;

// The JMA reader's message as the router's error: the limit kind or the plain kind.
IoError jma_io_error(std::string message) {
  auto e = mirvok_radar_io_jma::jma_error(std::move(message));
  return {IoError::Kind::Jma, std::move(e.text), e.limit};
}

mirvok_radar_base::Result<Routed, IoError> read_jma(Bytes bytes) {
  auto members = tar::ustar_members(bytes);
  if (!members) return fail(jma_io_error(std::move(members).error()));
  // Members whose header does not read are passed over; their messages are not kept.
  std::optional<std::string> station;
  for (const tar::TarMember& m : *members) {
    if (!tar::is_jma_data_member(m.name)) continue;
    if (auto header = tar::parse_station_header(m.data, m.name)) {
      station = std::move(header->id);
      break;
    }
  }
  if (!station) return fail(jma_io_error("tar archive holds no decodable JMA GRIB2 members"));
  auto volumes = tar::decode_tar_volumes(bytes, *station);
  if (!volumes) return fail(jma_io_error(std::move(volumes).error()));
  return Routed{std::move(volumes->front()), {}};
}

}  // namespace

Row jma_row() {
  return {SupportedVolumeFormat::JmaGrib2Tar,
          [](Probe& p) { return looks_like_jma_tar(p.bytes()) ? Identify::Yes : Identify::No; },
          [](Probe& p, const ReadRequest&) { return read_jma(p.bytes()); }};
}

}  // namespace mirvok_radar_io::formats
