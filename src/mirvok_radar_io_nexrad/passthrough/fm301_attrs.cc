/*
 * Turns the volume coverage pattern and the RDA status of a volume into named attributes in a
 * fixed order. Small helpers pull single bits and three-bit numbers out of the code words and turn
 * codes into text, falling back to the number where a code has no word. Root attributes depend on
 * which records are present and end with the sweep count; sweep attributes come from one cut,
 * found through the elevation number. Both functions build a new list from their arguments and
 * share no state.
 */
#include "mirvok_radar_io_nexrad/passthrough/fm301_attrs.h"

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::passthrough {

using mirvok_radar_core::model::AttrValue;
using mirvok_radar_core::model::ScalarValue;
using namespace messages;

namespace {

// Bit 0 is the least significant. The 16-bit words are widened to 32 bits on the way in, so n may
// run from 0 to 31.
bool bit(uint32_t v, int n) { return ((v >> n) & 1u) != 0; }

void put(AttrList& out, std::string_view name, AttrValue v) { out.emplace_back(std::string(name), std::move(v)); }
AttrValue i64(int64_t v) { return AttrValue(ScalarValue(v)); }

// The SAILS bit is tested first, so a word with both bits set, such as 0x0011, reads as SAILS.
std::string dynamic_scan_type(uint16_t s) {
  if (bit(s, 0)) {
    // Bits 1 to 3 hold the number. For 0x0005 bit 0 is set and 5 >> 1 is 2, giving "SAILS x 2"; a
    // zero leaves the bare word.
    const unsigned n = (s >> 1) & 7u;
    return n ? fmt::format("SAILS x {}", n) : "SAILS";
  }
  if (bit(s, 4)) {
    // The same shape four bits higher: 0x0070 has bit 4 set, and 0x70 >> 5 is 3, giving "MRLE x
    // 3".
    const unsigned n = (s >> 5) & 7u;
    return n ? fmt::format("MRLE x {}", n) : "MRLE";
  }
  return "standard";
}

std::string waveform_text(const WaveformType& w) {
  const uint16_t code = icd_code(w);
  // This must come before the std::get below, which throws when the variant holds an unnamed code.
  // Code 0 gets a word, other unnamed codes their number.
  if (!w.known()) return code == 0 ? "not_applicable" : fmt::format("{}", code);
  switch (std::get<0>(w.value)) {
    case WaveformTypeKnown::ContiguousSurveillance: return "contiguous_surveillance";
    case WaveformTypeKnown::ContiguousDopplerWithAmbiguityResolution: return "contiguous_doppler";
    // The system has no word of its own for this waveform: its code stands for it.
    case WaveformTypeKnown::ContiguousDopplerWithoutAmbiguityResolution: break;
    case WaveformTypeKnown::Batch: return "batch";
    case WaveformTypeKnown::StaggeredPulsePair: return "staggered_pulse_pair";
  }
  return fmt::format("{}", code);
}

std::string channel_text(const ChannelConfiguration& c) {
  // An unnamed code skips the switch and is written as its number, so code 9 gives "9".
  if (c.known()) {
    switch (std::get<0>(c.value)) {
      case ChannelConfigurationKnown::ConstantPhase: return "constant_phase";
      case ChannelConfigurationKnown::RandomPhase: return "random_phase";
      case ChannelConfigurationKnown::Sz2Phase: return "sz2_phase_coding";
    }
  }
  return fmt::format("{}", icd_code(c));
}

}  // namespace

AttrList fm301_root_attrs(const NexradMetadata& m, size_t sweep_count, bool wmo) {
  AttrList out;
  if (wmo) return out;
  if (m.vcp) {
    const VolumeCoveragePattern& p = *m.vcp;
    const uint16_t s = p.supplemental.code;
    const uint16_t q = p.sequencing.code;
    put(out, "dynamic_scan_type", AttrValue(dynamic_scan_type(s)));
    put(out, "mpda_vcp", AttrValue(bit(s, 11)));
    put(out, "base_tilt_vcp", AttrValue(bit(s, 12)));
    // The top three bits of the 16-bit word: 0x6000 >> 13 is 3.
    put(out, "num_base_tilts", i64(s >> 13));
    put(out, "vcp_truncated", AttrValue(bit(q, 14)));
    put(out, "vcp_sequence_active", AttrValue(bit(q, 13)));
    put(out, "number_elevation_cuts", i64(p.number_of_cuts));
    // 0.5 needs a known code of 2. All else gives 1.0, also a code without a name, such as 3.
    put(out, "doppler_velocity_resolution",
        AttrValue(ScalarValue(icd_code(p.doppler_velocity_resolution) == 2 && p.doppler_velocity_resolution.known() ? 0.5 : 1.0)));
    std::string pulse = !p.pulse_width.known()       ? fmt::format("{}", icd_code(p.pulse_width))
                        : icd_code(p.pulse_width) == 2 ? std::string("short")
                                                       : std::string("long");
    put(out, "vcp_pulse_width", AttrValue(std::move(pulse)));
  }
  if (m.rda_status) {
    // `&*` takes the address of the variant inside the optional, so the status is read in place.
    if (const auto* o = std::get_if<OrdaRdaStatus>(&*m.rda_status)) {
      put(out, "avset_enabled", AttrValue(bit(o->scan_data_flags.value, 1)));
      put(out, "ebc_enabled", AttrValue(bit(o->scan_data_flags.value, 3)));
      put(out, "super_res_status", i64(o->super_resolution.code));
      put(out, "rda_build_number", i64(o->rda_build.value));
      put(out, "operational_mode", i64(o->operational_mode.code));
    } else {
      put(out, "operational_mode", i64(std::get<LegacyRdaStatus>(*m.rda_status).operational_mode.code));
    }
  }
  // Counts the sweeps in the volume, while number_elevation_cuts above is what the pattern
  // declares.
  put(out, "actual_elevation_cuts", i64(static_cast<int64_t>(sweep_count)));
  return out;
}

AttrList fm301_sweep_attrs(const NexradMetadata& m, std::optional<uint16_t> elevation_number, bool wmo) {
  AttrList out;
  // The pattern is tested before its cuts are read. Zero is turned away because cut numbers start
  // at 1 and the index below subtracts 1.
  if (wmo || !m.vcp || !elevation_number || *elevation_number == 0 || *elevation_number > m.vcp->cuts.size()) {
    return out;
  }
  const VcpCut& c = m.vcp->cuts[*elevation_number - 1u];
  const uint16_t s = c.supplemental.code;
  put(out, "waveform_type", AttrValue(waveform_text(c.waveform)));
  put(out, "channel_config", AttrValue(channel_text(c.channel_configuration)));
  put(out, "super_resolution", i64(c.super_resolution.code));
  put(out, "sails_cut", AttrValue(bit(s, 0)));
  put(out, "sails_sequence_number", i64((s >> 1) & 7));
  put(out, "mrle_cut", AttrValue(bit(s, 4)));
  put(out, "mrle_sequence_number", i64((s >> 5) & 7));
  put(out, "mpda_cut", AttrValue(bit(s, 9)));
  put(out, "base_tilt_cut", AttrValue(bit(s, 10)));
  return out;
}

}  // namespace mirvok_radar_io_nexrad::passthrough
