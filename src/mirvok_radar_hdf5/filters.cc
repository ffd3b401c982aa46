// Filter pipeline message decoding and the inverse of the supported filters.
#include "mirvok_radar_hdf5/filters.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "mirvok_radar_base/inflate.h"
#include "mirvok_radar_hdf5/checksum.h"

namespace mirvok_radar_hdf5::filters {

// Turns a stored filter list into Filter records, then undoes those filters on a chunk's bytes.
// The parser bounds its counts before reserving memory and falls back to this id table when a
// filter carries no name. Decoding walks the list backwards, each step reading the previous step's
// buffer and producing a new one. Deflate streams first go to a whole-buffer inflater and, when
// that does not settle the result, start again in zlib, which also supplies the error text. The
// variants ending in _into write to a buffer the caller owns.
const char* builtin_name(uint16_t id) {
  switch (id) {
    case 1: return "deflate";
    case 2: return "shuffle";
    case 3: return "fletcher32";
    case 4: return "szip";
    case 5: return "nbit";
    case 6: return "scaleoffset";
    case 307: return "bzip2";
    case 32000: return "lzf";
    case 32001: return "blosc";
    case 32004: return "lz4";
    case 32008: return "bitshuffle";
    case 32013: return "zfp";
    case 32015: return "zstd";
    default: return "unregistered";
  }
}

// Reads the fields strictly in stored order through one cursor, so each conditional read must
// match the version's layout or all later fields shift. Any failed read abandons the whole list.
error::Result<std::vector<Filter>> parse(bytes::Bytes body, uint64_t offset) {
  bytes::Cursor c(body, offset);
  H5_TRY_ASSIGN(uint8_t version, c.u8());
  H5_TRY_ASSIGN(uint8_t count, c.u8());
  if (count > error::MAX_FILTERS)
    return std::unexpected(error::limit(fmt::format("HDF5 filter pipeline has {} filters (limit {})", count, error::MAX_FILTERS)));
  if (version == 1) {
    // Two bytes have already been read here, so the subtraction cannot wrap.
    if (body.size() < 8) return std::unexpected(error::truncated(offset + 2, 6, body.size() - 2));
    H5_TRY(c.skip(6));
  } else if (version != 2) {
    return std::unexpected(error::invalid_at(offset, fmt::format("filter pipeline version {} unsupported", version)));
  }
  std::vector<Filter> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    Filter f;
    H5_TRY_ASSIGN(f.id, c.u16());
    uint16_t name_len = 0;
    // Version 2 leaves out the name length for ids below 256; name_len then stays 0 and the name
    // comes from builtin_name.
    if (version == 1 || f.id >= 256) {
      H5_TRY_ASSIGN(name_len, c.u16());
    }
    H5_TRY_ASSIGN(uint16_t flags, c.u16());
    f.optional = (flags & 1) != 0;
    H5_TRY_ASSIGN(uint16_t nvalues, c.u16());
    if (nvalues > error::MAX_CLIENT_VALUES)
      return std::unexpected(error::limit(fmt::format("HDF5 filter has {} client values (limit {})", nvalues, error::MAX_CLIENT_VALUES)));
    if (name_len != 0) {
      size_t n = name_len;
      // Version 1 pads names to a multiple of 8: a length of 10 takes (10 + 7) / 8 * 8 = 16 bytes.
      // The padding must be consumed too, and until_nul drops it from the name.
      if (version == 1) n = (n + 7) / 8 * 8;
      H5_TRY_ASSIGN(bytes::Bytes name, c.take(n));
      f.name = bytes::lossy_utf8(bytes::until_nul(name));
    } else {
      f.name = builtin_name(f.id);
    }
    f.client_values.reserve(nvalues);
    for (unsigned k = 0; k < nvalues; ++k) {
      H5_TRY_ASSIGN(uint32_t v, c.u32());
      f.client_values.push_back(v);
    }
    // Values are 4 bytes each, so version 1 pads an odd count to keep 8-byte alignment: 3 values
    // take 12 bytes plus 4 skipped.
    if (version == 1 && (nvalues % 2) == 1) H5_TRY(c.skip(4));
    out.push_back(std::move(f));
  }
  return out;
}

// Accepts exactly the ids that apply_inverse has cases for. It ignores the filter mask and the
// optional flag, so a listed filter outside 1 to 3 is refused even if a chunk would skip it.
error::Status check_supported(const std::vector<Filter>& filters) {
  for (const auto& f : filters)
    if (f.id < 1 || f.id > 3) return std::unexpected(error::unsupported_filter(f.id, f.name));
  return {};
}

