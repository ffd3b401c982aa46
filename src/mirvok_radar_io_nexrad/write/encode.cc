/*
 * Turns a volume into the bytes of a Level II file: a volume header, one metadata record, then
 * records of radials. A plan is made first, and from it a list that fixes for each record its
 * radials, its first sequence number and the carried records it takes in. Because of that list any
 * record can be built on its own, which lets batches be made and compressed in parallel and still
 * be written in order. Without LDM compression the same records are built one after another and
 * passed straight to the output. Numbers are stored with the high byte first.
 */
#include "mirvok_radar_io_nexrad/write/encode.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "mirvok_radar_base/checked.h"
#include "mirvok_radar_io_nexrad/messages/adaptation.h"
#include "mirvok_radar_io_nexrad/write/radial.h"

namespace mirvok_radar_io_nexrad::write {

namespace {

using mirvok_radar_base::fail;
namespace msg = messages;

// Overwrites bytes in place, so the buffer must already reach past the last byte written; nothing
// here makes it grow.
void set_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void set_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  set_u16(b, at, static_cast<uint16_t>(v >> 16));
  set_u16(b, at + 2, static_cast<uint16_t>(v));
}
void set_f32(std::vector<uint8_t>& b, size_t at, float v) { set_u32(b, at, std::bit_cast<uint32_t>(v)); }
void set_text(std::vector<uint8_t>& b, size_t at, std::string_view s) { std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(at)); }

constexpr size_t offset_of(size_t field) { return msg::ADAPTATION_TABLE[field].offset; }

// Degrees, minutes and seconds of the absolute value of an angle.
struct Dms {
  int32_t degrees;
  int32_t minutes;
  float seconds;
};
// The sign is lost here, so the caller has to write the hemisphere separately. An angle of
// -35.2625 gives 35 degrees, 15 minutes and about 45 seconds.
Dms dms(double x) {
  const double a = std::fabs(x);
  const double deg = std::floor(a);
  const double frac = a - deg;
  const double min = std::floor(frac * 60.0);
  return {mirvok_radar_base::saturating_cast<int32_t>(deg), mirvok_radar_base::saturating_cast<int32_t>(min),
          static_cast<float>((frac * 60.0 - min) * 60.0)};
}

// The largest body a fixed frame holds.
constexpr size_t FIXED_BODY_MAX = FRAME_BYTES - FRAME_PREFIX - MESSAGE_HEADER;

// Zero, and any number that is negative when read as a signed 16-bit value, is reported as 0.
uint16_t rda_status_vcp(const Plan& plan) {
  const auto vcp = static_cast<int16_t>(plan.vcp);
  return vcp > 0 ? static_cast<uint16_t>(vcp) : 0;
}

// Reuses the source's status if it reaches past the pattern number in bytes 14 and 15 and fits one
// frame. Otherwise a 120-byte status is built from the plan.
std::vector<uint8_t> rda_status_body(const Plan& plan) {
  if (plan.source_rda_status && plan.source_rda_status->body.size() >= 16 &&
      plan.source_rda_status->body.size() <= FIXED_BODY_MAX) {
    // The source's own status; only its coverage pattern follows the plan's (a local pattern's
    // negative number is kept as the source wrote it).
    std::vector<uint8_t> b = plan.source_rda_status->body;
    // Read as signed, because a local pattern is stored negative: -212 matches a plan of 212 and
    // is left alone. Only a different pattern is overwritten.
    const auto kept = static_cast<int16_t>((b[14] << 8) | b[15]);
    if (static_cast<uint16_t>(kept < 0 ? -kept : kept) != plan.vcp) set_u16(b, 14, rda_status_vcp(plan));
    return b;
  }
  std::vector<uint8_t> b(120, 0);
  // Halfwords are counted from 1, so hw(8) fills bytes 14 and 15, the place the branch above
  // reads.
  const auto hw = [&](size_t n, uint16_t v) { set_u16(b, (n - 1) * 2, v); };
  hw(1, 16);
  hw(2, 2);
  hw(3, 4);
  hw(7, 28);
  hw(8, rda_status_vcp(plan));
  hw(10, 2000);
  hw(11, 4);
  const bool super_res = std::any_of(plan.sweeps.begin(), plan.sweeps.end(), [](const SweepPlan& s) { return s.azimuthal_spacing == 1; });
  hw(12, super_res ? 2 : 4);
  return b;
}

}  // namespace

