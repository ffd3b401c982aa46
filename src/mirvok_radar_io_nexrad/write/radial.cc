/*
 * Turns one planned ray into the bytes of a radial message, appended to the caller's buffer.
 * encode_radial first gets the block sizes and pointers from radial_layout, then writes the
 * headers and blocks in that order, padding up to each pointer. Both walk the moments with the
 * same has_ray test, so a change to a block's size or order has to be made in both. moment_gates
 * fills in the gates by copying source codes, looking them up in a table or coding decoded values.
 * The try_ functions separately grow a byte buffer and report refused memory as an error.
 */
#include "mirvok_radar_io_nexrad/write/radial.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace mirvok_radar_io_nexrad::write {

namespace {

void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Level II numbers are big-endian: 0x1234 goes out as 0x12, 0x34. The wider writers build on this
// one.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  put_u16(out, static_cast<uint16_t>(v >> 16));
  put_u16(out, static_cast<uint16_t>(v));
}
void put_f32(std::vector<uint8_t>& out, float v) { put_u32(out, std::bit_cast<uint32_t>(v)); }
void put_text(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
// Only grows the buffer and never cuts it, so a block written longer than its size in the layout
// would leave the later pointers wrong.
void pad_to(std::vector<uint8_t>& out, size_t size) {
  if (out.size() < size) out.resize(size, 0);
}

// A ray with a source header uses that header's blocks; rays past the end of the list share the
// cut's constants.
const CutConstants& blocks_for(const SweepPlan& sweep, size_t ray) {
  return ray < sweep.source_headers.size() ? sweep.source_headers[ray].blocks : sweep.constants;
}

// Points at the field's own integers when they are stored exactly as T, and is null for another
// type. The pointer is borrowed from the field.
template <class T>
const std::vector<T>* stored(const model::Field& f) {
  if (const auto* d = std::get_if<model::IntData<T>>(&f.data.base())) return &d->values;
  return nullptr;
}

// The gate codes of one moment block for one ray, appended to `out` (word size per coding).
void moment_gates(const MomentPlan& m, size_t ray, std::vector<uint8_t>& out) {
  const model::Field& f = *m.field;
  const size_t start_size = out.size();
  const bool wide = m.encoding.coding.word_bits == 16;
  const size_t word = wide ? 2 : 1;
  const size_t gate_count = m.ray_gates(ray);
  const size_t full = gate_count * word;
  // Every way out passes through here, so the block always gets the size radial_layout counted;
  // gates not written become code 0, no data.
  const auto finish = [&] { pad_to(out, start_size + full); };
  if (ray >= f.rows) return finish();
  // Rows lie one after another: with 1000 gates a row and first_gate 2, ray 3 starts at value
  // 3002.
  const size_t row_start = ray * static_cast<size_t>(f.gates) + m.first_gate;
  const size_t stored_len = f.data.len();
  // A row that would run past the stored values is written as no data in full, not in part.
  if (row_start + gate_count > stored_len) return finish();
  const auto emit = [&](uint16_t code) {
    if (wide) {
      put_u16(out, code);
    } else {
      put_u8(out, static_cast<uint8_t>(code));
    }
  };
  const auto* table = std::get_if<CodeTable>(&m.encoding.codes);
  const bool source = std::holds_alternative<SourceCodes>(m.encoding.codes);
  const auto* u8 = stored<uint8_t>(f);
  const auto* u16 = stored<uint16_t>(f);
  const auto* i32 = stored<int32_t>(f);
  // 8-bit source codes are copied byte for byte, without decoding and coding them again.
  if (source && u8 != nullptr) {
    out.insert(out.end(), u8->begin() + static_cast<std::ptrdiff_t>(row_start),
               u8->begin() + static_cast<std::ptrdiff_t>(row_start + gate_count));
    return finish();
  }
  // Codes in wider storage than their word (gates the source's rays did not fill hold a fill
  // code past the word's codes): a no-data gate inside the block can only be written as 0.
  const uint32_t top = wide ? 65535 : 255;
  // For example, code 300 for an 8-bit word becomes 0, where a plain cast would give 44, a valid
  // but wrong reading.
  const auto emit_code = [&](int64_t code) { emit(code >= 0 && code <= top ? static_cast<uint16_t>(code) : 0); };
  if (source && u16 != nullptr) {
    if (wide) {
      for (size_t g = 0; g < gate_count; ++g) put_u16(out, (*u16)[row_start + g]);
    } else {
      for (size_t g = 0; g < gate_count; ++g) emit_code((*u16)[row_start + g]);
    }
    return finish();
  }
  if (source && i32 != nullptr) {
    for (size_t g = 0; g < gate_count; ++g) emit_code((*i32)[row_start + g]);
    return finish();
  }
  if (table != nullptr) {
    std::visit(
        [&](const auto& data) {
          using D = std::decay_t<decltype(data)>;
          using T = typename D::Element;
          // The table is indexed by the stored bits taken as unsigned, so an int8 value of -1 uses
          // entry 255. Elements wider than two bytes are left out because the table would have to
          // be too large.
          if constexpr (std::is_same_v<D, model::IntData<T>> && sizeof(T) <= 2) {
            using U = std::make_unsigned_t<T>;
            for (size_t g = 0; g < gate_count; ++g) emit((*table)[static_cast<U>(data.values[row_start + g])]);
          }
        },
        f.data.base());
    return finish();
  }
  // With neither source codes nor a table, the row is decoded and coded afresh. The buffer covers
  // the field's whole row, and first_gate is applied when reading from it.
  std::vector<model::GateReading> row(f.gates);
  if (!f.read_row(static_cast<uint32_t>(ray), row)) return finish();
  for (size_t g = 0; g < gate_count; ++g) {
    const auto& r = row[m.first_gate + g];
    // Codes 0 and 1 are reserved in Level II data for no signal and range folded, so NaN and
    // infinite values also go out as 0.
    if (r.status == model::GateStatus::RangeFolded) {
      emit(1);
    } else if (!r.is_value() || !std::isfinite(r.value)) {
      emit(0);
    } else {
      emit(m.encoding.coding.code(r.value).code);
    }
  }
  finish();
}

}  // namespace

