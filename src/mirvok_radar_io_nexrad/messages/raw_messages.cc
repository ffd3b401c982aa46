/*
 * Walks the stream frame by frame, putting messages and errors on one queue that `next` empties
 * before it reads further. Multi-segment fixed frames go through `segment`, which collects them in
 * `pending_` or, when their first segment was not seen, in `orphans_`. Starting either one flushes
 * the other, so at most one is set. Errors that leave the next frame's position known are queued
 * and skipped past; the others call `finish`, which ends the walk.
 */
#include "mirvok_radar_io_nexrad/messages/raw_messages.h"

#include <algorithm>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/frames.h"

namespace mirvok_radar_io_nexrad::messages {

RawMessage& RawMessage::operator=(RawMessage&& o) noexcept {
  header = o.header;
  offset = o.offset;
  segment_frames = o.segment_frames;
  // Asked before the vector is moved: an owned body must be pointed at this object's vector, while
  // a borrowed one keeps its view of the stream.
  const bool owned = !o.owned_body.empty() && o.body.data() == o.owned_body.data();
  owned_body = std::move(o.owned_body);
  body = owned ? Bytes(owned_body.data(), owned_body.size()) : o.body;
  o.body = {};
  return *this;
}

void RawMessages::flush_pending() {
  if (!pending_) return;
  queue_.emplace_back(std::unexpected(NexradError::invalid(
      pending_->offset, fmt::format("segmented message type {} ended after {} of {} segments",
                                    pending_->header.message_type, pending_->joined, pending_->total))));
  pending_.reset();
}

void RawMessages::flush_orphans() {
  if (!orphans_) return;
  // One error covers a whole run: segments 3, 4 and 5 of 6 without a first one give a single
  // "3..=5 of 6".
  queue_.emplace_back(std::unexpected(NexradError::invalid(
      orphans_->offset, fmt::format("message type {} segments {}..={} of {} have no first segment",
                                    orphans_->type, orphans_->first, orphans_->last, orphans_->total))));
  orphans_.reset();
}

void RawMessages::finish(std::optional<NexradError> error) {
  flush_pending();
  flush_orphans();
  if (error) queue_.emplace_back(std::unexpected(std::move(*error)));
  position_ = stream_.size();
  finished_ = true;
}

// Joins a segment only when its type and number are the ones `pending_` expects. For a count of 3,
// segment 1 starts it with `next_number` 2, segment 2 leaves 2 < 3 and waits, and segment 3 queues
// the message with `segment_frames` 3. Any other segment ends the pending message with an error.
void RawMessages::segment(const MessageHeader& h, uint64_t header_offset, Bytes body) {
  const uint16_t s = h.segment_number;
  const uint8_t t = h.message_type;
  const uint16_t n = h.segment_count;
  if (pending_ && pending_->header.message_type == t && pending_->next_number == s) {
    pending_->body.insert(pending_->body.end(), body.begin(), body.end());
    pending_->joined += 1;
    // Stops at the top of the 16-bit range, where adding one would wrap to 0.
    if (s != 65535) pending_->next_number = static_cast<uint16_t>(s + 1);
    // The latest segment's count decides when the message is complete.
    pending_->total = n;
  } else {
    flush_pending();
    if (s != 1) {
      // A run grows only by the next number of the same type; a repeated or skipped number starts
      // a new run, and so a new error.
      if (orphans_ && orphans_->type == t && orphans_->last < 65535 && orphans_->last == s - 1) {
        orphans_->last = s;
        orphans_->total = n;
      } else {
        flush_orphans();
        orphans_ = Orphans{header_offset, n, s, s, t};
      }
      return;
    }
    flush_orphans();
    pending_ = Pending{std::vector<std::byte>(body.begin(), body.end()), h, header_offset, 1, 2, n};
  }
  if (s < pending_->total) return;
  RawMessage m;
  m.header = pending_->header;
  m.offset = pending_->offset;
  m.segment_frames = pending_->joined;
  m.owned_body = std::move(pending_->body);
  m.body = Bytes(m.owned_body.data(), m.owned_body.size());
  pending_.reset();
  queue_.emplace_back(std::move(m));
}

std::optional<RawItem> RawMessages::next() {
  for (;;) {
    if (!queue_.empty()) {
      RawItem item = std::move(queue_.front());
      queue_.pop_front();
      return item;
    }
    if (finished_) return std::nullopt;
    const uint64_t len = stream_.size();
    if (position_ >= len) {
      finish(std::nullopt);
      continue;
    }
    const uint64_t remaining = len - position_;
    if (remaining < FRAME_HEAD_BYTES) {
      finish(NexradError::truncated("message frame header", position_, FRAME_HEAD_BYTES, remaining));
      continue;
    }
    const uint64_t header_offset = position_ + FRAME_PREFIX_BYTES;
    const MessageHeader h = parse_message_header_bytes(stream_.subspan(header_offset).first<MESSAGE_HEADER_BYTES>());
    // Clamped to the stream, so a last fixed frame that is cut short can still be read.
    const uint64_t fixed_end = std::min(len, frame_end(position_, h, false));
    // A zero size marks a frame without a message; it is passed over silently and leaves a pending
    // message open.
    if (h.size_halfwords == 0) {
      position_ = fixed_end;
      continue;
    }
    const uint64_t length = h.size_bytes();
    // A message stream read on its own frames every Message 31 by its length.
    const bool variable = h.variable_length() || h.message_type == 31;
    if (length < 16) {
      NexradError e = NexradError::invalid(
          header_offset, fmt::format("message type {} declares {} bytes, less than its {}-byte header",
                                     h.message_type, length, 16));
      // A variable frame's end depends on the length just found wrong, so the walk cannot go on; a
      // fixed frame's end does not, so only that frame is lost.
      if (variable) {
        finish(std::move(e));
      } else {
        queue_.emplace_back(std::unexpected(std::move(e)));
        position_ = fixed_end;
      }
      continue;
    }
    if (!variable && length > FIXED_MESSAGE_MAX) {
      queue_.emplace_back(std::unexpected(NexradError::invalid(
          header_offset, fmt::format("message type {} declares {} bytes, more than a {}-byte frame holds",
                                     h.message_type, length, FIXED_FRAME_BYTES))));
      position_ = fixed_end;
      continue;
    }
    if (length > remaining - FRAME_PREFIX_BYTES) {
      finish(NexradError::truncated("message body", header_offset, length, remaining - FRAME_PREFIX_BYTES));
      continue;
    }
    const uint64_t body_start = header_offset + MESSAGE_HEADER_BYTES;
    Bytes body;
    if (variable) {
      body = stream_.subspan(body_start, length - MESSAGE_HEADER_BYTES);
      position_ = frame_end(position_, h, true);
    } else {
      // The inner `min` gives an empty body when the clamped frame ends before the body would
      // start.
      const Bytes rest = stream_.subspan(body_start, fixed_end - std::min(fixed_end, body_start));
      body = rest.first(fixed_body_length(h, rest));
      position_ = fixed_end;
    }
    if (!variable && h.segment_count > 1) {
      segment(h, header_offset, body);
      continue;
    }
    // A whole message interrupts any unfinished segments, and their error has to be queued ahead
    // of it.
    flush_pending();
    flush_orphans();
    RawMessage m;
    m.header = h;
    m.body = body;
    m.offset = header_offset;
    queue_.emplace_back(std::move(m));
  }
}

}  // namespace mirvok_radar_io_nexrad::messages