namespace {

using mirvok_radar_base::inflate::Format;
using mirvok_radar_base::inflate::Outcome;

// zlib's step-by-step inflate: the reference behaviour, and the path that names what is wrong
// with a stream the whole-buffer inflater refused.
error::Result<std::vector<std::byte>> zlib_inflate(bytes::Bytes data, uint64_t cap, std::vector<std::byte>& out) {
  // The buffer arrives already sized to the output limit; its old contents are overwritten from
  // the start and it is trimmed to the real length on success.
  uint64_t capacity = out.size();
  z_stream zs{};
  if (inflateInit2(&zs, 15) != Z_OK) return std::unexpected(error::invalid("HDF5 deflate chunk: cannot start decompressor"));
  size_t in_pos = 0, out_pos = 0;
  for (;;) {
    size_t in_avail = data.size() - in_pos;
    size_t out_avail = capacity - out_pos;
    // zlib counts in 32-bit units; feed at most 1 GiB at a time.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data() + in_pos));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(in_avail, 1u << 30));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out_avail, 1u << 30));
    uInt given_in = zs.avail_in, given_out = zs.avail_out;
    int rc = ::inflate(&zs, Z_FINISH);
    size_t used_in = given_in - zs.avail_in, made = given_out - zs.avail_out;
    in_pos += used_in;
    out_pos += made;
    // Tested before the capacity check, so a stream that ends exactly at the last byte of the
    // buffer still succeeds. Every exit must call inflateEnd to release zlib's state.
    if (rc == Z_STREAM_END) {
      inflateEnd(&zs);
      out.resize(out_pos);
      return std::move(out);
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      std::string msg = zs.msg ? zs.msg : "stream error";
      inflateEnd(&zs);
      return std::unexpected(error::invalid(fmt::format("HDF5 deflate chunk: {}", msg)));
    }
    if (out_pos == capacity) {
      inflateEnd(&zs);
      // Takes off the 64 bytes of slack that apply_inverse added, so the message shows the chunk
      // size itself.
      return std::unexpected(error::limit(fmt::format("HDF5 deflate chunk expands beyond its {}-byte chunk size (limit)", cap - 64)));
    }
    // A pass that neither reads nor writes can never reach the end marker, so the loop stops here
    // instead of spinning.
    if (used_in == 0 && made == 0) {
      inflateEnd(&zs);
      return std::unexpected(error::invalid("HDF5 deflate chunk: truncated stream"));
    }
  }
}

// Returns the stream's full length, which can exceed out.size() by up to 64; the excess bytes are
// dropped. With a 1000-byte buffer and a 1004-byte stream, 1000 bytes land in out, 4 in the spill,
// and 1004 is returned, so callers must compare the result with their size.
error::Result<uint64_t> zlib_inflate_into(bytes::Bytes data, std::span<std::byte> out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15) != Z_OK) return std::unexpected(error::invalid("HDF5 deflate chunk: cannot start decompressor"));
  std::byte spill[64];
  size_t in_pos = 0, out_pos = 0, spilled = 0;
  for (;;) {
    // Once out is full, the spill gives zlib room to go on, so a slightly longer stream can still
    // finish and report its length.
    bool to_spill = out_pos == out.size();
    std::byte* dst = to_spill ? spill + spilled : out.data() + out_pos;
    size_t room = to_spill ? sizeof spill - spilled : out.size() - out_pos;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data() + in_pos));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - in_pos, 1u << 30));
    zs.next_out = reinterpret_cast<Bytef*>(dst);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(room, 1u << 30));
    uInt given_in = zs.avail_in, given_out = zs.avail_out;
    int rc = ::inflate(&zs, Z_FINISH);
    size_t used_in = given_in - zs.avail_in, made = given_out - zs.avail_out;
    in_pos += used_in;
    if (to_spill) spilled += made;
    else out_pos += made;
    if (rc == Z_STREAM_END) {
      inflateEnd(&zs);
      return uint64_t{out_pos + spilled};
    }
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      std::string msg = zs.msg ? zs.msg : "stream error";
      inflateEnd(&zs);
      return std::unexpected(error::invalid(fmt::format("HDF5 deflate chunk: {}", msg)));
    }
    if (spilled == sizeof spill) {
      inflateEnd(&zs);
      return std::unexpected(error::limit(fmt::format("HDF5 deflate chunk expands beyond its {}-byte chunk size (limit)", out.size())));
    }
    if (used_in == 0 && made == 0 && !(out_pos == out.size() && !to_spill)) {
      inflateEnd(&zs);
      return std::unexpected(error::invalid("HDF5 deflate chunk: truncated stream"));
    }
  }
}

}  // namespace

error::Result<std::vector<std::byte>> inflate(bytes::Bytes data, uint64_t cap) {
  uint64_t capacity = std::min<uint64_t>(cap, error::MAX_DATA_BYTES + 64);
  std::vector<std::byte> out;
  try {
    out.resize(capacity);
  } catch (const std::exception& e) {
    return std::unexpected(error::invalid(fmt::format("cannot reserve HDF5 deflate output: {}", e.what())));
  }
  // A stream that fills the buffer exactly is left to zlib, which decides whether it ended.
  auto r = mirvok_radar_base::inflate::inflate_whole(Format::Zlib, data, out);
  // Only a result shorter than the buffer is taken at once; anything else is decoded again by zlib
  // in the same buffer.
  if (r.outcome == Outcome::Ok && r.produced < capacity) {
    out.resize(r.produced);
    return out;
  }
  return zlib_inflate(data, cap, out);
}

