#include "mirvok_radar_io/router.h"

#include <zlib.h>

#include <fmt/format.h>

#include "mirvok_radar_base/inflate.h"
#include "mirvok_radar_core/bounded_read.h"
#include "mirvok_radar_io/sniff.h"

namespace mirvok_radar_io {
namespace {

using mirvok_radar_base::fail;
using mirvok_radar_base::load_le;
using mirvok_radar_base::Result;

// Raw deflate over the member's bytes, as a byte stream for read_to_end_limited.
class RawInflater {
 public:
  explicit RawInflater(Bytes input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;
  ~RawInflater() {
    if (ok_) inflateEnd(&stream_);
  }

  Result<size_t, std::string> read(std::span<uint8_t> out) {
    if (!ok_) return fail(std::string("cannot start the deflate decoder"));
    if (done_ || out.empty()) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    while (true) {
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const size_t produced = out.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        return produced;
      }
      if (rc == Z_OK || rc == Z_BUF_ERROR) {
        if (produced > 0) return produced;
        // No output with room for it: the input ran out before the end of the stream.
        if (stream_.avail_in == 0 || rc == Z_BUF_ERROR) return fail(std::string("unexpected end of deflate stream"));
        continue;
      }
      return fail(std::string(stream_.msg != nullptr ? stream_.msg : "corrupt deflate stream"));
    }
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
  bool done_ = false;
};

uint32_t crc_of(const std::vector<uint8_t>& bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t n = std::min<size_t>(bytes.size() - pos, 1u << 30);
    crc = crc32(crc, bytes.data() + pos, static_cast<uInt>(n));
    pos += n;
  }
  return static_cast<uint32_t>(crc);
}

// Deflate expands at most about 1032:1, so a larger declared size is not trusted to size a buffer.
bool whole_member_fits(uint64_t declared, uint64_t compressed) {
  return declared != 0 && declared <= uint64_t{1032} * compressed;
}

// The member inflated in one pass into a buffer of its declared size; false (and `out` left
// empty) when the stream is damaged, ends short or holds more than declared.
bool inflate_member_whole(Bytes data, uint32_t declared, std::vector<uint8_t>& out) {
  try {
    out.resize(declared);
  } catch (const std::bad_alloc&) {
    out.clear();
    return false;
  }
  namespace inflate = mirvok_radar_base::inflate;
  const auto r = inflate::inflate_whole(inflate::Format::Raw, data, std::as_writable_bytes(std::span(out)));
  if (r.outcome == inflate::Outcome::Ok && r.produced == declared) return true;
  out.clear();
  out.shrink_to_fit();
  return false;
}

}  // namespace


std::string IoError::message() const {
  switch (kind) {
    case Kind::Wrapper:
      return fmt::format("unsupported or corrupt compression wrapper: {}", text);
    case Kind::Jma:
      return limit ? fmt::format("decode limit exceeded: {}", text) : text;
    case Kind::Unsupported:
      return fmt::format("{} files are not supported by this build yet", text);
    default:
      return text;
  }
}

Result<std::optional<std::vector<uint8_t>>, std::string> unwrap_zip_member(Bytes b) {
  if (b.size() < 4 || load_le<uint32_t>(b, 0) != 0x04034B50u) return std::nullopt;
  if (b.size() < 30) return fail(std::string("not a ZIP local-file record"));
  const uint16_t flags = *load_le<uint16_t>(b, 6);
  if ((flags & 0x8) != 0) return fail(std::string("ZIP local-file record uses a trailing data descriptor"));
  if ((flags & 0x1) != 0) return fail(std::string("encrypted ZIP local-file record is unsupported"));
  const uint32_t declared = *load_le<uint32_t>(b, 22);
  if (declared > WRAPPER_LIMIT) {
    return fail(fmt::format("ZIP local-file member declares {} expanded bytes (limit {})", declared, WRAPPER_LIMIT));
  }
  const uint64_t name_len = *load_le<uint16_t>(b, 26);
  const uint64_t start = 30 + name_len + *load_le<uint16_t>(b, 28);
  const uint64_t end = start + *load_le<uint32_t>(b, 18);
  if (end > b.size()) return fail(fmt::format("ZIP local-file data truncated: need {} bytes, have {}", end, b.size()));
  const Bytes data = b.subspan(start, end - start);
  const uint16_t method = *load_le<uint16_t>(b, 8);
  std::vector<uint8_t> out;
  if (method == 0) {
    MIRVOK_TRY_ASSIGN(out, mirvok_radar_core::copy_bytes_limited(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  } else if (method == 8 && whole_member_fits(declared, data.size()) && inflate_member_whole(data, declared, out)) {
    // Inflated at once to the declared size; any other outcome reruns zlib below for its reason.
  } else if (method == 8) {
    RawInflater inflater(data);
    mirvok_radar_core::ByteReader reader = [&inflater](std::span<uint8_t> buf) { return inflater.read(buf); };
    MIRVOK_TRY_ASSIGN(out, mirvok_radar_core::read_to_end_limited(std::move(reader)));
    if (declared != 0 && out.size() != declared) {
      return fail(fmt::format("ZIP deflate member decoded to {} bytes, expected {}", out.size(), declared));
    }
  } else {
    return fail(fmt::format("unsupported ZIP compression method {}", method));
  }
  // The record's CRC-32 guards the member's content; a mismatch is damage, not a radar file.
  const uint32_t stored_crc = *load_le<uint32_t>(b, 14);
  const uint32_t actual_crc = crc_of(out);
  if (actual_crc != stored_crc) {
    const std::string name = name_len == 0 ? std::string("(unnamed)") : tar_field_str(b.subspan(30, name_len));
    return fail(fmt::format("ZIP member {} fails its CRC-32 check: computed {:08x}, the record declares {:08x}", name,
                            actual_crc, stored_crc));
  }
  return out;
}

}  // namespace mirvok_radar_io
