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

template <class T>
T be(Bytes b, size_t off) {
  return load_be<T>(b, off).value_or(T{});
}

bool tag_is(Bytes body, size_t p, const char* tag) {
  for (size_t k = 0; k < 4; ++k) {
    if (static_cast<char>(body[p + k]) != tag[k]) return false;
  }
  return true;
}

// One zlib stream inflated under `limit` bytes; one byte beyond the limit is an error.
Result<std::vector<uint8_t>> inflate_zlib_limited(Bytes input, uint64_t limit) {
  constexpr std::string_view WHAT = "zlib-compressed message 31 radial";
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return fail(NexradError::compression(fmt::format("{}: cannot start the decoder", WHAT)));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(input.size(), std::numeric_limits<uInt>::max()));
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Pieces of at most 64 KiB; at the limit, room for one more byte to see whether any follows.
    const uint64_t room = out.size() < limit ? std::min<uint64_t>(limit - out.size(), 65'536) : 1;
    const size_t at = out.size();
    try {
      out.resize(at + room);
    } catch (const std::exception& e) {
      inflateEnd(&z);
      return fail(NexradError::compression(fmt::format("{}: cannot reserve decoded buffer: {}", WHAT, e.what())));
    }
    z.next_out = out.data() + at;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.resize(at + (room - z.avail_out));
    if (out.size() > limit) {
      inflateEnd(&z);
      return fail(NexradError::compression(fmt::format("{} expands beyond the {}-byte limit", WHAT, limit)));
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) {
      const std::string msg = rc == Z_BUF_ERROR ? "unexpected end of file" : (z.msg != nullptr ? z.msg : zError(rc));
      inflateEnd(&z);
      return fail(NexradError::compression(fmt::format("{}: {}", WHAT, msg)));
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace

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
  if (body.size() < 32) return fail(NexradError::truncated("message 31 data header", 0, 32, body.size()));
  const uint16_t n = be<uint16_t>(body, 30);
  const size_t need = 32 + 4 * size_t{n};
  if (body.size() < need) return fail(NexradError::truncated("message 31 data block pointers", 0, need, body.size()));
  DataHeaderBlock h;
  for (size_t k = 0; k < 4; ++k) h.radar_identifier[k] = be<uint8_t>(body, k);
  h.collection_time_ms = be<uint32_t>(body, 4);
  h.julian_date = be<uint16_t>(body, 8);
  h.azimuth_number = be<uint16_t>(body, 10);
  h.azimuth_angle_deg = be<float>(body, 12);
  h.compression_code = be<uint8_t>(body, 16);
  h.spare = be<uint8_t>(body, 17);
  h.radial_length = be<uint16_t>(body, 18);
  h.azimuth_resolution_code = be<uint8_t>(body, 20);
  h.radial_status_code = be<uint8_t>(body, 21);
  h.elevation_number = be<uint8_t>(body, 22);
  h.cut_sector_number = be<uint8_t>(body, 23);
  h.elevation_angle_deg = be<float>(body, 24);
  h.spot_blanking.bits = be<uint8_t>(body, 28);
  h.azimuth_indexing_raw = be<uint8_t>(body, 29);
  h.block_pointers.reserve(n);
  for (size_t k = 0; k < n; ++k) h.block_pointers.push_back(be<uint32_t>(body, 32 + 4 * k));
  return h;
}

Result<Bytes> constant_block(Bytes body, uint64_t p, std::string_view name) {
  const uint64_t left = p <= body.size() ? body.size() - p : 0;
  if (left < 6) return fail(NexradError::truncated("message 31 constant block", p, 6, left));
  const uint16_t size = be<uint16_t>(body, p + 4);
  if (size > left) return fail(NexradError::truncated("message 31 constant block", p, size, left));
  const uint16_t layout = name == "VOL" ? 44 : name == "ELV" ? 12 : 20;
  if (size < layout) {
    return fail(NexradError::invalid(
        p, fmt::format("message 31 {} block declares {} bytes, less than the {}-byte layout", name, size, layout)));
  }
  return body.subspan(p, size);
}

Result<DigitalRadarDataGeneric> decode_blocks(Bytes body, const DataHeaderBlock& header, bool full) {
  DigitalRadarDataGeneric rec;
  rec.header = header;
  const uint64_t n = header.block_pointers.size();
  const uint64_t lowest = 32 + 4 * n;
  const uint64_t len = body.size();
  // Pointers in ascending order, to find where an unsized block ends.
  std::vector<uint32_t> sorted(header.block_pointers);
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t p : header.block_pointers) {
    if (p == 0) continue;
    if (p < lowest || len < 4 || p > len - 4) {
      return fail(NexradError::invalid(
          p, fmt::format("message 31 block pointer {} is outside the blocks ({} to {} bytes)", p, lowest, len)));
    }
    const char type = static_cast<char>(body[p]);
    const bool vol = tag_is(body, p, "RVOL"), elv = tag_is(body, p, "RELV"), rad = tag_is(body, p, "RRAD");
    if (vol || elv || rad) {
      const std::string_view name = vol ? "VOL" : elv ? "ELV" : "RAD";
      if ((vol && rec.volume) || (elv && rec.elevation) || (rad && rec.radial)) {
        return fail(NexradError::invalid(p, fmt::format("message 31 has a second {} block", name)));
      }
      MIRVOK_TRY_ASSIGN(Bytes b, constant_block(body, p, name));
      const uint16_t size = be<uint16_t>(b, 4);
      if (vol) {
        VolumeDataBlock v;
        v.block_size = size;
        v.version_major = be<uint8_t>(b, 6);
        v.version_minor = be<uint8_t>(b, 7);
        v.latitude_deg = be<float>(b, 8);
        v.longitude_deg = be<float>(b, 12);
        v.site_height_m = be<int16_t>(b, 16);
        v.feedhorn_height_m = be<uint16_t>(b, 18);
        v.calibration_constant_db = be<float>(b, 20);
        v.horizontal_shv_tx_power_kw = be<float>(b, 24);
        v.vertical_shv_tx_power_kw = be<float>(b, 28);
        v.system_differential_reflectivity_db = be<float>(b, 32);
        v.initial_system_differential_phase_deg = be<float>(b, 36);
        v.vcp_number = be<uint16_t>(b, 40);
        v.processing_status.bits = be<uint16_t>(b, 42);
        if (size >= 52) v.zdr_bias_estimate_raw = be<uint16_t>(b, 44);
        rec.volume = v;
      } else if (elv) {
        rec.elevation = ElevationDataBlock{size, be<int16_t>(b, 6), be<float>(b, 8)};
      } else {
        RadialDataBlock r;
        r.block_size = size;
        r.unambiguous_range_raw = be<uint16_t>(b, 6);
        r.horizontal_noise_level_dbm = be<float>(b, 8);
        r.vertical_noise_level_dbm = be<float>(b, 12);
        r.nyquist_velocity_raw = be<uint16_t>(b, 16);
        r.radial_flags = be<uint16_t>(b, 18);
        if (size >= 28) {
          r.horizontal_calibration_constant_dbz = be<float>(b, 20);
          r.vertical_calibration_constant_dbz = be<float>(b, 24);
        }
        rec.radial = r;
      }
      continue;
    }
    if (type == 'D') {
      if (!full) continue;
      const uint64_t left = len - p;
      if (left < 28) return fail(NexradError::truncated("message 31 data moment block", p, 28, left));
      DataMomentBlock m;
      m.name = {be<uint8_t>(body, p + 1), be<uint8_t>(body, p + 2), be<uint8_t>(body, p + 3)};
      m.moment = moment_of(m.name);
      m.reserved = be<uint32_t>(body, p + 4);
      m.gate_count = be<uint16_t>(body, p + 8);
      m.first_gate_range = be<uint16_t>(body, p + 10);
      m.gate_spacing = be<uint16_t>(body, p + 12);
      m.tover = be<uint16_t>(body, p + 14);
      m.snr_threshold = be<int16_t>(body, p + 16);
      m.control_flags = be<uint8_t>(body, p + 18);
      m.word_size = be<uint8_t>(body, p + 19);
      m.scale = be<float>(body, p + 20);
      m.offset = be<float>(body, p + 24);
      if (m.word_size == 0 || m.word_size % 8 != 0) {
        return fail(NexradError::invalid(
            p, fmt::format("message 31 data moment word size {} is not a positive multiple of 8", m.word_size)));
      }
      const uint64_t need = uint64_t{m.word_size} / 8 * m.gate_count;
      if (left - 28 < need) return fail(NexradError::truncated("message 31 data moment gates", p + 28, need, left - 28));
      m.data = body.subspan(p + 28, need);
      rec.moments.push_back(m);
      continue;
    }
    if (!full) continue;
    // Another block: to the next larger pointer or the end; an "R" block to its own size.
    uint64_t end = len;
    auto next = std::upper_bound(sorted.begin(), sorted.end(), p);
    if (next != sorted.end()) end = std::min<uint64_t>(end, *next);
    if (type == 'R') {
      const uint16_t size = be<uint16_t>(body, p + 4);
      if (size >= 6 && p + uint64_t{size} <= len) end = p + uint64_t{size};
    }
    OtherDataBlock o;
    for (size_t k = 0; k < 4; ++k) o.type_and_name[k] = be<uint8_t>(body, p + k);
    o.offset = p;
    o.bytes = body.subspan(p, end - p);
    rec.other_blocks.push_back(o);
  }
  return rec;
}