// Appends one message padded with zeros to FRAME_BYTES. A body of at most FIXED_BODY_MAX gives a
// frame of exactly that size, which the metadata record relies on for its frame positions.
void fixed_frame(std::vector<uint8_t>& buffer, uint8_t type, uint16_t sequence, uint32_t ms, uint16_t date,
                 uint8_t segments, uint16_t segment_number, std::span<const uint8_t> body, uint8_t channel) {
  const size_t start = buffer.size();
  buffer.resize(start + FRAME_PREFIX, 0);
  // The size field counts halfwords of header and body without the prefix, so the body should have
  // an even length.
  message_header(buffer, static_cast<uint16_t>((body.size() + MESSAGE_HEADER) / 2), channel, type, sequence, ms, date,
                 segments, segment_number);
  buffer.insert(buffer.end(), body.begin(), body.end());
  buffer.resize(std::max(buffer.size(), start + FRAME_BYTES), 0);
}

// A source pattern is taken over if it has at least the 22 bytes ahead of the first cut and fits
// one frame. Otherwise one is built with 46 bytes per sweep of the plan.
std::vector<uint8_t> vcp_body(const Plan& plan) {
  if (plan.source_vcp && plan.source_vcp->body.size() >= 22 && plan.source_vcp->body.size() <= FIXED_BODY_MAX) {
    // The source's own pattern, every cut as it was; only the pattern number is the plan's.
    std::vector<uint8_t> b = plan.source_vcp->body;
    set_u16(b, 4, plan.vcp);
    return b;
  }
  const size_t cuts = plan.sweeps.size();
  std::vector<uint8_t> b(22 + 46 * cuts, 0);
  // The length in halfwords, half of the byte size above: 14 cuts take 666 bytes and give 333.
  set_u16(b, 0, static_cast<uint16_t>(11 + 23 * cuts));
  set_u16(b, 2, 2);
  set_u16(b, 4, plan.vcp);
  set_u16(b, 6, static_cast<uint16_t>(cuts));
  b[8] = 1;
  b[9] = 1;
  b[10] = plan.velocity_resolution;
  b[11] = plan.pulse_width;
  for (size_t k = 0; k < cuts; ++k) {
    const SweepPlan& c = plan.sweeps[k];
    const size_t at = 22 + 46 * k;
    // fmod keeps the sign, so negative angles are shifted up by a turn: -0.5 becomes 359.5.
    double angle = std::fmod(static_cast<double>(c.fixed_angle), 360.0);
    if (angle < 0) angle += 360.0;
    // Angles are stored in 65536ths of a circle, so 0.5 degrees becomes 91. An angle just below
    // 360 can round to 65536, which the mask turns into 0.
    const int64_t coded = mirvok_radar_base::saturating_round<int64_t>(angle * 65536.0 / 360.0);
    set_u16(b, at, static_cast<uint16_t>(coded & 0xffff));
    b[at + 2] = 0;
    b[at + 3] = c.waveform;
    b[at + 4] = c.half_degree ? 1 : 0;
    const double rate = std::round(static_cast<double>(c.azimuth_rate) * 65536.0 / 90.0);
    // The rate is a signed 16-bit number that reaches its limits near plus and minus 45; 20 gives
    // 14564. NaN is replaced first, because clamp would let it through and its conversion to an
    // integer is undefined.
    set_u16(b, at + 8, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(std::isnan(rate) ? 0.0 : rate, -32768.0, 32767.0))));
    // Only the moments numbered 0 to 5 have a slot; one the sweep lacks is written as 0.
    for (size_t m = 0; m < 6; ++m) {
      int16_t snr = 0;
      for (const auto& p : c.moments) {
        if (static_cast<size_t>(p.moment) == m) snr = p.snr_threshold;
      }
      set_u16(b, at + 10 + 2 * m, static_cast<uint16_t>(snr));
    }
  }
  return b;
}

