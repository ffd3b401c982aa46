// libdeflate behind one call, with a decompressor kept per thread.
#include "mirvok_radar_base/inflate.h"

#include <libdeflate.h>

#include <memory>

namespace mirvok_radar_base::inflate {

namespace {

struct FreeDecompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeDecompressor> d(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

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