DigitalRadarDataGeneric DigitalRadarDataGeneric::into_owned(DigitalRadarDataGeneric rec) {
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
  rec.storage = std::move(storage);
  return rec;
}

Result<DigitalRadarDataGeneric> DigitalRadarDataGeneric::decode(Bytes body) {
  MIRVOK_TRY_ASSIGN(DataHeaderBlock header, DataHeaderBlock::decode(body));
  const CompressionKind kind = header.compression();
  if (kind == CompressionKind::None) return decode_blocks(body, header, true);
  if (kind == CompressionKind::NotDefined) {
    return fail(NexradError::invalid(
        16, fmt::format("message 31 compression indicator {} is not defined", header.compression_code)));
  }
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
  const uint64_t limit = header.radial_length - h;
  std::vector<uint8_t> joined;
  const auto* head = reinterpret_cast<const uint8_t*>(body.data());
  joined.assign(head, head + h);
  if (kind == CompressionKind::Bzip2) {
    MIRVOK_TRY(decompress_bzip2_stream_into(body.subspan(h), joined, limit, "BZIP2-compressed message 31 radial"));
  } else {
    MIRVOK_TRY_ASSIGN(std::vector<uint8_t> out, inflate_zlib_limited(body.subspan(h), limit));
    joined.insert(joined.end(), out.begin(), out.end());
  }
  const Bytes view(reinterpret_cast<const std::byte*>(joined.data()), joined.size());
  MIRVOK_TRY_ASSIGN(DigitalRadarDataGeneric rec, decode_blocks(view, header, true));
  return into_owned(std::move(rec));
}

}  // namespace mirvok_radar_io_nexrad::messages