error::Result<uint64_t> inflate_into(bytes::Bytes data, std::span<std::byte> out) {
  auto r = mirvok_radar_base::inflate::inflate_whole(Format::Zlib, data, out);
  if (r.outcome == Outcome::Ok) return uint64_t{r.produced};
  return zlib_inflate_into(data, out);
}

namespace {

std::vector<std::byte> unshuffle(bytes::Bytes data, size_t s) {
  std::vector<std::byte> out(data.size());
  unshuffle_into(data, s, out);
  return out;
}

}  // namespace

// Input holds byte 0 of every element, then byte 1 of every element, and so on. With s = 2, a0 a1
// a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2. Needs s above zero, and an out at least as long as data
// that does not overlap it.
void unshuffle_into(bytes::Bytes data, size_t s, std::span<std::byte> out) {
  size_t c = data.size() / s;
  const std::byte* in = data.data();
  std::byte* o = out.data();
  if (s == 2) {
    for (size_t i = 0; i < c; ++i) { o[2 * i] = in[i]; o[2 * i + 1] = in[c + i]; }
  } else if (s == 4) {
    for (size_t i = 0; i < c; ++i) {
      o[4 * i] = in[i]; o[4 * i + 1] = in[c + i]; o[4 * i + 2] = in[2 * c + i]; o[4 * i + 3] = in[3 * c + i];
    }
  } else {
    for (size_t b = 0; b < s; ++b) {
      const std::byte* plane = in + b * c;
      for (size_t i = 0; i < c; ++i) o[i * s + b] = plane[i];
    }
  }
  // Bytes past the last whole element were never shuffled: 10 bytes with s = 4 give 2 elements,
  // and the last 2 bytes are copied as they are.
  size_t done = c * s;
  if (done < data.size()) std::memcpy(o + done, in + done, data.size() - done);
}

error::Result<std::vector<std::byte>> apply_inverse(bytes::Bytes data, const std::vector<Filter>& filters,
                                                    uint32_t filter_mask, uint64_t element_size, uint64_t expected_size) {
  if (data.size() > error::MAX_DATA_BYTES)
    return std::unexpected(error::limit(fmt::format("HDF5 stored filter input is {} bytes (limit {})", data.size(), error::MAX_DATA_BYTES)));
  // The slack leaves room for bytes that a later step removes: a 1000-byte chunk with a checksum
  // inflates to 1004 before the checksum is cut. Saturating keeps a huge size from wrapping to a
  // tiny cap.
  uint64_t cap = bytes::saturating_add(expected_size, 64);
  std::vector<std::byte> cur;
  bool owned = false;
  for (size_t j = filters.size(); j-- > 0;) {
    // Bit j of the mask skips filter j: with shuffle then deflate, mask 2 skips the inflate and
    // only unshuffles. Filters from index 32 on have no bit and always run, which also keeps the
    // shift in range.
    if (j < 32 && ((filter_mask >> j) & 1)) continue;
    const Filter& f = filters[j];
    bytes::Bytes in = owned ? bytes::Bytes(cur) : data;
    std::vector<std::byte> next;
    switch (f.id) {
      case 1: {
        H5_TRY_ASSIGN(next, inflate(in, cap));
        break;
      }
      case 2: {
        uint64_t s = f.client_values.empty() ? element_size : f.client_values[0];
        // Testing s first avoids dividing by zero. With fewer than two whole elements shuffling
        // changes nothing, so the bytes are just copied.
        if (s >= 2 && in.size() / s >= 2) next = unshuffle(in, s);
        else next.assign(in.begin(), in.end());
        break;
      }
      case 3: {
        if (in.size() < 4) return std::unexpected(error::invalid("HDF5 Fletcher-32 chunk shorter than its checksum"));
        size_t n = in.size() - 4;
        uint32_t stored = static_cast<uint32_t>(bytes::load_uint(in.data() + n, 4));
        uint32_t computed = checksum::fletcher32(in.first(n));
        // Swaps the two bytes inside each 16-bit half, 0x11223344 becoming 0x22114433; a stored
        // checksum in either order is accepted.
        uint32_t swapped = ((computed & 0x00FF00FFu) << 8) | ((computed & 0xFF00FF00u) >> 8);
        if (stored != computed && stored != swapped)
          return std::unexpected(error::checksum_mismatch("HDF5 Fletcher-32 chunk", 0, stored, computed));
        next.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
        break;
      }
      default:
        return std::unexpected(error::unsupported_filter(f.id, f.name));
    }
    if (next.size() > cap)
      return std::unexpected(error::limit(fmt::format("HDF5 filter output exceeds its {}-byte chunk size (limit)", expected_size)));
    // The input view may point into cur, so cur is replaced only after the step has finished
    // reading it.
    cur = std::move(next);
    owned = true;
  }
  // No filter ran, because the list was empty or fully masked, so the caller gets a copy of the
  // stored bytes.
  if (!owned) cur.assign(data.begin(), data.end());
  return cur;
}

}  // namespace mirvok_radar_hdf5::filters