// Appends the adaptation data as four frames. The order matters: the source's body is copied first
// and the plan's values are then laid over it.
void adaptation_frames(const Plan& plan, std::vector<uint8_t>& buffer) {
  // The source's own adaptation data (its pulse widths, limits and thresholds) where it has
  // them; the values below are the plan's in any case.
  std::vector<uint8_t> body(msg::ADAPTATION_BODY_BYTES, 0);
  uint8_t channel = 8;
  // A shorter source body is not used at all, a longer one is cut to size. The source's channel is
  // taken only together with its body.
  if (plan.source_adaptation && plan.source_adaptation->body.size() >= msg::ADAPTATION_BODY_BYTES) {
    std::copy_n(plan.source_adaptation->body.begin(), msg::ADAPTATION_BODY_BYTES, body.begin());
    channel = plan.source_adaptation->channel;
  }
  const AdaptationValues& a = plan.adaptation;
  // These three are optional: when the plan has none, the source's value stays, or zero if there
  // was no source body.
  if (a.frequency_mhz) set_u32(body, offset_of(msg::adaptation_field("tfreq_mhz")), static_cast<uint32_t>(*a.frequency_mhz));
  if (a.beam_width) set_f32(body, offset_of(msg::adaptation_field("beamwidth")), *a.beam_width);
  if (a.antenna_gain) set_f32(body, offset_of(msg::adaptation_field("antenna_gain")), *a.antenna_gain);
  const Dms lat = dms(a.latitude);
  const Dms lon = dms(a.longitude);
  set_f32(body, offset_of(msg::adaptation_field("slatsec")), lat.seconds);
  set_f32(body, offset_of(msg::adaptation_field("slonsec")), lon.seconds);
  set_u32(body, offset_of(msg::adaptation_field("slatdeg")), static_cast<uint32_t>(lat.degrees));
  set_u32(body, offset_of(msg::adaptation_field("slatmin")), static_cast<uint32_t>(lat.minutes));
  set_u32(body, offset_of(msg::adaptation_field("slondeg")), static_cast<uint32_t>(lon.degrees));
  set_u32(body, offset_of(msg::adaptation_field("slonmin")), static_cast<uint32_t>(lon.minutes));
  // Four characters with trailing blanks, so that nothing of the source's text remains in those
  // bytes. The signs dropped by dms come back here as letters.
  set_text(body, offset_of(msg::adaptation_field("slatdir")), a.latitude < 0 ? "S   " : "N   ");
  set_text(body, offset_of(msg::adaptation_field("slondir")), a.longitude < 0 ? "W   " : "E   ");
  std::copy(plan.site.begin(), plan.site.end(), body.begin() + static_cast<std::ptrdiff_t>(offset_of(msg::adaptation_field("site_name"))));
  // The segments cover 7200 + 2268 = 9468 bytes of the body in order. They are numbered 1 to 4 and
  // share sequence number 1.
  constexpr std::array<size_t, 4> SEGMENTS = {2400, 2400, 2400, 2268};
  size_t at = 0;
  for (size_t s = 0; s < SEGMENTS.size(); ++s) {
    fixed_frame(buffer, 18, 1, plan.header_ms, plan.header_julian_date, 4, static_cast<uint16_t>(s + 1),
                std::span<const uint8_t>(body).subspan(at, SEGMENTS[s]), channel);
    at += SEGMENTS[s];
  }
}

// Places each message at a fixed frame, counted from 0: adaptation data at 126 to 129, the
// coverage pattern at 132 and the status at 133. Each resize fills the frames in between with
// zeros, so the calls must stay in this order.
std::vector<uint8_t> metadata_record_bytes(const Plan& plan) {
  std::vector<uint8_t> r;
  r.reserve(METADATA_FRAMES * FRAME_BYTES);
  r.resize(126 * FRAME_BYTES, 0);
  adaptation_frames(plan, r);
  r.resize(132 * FRAME_BYTES, 0);
  fixed_frame(r, 5, 3, plan.header_ms, plan.header_julian_date, 1, 1, vcp_body(plan),
              plan.source_vcp ? plan.source_vcp->channel : uint8_t{8});
  fixed_frame(r, 2, 2, plan.header_ms, plan.header_julian_date, 1, 1, rda_status_body(plan),
              plan.source_rda_status ? plan.source_rda_status->channel : uint8_t{8});
  r.resize(METADATA_FRAMES * FRAME_BYTES, 0);
  return r;
}