// Writes 16 bytes, the value of MESSAGE_HEADER. The date goes out before the milliseconds although
// the parameters come the other way round, and `segments` is widened to two bytes.
void message_header(std::vector<uint8_t>& out, uint16_t size_halfwords, uint8_t channel, uint8_t message_type,
                    uint16_t sequence, uint32_t milliseconds, uint16_t julian_date, uint8_t segments,
                    uint16_t segment_number) {
  put_u16(out, size_halfwords);
  put_u8(out, channel);
  put_u8(out, message_type);
  put_u16(out, sequence);
  put_u16(out, julian_date);
  put_u32(out, milliseconds);
  put_u16(out, segments);
  put_u16(out, segment_number);
}

// Works out where each block starts and how long it is without writing anything. The order is
// volume, elevation, radial, then the moments that have this ray.
RadialLayout radial_layout(const SweepPlan& sweep, size_t ray) {
  RadialLayout l;
  const CutConstants& c = blocks_for(sweep, ray);
  // The 8 extra bytes are the ZDR bias and six zero bytes that encode_radial adds under the same
  // condition.
  l.sizes.push_back(44 + 8 * (c.vol.extended == 1 ? 1u : 0u));
  l.sizes.push_back(12);
  l.sizes.push_back(20 + 8 * (c.rad.has_calibration == 1 ? 1u : 0u));
  for (const auto& m : sweep.moments) {
    // 28 bytes of block header, then one or two bytes a gate: 1001 gates of 8 bits make 1029
    // bytes.
    if (m.has_ray(ray)) l.sizes.push_back(28 + (m.encoding.coding.word_bits / 8u) * m.ray_gates(ray));
  }
  size_t at = DATA_HEADER;
  // Blocks start on even offsets, so an odd one is followed by a filler byte. An odd last block
  // has its filler in front instead, so that the radial ends on an even byte. With constant blocks
  // of 44, 12 and 20 bytes, a moment of 1029 bytes would start at 148; as the last block it starts
  // at 149 and the length is 1178.
  for (size_t i = 0; i < l.sizes.size(); ++i) {
    const bool last = i + 1 == l.sizes.size();
    const bool odd = (l.sizes[i] & 1u) != 0;
    if (last) {
      l.pointers.push_back(static_cast<uint32_t>(at + (odd ? 1 : 0)));
    } else {
      l.pointers.push_back(static_cast<uint32_t>(at));
      at += l.sizes[i] + (odd ? 1 : 0);
    }
  }
  l.length = l.pointers.back() + l.sizes.back();
  return l;
}

