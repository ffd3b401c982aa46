// NEXRAD Level III products and messages: decoded with the Level III reader, data products
// converted into a volume; other products and messages carry no volume and say why.
#include "mirvok_radar_io/formats/rows.h"

#include <fmt/format.h>

#include "mirvok_radar_base/quoted.h"
#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_io::formats {

namespace {

namespace l3 = mirvok_radar_io_level3;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

Result<Routed, IoError> read_level3(Probe& probe, const ReadRequest&) {
  auto message = l3::decode_message(probe.bytes());
  if (!message) return fail(IoError{IoError::Kind::Level3, message.error().message(), false});
  if (const auto* gsm = std::get_if<l3::messages::GeneralStatusMessage>(&message->value))
    return fail(IoError{IoError::Kind::NotAVolume, l3::Level3Error::no_description(gsm->message_header.code).message(), false});
  if (const auto* text = std::get_if<l3::messages::TextMessage>(&message->value))
    return fail(IoError{IoError::Kind::NotAVolume, l3::Level3Error::not_binary(text->text_header.wmo_heading).message(), false});
  const auto& product = std::get<l3::Level3Product>(message->value);
  auto volume = product.to_volume();
  if (!volume) {
    const bool no_data = volume.error().kind == l3::Level3Error::Kind::NoDataArray;
    return fail(IoError{no_data ? IoError::Kind::NotAVolume : IoError::Kind::Level3, volume.error().message(), false});
  }
  return Routed{std::move(*volume), {}};
}

}  // namespace

Row level3_row() {
  return {SupportedVolumeFormat::NexradLevel3,
          [](Probe& p) { return looks_like_level3(p.bytes()) ? Identify::Yes : Identify::No; }, read_level3};
}

}  // namespace mirvok_radar_io::formats