std::array<uint8_t, VOLUME_HEADER_BYTES> volume_header(const Plan& plan) {
  std::array<uint8_t, VOLUME_HEADER_BYTES> h{};
  std::copy(plan.tape_name.begin(), plan.tape_name.end(), h.begin());
  // A dot and three digits fill bytes 8 to 11, right before the date at 12. The remainder keeps it
  // at three digits: volume 1007 gives ".007".
  const std::string ext = fmt::format(".{:03}", plan.volume_number % 1000);
  std::copy(ext.begin(), ext.end(), h.begin() + 8);
  const auto put32 = [&](size_t at, uint32_t v) {
    h[at] = static_cast<uint8_t>(v >> 24);
    h[at + 1] = static_cast<uint8_t>(v >> 16);
    h[at + 2] = static_cast<uint8_t>(v >> 8);
    h[at + 3] = static_cast<uint8_t>(v);
  };
  put32(12, plan.header_julian_date);
  put32(16, plan.header_ms);
  std::copy(plan.site.begin(), plan.site.end(), h.begin() + 20);
  return h;
}

// Works out a radial's status from its place in the plan, then lets the source's own status
// replace it where the two do not contradict each other. `position` counts within the cut as
// written, while `ray` indexes the source's rays and headers.
uint8_t radial_status(const Plan& plan, size_t cut, size_t position, size_t ray) {
  const SweepPlan& c = plan.sweeps[cut];
  const bool last_cut = cut + 1 == plan.sweeps.size();
  uint8_t status = 1;
  // The first radial of the volume gets 3. A later cut starts with 5 if it has the elevation
  // number of the last cut, otherwise with 0. This is tested before the end, so a cut of one ray
  // gets a start status.
  if (position == 0) {
    status = cut == 0 ? 3 : (c.elevation_number == plan.sweeps.back().elevation_number ? 5 : 0);
  } else if (position + 1 == c.rays.size()) {
    // A partial source stays partial when read back: a sweep cut short gets no end-of-elevation
    // radial, a volume that stopped short no end-of-volume radial.
    if (c.sweep != nullptr && !c.sweep->complete) status = 1;
    else status = last_cut && plan.ends_volume ? 4 : 2;
  }
  // The source may choose between the two start statuses 0 and 5, and may keep an unusual status
  // in mid-cut. A source status of 2 in mid-cut is ignored, since an end mark there would be wrong
  // for the rays as now laid out.
  if (ray < c.source_headers.size()) {
    const uint8_t s = c.source_headers[ray].radial_status;
    if ((status == 0 || status == 5) && (s == 0 || s == 5)) {
      status = s;
    } else if (status == 1 && s != 0 && s != 2 && s != 3 && s != 4 && s != 5) {
      status = s;
    }
  }
  return status;
}