mirvok_radar_base::Status<WriteError> try_reserve_more(std::vector<uint8_t>& buffer, size_t extra) {
  if (buffer.capacity() - buffer.size() >= extra) return {};
  // Compared by subtraction because size plus extra could wrap around.
  if (extra > buffer.max_size() - buffer.size()) {
    return mirvok_radar_base::fail(WriteError::limit_exceeded("record buffer: capacity overflow"));
  }
  const size_t needed = buffer.size() + extra;
  // Doubling keeps repeated small appends cheap: a full buffer of 100 bytes asked for 10 more
  // grows to 200, and asked for 500 more grows to 600.
  const size_t grown = std::max({buffer.capacity() * 2, needed, size_t{8}});
  try {
    // A reserve that throws leaves the vector as it was, so the caller keeps its bytes after an
    // error.
    buffer.reserve(grown);
  } catch (const std::bad_alloc& e) {
    return mirvok_radar_base::fail(WriteError::limit_exceeded(fmt::format("record buffer: {}", e.what())));
  } catch (const std::length_error& e) {
    return mirvok_radar_base::fail(WriteError::limit_exceeded(fmt::format("record buffer: {}", e.what())));
  }
  return {};
}

// Once the reservation succeeds the insert cannot reallocate. `bytes` must not point into `buffer`
// itself, since growing may move the storage.
mirvok_radar_base::Status<WriteError> try_extend(std::vector<uint8_t>& buffer, std::span<const uint8_t> bytes) {
  MIRVOK_TRY(try_reserve_more(buffer, bytes.size()));
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return {};
}

