// DORADE sweep files: the whole buffer is one sweep file, read into a one-sweep volume.
#include "mirvok_radar_io/formats/rows.h"
#include "mirvok_radar_io_dorade/builder.h"

namespace mirvok_radar_io::formats {

namespace {

IoError dorade_error(const mirvok_radar_io_dorade::DoradeError& e) { return {IoError::Kind::Dorade, e.message(), false}; }

mirvok_radar_base::Result<Routed, IoError> read_dorade(Probe& p, const ReadRequest&) {
  mirvok_radar_io_dorade::DoradeVolumeBuilder builder;
  if (auto appended = builder.append(p.bytes()); !appended) return mirvok_radar_base::fail(dorade_error(appended.error()));
  auto volume = std::move(builder).finish();
  if (!volume) return mirvok_radar_base::fail(dorade_error(volume.error()));
  return Routed{std::move(*volume), {}};
}

}  // namespace

Row dorade_row() {
  return {SupportedVolumeFormat::Dorade,
          [](Probe& p) { return looks_like_dorade_bytes(p.bytes()) ? Identify::Yes : Identify::No; }, read_dorade};
}

}  // namespace mirvok_radar_io::formats