// Lays out all records before any is built, the metadata record first. Size hints serve only for
// reserving and ordering work, so they need not be exact.
std::vector<RecordPlan> record_plans(const Plan& plan) {
  std::vector<RecordPlan> records;
  records.push_back({.metadata = true, .size_hint = METADATA_FRAMES * FRAME_BYTES});
  // At least 1, because with 0 the loop below would add empty records without end.
  const size_t per_record = std::max<size_t>(plan.radials_per_record, 1);
  // The size of a cut's radials, taken from its first ray: the same in all but rare cuts,
  // and only used to order the work.
  const auto radial_size = [&](size_t k) {
    const SweepPlan& cut = plan.sweeps[k];
    return radial_layout(cut, cut.rays.front()).length + FRAME_PREFIX + MESSAGE_HEADER;
  };
  // The metadata record has used 1 for the adaptation data, 2 for the status and 3 for the
  // coverage pattern.
  uint16_t sequence = 4;
  size_t radial = 0;           // radials laid out so far
  RecordPlan* open = nullptr;  // the radial record being filled
  for (size_t k = 0; k < plan.sweeps.size(); ++k) {
    const SweepPlan& cut = plan.sweeps[k];
    if (cut.rays.empty()) continue;
    // Records run on across cuts, every one but the last holding `radials_per_record` radials:
    // readers such as xradar count on that even count to find the records of a volume. With
    // `record_per_sweep` every cut starts a record of its own.
    if (plan.record_per_sweep) open = nullptr;
    const size_t each = radial_size(k);
    for (size_t l = 0; l < cut.rays.size();) {
      // With 100 radials per record, cuts of 250 and 80 rays give records of 100, 100, 50 + 50 and
      // 30. `open` points into `records`, which may move when it grows, so it is set anew after
      // every push_back.
      if (open == nullptr || open->radials == per_record) {
        records.push_back({.cut = k, .position = l, .sequence = sequence, .first_radial = radial});
        open = &records.back();
      }
      const size_t take = std::min(per_record - open->radials, cut.rays.size() - l);
      open->radials += take;
      open->size_hint += take * each;
      l += take;
      radial += take;
      // Sequence numbers run from 0 to 32767 and then start over; record_bytes must count in the
      // same way.
      sequence = static_cast<uint16_t>((sequence + take) % 32768);
    }
  }
  // Carried records go into the record of the radial they precede; those after the last radial
  // into the last record.
  size_t c = 0;
  // Starts after the metadata record, which takes no carried records. `plan.carried` must be in
  // ascending order of `before`, as `c` never goes back.
  for (size_t i = 1; i < records.size(); ++i) {
    RecordPlan& r = records[i];
    r.carried_begin = c;
    const bool last = i + 1 == records.size();
    // A record that starts at radial 120 and holds 120 takes those due before radials up to 239.
    // The last record takes all that remain.
    while (c < plan.carried.size() && (last || plan.carried[c].before < r.first_radial + r.radials)) {
      r.size_hint += plan.carried[c].bytes.size();
      ++c;
    }
    r.carried_end = c;
  }
  return records;
}

// Appends one record to `out` from its plan alone, without any state shared with other records, so
// ldm_batch can run several at once.
mirvok_radar_base::Status<WriteError> record_bytes(const Plan& plan, const RecordPlan& record, std::vector<uint8_t>& out) {
  if (record.metadata) return try_extend(out, metadata_record_bytes(plan));
  size_t k = record.cut;
  size_t l = record.position;
  uint16_t sequence = record.sequence;
  size_t c = record.carried_begin;
  for (size_t n = 0; n < record.radials; ++n) {
    // A loop rather than a single step, because a record may run on into the next cut and empty
    // cuts may lie between.
    while (l == plan.sweeps[k].rays.size()) {
      ++k;
      l = 0;
    }
    // Carried records due at or before this radial's number in the volume go out ahead of it.
    for (; c < record.carried_end && plan.carried[c].before <= record.first_radial + n; ++c) {
      MIRVOK_TRY(try_extend(out, plan.carried[c].bytes));
    }
    const SweepPlan& cut = plan.sweeps[k];
    const size_t r = cut.rays[l];
    // Reserving first lets a failure be returned as an error here, before encode_radial starts to
    // append.
    MIRVOK_TRY(try_reserve_more(out, radial_layout(cut, r).length + FRAME_PREFIX + MESSAGE_HEADER));
    encode_radial(plan, cut, l, r, radial_status(plan, k, l, r), sequence, out);
    ++l;
    sequence = static_cast<uint16_t>((sequence + 1) % 32768);
  }
  // What is left was due after the record's last radial, which happens only in the last record.
  for (; c < record.carried_end; ++c) MIRVOK_TRY(try_extend(out, plan.carried[c].bytes));
  return {};
}

