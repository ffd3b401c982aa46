// RDA log data (Message 33): the header, then the log bytes stored as they are or as gzip, bzip2
// or the first member of a ZIP archive, decompressed under a limit.
#include <zlib.h>

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "mirvok_radar_io_nexrad/header.h"
#include "mirvok_radar_io_nexrad/messages/log_bzip2.h"
#include "mirvok_radar_io_nexrad/messages/records.h"

namespace mirvok_radar_io_nexrad::messages {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_le;

namespace {

// The log bytes start here; the fields read below end at byte 46.
constexpr size_t HEADER_BYTES = 68;
// Output asked of one inflate call, so the buffer grows with what the stream really yields and not
// with a size the record states.
constexpr size_t CHUNK = 65536;
constexpr std::string_view PART = "RDA log data";

using LogStatus = mirvok_radar_base::Status<std::string>;

// Grows `out` to hold at least `need` bytes, doubling (never below 8 bytes).
LogStatus grow(std::vector<std::byte>& out, size_t need) {
  if (need <= out.capacity()) return {};
  // For needs rising by 65536, the capacity goes 65536, 131072, then 262144 for a need of 196608,
  // so most rounds do not copy the data again.
  size_t cap = std::max<size_t>({need, out.capacity() * 2, 8});
  // Turns a failed allocation into an error text, so that it does not leave the decoder as an
  // exception.
  try {
    out.reserve(cap);
  } catch (const std::exception& e) {
    return mirvok_radar_base::fail(fmt::format("{}: cannot reserve decoded buffer: {}", PART, e.what()));
  }
  return {};
}

// Inflates `in` with zlib's `window_bits` (gzip or raw deflate) into `out`, never more than
// `limit` bytes; the error is the inner text. `consumed` receives the input bytes the stream used.
LogStatus inflate_limited(Bytes in, int window_bits, uint64_t limit, std::vector<std::byte>& out,
                       size_t* consumed) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    return mirvok_radar_base::fail(fmt::format("{}: {}", PART, "cannot start the inflater"));
  }
  // Frees zlib's state on every return below; it is set up only once `inflateInit2` has succeeded.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  // zlib counts input in 32-bit units; a record never exceeds that (its size is a u32).
  z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  // Takes one byte once `out` is full, to tell a stream that ends exactly at the limit from one
  // that goes on.
  std::byte probe{};
  for (;;) {
    // `out` must not already hold more than `limit` bytes, or this wraps; callers pass an empty
    // vector. With a limit of 100000 the rounds ask for 65536, then 34464, then the one probe
    // byte.
    const uint64_t room = limit - out.size();
    size_t ask = static_cast<size_t>(std::min<uint64_t>(room, CHUNK));
    bool probing = ask == 0;
    Bytef* dst;
    if (probing) {
      dst = reinterpret_cast<Bytef*>(&probe);
      ask = 1;
    } else {
      if (auto g = grow(out, out.size() + ask); !g) return g;
      const size_t before = out.size();
      out.resize(before + ask);  // within capacity: no allocation
      dst = reinterpret_cast<Bytef*>(out.data() + before);
    }
    z.next_out = dst;
    z.avail_out = static_cast<uInt>(ask);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = ask - z.avail_out;
    // Cuts off the part of the chunk that inflate left unfilled, so `out` holds decoded bytes only
    // before any return or the next round.
    if (!probing) out.resize(out.size() - ask + produced);
    if (probing && produced > 0) {
      return mirvok_radar_base::fail(fmt::format("{} expands beyond the {}-byte limit", PART, limit));
    }
    if (rc == Z_STREAM_END) {
      // Input left after the end of the stream is not an error; the count lets the caller find
      // what follows it.
      if (consumed) *consumed = in.size() - z.avail_in;
      return {};
    }
    // Z_BUF_ERROR only means that no progress was made. With no input left the stream is cut
    // short; otherwise the loop goes on with new output room.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      return mirvok_radar_base::fail(fmt::format("{}: {}", PART, "unexpected end of the compressed data"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return mirvok_radar_base::fail(
          fmt::format("{}: {}", PART, z.msg ? z.msg : (rc == Z_MEM_ERROR ? "out of memory" : "inflate error")));
    }
    // A probe round is exempt: it may use up the last input without output, and the next call then
    // reports either the end or Z_BUF_ERROR.
    if (produced == 0 && z.avail_in == 0 && !probing) {
      return mirvok_radar_base::fail(fmt::format("{}: {}", PART, "unexpected end of the compressed data"));
    }
  }
}

