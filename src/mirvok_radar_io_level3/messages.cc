/*
 * Decodes a general status message from its raw bytes in one pass. The length checks come first
 * and in rising byte order, then the whole block is copied into host-order halfwords, and the
 * named fields are picked from that copy. A failed check returns an error before a message is
 * built.
 */
#include "mirvok_radar_io_level3/messages.h"

#include <fmt/format.h>

namespace mirvok_radar_io_level3::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;

mirvok_radar_base::Result<GeneralStatusMessage, Level3Error> GeneralStatusMessage::parse(
    mirvok_radar_base::Bytes p, std::optional<header::TextHeader> text_header, const header::MessageHeader& mh) {
  const size_t n = p.size();
  // Each check covers the bytes that the next load reads, so the zero fallbacks of the loads are
  // not reached.
  if (n < 20) return fail(truncated_in("general status block divider", 18, 2, n));
  const int16_t divider = load_be<int16_t>(p, 18).value_or(0);
  if (divider != -1) return fail(Level3Error::divider("general status block divider", 18, -1, divider));
  if (n < 22) return fail(truncated_in("general status block length", 20, 2, n));
  const size_t length = load_be<uint16_t>(p, 20).value_or(0);
  if (length < 82)
    return fail(Level3Error::message_error(2, fmt::format("general status block length {} is shorter than {} bytes", length, 82)));
  // The stated length leaves out the divider and itself: 18 + 4 + length bytes are needed, 104 for
  // the shortest block.
  if (n < length + 22) return fail(truncated_in("general status block", 18, length + 4, n));
  GeneralStatusMessage g;
  g.text_header = std::move(text_header);
  g.message_header = mh;
  // Length 82 gives 43 halfwords, numbers 10 to 52, just enough for the last unconditional field.
  g.halfwords.resize((length + 4) / 2);
  for (size_t k = 0; k < g.halfwords.size(); ++k) g.halfwords[k] = load_be<uint16_t>(p, 18 + 2 * k).value_or(0);
  // Halfword h of the message is element h - 10 of the block.
  auto hw = [&](size_t h) { return g.halfwords[h - 10]; };
  auto i16 = [&](size_t h) { return static_cast<int16_t>(hw(h)); };
  // Length 178 gives halfwords 10 to 100, which covers the reads up to 60.
  const bool extended = length >= 178;
  g.block_length = static_cast<uint16_t>(length);
  g.mode = {hw(12)};
  g.rda_operability = {hw(13)};
  g.vcp = hw(14);
  g.elevation_cuts = hw(15);
  // Angles are signed tenths of a degree: 5 becomes 0.5. All 20 slots are kept, whatever the
  // number of cuts says.
  for (size_t h = 16; h <= 35; ++h) g.elevations_deg.push_back(i16(h) / 10.0);
  if (extended)
    for (size_t h = 53; h <= 57; ++h) g.elevations_deg.push_back(i16(h) / 10.0);
  g.rda_status = {hw(36)};
  g.rda_alarms = {hw(37)};
  g.data_transmission = {hw(38)};
  g.rpg_operability = {hw(39)};
  g.rpg_alarms = {hw(40)};
  g.rpg_status = {hw(41)};
  g.rpg_narrowband = {hw(42)};
  // Signed quarter steps: 0xFFFE is -2, so -0.5 dB.
  g.horizontal_calibration_db = i16(43) * 0.25;
  g.product_availability = {hw(44)};
  g.super_resolution_cuts = hw(45);
  g.clutter_mitigation = {hw(46)};
  g.vertical_calibration_db = i16(47) * 0.25;
  g.rda_build = hw(48);
  g.rda_channel = hw(49);
  g.reserved = {hw(50), hw(51)};
  g.rpg_build = hw(52);
  if (extended) {
    g.vcp_supplemental = VcpSupplemental{hw(58)};
    g.supplemental_cuts = SupplementalCuts{{hw(59), hw(60)}};
  }
  return g;
}

}  // namespace mirvok_radar_io_level3::messages
