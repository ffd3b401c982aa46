/*
 * Reads a radar tar held in memory in two passes: the first walks the members only until a station
 * id is found, the second decodes the same bytes for that station. Each failure goes through one
 * helper, which carries the limit flag into the router's error.
 */
#include "mirvok_radar_io/jma_path.h"

#include "mirvok_radar_io_jma/tar.h"

namespace mirvok_radar_io::jma {

using mirvok_radar_base::fail;
namespace tar = mirvok_radar_io_jma::tar;

IoError io_error(mirvok_radar_io_jma::JmaError error) { return {IoError::Kind::Jma, std::move(error.text), error.limit}; }

mirvok_radar_base::Result<Routed, IoError> read(Bytes bytes) {
  const auto failed = [](std::string message) { return io_error(mirvok_radar_io_jma::jma_error(std::move(message))); };
  auto members = tar::ustar_members(bytes);
  if (!members) return fail(failed(std::move(members).error()));
  // Members whose header does not read are passed over; their messages are not kept.
  std::optional<std::string> station;
  for (const tar::TarMember& m : *members) {
    // Other members are skipped by name before any header is parsed.
    if (!tar::is_jma_data_member(m.name)) continue;
    if (auto header = tar::parse_station_header(m.data, m.name)) {
      station = std::move(header->id);
      break;
    }
  }
  if (!station) return fail(failed("tar archive holds no decodable JMA GRIB2 members"));
  auto volumes = tar::decode_tar_volumes(bytes, *station);
  if (!volumes) return fail(failed(std::move(volumes).error()));
  // Only the first decoded volume is returned.
  return Routed{std::move(volumes->front()), {}};
}

}  // namespace mirvok_radar_io::jma