// Builds the records one at a time and hands each over to `push`, so only one is held here. The
// first error from building or pushing ends the write.
mirvok_radar_base::Status<WriteError> write_records(
    const Plan& plan, const std::function<mirvok_radar_base::Status<WriteError>(std::vector<uint8_t>)>& push) {
  std::vector<uint8_t> buffer;
  for (const RecordPlan& record : record_plans(plan)) {
    MIRVOK_TRY(record_bytes(plan, record, buffer));
    const size_t last = buffer.size();
    MIRVOK_TRY(push(std::move(buffer)));
    // A moved-from vector has no certain content, and record_bytes appends, so the buffer is set
    // back to empty.
    buffer = {};
    // The next record is most likely as large as this one: reserve it at once.
    MIRVOK_TRY(try_reserve_more(buffer, last));
  }
  return {};
}

namespace {

// Records [first, first + count) of `records` as LDM records, made and compressed in parallel.
mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> ldm_batch(const Plan& plan,
                                                                                   std::span<const RecordPlan> records,
                                                                                   const LdmCompressor& compressor,
                                                                                   bool final) {
  std::vector<size_t> sizes;
  sizes.reserve(records.size());
  for (const auto& r : records) sizes.push_back(r.size_hint);
  return compressor.compress(
      sizes,
      [&](size_t i, std::vector<uint8_t>& scratch) -> mirvok_radar_base::Result<std::span<const uint8_t>, WriteError> {
        // The returned span points into `scratch`, so it holds only as long as that buffer is left
        // unchanged.
        MIRVOK_TRY(record_bytes(plan, records[i], scratch));
        return std::span<const uint8_t>(scratch);
      },
      final);
}

}  // namespace

// Compresses the whole volume as one final batch and returns every record at once, so memory grows
// with the volume, unlike in `encode`.
mirvok_radar_base::Result<std::vector<std::vector<uint8_t>>, WriteError> ldm_records(const Plan& plan) {
  const std::vector<RecordPlan> records = record_plans(plan);
  return ldm_batch(plan, records, LdmCompressor(), true);
}

// Plans the volume, then writes header and records through the output chain. An error can come
// after part of the output has reached the sink, which then holds an incomplete file.
mirvok_radar_base::Result<Encoded, WriteError> encode(const model::Volume& volume, const PlanSource& source,
                                                      const WriteOptions& options, ByteSink& sink) {
  MIRVOK_TRY_ASSIGN(Plan plan, plan_with_codings(volume, source, options));
  OutputChain chain(sink, options.gzip);
  const auto header = volume_header(plan);
  MIRVOK_TRY(chain.write(header));
  if (options.compression == Compression::Bzip2LdmRecords) {
    // One batch of as many records as the pool has workers at a time, written before the next
    // is made: what the write holds does not grow with the volume.
    const std::vector<RecordPlan> records = record_plans(plan);
    // At least one, so that the loop below always moves on.
    const size_t batch = std::max<size_t>(1, static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
    const LdmCompressor compressor;
    for (size_t first = 0; first < records.size(); first += batch) {
      const size_t count = std::min(batch, records.size() - first);
      // Only the batch that reaches the end is marked final: 70 records in batches of 16 make four
      // full ones and a final one of 6.
      MIRVOK_TRY_ASSIGN(auto ldm, ldm_batch(plan, std::span<const RecordPlan>(records).subspan(first, count), compressor,
                                            first + count == records.size()));
      for (auto& r : ldm) {
        MIRVOK_TRY(chain.write(r));
        // Frees each record once written, rather than holding the whole batch until its end.
        r = {};
      }
    }
  } else {
    MIRVOK_TRY(write_records(plan, [&](std::vector<uint8_t> record) { return chain.write(record); }));
  }
  // Must follow the last write; the count is read afterwards, so it includes whatever finishing
  // may add.
  MIRVOK_TRY(chain.finish());
  return Encoded{chain.count(), std::move(plan.summary)};
}

// Runs the same encoding into memory. On an error the bytes gathered so far are dropped and only
// the error is returned.
mirvok_radar_base::Result<std::pair<std::vector<uint8_t>, WriteSummary>, WriteError> encode_to_bytes(
    const model::Volume& volume, const PlanSource& source, const WriteOptions& options) {
  std::vector<uint8_t> out;
  BufferSink sink(out);
  MIRVOK_TRY_ASSIGN(Encoded e, encode(volume, source, options, sink));
  return std::pair{std::move(out), std::move(e.summary)};
}

}  // namespace mirvok_radar_io_nexrad::write
