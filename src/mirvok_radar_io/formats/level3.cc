// NEXRAD Level III products and messages: decoded with the Level III reader, data products
// converted into a volume (the product kept as format metadata when asked for); other products
// and messages carry no volume and come back whole with the reason.
#include "mirvok_radar_io/formats/rows.h"

#include "mirvok_radar_io_level3/level3.h"

namespace mirvok_radar_io::formats {

namespace {

namespace l3 = mirvok_radar_io_level3;
using mirvok_radar_base::fail;
using mirvok_radar_base::Result;

IoError not_a_volume(std::string reason, std::shared_ptr<const l3::Level3Message> message) {
  IoError e{IoError::Kind::NotAVolume, std::move(reason), false};
  e.level3_message = std::move(message);
  return e;
}

Result<Routed, IoError> read_level3(Probe& probe, const ReadRequest& request) {
  auto decoded = l3::decode_message(probe.bytes());
  if (!decoded) return fail(IoError{IoError::Kind::Level3, decoded.error().message(), false});
  auto message = std::make_shared<l3::Level3Message>(std::move(*decoded));
  if (const auto* gsm = std::get_if<l3::messages::GeneralStatusMessage>(&message->value)) {
    return fail(not_a_volume(l3::Level3Error::no_description(gsm->message_header.code).message(), std::move(message)));
  }
  if (const auto* text = std::get_if<l3::messages::TextMessage>(&message->value)) {
    return fail(not_a_volume(l3::Level3Error::not_binary(text->text_header.wmo_heading).message(), std::move(message)));
  }
  auto& product = std::get<l3::Level3Product>(message->value);
  auto volume = product.to_volume();
  if (!volume) {
    if (volume.error().kind == l3::Level3Error::Kind::NoDataArray) {
      return fail(not_a_volume(volume.error().message(), std::move(message)));
    }
    return fail(IoError{IoError::Kind::Level3, volume.error().message(), false});
  }
  Routed routed{std::move(*volume), {}};
  if (request.with_metadata) routed.format_metadata.value = std::make_shared<const l3::Level3Product>(std::move(product));
  return routed;
}

}  // namespace

Row level3_row() {
  return {SupportedVolumeFormat::NexradLevel3,
          [](Probe& p) { return looks_like_level3(p.bytes()) ? Identify::Yes : Identify::No; }, read_level3};
}

}  // namespace mirvok_radar_io::formats