NexradError zip_error(std::string text) {
  return NexradError::compression(fmt::format("zip: {}", text));
}

uint32_t crc32_of(const std::vector<std::byte>& data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t at = 0;
  while (at < data.size()) {
    // zlib takes a 32-bit length, so larger data is fed in slices and the CRC carried from one to
    // the next.
    const size_t n = std::min<size_t>(data.size() - at, UINT32_MAX);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(n));
    at += n;
  }
  return static_cast<uint32_t>(crc);
}

// The member's stated CRC-32 and uncompressed size must describe the decoded data.
mirvok_radar_base::Status<NexradError> check_member(const std::vector<std::byte>& data,
                                                    uint32_t crc, uint32_t size) {
  const uint32_t actual = crc32_of(data);
  if (actual != crc) {
    return fail(zip_error(fmt::format(
        "member CRC-32 {:08x} does not match its data, whose CRC-32 is {:08x}", crc, actual)));
  }
  if (size != static_cast<uint32_t>(data.size())) {
    return fail(zip_error(fmt::format(
        "member states {} uncompressed bytes, its data holds {}", size, data.size())));
  }
  return {};
}

// Reads the local file header and takes one of two paths by flag bit 3. When it is clear, the
// header's own sizes and CRC bound and check the member; when it is set, they come from a
// descriptor found only after inflating. Both paths end in `check_member`, since raw deflate
// carries no checksum of its own. `out` may hold data even when an error is returned.
mirvok_radar_base::Status<NexradError> unzip_first_member(Bytes s, uint64_t limit,
                                                          std::vector<std::byte>& out) {
  // The 30 bytes are the fixed part of the header, so the field reads below stay inside the
  // record.
  if (s.size() < 30 || load_le<uint32_t>(s, 0).value_or(0) != 0x04034b50u) {
    return fail(zip_error("RDA log data is not a ZIP local file record"));
  }
  const uint8_t flags = load_le<uint8_t>(s, 6).value_or(0);
  const uint16_t method = load_le<uint16_t>(s, 8).value_or(0);
  const uint32_t crc = load_le<uint32_t>(s, 14).value_or(0);
  const uint32_t member_size = load_le<uint32_t>(s, 18).value_or(0);
  const uint32_t stated_size = load_le<uint32_t>(s, 22).value_or(0);
  const size_t name_len = load_le<uint16_t>(s, 26).value_or(0);
  const size_t extra_len = load_le<uint16_t>(s, 28).value_or(0);
  if (flags & 1) return fail(zip_error("encrypted member"));
  // Two 16-bit lengths keep this at 131100 or less, so the sum cannot overflow.
  const size_t d = 30 + name_len + extra_len;
  if (d > s.size()) {
    return fail(zip_error(fmt::format("member data starts at {}, past the {}-byte record", d, s.size())));
  }
  auto deflate_error = [](std::string inner) {
    return NexradError::compression(fmt::format("zip deflate: {}", inner));
  };
  if ((flags & 8) == 0) {
    // `d` is already known to lie within the record, so the subtraction does not wrap.
    if (s.size() - d < member_size) {
      return fail(zip_error(fmt::format("member of {} bytes is truncated", member_size)));
    }
    Bytes member = s.subspan(d, member_size);
    if (method == 0) {
      if (member_size > limit) return fail(zip_error(fmt::format("stored member exceeds {} bytes", limit)));
      out.assign(member.begin(), member.end());
    } else if (method == 8) {
      // Negative window bits tell zlib to expect raw deflate without a zlib or gzip header.
      if (auto r = inflate_limited(member, -MAX_WBITS, limit, out, nullptr); !r) {
        return fail(deflate_error(std::move(r).error()));
      }
    } else {
      return fail(zip_error(fmt::format("unsupported compression method {}", method)));
    }
    return check_member(out, crc, stated_size);
  }
  // Deflate data marks its own end, but stored bytes do not, so nothing would show where the
  // descriptor begins.
  if (method == 0) return fail(zip_error("stored member with a trailing data descriptor has no size"));
  if (method != 8) return fail(zip_error(fmt::format("unsupported compression method {}", method)));
  size_t used = 0;
  // The compressed length is not known yet, so inflate gets the whole rest of the record and
  // reports where it stopped.
  Bytes rest = s.subspan(d);
  if (auto r = inflate_limited(rest, -MAX_WBITS, limit, out, &used); !r) {
    return fail(deflate_error(std::move(r).error()));
  }
  // The data descriptor after the deflate data: an optional signature, the CRC-32, the
  // compressed and the uncompressed size.
  size_t p = used;
  // With `used` 100 and a signature, the CRC is at 104 and the uncompressed size at 112; the
  // compressed size at 108 is not read.
  if (load_le<uint32_t>(rest, p).value_or(0) == 0x08074b50u) p += 4;
  auto dcrc = load_le<uint32_t>(rest, p);
  auto dsize = load_le<uint32_t>(rest, p + 8);
  if (!dcrc || !dsize) return fail(zip_error("member data descriptor is missing or truncated"));
  return check_member(out, *dcrc, *dsize);
}

}  // namespace

