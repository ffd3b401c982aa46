/*
 * Walks a NEXRAD Level II record stream frame by frame and gathers what it finds in a
 * VolumeBuilder. The volume header seeds the builder; then one loop reads a frame's header at
 * offset `o`, routes the body by message type and moves `o` to the next frame. Bytes come through
 * RecordBytes, which must be extended to an offset before a range up to it is fetched. The
 * delicate part is the step size: a frame is either fixed at 2432 bytes or as long as its message,
 * and Message 31 may need a look at the next header to tell.
 */
#include "mirvok_radar_io_nexrad/frame_walk.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/radials.h"

namespace mirvok_radar_io_nexrad {

using mirvok_radar_base::fail;
using builder::VolumeBuilder;

namespace {

// An overflowing sum sticks at the maximum, so a huge end offset compares as beyond the data
// instead of wrapping to a small one that seems present.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace

VolumeBuilder start_builder(const VolumeHeader& header, Level2Wrapper wrapper) {
  VolumeBuilder b(header.icao, header.archive_name, header.time, wrapper);
  b.record_volume_header(header.julian_date, header.milliseconds);
  return b;
}

// `k` is the whole frame, prefix included. Landing exactly on the byte limit or the remaining
// budget still fits, while a count already at its maximum refuses even an empty message.
bool variable_message_fits(const VolumeBuilder& b, uint64_t k) {
  if (b.variable_kept_count >= VARIABLE_KEPT_MAX) return false;
  if (saturating_add(b.variable_kept_bytes, k) > VARIABLE_KEPT_BYTES_MAX) return false;
  return b.budget_left() >= k;
}

uint64_t fixed_body_length(const MessageHeader& h, Bytes frame_rest) {
  const uint64_t m = frame_rest.size();
  // Callers must have rejected sizes below the header's, or this unsigned subtraction would wrap.
  uint64_t l = std::min<uint64_t>(m, h.size_bytes() - MESSAGE_HEADER_BYTES);
  // These types carry a length in halfwords at the start of the body, which can exceed the
  // header's. If the header gives 100 body bytes and the first halfword is 80, the result is 160,
  // provided the frame holds that many. A larger claim is ignored, so the result never passes `m`.
  if ((h.message_type == 5 || h.message_type == 7) && m >= 2) {
    mirvok_radar_base::ByteCursor c(frame_rest);
    const uint64_t n = 2 * uint64_t{c.be<uint16_t>().value_or(0)};  // m >= 2: the read fits
    if (n <= m) l = std::max(l, n);
  }
  return l;
}

// Decides by looking where the next frame would start if this one ended with its message. With `o`
// = 24 and `size` = 1000, `e` is 1036 and the candidate header lies at 1048 to 1064. It must be
// another Message 31 of at least 44 halfwords.
Result<bool, NexradError> message31_uses_variable_framing(RecordBytes& source, uint64_t o,
                                                          uint64_t size) {
  const uint64_t e = saturating_add(saturating_add(o, FRAME_PREFIX_BYTES), size);
  // One byte past `e` is requested to tell data that stop exactly there, which settles it as
  // variable, from data that go on.
  MIRVOK_TRY_ASSIGN(uint64_t avail, source.extend_to(saturating_add(e, 1)));
  if (avail == e) return true;
  MIRVOK_TRY_ASSIGN(avail, source.extend_to(saturating_add(e, 28)));
  if (avail < saturating_add(e, 28)) return false;
  MIRVOK_TRY_ASSIGN(Bytes next, source.get(e + 12, e + 28));
  if (next.size() != MESSAGE_HEADER_BYTES) return false;
  MessageHeader h = parse_message_header_bytes(next.first<MESSAGE_HEADER_BYTES>());
  return h.message_type == 31 && h.size_halfwords >= 44;
}

namespace {

// The bytes of a message from its body's start on: through `body_end` and on to `frame_end` as
// far as the data reach. A source that cannot give more (a damaged wrapper beyond the message)
// gives the body alone; the walk meets that error at the next frame.
Result<Bytes, NexradError> body_and_frame_rest(RecordBytes& source, uint64_t body_start, uint64_t body_end,
                                               uint64_t frame_end) {
  uint64_t end = body_end;
  if (frame_end > body_end) {
    if (auto avail = source.extend_to(frame_end)) end = std::max(body_end, *avail);
  }
  return source.get(body_start, end);
}

// The input really ended: the volume stops here, its last sweep incomplete, the cut named.
void end_at_cut(VolumeBuilder& b, std::string_view what) {
  // A message cut in its body is already in message_count, one cut in its head is not; both count
  // as skipped.
  b.skipped_message_count += 1;
  b.mark_cut_short();
  b.problems.push_back(fmt::format("the input ends inside a record: {}", what));
}

}  // namespace

Result<VolumeBuilder, NexradError> parse_record_stream(RecordBytes& source, Level2Wrapper wrapper,
                                                       RadialObserver& observer) {
  MIRVOK_TRY_ASSIGN(uint64_t head_avail, source.extend_to(VOLUME_HEADER_BYTES));
  MIRVOK_TRY_ASSIGN(Bytes head, source.get(0, head_avail));
  MIRVOK_TRY_ASSIGN(VolumeHeader vh, parse_volume_header(head));
  VolumeBuilder b = start_builder(vh, wrapper);
  const bool whole = source.whole_frames();
  // Where the data runs out and the walk has radials, the input really ended: the volume keeps
  // what came before, the cut named. Anything else that stops the walk fails the read.
  auto ends_here = [&](const NexradError& e) {
    // Without a decoded ray there is no volume worth keeping, so the same cut is then an error.
    return b.decoded_ray_count > 0 && (e.kind == NexradError::Kind::Truncated || source.ends_input(e));
  };

  uint64_t o = VOLUME_HEADER_BYTES;
  uint64_t i = 0;
  bool sticky31 = false;
  messages::DecodedRadial radial;  // each Message 31's blocks, decoded once
  for (;;) {
    // Reads in this pass start at `o` or later, so earlier bytes are no longer needed.
    source.keep_from(o);
    const uint64_t hdr_end = saturating_add(o, FRAME_HEAD_BYTES);
    auto prefix = source.extend_to(hdr_end);
    // Stopping exactly at `o` is a normal end; stopping at, say, 10 of the 28 head bytes is a cut
    // when the source promises whole frames.
    if (prefix && *prefix < hdr_end && whole && *prefix > o) {
      prefix = fail(NexradError::truncated("record prefix", o, FRAME_HEAD_BYTES, *prefix - o));
    }
    if (!prefix) {
      if (ends_here(prefix.error())) {
        end_at_cut(b, prefix.error().message());
        break;
      }
      return std::unexpected(std::move(prefix).error());
    }
    if (*prefix < hdr_end) break;
    // A copy: a decoding source may move its window when it is extended further.
    std::array<std::byte, 16> header_copy{};
    {
      MIRVOK_TRY_ASSIGN(Bytes hb, source.get(o + 12, hdr_end));
      std::copy(hb.begin(), hb.end(), header_copy.begin());
    }
    const Bytes header_bytes(header_copy.data(), header_copy.size());
    const MessageHeader h = parse_message_header_bytes(std::span<const std::byte, MESSAGE_HEADER_BYTES>(header_copy));
    // Within the metadata record a zero size marks an empty slot, stepped over as a fixed frame;
    // beyond it, it can only be closing padding.
    if (h.size_halfwords == 0) {
      if (i >= METADATA_RECORD_FRAMES) {
        // Zero padding may end the data; a zero size with messages after it would drop them.
        MIRVOK_TRY_ASSIGN(std::optional<std::string> after, source.data_after_empty_frame(o, i));
        if (!after) break;
        return fail(NexradError::invalid(o + 12, std::move(*after)));
      }
      if (whole) {
        const uint64_t e = saturating_add(o, FIXED_FRAME_BYTES);
        MIRVOK_TRY_ASSIGN(uint64_t got, source.extend_to(e));
        if (got < e) return fail(NexradError::truncated("empty fixed record", hdr_end, FIXED_BODY_BYTES, got - hdr_end));
      }
      b.skipped_message_count += 1;
      o = saturating_add(o, FIXED_FRAME_BYTES);
      i += 1;
      continue;
    }
    const uint64_t size = h.size_bytes();
    // Later code subtracts the header from `size` and splits the message after it, so this check
    // must come first.
    if (size < MESSAGE_HEADER_BYTES) {
      return fail(NexradError::invalid(o + 12, "message size is smaller than message header"));
    }
    b.message_count += 1;
    const bool variable = h.variable_length();
    bool own_length = variable;  // the frame ends after the message, not after 2432 bytes
    if (h.message_type == 1 || h.message_type == 31) {
      // `size` includes the message header, so the end is measured from `o + 12`, not from
      // `hdr_end`.
      const uint64_t e = saturating_add(o + 12, size);
      auto got = source.extend_to(e);
      if (got && *got < e) {
        const uint64_t have = *got - std::min(*got, o + 12);
        got = fail(NexradError::truncated(h.message_type == 1 ? "message 1 body" : "message 31 body", o + 12,
                                          size, have));
      }
      if (!got) {
        if (ends_here(got.error())) {
          end_at_cut(b, got.error().message());
          break;
        }
        return std::unexpected(std::move(got).error());
      }
      if (h.message_type == 1) {
        // A fixed frame is the radial's own: the decoder may read the byte past an odd-length body in it.
        const uint64_t frame_end = variable ? e : saturating_add(o, FIXED_FRAME_BYTES);
        MIRVOK_TRY_ASSIGN(Bytes frame, body_and_frame_rest(source, hdr_end, e, frame_end));
        MIRVOK_TRY(parse_message_1(b, frame.first(e - hdr_end), frame, h));
      } else {
        MIRVOK_TRY_ASSIGN(Bytes body, source.get(hdr_end, e));
        MIRVOK_TRY(parse_message_31(b, body, h, radial, observer.wants_radials()));
        // Follows the parse so the observer gets the sweep and ray it left in the builder. It also
        // precedes the framing probe, which may extend the source and move the window `body`
        // points into.
        observer.message_31(body, b.last_sweep.value_or(0), b.last_ray, radial);
        // The surest evidence wins: the header's own length flag, then what the source knows, then
        // the position or an earlier finding, and last the probe.
        const std::optional<bool> known = variable ? std::optional<bool>(true) : source.message31_variable(o, i);
        if (known) {
          own_length = *known;
        } else if (i >= METADATA_RECORD_FRAMES || sticky31) {
          own_length = true;
        } else {
          MIRVOK_TRY_ASSIGN(bool var, message31_uses_variable_framing(source, o, size));
          // Only a positive answer sticks; after a negative one the next undecided Message 31 is
          // probed again.
          sticky31 = var;
          own_length = var;
        }
      }
    } else if (variable) {
      // A message over the limits is dropped but still stepped over by its own length, so the walk
      // stays aligned.
      if (!variable_message_fits(b, saturating_add(size, FRAME_PREFIX_BYTES))) {
        b.skipped_message_count += 1;
        b.frames_not_kept += 1;
      } else {
        const uint64_t e = saturating_add(o + 12, size);
        MIRVOK_TRY_ASSIGN(uint64_t got, source.extend_to(e));
        if (got < e) {
          if (whole) {
            return fail(NexradError::truncated("metadata message body", o + 12, size - MESSAGE_HEADER_BYTES,
                                               got - std::min(got, hdr_end)));
          }
          b.skipped_message_count += 1;
        } else {
          MIRVOK_TRY_ASSIGN(Bytes msg, source.get(o + 12, e));
          b.variable_message(msg.first(16), h, msg.subspan(16));
          // Frames of the metadata record are left out here unless a radial has already been
          // decoded.
          if (i >= METADATA_RECORD_FRAMES || b.decoded_ray_count > 0) {
            MIRVOK_TRY_ASSIGN(Bytes frame, source.get(o, e));
            b.in_volume_message(frame);
          }
        }
      }
    } else {
      MIRVOK_TRY_ASSIGN(uint64_t got, source.extend_to(saturating_add(o, FIXED_FRAME_BYTES)));
      if (whole && got < saturating_add(o, FIXED_FRAME_BYTES)) {
        return fail(NexradError::truncated("metadata message body", o + 12, FIXED_BODY_BYTES, got - hdr_end));
      }
      // A source without whole frames may end in a short one; its available bytes are used, and
      // the range cannot turn negative.
      const uint64_t f = std::max(got, hdr_end);
      MIRVOK_TRY_ASSIGN(Bytes rest, source.get(hdr_end, f));
      const uint64_t l = fixed_body_length(h, rest);
      b.metadata_message(header_bytes, h, rest.first(l), rest);
      if (i >= METADATA_RECORD_FRAMES || b.decoded_ray_count > 0) {
        MIRVOK_TRY_ASSIGN(Bytes frame, source.get(o, f));
        b.in_volume_message(frame);
      }
    }
    // Skipped and dropped messages advance too, since `i` counts frames, not kept messages, and is
    // what marks the end of the metadata record.
    o = frame_end(o, h, own_length);
    i += 1;
  }
  return b;
}

}  // namespace mirvok_radar_io_nexrad
