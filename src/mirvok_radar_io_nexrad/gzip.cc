/*
 * Inflates gzip data held in memory, either whole into one buffer or piece by piece through a
 * reader. The whole form is one template behind two entry points that differ in buffer type; for
 * each member it first tries a single call into the room left, then falls back to a zlib loop that
 * grows the buffer. The reader keeps one zlib stream and restarts it for each member. Both go on
 * to another member only where the remaining input starts like one, and both report failures as
 * text.
 */
#include "mirvok_radar_io_nexrad/gzip.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "mirvok_radar_io_nexrad/record_bytes.h"

namespace mirvok_radar_io_nexrad::gzip {

namespace {

// Turns an allocation exception into an error text, so that callers only have to handle results;
// nullopt means the resize worked.
template <class Buffer>
std::optional<std::string> resize_to(Buffer& out, size_t length, std::string_view what) {
  try {
    out.resize(length);
  } catch (const std::exception& e) {
    return fmt::format("{}: cannot reserve decoded buffer: {}", what, e.what());
  }
  return std::nullopt;
}

template <class Buffer>
mirvok_radar_base::Result<Buffer, std::string> inflate_members(mirvok_radar_base::Bytes bytes, std::string_view what) {
  constexpr uint64_t LIMIT = WRAPPER_LIMIT;
  // Sized by the last member's size field, so that a single member inflates into one buffer.
  Buffer out;
  // The hint is only a starting size: the loop grows the buffer when it is too small, and the
  // final resize cuts it to `produced`.
  if (auto e = resize_to(out, gzip_size_hint(bytes, LIMIT), what)) return std::unexpected(*e);
  size_t produced = 0;
  mirvok_radar_base::Bytes input = bytes;
  for (;;) {
    std::optional<WholeMember> whole;
    // `produced` and `input` move only when this gives a result; otherwise the branch below
    // decodes the same member from its first byte.
    if (out.size() > produced) whole = inflate_member_whole(input, std::span(out).subspan(produced));
    if (whole) {
      produced += whole->produced;
      input = input.subspan(whole->consumed);
      if (produced > LIMIT) return std::unexpected(fmt::format("{} expands beyond the {}-byte limit", what, LIMIT));
    } else {
      // Step by step: the member does not fit the room, or zlib must name what is wrong with it.
      const uint64_t member_offset = bytes.size() - input.size();
      z_stream z{};
      if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(fmt::format("{}: cannot start the gzip decoder", what));
      }
      // Releases the decoder on each early return. Callers build the text first, so `z.msg` is
      // read before `inflateEnd`.
      auto failed = [&](std::string text) {
        inflateEnd(&z);
        return std::unexpected(std::move(text));
      };
      for (;;) {
        if (produced == out.size()) {
          // Grows 0 to 65,536, 131,072, 262,144 and so on by doubling. The cap is one byte above
          // the limit, so content that is too long can produce that byte and be caught, while
          // content of exactly the limit passes.
          const size_t grown = std::min<size_t>(out.size() <= 65'536 ? out.size() + 65'536 : out.size() * 2, LIMIT + 1);
          if (auto e = resize_to(out, grown, what)) return failed(*e);
        }
        // zlib counts in 32-bit numbers, so input and output are offered in pieces of at most 1
        // GiB.
        const size_t in_len = std::min<size_t>(input.size(), size_t{1} << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
        z.avail_in = static_cast<uInt>(in_len);
        z.next_out = out.data() + produced;
        z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, size_t{1} << 30));
        const uInt out_before = z.avail_out;
        const int rc = inflate(&z, Z_FINISH);
        const size_t consumed = in_len - z.avail_in;
        input = input.subspan(consumed);
        produced += out_before - z.avail_out;
        // Z_BUF_ERROR is expected here: with Z_FINISH it only says that the input or the room ran
        // out before the member ended.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
          return failed(gzip_fault(what, z.msg != nullptr ? z.msg : zError(rc), member_offset, produced));
        }
        if (produced > LIMIT) return failed(fmt::format("{} expands beyond the {}-byte limit", what, LIMIT));
        if (rc == Z_STREAM_END) break;
        // Room was left, yet the decoder took nothing or used up the input, so the member is cut.
        // With a full buffer the loop grows it and tries again first.
        if (produced < out.size() && (consumed == 0 || input.empty())) {
          return failed(gzip_fault(what, "truncated gzip stream", member_offset, produced));
        }
      }
      inflateEnd(&z);
    }
    // Another member follows only where its magic does; other trailing bytes are ignored.
    if (input.size() < 2 || input[0] != std::byte{0x1f} || input[1] != std::byte{0x8b}) break;
  }
  out.resize(produced);
  return out;
}

}  // namespace

mirvok_radar_base::Result<std::vector<uint8_t>, std::string> inflate_gzip_members_limited(
    mirvok_radar_base::Bytes bytes, std::string_view what) {
  return inflate_members<std::vector<uint8_t>>(bytes, what);
}

mirvok_radar_base::Result<mirvok_radar_base::LargeByteBuffer, std::string> inflate_gzip_payload(
    mirvok_radar_base::Bytes bytes, std::string_view what) {
  return inflate_members<mirvok_radar_base::LargeByteBuffer>(bytes, what);
}

MultiGzReader::MultiGzReader(mirvok_radar_base::Bytes bytes) : input_(bytes) { start(); }

MultiGzReader::~MultiGzReader() {
  if (live_) inflateEnd(&z_);
}

// Begins a member at the current `input_`. The old decoder must be ended first, since clearing
// `z_` would lose its memory.
bool MultiGzReader::start() {
  if (live_) inflateEnd(&z_);
  z_ = z_stream{};
  live_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  member_end_ = false;
  return live_;
}

mirvok_radar_base::Result<size_t, std::string> MultiGzReader::read(std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  // Loops until there are bytes to return, because a member with empty content yields none and a
  // count of 0 would tell the caller that everything has ended.
  for (;;) {
    if (!live_) return size_t{0};
    if (member_end_) {
      // The next member starts here, or a lone 1F byte that fails as a cut member.
      const bool next = (input_.size() >= 2 && input_[0] == std::byte{0x1f} && input_[1] == std::byte{0x8b}) ||
                        (input_.size() == 1 && input_[0] == std::byte{0x1f});
      if (!next || !start()) {
        if (live_) inflateEnd(&z_);
        // Makes later reads return 0 and keeps the destructor from ending the decoder twice.
        live_ = false;
        return size_t{0};
      }
    }
    const size_t in_len = std::min<size_t>(input_.size(), size_t{1} << 30);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input_.data()));
    z_.avail_in = static_cast<uInt>(in_len);
    z_.next_out = buffer.data();
    z_.avail_out = static_cast<uInt>(std::min<size_t>(buffer.size(), size_t{1} << 30));
    const uInt out_before = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    input_ = input_.subspan(in_len - z_.avail_in);
    const size_t produced = out_before - z_.avail_out;
    if (rc == Z_STREAM_END) member_end_ = true;
    // No progress at all (Z_BUF_ERROR with nothing produced) means the input ended inside a
    // member.
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && produced > 0)) {
      if (rc == Z_BUF_ERROR) return std::unexpected(std::string("unexpected end of file"));
      return std::unexpected(std::string(z_.msg != nullptr ? z_.msg : zError(rc)));
    }
    // Bytes decoded before a cut are handed out first; the error comes on a later call.
    if (produced > 0) return produced;
    if (!member_end_ && input_.empty()) return std::unexpected(std::string("unexpected end of file"));
  }
}

}  // namespace mirvok_radar_io_nexrad::gzip