// `ray` indexes the sweep's arrays, while `position` is the ray's place in the written order. The
// radial is appended after whatever `out` already holds.
void encode_radial(const Plan& plan, const SweepPlan& sweep, size_t position, size_t ray, uint8_t radial_status,
                   uint16_t sequence, std::vector<uint8_t>& out) {
  const RadialLayout layout = radial_layout(sweep, ray);
  const SourceHeader* src = ray < sweep.source_headers.size() ? &sweep.source_headers[ray] : nullptr;
  const CutConstants& c = src != nullptr ? src->blocks : sweep.constants;
  const RayTime collected = ray < sweep.ray_times.size() ? sweep.ray_times[ray] : RayTime{plan.header_ms, plan.header_julian_date};
  // Without a message time of its own, the message carries the ray's collection time, which itself
  // falls back to the volume header's time.
  const RayTime message = ray < sweep.message_times.size() ? sweep.message_times[ray] : collected;
  const uint8_t channel = ray < sweep.channels.size() ? sweep.channels[ray] : 8;

  out.resize(out.size() + FRAME_PREFIX, 0);
  // The size is in halfwords and leaves out the frame prefix: a length of 1178 gives (1178 + 16) /
  // 2 = 597. The layout keeps the length even, so the division loses nothing.
  message_header(out, static_cast<uint16_t>((layout.length + MESSAGE_HEADER) / 2), channel, 31, sequence,
                 message.first, message.second, 1, 1);
  // Block pointers count from here, not from the start of the buffer.
  const size_t base = out.size();
  // Data header block.
  const std::array<uint8_t, 4>& site = plan.site_from_instrument && src != nullptr ? src->site : plan.site;
  out.insert(out.end(), site.begin(), site.end());
  put_u32(out, collected.first);
  put_u16(out, collected.second);
  // Without a source number, rays are numbered from 1 in written order; after 65535 the count
  // returns to 1, so 0 is never produced here.
  put_u16(out, src != nullptr ? src->azimuth_number : static_cast<uint16_t>(position % 65535 + 1));
  put_f32(out, ray < sweep.sweep->azimuth.size() ? sweep.sweep->azimuth[ray] : 0.0f);
  put_u8(out, 0);
  put_u8(out, src != nullptr ? src->spare : 0);
  // Goes out in two bytes, so the length must not exceed MAX_RADIAL_BYTES.
  put_u16(out, static_cast<uint16_t>(layout.length));
  put_u8(out, src != nullptr ? src->azimuthal_spacing : sweep.azimuthal_spacing);
  put_u8(out, radial_status);
  put_u8(out, sweep.elevation_number);
  put_u8(out, src != nullptr ? src->cut_sector : 1);
  put_f32(out, ray < sweep.sweep->elevation.size() ? sweep.sweep->elevation[ray] : 0.0f);
  put_u8(out, src != nullptr ? src->spot_blanking : 0);
  put_u8(out, src != nullptr ? src->azimuth_indexing : sweep.azimuth_indexing);
  put_u16(out, static_cast<uint16_t>(layout.sizes.size()));
  // Ten slots of four bytes complete the 72-byte data header. Three belong to the constant blocks,
  // which leaves room for seven moments; unused slots are 0.
  for (size_t i = 0; i < 10; ++i) put_u32(out, i < layout.pointers.size() ? layout.pointers[i] : 0);

  // Volume block.
  pad_to(out, base + layout.pointers[0]);
  put_text(out, "RVOL");
  put_u16(out, static_cast<uint16_t>(layout.sizes[0]));
  put_u8(out, c.vol.version_major);
  put_u8(out, c.vol.version_minor);
  put_f32(out, c.vol.latitude);
  put_f32(out, c.vol.longitude);
  put_u16(out, static_cast<uint16_t>(c.vol.site_height));
  put_u16(out, c.vol.feedhorn_height);
  put_f32(out, c.vol.calibration);
  put_f32(out, c.vol.tx_power_h);
  put_f32(out, c.vol.tx_power_v);
  put_f32(out, c.vol.system_zdr);
  put_f32(out, c.vol.system_phidp);
  put_u16(out, c.vol.vcp);
  put_u16(out, c.vol.processing_status);
  if (c.vol.extended == 1) {
    put_u16(out, c.vol.zdr_bias);
    out.resize(out.size() + 6, 0);
  }
  // Elevation block.
  pad_to(out, base + layout.pointers[1]);
  put_text(out, "RELV");
  put_u16(out, 12);
  put_u16(out, static_cast<uint16_t>(c.elv.atmos));
  put_f32(out, c.elv.elv_calibration);
  // Radial block.
  pad_to(out, base + layout.pointers[2]);
  put_text(out, "RRAD");
  put_u16(out, static_cast<uint16_t>(layout.sizes[2]));
  put_u16(out, ray < sweep.unambiguous_range_raw.size() ? sweep.unambiguous_range_raw[ray] : 0);
  put_f32(out, c.rad.noise_h);
  put_f32(out, c.rad.noise_v);
  put_u16(out, ray < sweep.nyquist_raw.size() ? sweep.nyquist_raw[ray] : 0);
  put_u16(out, c.rad.rad_spare);
  if (c.rad.has_calibration == 1) {
    put_f32(out, c.rad.calibration_h);
    // A source block with only a horizontal calibration repeats it in the vertical place.
    put_f32(out, c.rad.has_calibration_v == 1 ? c.rad.calibration_v : c.rad.calibration_h);
  }
  // Moment blocks.
  size_t block = 3;
  for (const auto& m : sweep.moments) {
    if (!m.has_ray(ray)) continue;
    pad_to(out, base + layout.pointers[block]);
    put_u8(out, 'D');
    put_text(out, moment_block_name(m.moment));
    put_u32(out, 0);
    put_u16(out, m.ray_gates(ray));
    put_u16(out, m.first_gate_m);
    put_u16(out, m.gate_spacing_m);
    put_u16(out, m.tover);
    put_u16(out, static_cast<uint16_t>(m.snr_threshold));
    put_u8(out, m.control_flags);
    put_u8(out, m.encoding.coding.word_bits);
    put_f32(out, m.encoding.coding.scale);
    put_f32(out, m.encoding.coding.offset);
    moment_gates(m, ray, out);
    ++block;
  }
  pad_to(out, base + layout.length);
}

}  // namespace mirvok_radar_io_nexrad::write
