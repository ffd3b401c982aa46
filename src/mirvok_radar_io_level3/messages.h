// The two messages that are not products: plain text, and the General Status Message (code 2).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mirvok_radar_base/cursor.h"
#include "mirvok_radar_base/result.h"
#include "mirvok_radar_io_level3/error.h"
#include "mirvok_radar_io_level3/header.h"

namespace mirvok_radar_io_level3::messages {

// Unlike the status message, a text message has no optional header: the field is always there,
// though it may be default-built.
struct TextMessage {
  header::TextHeader text_header{};
  std::string text{};
};

// Status halfwords kept as read, each its own type so the debug form names it.
#define MIRVOK_LEVEL3_NEWTYPE(Name)                           \
  struct Name {                                               \
    uint16_t value = 0;                                       \
    friend bool operator==(const Name&, const Name&) = default; \
  };
// Distinct types with the same layout: one status word cannot be assigned to, or compared with,
// another by mistake.
MIRVOK_LEVEL3_NEWTYPE(RdaOperability)
MIRVOK_LEVEL3_NEWTYPE(RdaStatus)
MIRVOK_LEVEL3_NEWTYPE(RdaAlarms)
MIRVOK_LEVEL3_NEWTYPE(DataTransmission)
MIRVOK_LEVEL3_NEWTYPE(RpgOperability)
MIRVOK_LEVEL3_NEWTYPE(RpgAlarms)
MIRVOK_LEVEL3_NEWTYPE(RpgStatus)
MIRVOK_LEVEL3_NEWTYPE(RpgNarrowband)
MIRVOK_LEVEL3_NEWTYPE(ProductAvailability)
MIRVOK_LEVEL3_NEWTYPE(ClutterMitigation)
MIRVOK_LEVEL3_NEWTYPE(VcpSupplemental)
#undef MIRVOK_LEVEL3_NEWTYPE

struct SupplementalCuts {
  // Halfwords 59 and 60, in that order and undecoded.
  std::array<uint16_t, 2> halfwords{};
};

// Named fields are copies taken from `halfwords` during parsing; changing one side does not update
// the other.
struct GeneralStatusMessage {
  std::optional<header::TextHeader> text_header{};
  header::MessageHeader message_header{};
  // In bytes, without the divider and the length field; at least 82 after a successful parse.
  uint16_t block_length = 0;
  header::OperationalMode mode{};
  RdaOperability rda_operability{};
  uint16_t vcp = 0;
  // As sent; it is not the size of `elevations_deg`.
  uint16_t elevation_cuts = 0;
  // Degrees, 20 entries from a short block and 25 from one of 178 bytes or more, with the five
  // extra ones last. Unused slots are not removed.
  std::vector<double> elevations_deg{};
  RdaStatus rda_status{};
  RdaAlarms rda_alarms{};
  DataTransmission data_transmission{};
  RpgOperability rpg_operability{};
  RpgAlarms rpg_alarms{};
  RpgStatus rpg_status{};
  RpgNarrowband rpg_narrowband{};
  // Decoded from signed steps of 0.25 dB, as is the vertical one.
  double horizontal_calibration_db = 0;
  ProductAvailability product_availability{};
  uint16_t super_resolution_cuts = 0;
  ClutterMitigation clutter_mitigation{};
  double vertical_calibration_db = 0;
  uint16_t rda_build = 0;
  uint16_t rda_channel = 0;
  std::array<uint16_t, 2> reserved{};
  uint16_t rpg_build = 0;
  // Set together with `supplemental_cuts`, when the block has at least 178 bytes; otherwise both
  // are empty.
  std::optional<VcpSupplemental> vcp_supplemental{};
  std::optional<SupplementalCuts> supplemental_cuts{};
  // Element 0 is the divider and element 1 the length, so halfword h sits at h - 10.
  std::vector<uint16_t> halfwords{};  // the block from halfword 10 on

  // `payload` starts with the message header, already read into `message_header`.
  [[nodiscard]] static mirvok_radar_base::Result<GeneralStatusMessage, Level3Error> parse(
      mirvok_radar_base::Bytes payload, std::optional<header::TextHeader> text_header,
      const header::MessageHeader& message_header);
};

}  // namespace mirvok_radar_io_level3::messages
