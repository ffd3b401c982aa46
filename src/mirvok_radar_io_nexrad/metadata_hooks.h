// Where the read hands its kept metadata messages to the metadata decoders and the passthrough
// into extra variables. The read path calls these; the collected messages stay in
// MetadataMessages until MetadataMessages::attach turns them into variables.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_core/model/volume.h"
#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"

namespace mirvok_radar_io_nexrad::passthrough {

namespace model = mirvok_radar_core::model;

// A kept message as the walk of the kept frames yields it: header, offset in the kept frames,
// frames joined and its body bytes (owned).
struct KeptMessage {
  MessageHeader header;
  uint64_t offset = 0;
  uint64_t segment_frames = 1;
  std::vector<uint8_t> body;
};

// What finishing a read collects from the kept metadata messages.
struct MetadataMessages {
  // Every message of the kept frames in file order, before decoding.
  std::vector<KeptMessage> messages;
  uint64_t messages_not_decoded = 0;
  uint64_t messages_repeated = 0;
  uint64_t messages_not_carried = 0;
  uint64_t frames_not_kept = 0;

  // Takes one reassembled kept message: decodes it by type (RDA logs within `rda_allowance`
  // and the budget), removes repeats and counts what is not carried. `kept_frames` are the
  // normalised frames the message came from.
  void handle(messages::RawMessage message, std::span<const uint8_t> kept_frames,
              mirvok_radar_core::DecodeBudget& budget, uint64_t& rda_allowance);

  // Appends the passthrough of every collected message, and of each non-zero counter, to the
  // volume's extra variables. Never fails.
  static void attach(MetadataMessages messages, model::Volume& volume);
};

// "long_name", then "units" when not empty, then "comment".
[[nodiscard]] model::Attrs attrs(std::string_view units, std::string_view long_name, std::string comment);

// A one-dimensional variable on `dimension`.
[[nodiscard]] model::ExtraVariable vector(std::string_view name, std::string_view dimension,
                                          model::ArrayBuf values, model::Attrs attrs);

}  // namespace mirvok_radar_io_nexrad::passthrough
