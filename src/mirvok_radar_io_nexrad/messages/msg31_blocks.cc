/*
 * Decodes message 31 radials: a header with a table of block pointers, then the volume, elevation,
 * radial and moment blocks they lead to. One walk over the pointers can serve two readers at once,
 * a full message record and a volume read that takes blocks through a sink, and each has its own
 * rules for what counts as a fault. Offsets in pointers and errors count from the start of the
 * body. Moment and other blocks are views into that body, which must outlive the record unless the
 * radial was compressed; then the record owns a copy of the decoded bytes.
 */
#include "mirvok_radar_io_nexrad/messages/msg31_blocks.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <zlib.h>

#include "mirvok_radar_io_nexrad/bzip2_stream.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_be;
template <class T>
using Result = mirvok_radar_base::Result<T, NexradError>;

namespace {

using mirvok_radar_base::ByteCursor;
using mirvok_radar_base::Status;

// The Truncated error of a cursor's first short read, offsets counted from the body start.
NexradError short_read(const ByteCursor& c, std::string_view what, uint64_t at) {
  // Call this only after c.failed(), as the failure is dereferenced unchecked. The cursor counts
  // from its own start, so a block at 100 with a short read at 8 is reported at 108.
  const auto& f = *c.failure();
  return NexradError::truncated(what, at + f.offset, f.need, f.have);
}

// The order of the calls is the byte layout, so swapping two fields of different width, or
// dropping one, shifts those after it. After a short read the rest come out as zero, and the
// block's check of failed() must come before the values are used.
template <class T>
T field(ByteCursor& c) {
  return c.be<T>().value_or(T{});  // a short read is sticky and checked once per block
}

// One zlib stream inflated under `limit` bytes; one byte beyond the limit is an error.
Result<std::vector<uint8_t>> inflate_zlib_limited(Bytes input, uint64_t limit) {
  constexpr std::string_view WHAT = "zlib-compressed message 31 radial";
  std::vector<uint8_t> out;
  // Zeroed fields make zlib use its default allocator and start without input, as inflateInit
  // expects.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail(NexradError::compression(fmt::format("{}: cannot start the decoder", WHAT)));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
  // zlib counts input in a uInt. A longer input is cut to the largest count instead of wrapping to
  // a small one.
  z.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), std::numeric_limits<uInt>::max()));
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Pieces of at most 64 KiB; at the limit, room for one more byte to see whether any follows.
    const uint64_t room = out.size() < limit ? std::min<uint64_t>(limit - out.size(), 65'536) : 1;
    // With a limit of 100,000 and full output, the rounds offer 65,536, then 34,464, then 1 byte.
    // A stream of exactly 100,000 bytes can then report its end without using that byte; a longer
    // one fills it and is refused.
    const size_t at = out.size();
    try {
      out.resize(at + room);
    } catch (const std::exception& e) {
      // The zlib state has no owner that would free it, so each way out after a successful
      // inflateInit has to call inflateEnd.
      inflateEnd(&z);
      return fail(NexradError::compression(fmt::format("{}: cannot reserve decoded buffer: {}", WHAT, e.what())));
    }
    z.next_out = out.data() + at;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    // Cuts the buffer back to what was really written. The next round appends at out.size(), and
    // the limit check must not count unused room.
    out.resize(at + (room - z.avail_out));
    if (out.size() > limit) {
      inflateEnd(&z);
      return fail(NexradError::compression(fmt::format("{} expands beyond the {}-byte limit", WHAT, limit)));
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      // At least one byte of output room is offered, so Z_BUF_ERROR can only mean that the input
      // ran out before the stream ended. Other codes use zlib's message if there is one and the
      // generic text otherwise.
      const std::string msg = rc == Z_BUF_ERROR ? "unexpected end of file" : (z.msg != nullptr ? z.msg : zError(rc));
      inflateEnd(&z);
      return fail(NexradError::compression(fmt::format("{}: {}", WHAT, msg)));
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

// Compares the raw name bytes, case included. Only the two-letter name allows a choice of padding,
// a space or a zero byte. An unknown name gives nullopt, and the block is still kept with its raw
// name.
std::optional<Moment> moment_of(const std::array<uint8_t, 3>& n) {
  auto is = [&](const char* s) { return n[0] == s[0] && n[1] == s[1] && n[2] == s[2]; };
  if (is("REF")) return Moment::Ref;
  if (is("VEL")) return Moment::Vel;
  if (n[0] == 'S' && n[1] == 'W' && (n[2] == ' ' || n[2] == 0)) return Moment::Sw;
  if (is("ZDR")) return Moment::Zdr;
  if (is("PHI")) return Moment::Phi;
  if (is("RHO")) return Moment::Rho;
  if (is("CFP")) return Moment::Cfp;
  return std::nullopt;
}

Result<DataHeaderBlock> DataHeaderBlock::decode(Bytes body) {
  // Covers the 32 fixed bytes that the reads below consume, ending with the pointer count.
  if (body.size() < 32) return fail(NexradError::truncated("message 31 data header", 0, 32, body.size()));
  ByteCursor c(body);
  DataHeaderBlock h;
  for (auto& b : h.radar_identifier) b = field<uint8_t>(c);
  h.collection_time_ms = field<uint32_t>(c);
  h.julian_date = field<uint16_t>(c);
  h.azimuth_number = field<uint16_t>(c);
  h.azimuth_angle_deg = field<float>(c);
  h.compression_code = field<uint8_t>(c);
  h.spare = field<uint8_t>(c);
  h.radial_length = field<uint16_t>(c);
  h.azimuth_resolution_code = field<uint8_t>(c);
  h.radial_status_code = field<uint8_t>(c);
  h.elevation_number = field<uint8_t>(c);
  h.cut_sector_number = field<uint8_t>(c);
  h.elevation_angle_deg = field<float>(c);
  h.spot_blanking.bits = field<uint8_t>(c);
  h.azimuth_indexing_raw = field<uint8_t>(c);
  const uint16_t n = field<uint16_t>(c);
  // 10 pointers need 32 + 40 = 72 bytes. Checking this before the resize means that a large count
  // in a short body allocates nothing.
  const size_t need = 32 + 4 * size_t{n};
  if (body.size() < need) return fail(NexradError::truncated("message 31 data block pointers", 0, need, body.size()));
  h.block_pointers.resize(n);
  for (uint32_t& p : h.block_pointers) p = field<uint32_t>(c);
  if (c.failed()) return fail(short_read(c, "message 31 data header", 0));
  return h;
}

// Reads the 44 bytes common to volume blocks, then the optional bias. The at argument only places
// errors. The block may be cut to its declared size or run on to the end of the body, depending on
// the caller.
Result<VolumeDataBlock> volume_block_fields(Bytes block, uint64_t at) {
  ByteCursor c(block);
  VolumeDataBlock v;
  (void)c.skip(4);  // "RVOL"
  v.block_size = field<uint16_t>(c);
  v.version_major = field<uint8_t>(c);
  v.version_minor = field<uint8_t>(c);
  v.latitude_deg = field<float>(c);
  v.longitude_deg = field<float>(c);
  v.site_height_m = field<int16_t>(c);
  v.feedhorn_height_m = field<uint16_t>(c);
  v.calibration_constant_db = field<float>(c);
  v.horizontal_shv_tx_power_kw = field<float>(c);
  v.vertical_shv_tx_power_kw = field<float>(c);
  v.system_differential_reflectivity_db = field<float>(c);
  v.initial_system_differential_phase_deg = field<float>(c);
  v.vcp_number = field<uint16_t>(c);
  v.processing_status.bits = field<uint16_t>(c);
  if (c.failed()) return fail(short_read(c, "message 31 VOL block", at));
  // Both sizes are tested. When the block is the rest of the body, its length alone would let a
  // 44-byte block read the next block's bytes as the bias; the declared size alone could lie
  // beyond the end.
  if (v.block_size >= 52 && block.size() >= 52) v.zdr_bias_estimate_raw = field<uint16_t>(c);
  return v;
}

Result<ElevationDataBlock> elevation_block_fields(Bytes block, uint64_t at) {
  ByteCursor c(block);
  ElevationDataBlock e;
  (void)c.skip(4);  // "RELV"
  e.block_size = field<uint16_t>(c);
  e.atmospheric_attenuation_raw = field<int16_t>(c);
  e.calibration_constant_db = field<float>(c);
  if (c.failed()) return fail(short_read(c, "message 31 ELV block", at));
  return e;
}

Result<RadialDataBlock> radial_block_fields(Bytes block, uint64_t at) {
  ByteCursor c(block);
  RadialDataBlock r;
  (void)c.skip(4);  // "RRAD"
  r.block_size = field<uint16_t>(c);
  r.unambiguous_range_raw = field<uint16_t>(c);
  r.horizontal_noise_level_dbm = field<float>(c);
  r.vertical_noise_level_dbm = field<float>(c);
  r.nyquist_velocity_raw = field<uint16_t>(c);
  r.radial_flags = field<uint16_t>(c);
  if (c.failed()) return fail(short_read(c, "message 31 RAD block", at));
  // As with the volume bias, the two constants after the first 20 bytes count as present only when
  // the block declares 28 bytes and has them.
  if (r.block_size >= 28 && block.size() >= 28) {
    r.horizontal_calibration_constant_dbz = field<float>(c);
    r.vertical_calibration_constant_dbz = field<float>(c);
  }
  return r;
}

// Reads only the 28-byte header and leaves the gate data unset. record_moment or volume_moment
// checks the gates and sets the view, each under its own rules.
Result<DataMomentBlock> moment_block_header(Bytes block, uint64_t at) {
  ByteCursor c(block);
  DataMomentBlock m;
  (void)c.skip(1);  // "D"
  for (auto& b : m.name) b = field<uint8_t>(c);
  m.moment = moment_of(m.name);
  m.reserved = field<uint32_t>(c);
  m.gate_count = field<uint16_t>(c);
  m.first_gate_range = field<uint16_t>(c);
  m.gate_spacing = field<uint16_t>(c);
  m.tover = field<uint16_t>(c);
  m.snr_threshold = field<int16_t>(c);
  m.control_flags = field<uint8_t>(c);
  m.word_size = field<uint8_t>(c);
  m.scale = field<float>(c);
  m.offset = field<float>(c);
  if (c.failed()) return fail(short_read(c, "message 31 data moment block", at));
  return m;
}

Result<Bytes> constant_block(Bytes body, uint64_t p, std::string_view name) {
  // A pointer beyond the body leaves 0 bytes instead of a wrapped, huge difference, so the next
  // check refuses it. With a body of 100 and p = 70, a declared size of 44 fails as need 44, have
  // 30.
  const uint64_t left = p <= body.size() ? body.size() - p : 0;
  if (left < 6) return fail(NexradError::truncated("message 31 constant block", p, 6, left));
  const uint16_t size = *load_be<uint16_t>(body, p + 4);
  if (size > left) return fail(NexradError::truncated("message 31 constant block", p, size, left));
  // The smallest size each kind may declare is the length its fields take. Larger blocks pass, and
  // the view returned covers the full declared size, so optional fields stay within reach.
  const uint16_t layout = name == "VOL" ? 44 : name == "ELV" ? 12 : 20;
  if (size < layout) {
    return fail(NexradError::invalid(
        p, fmt::format("message 31 {} block declares {} bytes, less than the {}-byte layout", name, size, layout)));
  }
  return body.subspan(p, size);
}

namespace {

// A constant block under the message decoding's rules: checked size, no second block.
Status<NexradError> record_constant(Bytes body, uint64_t p, char which, bool (&seen)[3], DigitalRadarDataGeneric& rec) {
  const int k = which == 'V' ? 0 : which == 'E' ? 1 : 2;
  const std::string_view name = k == 0 ? "VOL" : k == 1 ? "ELV" : "RAD";
  // A repeated block is refused rather than overwriting the first, whose values may already be in
  // the record.
  if (seen[k]) return fail(NexradError::invalid(p, fmt::format("message 31 has a second {} block", name)));
  seen[k] = true;
  MIRVOK_TRY_ASSIGN(const Bytes b, constant_block(body, p, name));
  if (k == 0) {
    MIRVOK_TRY_ASSIGN(rec.volume, volume_block_fields(b, p));
  } else if (k == 1) {
    MIRVOK_TRY_ASSIGN(rec.elevation, elevation_block_fields(b, p));
  } else {
    MIRVOK_TRY_ASSIGN(rec.radial, radial_block_fields(b, p));
  }
  return {};
}

// A constant block under the volume read's rules: read from what the body holds after it.
Status<NexradError> volume_constant(Bytes body, uint64_t p, char which, const VolumeRules& rules, BlockSink& sink) {
  const uint64_t left = body.size() - p;
  // The declared size is not checked here: fields are read from whatever the body holds after p,
  // so a block with a wrong size still reads if enough bytes follow.
  const Bytes rest = body.subspan(p);
  if (which == 'V') {
    // The three kinds treat a short block differently. A volume block is skipped if its constants
    // are already known and is otherwise an error, an elevation block is skipped without notice,
    // and a radial block fails the read.
    if (left < 44) {
      if (rules.volume_constants_known) return {};
      return fail(NexradError::truncated("volume constant block", p, 44, left));
    }
    MIRVOK_TRY_ASSIGN(const VolumeDataBlock v, volume_block_fields(rest, p));
    sink.volume(v);
  } else if (which == 'E') {
    if (left < 12) return {};
    MIRVOK_TRY_ASSIGN(const ElevationDataBlock e, elevation_block_fields(rest, p));
    sink.elevation(e);
  } else {
    if (left < 20) return fail(NexradError::truncated("radial constant block", p, 20, left));
    MIRVOK_TRY_ASSIGN(const RadialDataBlock r, radial_block_fields(rest, p));
    sink.radial(r);
  }
  return {};
}

// The message decoding's checks of a moment block whose 28-byte header is read.
Status<NexradError> record_moment(Bytes body, uint64_t p, DataMomentBlock& m) {
  const uint64_t left = body.size() - p;
  if (m.word_size == 0 || m.word_size % 8 != 0) {
    return fail(NexradError::invalid(
        p, fmt::format("message 31 data moment word size {} is not a positive multiple of 8", m.word_size)));
  }
  // A word size of 16 with 1,000 gates needs 16 / 8 * 1,000 = 2,000 bytes. The caller has made
  // sure that 28 bytes are left, so the subtraction below cannot wrap.
  const uint64_t need = uint64_t{m.word_size} / 8 * m.gate_count;
  if (left - 28 < need) return fail(NexradError::truncated("message 31 data moment gates", p + 28, need, left - 28));
  m.data = body.subspan(p + 28, need);
  return {};
}

// The volume read's checks of the same block.
Status<NexradError> volume_moment(Bytes body, uint64_t p, DataMomentBlock& m) {
  const uint64_t left = body.size() - p;
  // The gate limit is tested first, so a block with both too many gates and an odd word size
  // reports the limit. Word sizes such as 24 or 32, which record_moment accepts, are refused here.
  if (m.gate_count > VOLUME_GATES_MAX) {
    return fail(NexradError::limit(fmt::format("message 31 moment block declares {} gates per radial (limit {})",
                                               m.gate_count, VOLUME_GATES_MAX)));
  }
  if (m.word_size != 8 && m.word_size != 16) {
    return fail(NexradError::invalid(p, fmt::format("unsupported moment word size {}", m.word_size)));
  }
  const uint64_t need = m.word_size == 8 ? uint64_t{m.gate_count} : uint64_t{m.gate_count} * 2;
  if (left - 28 < need) {
    return fail(NexradError::truncated(m.word_size == 8 ? "8-bit moment gates" : "16-bit moment gates", p + 28, need,
                                       left - 28));
  }
  m.data = body.subspan(p + 28, need);
  return {};
}

// Another block: to the next larger pointer or the end; an "R" block to its own size.
OtherDataBlock other_block(Bytes body, uint64_t p, const std::vector<uint32_t>& sorted) {
  uint64_t end = body.size();
  // upper_bound finds a strictly larger pointer, so a repeated one does not make the block empty:
  // with pointers 100, 100 and 240, the block at 100 ends at 240.
  auto next = std::upper_bound(sorted.begin(), sorted.end(), p);
  if (next != sorted.end()) end = std::min<uint64_t>(end, *next);
  // A believable own size wins over the next pointer, even if it reaches past it. A size under 6
  // or beyond the body is ignored and the pointer's end stays.
  if (static_cast<char>(body[p]) == 'R') {
    const auto size = load_be<uint16_t>(body, p + 4);
    if (size && *size >= 6 && p + uint64_t{*size} <= body.size()) end = p + uint64_t{*size};
  }
  OtherDataBlock o;
  for (size_t k = 0; k < 4; ++k) o.type_and_name[k] = static_cast<uint8_t>(body[p + k]);
  o.offset = static_cast<uint32_t>(p);
  o.bytes = body.subspan(p, end - p);
  return o;
}

// Empties the blocks but leaves the header, which the caller assigns next. The vectors keep their
// capacity, so decoding many radials into one object allocates less.
void reset(DigitalRadarDataGeneric& rec) {
  rec.volume.reset();
  rec.elevation.reset();
  rec.radial.reset();
  rec.moments.clear();
  rec.other_blocks.clear();
  rec.storage.clear();
}

// The one walk over the blocks of an uncompressed body (`radial.record.header` decoded). The
// message decoding's view goes into `radial.record`: its constant blocks up to the first fault of
// the pointers and constant blocks, and, with `full`, moment and other blocks up to the first
// fault of any block; `radial` keeps both faults. With `read`, the volume read's view of the first
// ten pointers goes to it in the same pass and its first fault ends the walk. With `stop` (and no
// `read`) the walk ends at the first fault that counts (of any block with `full`, else of the
// constant blocks). With `record` clear only the volume read's view is taken.
Status<NexradError> walk(Bytes body, bool record, bool full, bool stop, BlockSink* read, const VolumeRules& rules,
                         DecodedRadial& radial) {
  DigitalRadarDataGeneric& rec = radial.record;
  const std::vector<uint32_t>& pointers = rec.header.block_pointers;
  const uint64_t len = body.size();
  const size_t n = pointers.size();
  const uint64_t lowest = 32 + 4 * uint64_t{n};
  bool seen[3] = {false, false, false};
  std::vector<uint32_t> sorted;
  // Notes a fault of the message decoding; answers whether the walk ends at it.
  auto refuse = [&](NexradError e, bool moment) {
    // Copies the error before the next line moves it. Only the first fault of each sort is kept,
    // and a moment fault leaves constants_fault clear, so constant blocks after it still reach the
    // record.
    if (!moment && !radial.constants_fault) radial.constants_fault = e;
    if (!radial.fault) radial.fault = std::move(e);
    return stop && (full || !moment);
  };
  for (size_t q = 0; q < n; ++q) {
    const uint64_t p = pointers[q];
    // A zero pointer means no block, yet it still takes up one of the places counted for the
    // volume read.
    if (p == 0) continue;
    const bool by_read = read != nullptr && q < VOLUME_MOMENTS_MAX;
    // Ends the loop, not just this pointer: a constants fault is never cleared, and later pointers
    // are even further beyond the volume read's share.
    if (!by_read && (!record || radial.constants_fault)) break;  // nothing left to decode
    // Four bytes are needed for the type and name. Testing len first keeps len - 4 from wrapping;
    // in a body of 100 bytes the last usable pointer is 96.
    const bool readable = len >= 4 && p <= len - 4;
    // A pointer into the header or its table is a fault for the message record only. With 9
    // pointers lowest is 68, so p = 40 is noted here, but the volume read still tries the bytes at
    // 40.
    if (record && !radial.constants_fault && (p < lowest || !readable)) {
      if (refuse(NexradError::invalid(p, fmt::format("message 31 block pointer {} is outside the blocks ({} to {} bytes)",
                                                     p, lowest, len)),
                 false)) {
        break;
      }
    }
    if (!readable || (!by_read && radial.constants_fault)) continue;
    // Worked out after the pointer check, which may just have set a fault. A constants fault sets
    // both faults, so it stops moments and other blocks too; a moment fault stops only those.
    const bool constants = record && !radial.constants_fault;
    const bool whole = record && full && !radial.fault;
    const char type = static_cast<char>(body[p]);
    const char n0 = static_cast<char>(body[p + 1]), n1 = static_cast<char>(body[p + 2]),
               n2 = static_cast<char>(body[p + 3]);
    const char constant = type != 'R'                                 ? 0
                          : n0 == 'V' && n1 == 'O' && n2 == 'L'      ? 'V'
                          : n0 == 'E' && n1 == 'L' && n2 == 'V'      ? 'E'
                          : n0 == 'R' && n1 == 'A' && n2 == 'D'      ? 'A'
                                                                      : 0;
    if (constant != 0) {
      if (constants) {
        auto r = record_constant(body, p, constant, seen, rec);
        if (!r && refuse(std::move(r).error(), false)) break;
      }
      // A fault of the volume read is returned at once, while faults of the message record are
      // only noted in radial. The record goes first, so its fault for this block is already kept
      // when the read fails.
      if (by_read) MIRVOK_TRY(volume_constant(body, p, constant, rules, *read));
    } else if (type == 'D') {
      if (!whole && !by_read) continue;
      const uint64_t left = len - p;
      if (left < 28) {
        if (whole && refuse(NexradError::truncated("message 31 data moment block", p, 28, left), true)) break;
        if (by_read) return fail(NexradError::truncated("generic moment block", p, 28, left));
        continue;
      }
      // The header is decoded once for both readers. Each then checks the gates by its own rules,
      // and the record stores its copy of m before volume_moment sets the data again.
      MIRVOK_TRY_ASSIGN(DataMomentBlock m, moment_block_header(body.subspan(p, 28), p));
      if (whole) {
        auto r = record_moment(body, p, m);
        if (r) {
          rec.moments.push_back(m);
        } else if (refuse(std::move(r).error(), true)) {
          break;
        }
      }
      if (by_read) {
        MIRVOK_TRY(volume_moment(body, p, m));
        read->moment(m);
      }
    } else if (whole) {
      // Pointers in ascending order, sorted once, to find where an unsized block ends.
      if (sorted.empty()) {
        sorted = pointers;
        std::sort(sorted.begin(), sorted.end());
      }
      rec.other_blocks.push_back(other_block(body, p, sorted));
    }
  }
  // Success here says only that the volume read had no fault. Callers have to look at the two
  // faults in radial for the message record.
  return {};
}

}  // namespace

Result<DigitalRadarDataGeneric> decode_blocks(Bytes body, const DataHeaderBlock& header, bool full) {
  DecodedRadial radial;
  radial.record.header = header;
  // Stops at the first fault that matters: any block's with full, otherwise only one of the
  // pointers or constant blocks. No sink is passed, so the default rules have no effect.
  MIRVOK_TRY(walk(body, true, full, true, nullptr, VolumeRules{}, radial));
  if (full ? radial.fault : radial.constants_fault) return fail(full ? *radial.fault : *radial.constants_fault);
  return std::move(radial.record);
}

Status<NexradError> decode_radial_into(Bytes body, DataHeaderBlock header, BlockSink* read, const VolumeRules& rules,
                                       DecodedRadial& radial) {
  DigitalRadarDataGeneric& rec = radial.record;
  // The object is reused from radial to radial, so old faults and blocks must go first; a leftover
  // constants fault would make the walk skip the record.
  radial.fault.reset();
  radial.constants_fault.reset();
  reset(rec);
  rec.header = std::move(header);
  // Both views come from one pass without an early stop, so a fault in the record does not keep
  // blocks from the volume read.
  if (rec.header.compression() == CompressionKind::None) return walk(body, true, true, false, read, rules, radial);
  // The volume read takes a compressed radial's blocks as they stand; the message decoding reads
  // the decompressed radial whole.
  if (read != nullptr) MIRVOK_TRY(walk(body, false, false, false, read, rules, radial));
  // Without this rule a compressed radial leaves a record with just its header and no fault. With
  // it, a failed decompression counts as both faults, and the function still succeeds.
  if (rules.decompress) {
    auto whole = DigitalRadarDataGeneric::decode(body);
    if (whole) {
      rec = std::move(*whole);
    } else {
      radial.constants_fault = whole.error();
      radial.fault = std::move(whole).error();
    }
  }
  return {};
}

DigitalRadarDataGeneric DigitalRadarDataGeneric::into_owned(DigitalRadarDataGeneric rec) {
  // The full size is reserved before the first copy because each view points into storage at once.
  // If a later insert made it grow, the earlier views would dangle. Blocks that share bytes are
  // copied once each, so the total can exceed the body.
  size_t total = 0;
  for (const auto& m : rec.moments) total += m.data.size();
  for (const auto& o : rec.other_blocks) total += o.bytes.size();
  std::vector<uint8_t> storage;
  storage.reserve(total);
  auto own = [&](Bytes& b) {
    const size_t at = storage.size();
    const auto* src = reinterpret_cast<const uint8_t*>(b.data());
    storage.insert(storage.end(), src, src + b.size());
    b = Bytes(reinterpret_cast<const std::byte*>(storage.data()) + at, b.size());
  };
  for (auto& m : rec.moments) own(m.data);
  for (auto& o : rec.other_blocks) own(o.bytes);
  // Moving the vector hands over its buffer without moving the bytes, so the views set above still
  // hold.
  rec.storage = std::move(storage);
  return rec;
}

Result<DigitalRadarDataGeneric> DigitalRadarDataGeneric::decode(Bytes body) {
  MIRVOK_TRY_ASSIGN(DataHeaderBlock header, DataHeaderBlock::decode(body));
  const CompressionKind kind = header.compression();
  if (kind == CompressionKind::None) return decode_blocks(body, header, true);
  // The 16 here and the 18 below are the header offsets of the compression code and the radial
  // length, the fields at fault.
  if (kind == CompressionKind::NotDefined) {
    return fail(NexradError::invalid(
        16, fmt::format("message 31 compression indicator {} is not defined", header.compression_code)));
  }
  // The plain part runs to the end of the pointer table or to the first block, whichever is later.
  // With 10 pointers the table ends at 72; if the smallest nonzero pointer is 80, then 80 bytes
  // are taken as they stand.
  uint64_t h = 32 + 4 * uint64_t{header.block_pointers.size()};
  uint64_t smallest = 0;
  for (uint32_t p : header.block_pointers) {
    if (p != 0 && (smallest == 0 || p < smallest)) smallest = p;
  }
  h = std::max(h, smallest);
  if (header.radial_length < h || body.size() < h) {
    return fail(NexradError::invalid(
        18, fmt::format("compressed message 31 radial of {} bytes (radial length {}) does not hold its {}-byte header",
                        body.size(), header.radial_length, h)));
  }
  // The radial length counts the plain part too, so 10,000 with an 80-byte head allows 9,920
  // decoded bytes. The check above keeps this from wrapping.
  const uint64_t limit = header.radial_length - h;
  std::vector<uint8_t> joined;
  const auto* head = reinterpret_cast<const uint8_t*>(body.data());
  // The plain head goes in front of the decoded bytes because the pointers count from the start of
  // the body. Without it each block would be looked up h bytes too far on.
  joined.assign(head, head + h);
  if (kind == CompressionKind::Bzip2) {
    MIRVOK_TRY(decompress_bzip2_stream_into(body.subspan(h), joined, limit, "BZIP2-compressed message 31 radial"));
  } else {
    MIRVOK_TRY_ASSIGN(std::vector<uint8_t> out, inflate_zlib_limited(body.subspan(h), limit));
    joined.insert(joined.end(), out.begin(), out.end());
  }
  const Bytes view(reinterpret_cast<const std::byte*>(joined.data()), joined.size());
  // Goes straight to decode_blocks, as the header still carries its compression code and decode
  // would try to decompress again.
  MIRVOK_TRY_ASSIGN(DigitalRadarDataGeneric rec, decode_blocks(view, header, true));
  // The record's views point into joined, which ends with this function, so their bytes are copied
  // into the record before it is returned.
  return into_owned(std::move(rec));
}

}  // namespace mirvok_radar_io_nexrad::messages