// Checks the header, cuts out exactly `compressed_size` bytes and expands them by the stated type,
// with `limit` bounding the result in each case. The second value returned is the length of `data`
// as decoded, while `decompressed_size` stays as the header states it.
Decoded<std::pair<RdaLogData, uint64_t>> RdaLogData::decode_limited(Bytes body, uint64_t limit) {
  if (body.size() < HEADER_BYTES) {
    return fail(NexradError::truncated("RDA log data header", 0, HEADER_BYTES, body.size()));
  }
  RdaLogData log;
  FieldReader f(body);
  log.version = f.at<uint32_t>(0);
  log.identifier = ascii_trim(body.subspan(4, 26));
  log.data_version = f.at<uint32_t>(30);
  log.compression = f.at<uint32_t>(34);
  log.compressed_size = f.at<uint32_t>(38);
  log.decompressed_size = f.at<uint32_t>(42);
  MIRVOK_TRY(f.check("RDA log data header"));
  // Leaves 3, the ZIP type, as the one value that reaches `default` below.
  if (log.compression >= 4) {
    return fail(NexradError::invalid(
        34, fmt::format("reserved RDA log compression type {}", log.compression)));
  }
  // The length check at the top keeps this subtraction from wrapping; bytes beyond
  // `compressed_size` are ignored.
  if (body.size() - HEADER_BYTES < log.compressed_size) {
    return fail(NexradError::truncated("RDA log data", HEADER_BYTES, log.compressed_size,
                                       body.size() - HEADER_BYTES));
  }
  Bytes s = body.subspan(HEADER_BYTES, log.compressed_size);
  switch (log.compression) {
    case 0:
      if (log.compressed_size > limit) {
        return fail(NexradError::compression(fmt::format(
            "uncompressed RDA log data of {} bytes exceeds the {}-byte limit", log.compressed_size, limit)));
      }
      log.data.assign(s.begin(), s.end());
      break;
    case 1:
      // Adding 16 makes zlib expect a gzip wrapper and check its CRC and length itself.
      if (auto r = inflate_limited(s, 16 + MAX_WBITS, limit, log.data, nullptr); !r) {
        return fail(NexradError::compression(fmt::format("gzip: {}", std::move(r).error())));
      }
      break;
    case 2:
      MIRVOK_TRY(decompress_log_bzip2(s, log.data, limit, PART));
      break;
    default:
      MIRVOK_TRY(unzip_first_member(s, limit, log.data));
      break;
  }
  // Taken before `log` is moved into the pair, which would leave its `data` empty.
  const uint64_t size = log.data.size();
  return std::pair{std::move(log), size};
}

}  // namespace mirvok_radar_io_nexrad::messages
