// libdeflate behind one call, with a decompressor kept per thread.
#include "mirvok_radar_base/inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <memory>

#include "mirvok_radar_base/cursor.h"

namespace mirvok_radar_base::inflate {

namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Null when libdeflate could not allocate. The thread owns the object and frees it on exit, so
// callers must not free it or pass it to another thread.
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

uint32_t crc32(uint32_t crc, Bytes data) { return libdeflate_crc32(crc, data.data(), data.size()); }

uint32_t crc32_combine(uint32_t crc1, uint32_t crc2, uint64_t len2) {
  return static_cast<uint32_t>(::crc32_combine64(crc1, crc2, static_cast<z_off64_t>(len2)));
}

// Steps over the gzip header by hand and inflates the body as raw deflate, so no CRC is computed
// here. An early return leaves the outcome at BadData unless the body's own outcome is copied.
GzipMember inflate_gzip_unchecked(Bytes in, std::span<std::byte> out) {
  GzipMember m;
  // The member header (RFC 1952), read as the whole-buffer gzip inflater reads it.
  const size_t n = in.size();
  // 18 bytes are the fixed 10-byte header plus the 8-byte trailer.
  if (n < 18 || in[0] != std::byte{0x1f} || in[1] != std::byte{0x8b} || in[2] != std::byte{8}) return m;
  const auto flags = static_cast<uint8_t>(in[3]);
  if ((flags & 0xe0) != 0) return m;
  size_t p = 10;
  if ((flags & 0x04) != 0) {  // extra field
    if (n - p < 2) return m;
    // The length is little-endian: bytes 05 01 mean 261, so p moves on by 263.
    p += 2 + (static_cast<size_t>(in[p]) | static_cast<size_t>(in[p + 1]) << 8);
    if (p > n) return m;
  }
  for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {  // file name, comment
    if ((flags & bit) == 0) continue;
    while (p < n && in[p] != std::byte{0}) ++p;
    if (p == n) return m;
    ++p;
  }
  if ((flags & 0x02) != 0) p += 2;  // header CRC
  // The steps above may carry p past n, and n - p would then wrap, so p > n is tested first.
  if (p > n || n - p < 8) return m;
  // Holding back the last 8 bytes keeps the trailer reads below inside `in`, wherever the body
  // ends.
  const Inflated body = inflate_whole(Format::Raw, in.subspan(p, n - p - 8), out);
  if (body.outcome != Outcome::Ok) {
    m.inflated.outcome = body.outcome;
    return m;
  }
  const size_t trailer = p + body.consumed;
  // The trailer states the size modulo 2^32, so the produced count is cut to 32 bits as well.
  if (*load_le<uint32_t>(in, trailer + 4) != static_cast<uint32_t>(body.produced)) return m;
  m.crc = *load_le<uint32_t>(in, trailer);
  m.inflated = Inflated{Outcome::Ok, trailer + 8, body.produced};
  return m;
}

// Passing `used` and `made` lets libdeflate accept a stream that ends before `in` or `out` does.
// On failure both counts in the result stay 0.
Inflated inflate_whole(Format format, Bytes in, std::span<std::byte> out) {
  Inflated r;
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return r;
  size_t used = 0, made = 0;
  libdeflate_result rc = LIBDEFLATE_BAD_DATA;
  // An empty `out` may have no storage; libdeflate still wants a pointer it can compare.
  std::byte none{};
  void* dst = out.empty() ? static_cast<void*>(&none) : static_cast<void*>(out.data());
  switch (format) {
    case Format::Raw:
      rc = libdeflate_deflate_decompress_ex(d, in.data(), in.size(), dst, out.size(), &used, &made);
      break;
    case Format::Zlib:
      rc = libdeflate_zlib_decompress_ex(d, in.data(), in.size(), dst, out.size(), &used, &made);
      break;
    case Format::Gzip:
      rc = libdeflate_gzip_decompress_ex(d, in.data(), in.size(), dst, out.size(), &used, &made);
      break;
  }
  if (rc == LIBDEFLATE_SUCCESS) {
    r.outcome = Outcome::Ok;
    r.consumed = used;
    r.produced = made;
  } else if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
    r.outcome = Outcome::NoRoom;
  }
  return r;
}

bool gzip_header_has_crc(Bytes in) {
  return in.size() >= 4 && (static_cast<uint8_t>(in[3]) & 0x02) != 0;
}

}  // namespace mirvok_radar_base::inflate
